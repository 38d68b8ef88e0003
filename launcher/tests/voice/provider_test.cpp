/*
 * Checks the two conversions between the launcher's API and the voice connection. token_error_from
 * turns an API error into a kind, a delay and a text that say how to go on, and
 * credentials_from_token turns an API token into a host and pin or an error. Both are driven by
 * tables; the second also captures the log, since the choice of relay is reported there.
 */
#include "voice/net/provider.hpp"

#include <gtest/gtest.h>

#include "api/voice_token.hpp"
#include "logging/log_capture.hpp"

namespace krvn::voice {
namespace {

using K = VoiceTokenError::Kind;
// Thirty-two bytes, upper case in the first half and lower case in the second, so both must parse.
// The first byte, 0xAA, is what the credentials are checked for.
constexpr const char* kPin = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99";

TEST(VoiceToken, FailuresSteerTheSupervisor) {
  struct Case {
    AppError error;
    K kind;
    std::uint32_t retry = 0;
    std::string text{};
  };
  // The code decides between two 503 answers, while 409 counts whatever its code. Delays are held
  // between 1 and 3600 seconds: 0 becomes 1, 7200 becomes 3600, and a missing one becomes 30.
  const Case cases[] = {
      {AppError(AppError::Unauthorized{}), K::NotSignedIn},
      {AppError::api(409, "anything", "m"), K::NoGameProfile},
      {AppError::api(503, "voice_disabled", "m"), K::Disabled},
      {AppError::api(503, "maintenance", "down for a bit"), K::Other, 0, "down for a bit"},
      {AppError::rate_limited(std::nullopt, "c", "m"), K::RetryAfter, 30},
      {AppError::rate_limited(0, "c", "m"), K::RetryAfter, 1},
      {AppError::rate_limited(7200, "c", "m"), K::RetryAfter, 3600},
      {AppError::network("refused"), K::Other, 0, "network error: refused"},
  };
  for (const auto& c : cases) {
    const auto e = token_error_from(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.error.display();
    EXPECT_EQ(e.retry_after_s, c.retry) << c.error.display();
    EXPECT_EQ(e.text, c.text);
  }
}

api::VoiceToken token(std::string host, std::uint16_t port, std::string cert,
                      std::optional<std::string> relay = std::nullopt) {
  api::VoiceToken t;
  t.host = std::move(host);
  t.port = port;
  t.username = "u";
  t.password = "p";
  t.cert_sha256 = std::move(cert);
  t.relay_host = std::move(relay);
  return t;
}

TEST(VoiceToken, CheckedIntoCredentials) {
  struct Case {
    const char* name;
    api::VoiceToken token;
    bool relay;
    std::string host_or_error;
    const char* log{nullptr};
  };
  // The relay name is trimmed before use, and a blank one or one equal to the host falls back to
  // the host. "fingerprint first" has two faults and must report the fingerprint, which fixes the
  // order of the checks. Port 0 gives the same error as an empty host.
  const Case cases[] = {
      {"direct", token("voice.example", 64738, kPin), false, "voice.example"},
      {"relay used", token("voice.example", 64738, kPin, " relay.example "), true, "relay.example",
       "voice: via relay relay.example"},
      {"blank relay", token("voice.example", 64738, kPin, "   "), true, "voice.example",
       "voice: relay is on but the token has no relay_host, using voice.example"},
      {"relay equals host", token("voice.example", 64738, kPin, "voice.example"), true,
       "voice.example", "voice: relay is on but the token has no relay_host"},
      {"relay off ignores relay", token("voice.example", 64738, kPin, "relay.example"), false,
       "voice.example"},
      {"port 0", token("voice.example", 0, kPin), false, "voice token has no host"},
      {"fingerprint first", token("", 1, "nope"), false, "voice token has no valid cert_sha256"},
      {"empty host", token("", 1, kPin), false, "voice token has no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened before the call and anew for each case, so a relay line from an earlier case cannot
    // satisfy or spoil this one.
    logging::CaptureForTest log("info");
    auto creds = credentials_from_token(c.token, c.relay);
    if (creds) {
      EXPECT_EQ(creds->host, c.host_or_error);
      ASSERT_TRUE(creds->pin.has_value());
      EXPECT_EQ((*creds->pin)[0], 0xAA);
    } else {
      EXPECT_EQ(creds.error().kind, K::Other);
      EXPECT_EQ(creds.error().text, c.host_or_error);
    }
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log));
    } else {
      EXPECT_FALSE(log.contains("voice: via relay"));
      EXPECT_FALSE(log.contains("voice: relay is on"));
    }
  }
}

}  // namespace
}  // namespace krvn::voice
