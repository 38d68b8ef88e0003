/*
 * Fixes the verdicts on a catalog mod: the exact text that gets signed, the signature over that
 * text, the form of the file paths and digests, and the slug. The signature cases build on
 * signed_text: its result for one mod is signed, and verify_mod_signature is then handed altered
 * copies of that mod. Paths are judged in two steps, is_safe_mod_path for a path by itself and
 * verify_mod_files for a list, where two acceptable paths can still clash with each other.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/base64.hpp"
#include "common/ed25519.hpp"
#include "launcher/tests/mods/mod_fixture.hpp"

namespace krvn::mods {
namespace {

using test::file_of;
using test::mod_of;

const std::string kPathA = "res_mods/0.9.7/gui/a.xml";
const std::string kPathB = "res_mods/0.9.7/gui/b.xml";

// The input lists b.xml before a.xml and the text has them the other way round, so the order in
// the catalog has no effect on the signature. The digest goes in letter for letter, ABC staying
// ABC. Changing this layout invalidates signatures made over the former text.
TEST(SignedText, BindsSlugVersionAndFilesInPathByteOrder) {
  CatalogMod mod = mod_of("crosshair", "1.2", {{kPathB, 5, "ABC", ""}, {kPathA, 0, "def", ""}});
  EXPECT_EQ(signed_text(mod),
            "krvn-mod-v1\ncrosshair\n1.2\n" + kPathA + "\t0\tdef\n" + kPathB + "\t5\tABC\n");
  // Equal paths keep their catalog order.
  mod.version.files = {{kPathA, 1, "x", ""}, {kPathA, 2, "y", ""}};
  EXPECT_EQ(signed_text(mod), "krvn-mod-v1\ncrosshair\n1.2\n" + kPathA + "\t1\tx\n" + kPathA + "\t2\ty\n");
  mod.version.files.clear();
  EXPECT_EQ(signed_text(mod), "krvn-mod-v1\ncrosshair\n1.2\n");
}

// S + L is the same scalar modulo the group order, but not its canonical form.
std::string add_group_order(std::string signature) {
  static constexpr unsigned char kL[32] = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // S sits little-endian in bytes 32 to 63, so the addition starts at the lowest byte and carries
  // upwards: 0x20 + 0xed is 0x10d, which leaves 0x0d and carries 1.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // A plain char may be signed, and a byte of 0x80 or more would then enter the sum as a
    // negative number.
    const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + kL[i] + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // The last carry can be dropped: a canonical S is below L and twice L is below 2^254, so the sum
  // fits in 32 bytes.
  return signature;
}

// The signature is made once, over the unchanged mod. Each row then alters a copy of the mod or
// the key list, and the verdict shows whether that part is bound by the signature. Swapped files
// still verify because the signed text sorts them by path.
TEST(VerifyModSignature, Cases) {
  testing::ModSigner signer;
  testing::ModSigner stranger;
  const CatalogMod base = mod_of("crosshair", "1.2", {file_of(kPathA, "aaa"), file_of(kPathB, "bbbb")});
  const std::string raw = signer.sign(signed_text(base));
  const std::string good = common::encode_base64(raw);
  const std::vector<std::string> keys = {signer.public_hex()};

  struct Case {
    const char* name;
    std::function<void(CatalogMod&, std::vector<std::string>&)> change;
    bool verifies;
  };
  // A 64-byte signature encodes to 88 characters with two padding signs. 65 bytes also give 88,
  // with one sign, so the length of the text cannot tell them apart; 63 bytes give 84 and no
  // padding. The line break at 40 falls between two groups of four, where a lenient decoder would
  // simply skip it.
  const std::vector<Case> cases = {
      {"valid", [](CatalogMod&, std::vector<std::string>&) {}, true},
      {"no signature", [](CatalogMod& m, auto&) { m.version.signature.reset(); }, false},
      {"Base64 without padding",
       [](CatalogMod& m, auto&) {
         while (m.version.signature->ends_with('=')) m.version.signature->pop_back();
       },
       false},
      {"line break inside", [](CatalogMod& m, auto&) { m.version.signature->insert(40, "\n"); },
       false},
      {"63 bytes",
       [&](CatalogMod& m, auto&) { m.version.signature = common::encode_base64(raw.substr(0, 63)); },
       false},
      {"65 bytes",
       [&](CatalogMod& m, auto&) { m.version.signature = common::encode_base64(raw + "x"); },
       false},
      {"S replaced by S+L",
       [&](CatalogMod& m, auto&) { m.version.signature = common::encode_base64(add_group_order(raw)); },
       false},
      {"first key not hex, second valid",
       [&](CatalogMod&, std::vector<std::string>& k) {
         // An unreadable key must be passed over without ending the search, and the spaces around
         // the second key must not matter. The first has the right length, so only its digits are
         // wrong.
         k = {std::string(64, 'z'), "  " + signer.public_hex() + " "};
       },
       true},
      {"upper-case key", [&](CatalogMod&, std::vector<std::string>& k) {
         std::string upper = signer.public_hex();
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         k = {upper};
       },
       true},
      {"another signer's key",
       [&](CatalogMod&, std::vector<std::string>& k) { k = {stranger.public_hex()}; }, false},
      {"no key", [](CatalogMod&, std::vector<std::string>& k) { k.clear(); }, false},
      {"files reordered",
       [](CatalogMod& m, auto&) { std::swap(m.version.files[0], m.version.files[1]); }, true},
      {"one digest's letter case changed",
       [](CatalogMod& m, auto&) {
         // Raising one letter leaves the hex value the same, but the signed text holds the digest
         // as written, so the signature no longer fits.
         auto& digest = m.version.files[0].sha256;
         for (char& c : digest) {
           if (c >= 'a' && c <= 'f') {
             c = static_cast<char>(c - 'a' + 'A');
             break;
           }
         }
       },
       false},
      {"another version label", [](CatalogMod& m, auto&) { m.version.version = "1.3"; }, false},
      {"another slug", [](CatalogMod& m, auto&) { m.slug = "crosshair2"; }, false},
  };
  for (const Case& c : cases) {
    CatalogMod mod = base;
    mod.version.signature = good;
    std::vector<std::string> k = keys;
    c.change(mod, k);
    EXPECT_EQ(verify_mod_signature(k, mod), c.verifies) << c.name;
  }
}

// The plain verification rule: a small-order key is not refused. With the neutral point as key,
// [S]B - [k]A is [S]B whatever the message, so R = B and S = 1 verifies; a library that refuses
// small-order keys (libsodium does) would not.
TEST(VerifyModSignature, FollowsThePlainRuleForSmallOrderKeys) {
  std::array<std::uint8_t, 32> neutral{};
  neutral[0] = 1;
  std::array<std::uint8_t, 64> signature{};
  // Bytes 0 to 31 are R, here the encoding of B: 0x58 and then 0x66 throughout. Bytes 32 to 63 are
  // S, little-endian, so a 1 in byte 32 means S = 1.
  signature[0] = 0x58;
  for (int i = 1; i < 32; ++i) signature[i] = 0x66;
  signature[32] = 1;
  EXPECT_TRUE(common::verify_ed25519(neutral, signature, "any text"));
  // With S = 2 the result is [2]B, which differs from R, so this key does not make every signature
  // verify.
  signature[32] = 2;
  EXPECT_FALSE(common::verify_ed25519(neutral, signature, "any text"));
}

TEST(IsSafeModPath, Cases) {
  const std::string prefix = "res_mods/0.9.7/";
  struct Case {
    std::string path;
    bool safe;
  };
  // The prefix must match in letter case too, and the whole path may have 16 to 200 bytes. Only
  // the last extension counts, so a.exe.xml passes. A final dot or space is refused: Windows drops
  // it, and "x.dll." would become x.dll. Device names are refused with an extension and as a
  // folder, but not inside a longer name such as console. The literal with U+0085 is split because
  // the b after it would be read as one more hex digit.
  const std::vector<Case> cases = {
      {prefix, false},                                   // 15 bytes
      {prefix + "a", true},                              // 16 bytes
      {prefix + std::string(185, 'a'), true},            // 200 bytes
      {prefix + std::string(186, 'a'), false},           // 201 bytes
      {"RES_MODS/0.9.7/a.xml", false},
      {"res_mods/0.9.8/a.xml", false},
      {prefix + "../a.xml", false},
      {prefix + "gui/../../a.xml", false},
      {prefix + "./a.xml", false},
      {prefix + ".../a.xml", true},
      {prefix + "gui//a.xml", false},
      {prefix + "gui/", false},
      {prefix + "c:a.xml", false},
      {prefix + "gui\\a.xml", false},
      {prefix + "a.exe", false},
      {prefix + "a.EXE", false},
      {prefix + "a.Dll", false},
      {prefix + "a.exe.xml", true},
      {prefix + "a\xc2\x85" "b.xml", false},              // U+0085
      {prefix + "\xc4\x85.xml", true},                   // ą
      {prefix + "caf\xc3\xa9.xml", true},                // é
      {prefix + "a\x7f.xml", false},
      {prefix + "a\tb.xml", false},
      {prefix + "a?.xml", false},
      {prefix + "a*.xml", false},
      {prefix + "a|b", false},
      {prefix + "<a>", false},
      {prefix + "a\"b", false},
      {prefix + "x.dll.", false},
      {prefix + "x.exe ", false},
      {prefix + "x.xml.", false},
      {prefix + "CON", false},
      {prefix + "nul.txt", false},
      {prefix + "gui/com1/a.xml", false},
      {prefix + "LPT9.xml", false},
      {prefix + "console.xml", true},
      {prefix + "com10.xml", true},
      {prefix + "a\xff.xml", false},                     // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_mod_path(c.path), c.safe) << c.path;
}

TEST(VerifyModFiles, PathsAndDigests) {
  const std::string path = "res_mods/0.9.7/a.xml";
  // 64 hex digits in both letter cases, which the digest rule accepts. The refused ones have 63
  // digits, 65 digits, and 64 with a g in front.
  const std::string mixed = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
  ASSERT_EQ(mixed.size(), 64u);
  EXPECT_TRUE(verify_mod_files({}));
  EXPECT_TRUE(verify_mod_files({{path, 1, mixed, ""}}));
  EXPECT_FALSE(verify_mod_files({{path, 1, mixed.substr(1), ""}}));
  EXPECT_FALSE(verify_mod_files({{path, 1, mixed + "0", ""}}));
  EXPECT_FALSE(verify_mod_files({{path, 1, "g" + mixed.substr(1), ""}}));
  EXPECT_FALSE(verify_mod_files({{path, 1, mixed, ""}, {"res_mods/0.9.7/../x", 1, mixed, ""}}));
}

// Two entries for one file, or one entry that is another's staging file, would let the commit
// move one file's bytes onto the other or record a file it never wrote.
TEST(VerifyModFiles, RefusesPathsThatShareOneFileOnDisk) {
  // One well-formed digest for every entry leaves the paths alone to decide.
  const std::string sha(64, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool verifies;
  };
  // The staging file of a is a.krvnmod, so a name with that ending is refused even by itself and
  // in mixed case. For a/b beside a.b there is no clash, since only a slash makes a the folder of
  // the other. C3 A9 is é as one character and e CC 81 the same letter with a combining accent; D0
  // BC and D0 9C are the small and the capital Cyrillic em.
  const Case cases[] = {
      {"distinct paths", {"res_mods/0.9.7/a.bin", "res_mods/0.9.7/b/a.bin"}, true},
      {"one path twice", {"res_mods/0.9.7/dup/a.bin", "res_mods/0.9.7/dup/a.bin"}, false},
      {"one path in two cases", {"res_mods/0.9.7/A.bin", "res_mods/0.9.7/a.BIN"}, false},
      {"another path's staging file", {"res_mods/0.9.7/a.krvnmod", "res_mods/0.9.7/a"}, false},
      {"a staging name alone", {"res_mods/0.9.7/b.KrvnMod"}, false},
      {"the suffix inside a name", {"res_mods/0.9.7/a.krvnmod.xml"}, true},
      {"a file inside another file", {"res_mods/0.9.7/a", "res_mods/0.9.7/a/b"}, false},
      {"the inner file first, the outer in capitals",
       {"res_mods/0.9.7/a/b/c.xml", "res_mods/0.9.7/A"}, false},
      {"a folder and a file beside it", {"res_mods/0.9.7/a/b", "res_mods/0.9.7/a.b"}, true},
      {"one name in two Unicode normalisations",
       {"res_mods/0.9.7/\xC3\xA9.xml", "res_mods/0.9.7/e\xCC\x81.xml"}, false},
      {"one name in two non-ASCII cases",
       {"res_mods/0.9.7/\xD0\xBC.xml", "res_mods/0.9.7/\xD0\x9C.xml"}, false},
      {"a folder with a trailing space against one without",
       {"res_mods/0.9.7/gui /a.xml", "res_mods/0.9.7/gui/a.xml"}, false},
  };
  for (const auto& c : cases) {
    std::vector<CatalogFile> files;
    for (const auto& path : c.paths) files.push_back({path, 1, sha, ""});
    EXPECT_EQ(verify_mod_files(files), c.verifies) << c.name;
  }
}

// Three dots are an ordinary name, unlike one or two, which point to a folder. The longest slug
// has 64 characters; the 65 in the refused list are one too many.
TEST(IsSafeSlug, OnePlainComponent) {
  for (const char* slug : {"a", "Crosshair-2.1_b", "..."}) EXPECT_TRUE(is_safe_slug(slug)) << slug;
  for (std::string slug : {std::string(), std::string("."), std::string(".."),
                           std::string("/home/x"), std::string("a/b"), std::string("a\\b"),
                           std::string("c:"), std::string("a b"), std::string(65, 'a')}) {
    EXPECT_FALSE(is_safe_slug(slug)) << slug;
  }
  EXPECT_TRUE(is_safe_slug(std::string(64, 'a')));
}

}  // namespace
}  // namespace krvn::mods
