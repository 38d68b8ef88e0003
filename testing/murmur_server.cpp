/*
 * Runs a murmurd child process for tests and makes the certificate it presents. The constructor
 * prepares a temporary directory, certificate, port and ini file, then start() forks the server
 * and polls until the port accepts a connection. stop() and start() reuse that ini file, which is
 * how a restart keeps its port, certificate and database. The destructor ends the server before it
 * removes the directory.
 */
#include "testing/murmur_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace krvn::testing {
namespace {

// The command goes through the shell, which the quoting and the redirection in
// make_pinned_certificate rely on.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

// A completed TCP connection is enough; nothing is sent, and the connection is closed at once.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t free_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0, so bind lets the kernel pick an unused port and getsockname reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

PinnedCertificate make_pinned_certificate(const std::filesystem::path& dir, const std::string& cn) {
  PinnedCertificate c;
  c.cert = dir / (cn + ".crt");
  c.key = dir / (cn + ".key");
  // -nodes leaves the key without a passphrase, so the server can load it unattended. `cn` stands
  // unquoted in the command, so it must be a plain host name.
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + cn + " -addext subjectAltName=DNS:" + cn +
      ",IP:127.0.0.1 -keyout '" + c.key.string() + "' -out '" + c.cert.string() + "' 2>/dev/null");
  FILE* f = std::fopen(c.cert.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + c.cert.string());
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned int len = 0;
  // X509_digest hashes the DER encoding, not the PEM text in the file, so hashing the .crt file
  // itself gives another value.
  if (!x || X509_digest(x, EVP_sha256(), c.sha256.data(), &len) != 1) {
    throw std::runtime_error("cannot digest " + c.cert.string());
  }
  X509_free(x);
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto b : c.sha256) {
    c.sha256_hex.push_back(kHex[b >> 4]);
    c.sha256_hex.push_back(kHex[b & 15]);
  }
  return c;
}

MurmurServer::MurmurServer(std::string server_password, unsigned bandwidth)
    : password_(std::move(server_password)) {
  char templ[] = "/tmp/krvn-murmur-XXXXXX";
  if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp");
  dir_ = templ;
  cert_ = make_pinned_certificate(dir_, "localhost");
  port_ = free_local_port();
  const bool root = ::geteuid() == 0;
  std::ofstream ini(dir_ / "murmur.ini");
  ini << "database=" << (dir_ / "murmur.sqlite").string() << "\n"
      << "host=127.0.0.1\nport=" << port_ << "\n"
      << "sslCert=" << cert_.cert.string() << "\nsslKey=" << cert_.key.string() << "\n"
      << "bandwidth=" << bandwidth << "\nserverpassword=" << password_ << "\n"
      << "logfile=" << (dir_ / "murmur.log").string() << "\n"
      << "pidfile=\nusers=20\nwelcometext=\nregisterName=\nice=\n"
      // No announcement on the local network: nothing leaves 127.0.0.1.
      << "bonjour=false\n"
      // Tests connect many times a minute from one address: no ban for that.
      << "autobanAttempts=0\n";
  if (root) ini << "uname=mumble-server\n";
  // Closing writes out the buffered settings before the child reads them.
  ini.close();
  if (root) {
    // The server drops to its own user and must still write its database and log.
    if (passwd* pw = ::getpwnam("mumble-server")) {
      // The directory is handed over too, because the database and log do not exist yet and are
      // created inside it.
      for (const auto& p : {dir_, dir_ / "murmur.ini", cert_.cert, cert_.key}) {
        (void)::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
      }
    }
  }
  ini_ = dir_ / "murmur.ini";
  start();
}

void MurmurServer::start() {
  // With a child already recorded this does nothing, so one object runs at most one server.
  if (pid_ > 0) return;
  const std::string ini_path = ini_.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl(KRVN_MURMURD, "murmurd", "-ini", ini_path.c_str(), "-fg", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A restart may find the port still held by the closing server for a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Tries every 50 ms for up to 20 s, so a return without an exception means the port accepted a
  // connection.
  while (!accepts(port_)) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, including
    // the exit with 127 after a failed execl. The child is then reaped, so pid_ is cleared to keep
    // stop() from signalling a number the system may reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("murmurd ended at start: " + log());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("murmurd did not listen: " + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void MurmurServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Blocks until the server has exited, so its files are no longer in use when the destructor
  // deletes them.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

MurmurServer::~MurmurServer() {
  stop();
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Gives an empty string while the log file does not exist, so start() can add it to any error
// message.
std::string MurmurServer::log() const {
  std::ifstream in(dir_ / "murmur.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace krvn::testing
