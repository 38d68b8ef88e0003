#include "bridge_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/app.hpp"
#include "core/config.hpp"
#include "core/context.hpp"

namespace krvn::bridge_test {
namespace {

// The launcher reads KRVN_PROFILE once per process, so it is set before the first test: runs of
// this binary side by side (ctest runs each test in a process of its own) then keep their
// credential entries, instance locks and profile files apart. A child started by a test
// inherits its parent's profile.
class ProfilePerProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("KRVN_PROFILE") == nullptr) {
      ::setenv("KRVN_PROFILE", ("b" + std::to_string(::getpid())).c_str(), 1);
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kProfileEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProfilePerProcess);

}  // namespace

std::vector<std::string> member_names(const std::string& reply_text) {
  std::vector<std::string> names;
  const OrderedJson parsed = OrderedJson::parse(reply_text, nullptr, false);
  if (!parsed.is_object()) return names;
  for (const auto& item : parsed.items()) names.push_back(item.key());
  return names;
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string api_base_of(const std::string& server_base_url) {
  return server_base_url + std::string(kApiPrefix);
}

LauncherBridge::LauncherBridge() {
  // Only 127.0.0.1 is ever asked, whatever proxies the machine names.
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    home.set_env(name, std::nullopt);
  }
  home.set_env("no_proxy", "*");
  home.set_env("KRVN_LOG", std::nullopt);
  home.set_env("MOCK_CDN", std::nullopt);
  home.set_env("MOCK_RELAY", std::nullopt);
  home.set_env("KRVN_GAME_HOST", std::nullopt);
  home.set_env("KRVN_GAME_PORT", std::nullopt);
}

LauncherBridge::~LauncherBridge() { stop_launcher(); }

void LauncherBridge::start_launcher(bool mock, const std::string& api_base) {
  stop_launcher();
  if (mock) {
    home.set_env("MOCK_API", "1");
  } else {
    home.set_env("MOCK_API", std::nullopt);
  }
  home.set_env("KRVN_API_BASE", api_base);
  auto started = shell::HeadlessApp::start(make_builder(), app_context(embedded_assets()));
  ASSERT_TRUE(started.has_value()) << started.error();
  app = std::move(*started);
  ASSERT_TRUE(app->running()) << "another launcher of this profile holds the instance";
}

void LauncherBridge::stop_launcher() { app.reset(); }

std::filesystem::path LauncherBridge::data_dir() const {
  auto folder = app_data_dir();
  return folder ? *folder : std::filesystem::path();
}

}  // namespace krvn::bridge_test
