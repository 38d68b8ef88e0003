// The launcher's own updater in pieces: the executable swap, the endpoint rules and the reading
// of the update reply.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/context.hpp"
#include "update_fixture.hpp"
#include "updater/self_update.hpp"

namespace krvn::launcher_update_test {
namespace {

using updater::SelfUpdate;
using updater::SelfUpdater;

// Gives a case a fresh folder in which whatever a swap leaves can be counted. The members must
// stay in this order, because dir_ is built from home_ and exe_ from dir_. The launcher file
// itself is not created here: a case either writes it first or tests its absence.
class SwapTest : public ::testing::Test {
 protected:
  SwapTest() { fs::create_directories(dir_); }
  krvn::testing::TempHome home_;
  fs::path dir_ = home_.path() / "bin";
  fs::path exe_ = dir_ / "krvn-launcher";
};

TEST_F(SwapTest, ReplacesTheFileKeepingItsPermissions) {
  // The mode 0750 differs from the 0755 used elsewhere in these tests, so finding it again after
  // the swap shows that it was carried over from the replaced file rather than set to a fixed
  // value.
  write_file(exe_, "old", fs::perms(0750));
  ASSERT_TRUE(updater::replace_executable(exe_, "#!/bin/sh\nnew\n").has_value());
  EXPECT_EQ(read_file(exe_), "#!/bin/sh\nnew\n");
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0750));
  // One entry means that the launcher is alone in its folder and the swap left no temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SwapTest, NeverWritesThroughALinkPlantedAtTheTemporaryName) {
  write_file(exe_, "old", fs::perms(0755));
  const fs::path victim = home_.path() / "victim";
  write_file(victim, "keep", fs::perms(0644));
  // Opening this name for plain writing would follow the link and overwrite "keep". The swap has
  // to succeed all the same, so a link already at that name must not block an update.
  fs::create_symlink(victim, dir_ / "krvn-launcher.new");
  ASSERT_TRUE(updater::replace_executable(exe_, "#!/bin/sh\n").has_value());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(exe_), "#!/bin/sh\n");
}

TEST_F(SwapTest, AMissingLauncherIsAnErrorAndLeavesNothingBehind) {
  const auto got = updater::replace_executable(exe_, "#!/bin/sh\n");
  ASSERT_FALSE(got.has_value());
  // The text names stat as the step that failed. The empty folder then shows that a failed swap
  // neither creates a launcher nor leaves a temporary file.
  EXPECT_EQ(got.error(), "stat: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST(ProgramFormat, OnlyWhatThisSystemStarts) {
  // The literal is split because a hex escape takes in every hex digit that follows it: written as
  // one piece, the E of ELF would join the escape.
  EXPECT_TRUE(updater::check_program_format("\x7f"
                                            "ELF\x02\x01")
                  .has_value());
  EXPECT_TRUE(updater::check_program_format("#!/bin/sh\n").has_value());
  // Besides other formats, the list holds an empty input and a magic number cut one byte short, so
  // the check has to cope with fewer bytes than it compares.
  for (std::string_view bytes :
       {std::string_view("PK\x03\x04"), std::string_view("MZ\x90"), std::string_view(""),
        std::string_view("\x7f"
                         "EL")}) {
    EXPECT_FALSE(updater::check_program_format(bytes).has_value()) << bytes;
  }
}

TEST(ContentLength, DigitsWithinSixtyFourBits) {
  // Accepted are decimal digits with an optional plus sign, up to the largest 64-bit value. One
  // more than that, 18446744073709551616, must give no value instead of wrapping to 0, and a sign
  // without digits gives none either.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"+7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, total] : cases)
    EXPECT_EQ(updater::content_length_total(text), total) << text;
}

// The default key is only a non-blank text. It is enough for build, which accepts it below, so
// these cases do not depend on a real key.
shell::UpdaterConfig config_for(std::vector<std::string> endpoints, std::string pubkey = "key") {
  return {
      .endpoints = std::move(endpoints), .pubkey = std::move(pubkey), .install_mode = "passive"};
}

TEST(SelfUpdaterBuild, RefusesEndpointsItCannotUse) {
  // Each row has a single fault, so the exact message shows which rule refused it. Port 99999
  // fails because it is above 65535, and a key made of one space counts as no key.
  const std::pair<shell::UpdaterConfig, const char*> cases[] = {
      {config_for({}), "no update endpoint"},
      {config_for({"ftp://127.0.0.1/u"}),
       "update endpoint `ftp://127.0.0.1/u` is not http or https"},
      {config_for({"http://127.0.0.1:99999/u"}),
       "bad update endpoint `http://127.0.0.1:99999/u`: Port number was not a decimal number "
       "between 0 and 65535"},
      {config_for({"http://127.0.0.1/u"}, " "), "no public key to verify updates with"},
  };
  for (const auto& [config, error] : cases) {
    auto built = SelfUpdater::build(config, http::HttpClient());
    ASSERT_FALSE(built.has_value()) << error;
    EXPECT_EQ(built.error(), error);
  }
  // The accepted counterpart: one https endpoint and a non-blank key, which shows that the
  // refusals above come from their faults.
  EXPECT_TRUE(SelfUpdater::build(config_for({"https://127.0.0.1/u"}), http::HttpClient()));
}

// The install builds its updater from the launcher's own configuration: the endpoint with its
// unfilled parts must pass the updater's URL check.
TEST(SelfUpdaterBuild, TakesTheBuiltInEndpoint) {
  const shell::UpdaterConfig config = app_context({}).updater;
  ASSERT_EQ(config.endpoints.size(), 1u);
  // The placeholders are still in the text at this point. They are filled when a check runs, so
  // build has to accept an address that contains braces.
  EXPECT_NE(config.endpoints[0].find("/{{target}}/{{arch}}/{{current_version}}"), std::string::npos)
      << config.endpoints[0];
  const auto built = SelfUpdater::build(config, http::HttpClient());
  EXPECT_TRUE(built.has_value()) << built.error();
}

// Uses the server and engine of the base fixture but never calls start, so the updater is tried
// directly, without an app around it.
class SelfUpdaterCheck : public LauncherUpdateTest {
 protected:
  std::expected<std::optional<SelfUpdate>, std::string> check_at(std::string endpoint,
                                                                 std::string current = "0.1.25") {
    auto updater = SelfUpdater::build(config_for({std::move(endpoint)}),
                                      http::HttpClient(api::api_http_options(), engine_));
    EXPECT_TRUE(updater.has_value());
    // Waiting here for the task keeps the local updater alive for as long as its check runs.
    return run_task(updater->check(std::move(current)));
  }
};

TEST_F(SelfUpdaterCheck, FillsTheEndpointAndReadsTheReply) {
  const std::string endpoint = server_.base_url() + "/u/{{target}}/{{arch}}/{{current_version}}";
  // The answers are registered at this filled path alone, so a placeholder left in or filled
  // wrongly would miss them and fail the rows.
  const std::string path = "/u/linux/x86_64/0.1.25";
  // Doubled braces stand for single ones in the format, and the innermost pair is the slot. Given
  // "url":"u", the result is {"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u"}}}.
  const auto entry = [](std::string_view members) {
    return fmt::format(R"({{"version":"0.2.0","platforms":{{"linux-x86_64":{{{}}}}}}})", members);
  };
  struct Case {
    const char* label;
    int status;
    std::string body;
    std::expected<std::optional<SelfUpdate>, std::string> expected;
  };
  // The rows separate three outcomes: an update, no update, and an error text. Status 204 and an
  // offered version equal to the current 0.1.25 both mean no update. The platform key must match
  // in full, so linux-app-x86_64 does not serve linux-x86_64.
  const Case cases[] = {
      {"offered", 200, entry(R"("url":"https://h/p","signature":"c2ln","size":3)"),
       SelfUpdate{"0.2.0", std::nullopt, std::nullopt, "https://h/p", "c2ln", 3}},
      {"up to date", 204, "", std::nullopt},
      {"not newer", 200,
       R"({"version":"0.1.25","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
       std::nullopt},
      {"no signature", 200, entry(R"("url":"https://h/p")"),
       std::unexpected(std::string("update reply: missing field `signature`"))},
      {"no package for this platform", 200,
       R"({"version":"0.2.0","platforms":{"linux-app-x86_64":{"url":"u","signature":"s"}}})",
       std::unexpected(std::string("the update reply has no package for `linux-x86_64`"))},
      {"failure status", 503, "",
       std::unexpected(std::string("update endpoint answered HTTP 503 Service Unavailable"))},
  };
  for (const auto& c : cases) {
    // The path is the same for every row, so each call puts its answer in place of the previous
    // one before the check asks for it.
    server_.answer("GET", path, c.status, c.body);
    EXPECT_EQ(check_at(endpoint), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace krvn::launcher_update_test
