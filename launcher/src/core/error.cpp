/*
 * Renders an AppError in three forms: text for people, a JSON object for the page and a diagnostic
 * line with the fields. Each form depends on which variant alternative is held, either through
 * std::visit or by using its index into a name table. The page form builds its message from the
 * display text, and box carries the same text as the exception's message.
 */
#include "core/error.hpp"

#include <array>

#include "common/text.hpp"

namespace krvn {

namespace {

// Merges several lambdas into one overload set for std::visit. An alternative that no lambda
// accepts is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Both name tables are indexed by the variant's index, so their order must follow
// AppError::Variant; index 5 is "io" here and "Io" below. A reordering would compile and mislabel
// errors.
constexpr std::array<std::string_view, 11> kKindNames = {
    "network", "api",           "rate_limited",  "unauthorized", "validation", "io",
    "keyring", "invalid_state", "hash_mismatch", "cancelled",    "other",
};

constexpr std::array<std::string_view, 11> kVariantNames = {
    "Network", "Api",          "RateLimited",  "Unauthorized", "Validation", "Io",
    "Keyring", "InvalidState", "HashMismatch", "Cancelled",    "Other",
};

// Texts come from servers and the file system; nlohmann throws when dumping invalid UTF-8.
std::string clean(std::string_view text) { return common::lossy_utf8(text); }

using common::debug_quoted;

}  // namespace

std::string_view AppError::kind_name() const { return kKindNames[value_.index()]; }

std::string AppError::display() const {
  // std::visit needs one return type from all branches, hence the explicit std::string around the
  // fixed texts.
  return std::visit(Overloaded{
                        [](const Network& e) { return "network error: " + e.text; },
                        [](const Api& e) { return e.message; },
                        [](const RateLimited& e) { return e.message; },
                        [](const Unauthorized&) { return std::string("unauthorized"); },
                        [](const Validation& e) { return e.text; },
                        [](const Io& e) { return "io error: " + e.text; },
                        [](const Keyring& e) { return "credential storage error: " + e.text; },
                        [](const InvalidState& e) { return "invalid state: " + e.text; },
                        [](const HashMismatch& e) { return "hash mismatch for " + e.text; },
                        [](const Cancelled&) { return std::string("operation cancelled"); },
                        [](const Other& e) { return e.text; },
                    },
                    value_);
}

nlohmann::json AppError::to_page_json() const {
  std::optional<std::uint16_t> status;
  // Only a view into this error's own strings; clean copies it into the object before returning.
  std::optional<std::string_view> code;
  std::optional<std::uint64_t> retry_after;
  if (const auto* e = get_if<Api>()) {
    status = e->status;
    // An empty Api code is left out of the object, whereas a RateLimited code is sent even when
    // empty.
    if (!e->code.empty()) code = e->code;
  } else if (const auto* e = get_if<RateLimited>()) {
    status = 429;
    code = e->code;
    retry_after = e->retry_after;
  } else if (const auto* e = get_if<Validation>()) {
    // A validation error therefore carries the same text as both code and message.
    code = e->text;
  }

  nlohmann::json object = nlohmann::json::object();
  object["kind"] = kind_name();
  object["message"] = clean(display());
  if (status) object["status"] = *status;
  if (code) object["code"] = clean(*code);
  if (retry_after) object["retry_after"] = *retry_after;
  return object;
}

std::string AppError::diagnostic() const {
  const std::string_view name = kVariantNames[value_.index()];
  // The exact overloads win over the generic one, which serves the alternatives with a single
  // text. Unauthorized and Cancelled need their own because they have no text member.
  return std::visit(
      Overloaded{
          [&](const Api& e) {
            return fmt::format("{} {{ status: {}, code: {}, message: {} }}", name, e.status,
                               debug_quoted(e.code), debug_quoted(e.message));
          },
          [&](const RateLimited& e) {
            const std::string retry =
                e.retry_after ? std::to_string(*e.retry_after) : std::string("none");
            return fmt::format("{} {{ retry_after: {}, code: {}, message: {} }}", name, retry,
                               debug_quoted(e.code), debug_quoted(e.message));
          },
          [&](const Unauthorized&) { return std::string(name); },
          [&](const Cancelled&) { return std::string(name); },
          [&](const auto& e) { return fmt::format("{}({})", name, debug_quoted(e.text)); },
      },
      value_);
}

std::exception_ptr box(AppError error) {
  return std::make_exception_ptr(AppErrorException(std::move(error)));
}

}  // namespace krvn
