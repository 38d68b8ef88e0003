/*
 * Compares SHA-256 digests with known values, fed whole, in pieces and across a move.
 */
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krvn::common {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"}};
  for (const auto& [text, hex] : cases) {
    Sha256 whole;
    whole.update(text);
    EXPECT_EQ(whole.finish_hex(), hex);

    // A download feeds the digest in pieces of any size.
    Sha256 pieces;
    // The 1000-byte text splits into 142 pieces of 7 and one of 6. As 7 does not divide the
    // 64-byte block, pieces straddle block boundaries. For the empty text update is never called.
    for (std::size_t i = 0; i < text.size(); i += 7) pieces.update(text.substr(i, 7));
    EXPECT_EQ(pieces.finish_hex(), hex);
  }
}

TEST(Sha256, MovedDigestKeepsItsState) {
  Sha256 first;
  first.update("ab");
  // The bytes already hashed must move along, so that adding "c" completes "abc".
  Sha256 second = std::move(first);
  second.update("c");
  EXPECT_EQ(second.finish_hex(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace krvn::common
