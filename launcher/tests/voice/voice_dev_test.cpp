/*
 * Checks how a certificate fingerprint is normalised and how the developer override for voice
 * credentials is read. The fingerprint becomes 32 bytes, whatever its letter case or colons. The
 * override is parsed from JSON text, and voice_dev_token takes that text from the KRVN_VOICE_DEV
 * environment variable.
 */
#include <gtest/gtest.h>

#include "voice/net/voice_dev.hpp"

namespace krvn::voice {
namespace {

constexpr const char* kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(CertFingerprint, Normaliser) {
  auto lower = normalize_cert_sha256(kHex);
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ((*lower)[0], 0x00);
  EXPECT_EQ((*lower)[1], 0x11);
  EXPECT_EQ((*lower)[31], 0xFF);
  std::string upper = kHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(normalize_cert_sha256(upper), lower);
  std::string colons;
  // Puts a colon before each pair of digits except the first, giving the common 00:11:22 form.
  for (std::size_t i = 0; i < 64; i += 2) colons += std::string(i ? ":" : "") + std::string(kHex + i, 2);
  EXPECT_EQ(normalize_cert_sha256(colons), lower);

  const std::string h(kHex);
  // The count must be exactly 64 digits: this one has 63, the next 65, and the prefixed one 68.
  EXPECT_FALSE(normalize_cert_sha256(h.substr(1)));
  EXPECT_FALSE(normalize_cert_sha256(h + "0"));
  EXPECT_FALSE(normalize_cert_sha256("sha256:" + h));  // a, 2, 5, 6 count as digits
  EXPECT_FALSE(normalize_cert_sha256(""));
}

TEST(DevOverride, Reader) {
  auto full = parse_voice_dev(std::string(R"({"host":"127.0.0.1","port":64738,"username":"u",)") +
                              R"("password":"p","cert_sha256":")" + kHex + R"(","x":1})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->host, "127.0.0.1");
  EXPECT_EQ(full->port, 64738);
  EXPECT_TRUE(full->pin.has_value());

  // The short form goes by position: host, port, username, password. It has no fingerprint here,
  // so the pin stays empty.
  auto array = parse_voice_dev(R"(["h",1,"u","p"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_FALSE(array->pin.has_value());

  auto bad_pin = parse_voice_dev(R"({"host":"h","port":1,"username":"u","password":"p","cert_sha256":"zz"})");
  ASSERT_TRUE(bad_pin.has_value());
  EXPECT_FALSE(bad_pin->pin.has_value());
  auto null_pin = parse_voice_dev(R"({"host":"h","port":1,"username":"u","password":"p","cert_sha256":null})");
  ASSERT_TRUE(null_pin.has_value());

  // In turn: a missing password, a repeated key, a port one above the 16-bit range, an array one
  // element short, and text that is not JSON.
  const char* refused[] = {
      R"({"host":"h","port":1,"username":"u"})",
      R"({"host":"h","host":"h","port":1,"username":"u","password":"p"})",
      R"({"host":"h","port":65536,"username":"u","password":"p"})",
      R"(["h",1,"u"])",
      "not json",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_voice_dev(text).has_value()) << text;
  auto missing = parse_voice_dev(R"({"host":"h","port":1,"username":"u"})");
  // The error has to name the missing key, so that a developer can see what to add.
  EXPECT_NE(missing.error().find("password"), std::string::npos) << missing.error();
}

TEST(DevOverride, ReadFromTheEnvironmentEachTime) {
  ::unsetenv("KRVN_VOICE_DEV");
  EXPECT_FALSE(voice_dev_token());
  ::setenv("KRVN_VOICE_DEV", "  \t ", 1);
  // Blank text yields no credentials, just like an unset variable, while the spaces around the
  // valid object further down do no harm.
  EXPECT_FALSE(voice_dev_token());
  ::setenv("KRVN_VOICE_DEV", "{", 1);
  EXPECT_FALSE(voice_dev_token());
  ::setenv("KRVN_VOICE_DEV", R"( {"host":"h","port":2,"username":"u","password":"p"} )", 1);
  auto creds = voice_dev_token();
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->port, 2);
  ::unsetenv("KRVN_VOICE_DEV");
}

}  // namespace
}  // namespace krvn::voice
