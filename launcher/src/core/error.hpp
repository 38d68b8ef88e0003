// The launcher's one error value and its renderings: display text, the page's error object and
// a diagnostic form for boxed errors.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace krvn {

class AppError {
 public:
  struct Network {
    std::string text;
    bool operator==(const Network&) const = default;
  };
  struct Api {
    std::uint16_t status = 0;
    std::string code;  // may be empty
    std::string message;
    bool operator==(const Api&) const = default;
  };
  struct RateLimited {
    std::optional<std::uint64_t> retry_after;  // seconds
    std::string code;
    std::string message;
    bool operator==(const RateLimited&) const = default;
  };
  struct Unauthorized {
    bool operator==(const Unauthorized&) const = default;
  };
  struct Validation {
    std::string text;  // a code such as "credentials_required"
    bool operator==(const Validation&) const = default;
  };
  struct Io {
    std::string text;
    bool operator==(const Io&) const = default;
  };
  struct Keyring {
    std::string text;
    bool operator==(const Keyring&) const = default;
  };
  struct InvalidState {
    std::string text;
    bool operator==(const InvalidState&) const = default;
  };
  struct HashMismatch {
    std::string text;
    bool operator==(const HashMismatch&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };

  // Alternatives in the order of `Kind`.
  using Variant = std::variant<Network, Api, RateLimited, Unauthorized, Validation, Io, Keyring,
                               InvalidState, HashMismatch, Cancelled, Other>;

  enum class Kind : std::uint8_t {
    Network,
    Api,
    RateLimited,
    Unauthorized,
    Validation,
    Io,
    Keyring,
    InvalidState,
    HashMismatch,
    Cancelled,
    Other,
  };

  // Implicit from any variant struct, so `return AppError::Io{text};` reads naturally.
  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&>>>
  AppError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT(google-explicit-constructor)

  static AppError network(std::string text) { return Network{std::move(text)}; }
  static AppError api(std::uint16_t status, std::string code, std::string message) {
    return Api{status, std::move(code), std::move(message)};
  }
  static AppError rate_limited(std::optional<std::uint64_t> retry_after, std::string code,
                               std::string message) {
    return RateLimited{retry_after, std::move(code), std::move(message)};
  }
  static AppError unauthorized() { return Unauthorized{}; }
  static AppError validation(std::string code) { return Validation{std::move(code)}; }
  static AppError io(std::string text) { return Io{std::move(text)}; }
  static AppError keyring(std::string text) { return Keyring{std::move(text)}; }
  static AppError invalid_state(std::string text) { return InvalidState{std::move(text)}; }
  static AppError hash_mismatch(std::string text) { return HashMismatch{std::move(text)}; }
  static AppError cancelled() { return Cancelled{}; }
  static AppError other(std::string text) { return Other{std::move(text)}; }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The page's `kind` word: "network", "rate_limited", ...
  std::string_view kind_name() const;

  const Variant& value() const { return value_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // The text shown in logs and carried as the page object's `message`.
  std::string display() const;

  // The page's error object; nlohmann::json keeps members sorted by name, which is the order
  // the page receives them in.
  nlohmann::json to_page_json() const;

  // Variant name with its fields, e.g. Api { status: 401, code: "x", message: "y" }.
  std::string diagnostic() const;

  bool operator==(const AppError&) const = default;

 private:
  Variant value_;
};

template <class T>
using Result = std::expected<T, AppError>;

// An AppError boxed as a general error object, for services that return errors of any kind.
class AppErrorException : public std::exception {
 public:
  explicit AppErrorException(AppError error)
      : error_(std::move(error)), display_(error_.display()) {}
  const char* what() const noexcept override { return display_.c_str(); }
  const AppError& error() const { return error_; }

 private:
  AppError error_;
  std::string display_;
};

// Owned, thread-safe box of the error whose message is the display text.
std::exception_ptr box(AppError error);

}  // namespace krvn

template <>
struct fmt::formatter<krvn::AppError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const krvn::AppError& error, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
