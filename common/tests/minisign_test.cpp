/*
 * Checks how the text form of signing keys and signatures is decoded, and which error a malformed
 * one gives. Two helpers build a file as outer base64 around comment lines and inner base64, and
 * their parameters spoil one property at a time. Both tests end with an accepted file, so a
 * decoder that refused everything would fail too.
 */
#include "common/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/base64.hpp"

namespace krvn::common {
namespace {

// The size includes the tag: "Ed" with the default 42 leaves 40 filler bytes. It must not be
// smaller than the tag, or the unsigned subtraction wraps.
std::string key_file(std::string_view algorithm, std::size_t bytes = 42) {
  std::string bin = std::string(algorithm) + std::string(bytes - algorithm.size(), '\x01');
  return encode_base64("untrusted comment: k\n" + encode_base64(bin) + "\n");
}

TEST(MinisignFormat, PublicKeyRefusals) {
  // The row with a space after the inner base64 holds 42 bytes but the tag "xx". Its encoding
  // error shows that the line is checked before the tag.
  const std::pair<std::string, std::string_view> cases[] = {
      {encode_base64("untrusted comment: only one line\n"), kInvalidEncoding},
      {key_file("Ed", 41), kInvalidEncoding},
      {key_file("Ed", 43), kInvalidEncoding},
      {encode_base64("c\n" + encode_base64(std::string(42, 'x')) + " \n"), kInvalidEncoding},
      {key_file("ED"), kUnsupportedAlgorithm},
      {key_file("Xd"), kUnsupportedAlgorithm},
      {encode_base64("c\n\xff\n"), "decoded text is not valid UTF-8"}};
  for (const auto& [text, error] : cases) {
    auto key = decode_public_key(text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), error);
  }
  EXPECT_TRUE(decode_public_key(key_file("Ed")).has_value());
}

std::string sig_file(std::string_view algorithm, std::string_view comment_line,
                     std::size_t first = 74, std::size_t second = 64) {
  // The tag is taken to be two bytes long, so 74 gives 72 filler bytes.
  const std::string bin = std::string(algorithm) + std::string(first - 2, '\x02');
  return encode_base64("untrusted comment: s\n" + encode_base64(bin) + "\n" +
                       std::string(comment_line) + "\n" +
                       encode_base64(std::string(second, '\x03')) + "\n");
}

TEST(MinisignFormat, SignatureRefusals) {
  const std::pair<std::string, std::string_view> cases[] = {
      {sig_file("ED", "trusted comment: x", 73), kInvalidEncoding},
      {sig_file("ED", "trusted comment: x", 74, 63), kInvalidEncoding},
      {sig_file("ED", "trusted comment x"), kInvalidEncoding},
      {sig_file("ED", "Trusted comment: x"), kInvalidEncoding},
      {sig_file("Ex", "trusted comment: x"), kUnsupportedAlgorithm},
      {encode_base64("untrusted\nonly two lines\n"), kInvalidEncoding}};
  for (const auto& [text, error] : cases) {
    auto sig = decode_signature(text);
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error(), error);
  }
  // The prefix is removed once, so the colon inside the comment itself survives.
  auto sig = decode_signature(sig_file("Ed", "trusted comment: a: b"));
  ASSERT_TRUE(sig.has_value()) << sig.error();
  EXPECT_EQ(sig->trusted_comment, "a: b");
}

}  // namespace
}  // namespace krvn::common
