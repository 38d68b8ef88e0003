// The operating system's credential store: one secret text per entry, named by our service and
// a user name. Every call may block on inter-process calls, so callers run them on the blocking
// pool, never on the main thread or a runtime worker.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace krvn::platform {

// The service every entry of the launcher is filed under.
inline constexpr std::string_view kCredentialService = "KorvaneLauncher";

enum class Removal : std::uint8_t { Removed, Missing };

class Credentials {
 public:
  virtual ~Credentials() = default;

  // The entry's secret, or nullopt when there is no entry. The error is the store's own
  // description of the failure.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view user) = 0;
  // Creates the entry or replaces its secret.
  virtual std::expected<void, std::string> store(std::string_view user,
                                                 std::string_view secret) = 0;
  // A missing entry is not a failure: it answers Removal::Missing.
  virtual std::expected<Removal, std::string> remove(std::string_view user) = 0;
  // Ends the calls under way (a locked store's unlock prompt waits for the player) with a
  // failure, and every later one at once. For the exit; thread-safe.
  virtual void cancel_all() {}
};

// The Secret Service (gnome-keyring, KWallet) through libsecret, entries filed under
// kCredentialService in the default collection.
std::shared_ptr<Credentials> secret_service_credentials();

}  // namespace krvn::platform
