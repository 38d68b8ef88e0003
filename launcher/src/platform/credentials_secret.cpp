// Credential store over the Secret Service. The synchronous libsecret calls run their own main
// context on the calling thread, which is why they belong on the blocking pool.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/credentials.hpp"

namespace krvn::platform {
namespace {

// Entries match on "service" and "user" alone, not on the schema name, so an entry written by
// another tool (secret-tool) with the same two attributes is the same entry.
const SecretSchema* session_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "pro.korvane.Launcher.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct ErrorBox {
  GError* error = nullptr;
  ~ErrorBox() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const {
    return error != nullptr && error->message != nullptr ? std::string(error->message)
                                                         : std::string("unknown failure");
  }
};

class SecretServiceCredentials final : public Credentials {
 public:
  SecretServiceCredentials() : cancel_(g_cancellable_new()) {}
  ~SecretServiceCredentials() override { g_object_unref(cancel_); }
  SecretServiceCredentials(const SecretServiceCredentials&) = delete;
  SecretServiceCredentials& operator=(const SecretServiceCredentials&) = delete;

  void cancel_all() override { g_cancellable_cancel(cancel_); }

  std::expected<std::optional<std::string>, std::string> read(std::string_view user) override {
    const std::string name(user);
    ErrorBox box;
    gchar* secret =
        secret_password_lookup_sync(session_schema(), cancel_, &box.error, "service",
                                    kCredentialService.data(), "user", name.c_str(), nullptr);
    if (box.error != nullptr) return std::unexpected(box.text());
    if (secret == nullptr) return std::optional<std::string>();
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  std::expected<void, std::string> store(std::string_view user, std::string_view secret) override {
    // The store keeps NUL-terminated UTF-8 text; anything else would come back altered.
    if (secret.find('\0') != std::string_view::npos)
      return std::unexpected(std::string("the secret holds a NUL character"));
    if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr))
      return std::unexpected(std::string("the secret is not valid UTF-8"));
    const std::string name(user);
    const std::string text(secret);
    const std::string label = std::string(kCredentialService) + " " + name;
    ErrorBox box;
    const gboolean ok = secret_password_store_sync(
        session_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), cancel_,
        &box.error, "service", kCredentialService.data(), "user", name.c_str(), nullptr);
    if (box.error != nullptr) return std::unexpected(box.text());
    if (!ok) return std::unexpected(std::string("the secret was not stored"));
    return {};
  }

  std::expected<Removal, std::string> remove(std::string_view user) override {
    const std::string name(user);
    ErrorBox box;
    const gboolean removed =
        secret_password_clear_sync(session_schema(), cancel_, &box.error, "service",
                                   kCredentialService.data(), "user", name.c_str(), nullptr);
    if (box.error != nullptr) return std::unexpected(box.text());
    return removed ? Removal::Removed : Removal::Missing;
  }

 private:
  // One for every call: a prompt or a store that does not answer must not hold the exit.
  GCancellable* cancel_;
};

}  // namespace

std::shared_ptr<Credentials> secret_service_credentials() {
  static const std::shared_ptr<Credentials> instance = std::make_shared<SecretServiceCredentials>();
  return instance;
}

}  // namespace krvn::platform
