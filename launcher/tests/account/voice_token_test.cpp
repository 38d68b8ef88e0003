/*
 * Checks how the voice token call reads its answer and maps refusals, using a local server and a
 * token passed in directly. A table of bodies is served one after another from the same path, and
 * each must either give an exact record or fail with a known error prefix. The remaining tests
 * look at the error text for a missing member and at refusals by status.
 */
#include "api/voice_token.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account_fixture.hpp"

namespace krvn::account_test {
namespace {

using api::VoiceToken;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class VoiceTokenTest : public AccountTest {};

// The members without the surrounding braces, so that a case can append more members before
// closing the object.
const std::string kRequired =
    R"("host":"voice.example.org","port":64738,"username":"u","password":"p","cert_sha256":"ab")";

TEST_F(VoiceTokenTest, ReadsTheAnswerStrictly) {
  struct Case {
    std::string body;
    std::optional<VoiceToken> token;  // none: fails with `error` at the start
    std::string error = "bad response: ";
  };
  // Also fixes the defaults: an absent expires_at reads as 0 and an absent relay_host as none.
  const VoiceToken minimal{"voice.example.org", 64738, "u", "p", 0, "ab", std::nullopt};
  VoiceToken full = minimal;
  full.expires_at = -5;
  full.relay_host = "relay.example.org";
  // Unknown members are ignored and a null relay_host counts as absent, while a null host, a
  // missing cert_sha256 or a repeated host is refused. The array form is read by position, with
  // expires_at fifth. Port 65536 is one past the 16-bit range, and a port in quotes is not
  // converted. The empty body is not JSON at all, hence its different prefix.
  const std::vector<Case> cases = {
      {"{" + kRequired + "}", minimal},
      {"{" + kRequired + R"(,"relay_host":null,"extra":[1])" + "}", minimal},
      {"{" + kRequired + R"(,"expires_at":-5,"relay_host":"relay.example.org")" + "}", full},
      {R"(["voice.example.org",64738,"u","p",-5,"ab","relay.example.org"])", full},
      {R"({"host":"h","port":"64738","username":"u","password":"p","cert_sha256":"ab"})",
       std::nullopt},
      {R"({"host":"h","port":65536,"username":"u","password":"p","cert_sha256":"ab"})",
       std::nullopt},
      {R"({"host":"h","port":1,"username":"u","password":"p"})", std::nullopt},
      {R"({"host":null,"port":1,"username":"u","password":"p","cert_sha256":"ab"})", std::nullopt},
      {"{" + kRequired + R"(,"host":"again"})", std::nullopt},
      {"", std::nullopt, "json: "},
  };
  for (const Case& c : cases) {
    // Replaces the previous round's answer on the same path.
    server.answer("POST", api_path("/me/voice-token"), 200, c.body);
    auto token = run(api::api_voice_token(state->api, "A"));
    if (c.token) {
      ASSERT_TRUE(token) << c.body << ": " << token.error().display();
      EXPECT_EQ(*token, *c.token) << c.body;
    } else {
      ASSERT_FALSE(token) << c.body;
      EXPECT_EQ(token.error().kind(), AppError::Kind::Other) << c.body;
      EXPECT_THAT(token.error().display(), StartsWith(c.error)) << c.body;
    }
  }
  // The first request stands for the whole table, since the call is the same in each round: a POST
  // with the token in the header and no body.
  const auto sent = requests_to("/me/voice-token");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer A");
  EXPECT_EQ(sent[0].body, "");
}

TEST_F(VoiceTokenTest, ErrorNamesTheRecordAndTheMissingMember) {
  server.answer("POST", api_path("/me/voice-token"), 200,
                R"({"host":"h","port":1,"username":"u","password":"p"})");
  auto token = run(api::api_voice_token(state->api, "A"));
  ASSERT_FALSE(token);
  // The member is named in the error, so a server that leaves one out can be diagnosed from the
  // message alone.
  EXPECT_THAT(token.error().display(), HasSubstr("missing field `cert_sha256`"));
}

TEST_F(VoiceTokenTest, ServerRefusalsAreMappedForTheVoiceProvider) {
  server.answer("POST", api_path("/me/voice-token"), 503,
                R"({"error":"voice_disabled","message":"off"})");
  auto disabled = run(api::api_voice_token(state->api, "A"));
  ASSERT_FALSE(disabled);
  // The status, the code and the message all pass through, so the caller can tell disabled voice
  // from other 503 answers.
  EXPECT_EQ(disabled.error(), AppError::api(503, "voice_disabled", "off"));

  server.answer("POST", api_path("/me/voice-token"), 401, "");
  auto expired = run(api::api_voice_token(state->api, "A"));
  ASSERT_FALSE(expired);
  // The call gets a bare access token, so a 401 comes back to the caller as unauthorized.
  EXPECT_EQ(expired.error(), AppError::unauthorized());
}

}  // namespace
}  // namespace krvn::account_test
