// A real voice server (Debian's murmurd) on 127.0.0.1 with a free port, a temporary database and
// a certificate made for the run; stopped and removed on destruction.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace krvn::testing {

// A self-signed certificate and key made with the openssl tool, and the SHA-256 of its DER form
// that a client pins.
struct PinnedCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::array<std::uint8_t, 32> sha256{};
  std::string sha256_hex;
};
// Throws when the certificate cannot be made.
PinnedCertificate make_pinned_certificate(const std::filesystem::path& dir, const std::string& cn);

class MurmurServer {
 public:
  // Throws std::runtime_error when the server cannot be started: a test that needs it fails.
  explicit MurmurServer(std::string server_password = "sesame", unsigned bandwidth = 50000);
  ~MurmurServer();
  MurmurServer(const MurmurServer&) = delete;
  MurmurServer& operator=(const MurmurServer&) = delete;

  std::uint16_t port() const { return port_; }
  const PinnedCertificate& certificate() const { return cert_; }
  const std::string& password() const { return password_; }
  std::string log() const;

  // Ends the server as a crash or a restart would (its clients see their connections close),
  // and starts it again on the same port with the same certificate and database.
  void stop();
  void start();

 private:
  std::filesystem::path dir_;
  PinnedCertificate cert_;
  std::string password_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path ini_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_local_port();
// Whether something listens on 127.0.0.1:`port`.
bool accepts(std::uint16_t port);

}  // namespace krvn::testing
