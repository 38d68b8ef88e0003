/*
 * Runs verify_package on a small package with real minisign keys and signatures, and checks the
 * verdict, the message and whether `update.tmp` is still there. Fixtures signs the package once
 * and derives damaged signatures from the good one. Each test then writes `update.tmp` into a
 * folder of its own and passes hashers that digests_of has fed from memory. These are moved into
 * the call, so a second call needs a new pair. Keys and signatures are passed as Base64 of the
 * whole minisign file.
 */
#include "update/verify.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "local_server.hpp"
#include "testing/package_fixture.hpp"

namespace krvn::bootstrap::update {
namespace {

namespace fs = std::filesystem;
using common::Blake2b512;
using common::decode_base64;
using common::encode_base64;
using common::Sha256;
using krvn::testing::base64_of_file;
using krvn::testing::make_minisign_keys;
using krvn::testing::minisign_sign;
using test::UpdateEnv;

void write_all(const fs::path& p, std::string_view bytes) {
  // Binary mode keeps newlines untranslated, so the file holds the same bytes that are hashed. The
  // stream closes on return, before another program reads the file.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The digests a download of `bytes` hands over.
std::pair<Sha256, Blake2b512> digests_of(std::string_view bytes) {
  // SHA-256 is for the digest in the platform entry, BLAKE2b-512 for minisign's prehashed mode,
  // which signs that hash instead of the file. Both are handed over unfinished.
  std::pair<Sha256, Blake2b512> d;
  d.first.update(bytes);
  d.second.update(bytes);
  return d;
}

// Replaces one line, counted from 0, of a text file held as Base64. The input must be valid
// Base64, and `at` throws if there is no such line. Each line is written back with a newline, even
// a last one that had none.
std::string edit_line(const std::string& b64, std::size_t line, const std::string& text) {
  std::string file = *decode_base64(b64);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(file.substr(start, end - start));
  }
  // Takes a last line without a newline. For `a\nb\n` the loop ends with start at 4, the size, and
  // nothing is added.
  if (start < file.size()) lines.push_back(file.substr(start));
  lines.at(line) = text;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return encode_base64(out);
}

// Keys and signatures made once by the minisign CLI, as the publisher makes them.
struct Fixtures {
  UpdateEnv env;
  std::string package = "PK\x03\x04 not really a zip, the signature is what counts";
  std::string key, other_key, good, by_other, legacy, crlf, edited_comment, truncated, raw;
  std::string sha256;

  Fixtures() {
    const fs::path dir = env.root() / "keys";
    fs::create_directories(dir);
    const auto mine = make_minisign_keys(dir, "mine");
    const auto other = make_minisign_keys(dir, "other");
    key = base64_of_file(mine.public_key);
    other_key = base64_of_file(other.public_key);
    const fs::path pkg = dir / "pkg.zip";
    write_all(pkg, package);
    sha256 = krvn::testing::sha256_of_file(pkg);
    // The trusted comment is fixed here because edited_comment below replaces it with timestamp:2.
    good = base64_of_file(minisign_sign(mine.secret_key, pkg, false, "timestamp:1 file:pkg.zip"));
    by_other = base64_of_file(minisign_sign(other.secret_key, pkg));
    legacy = base64_of_file(minisign_sign(mine.secret_key, pkg, true));
    const std::string text = *decode_base64(good);
    raw = text;
    std::string with_cr;
    for (char c : text) with_cr += c == '\n' ? std::string("\r\n") : std::string(1, c);
    crlf = encode_base64(with_cr);
    edited_comment = edit_line(good, 2, "trusted comment: timestamp:2 file:pkg.zip");
    // Drops the last line, the global signature. The search starts at size - 2 to step over the
    // newline that ends the file: `a\nb\n` is searched from 2, finds 1 and leaves `a\n`.
    truncated = encode_base64(text.substr(0, text.rfind('\n', text.size() - 2) + 1));
  }
};

Fixtures& fixtures() {
  // Built on first use and then shared, so the keys and signatures are made once per test process.
  static Fixtures f;
  return f;
}

struct VerifyCase {
  const char* name;
  // A pointer to the member, not the text, so the table can be built without running minisign; the
  // test body looks it up in the fixtures.
  std::string Fixtures::*signature;
  std::optional<std::string> sha256;  // "=" in it stands for the right digest
  std::string error;                  // empty: accepted
  // Whether `update.tmp` must be gone afterwards. This holds for the refusing rows, while an
  // accepted package stays for the next step.
  bool deleted;
  std::string around = {};  // put around the signature text
  std::string Fixtures::*key = &Fixtures::key;
};

// The row's name in the test names and in failure messages.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class Verification : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(Verification, AcceptsOrRefuses) {
  const VerifyCase& c = GetParam();
  Fixtures& f = fixtures();
  UpdateEnv env;
  const fs::path tmp = env.dir() / "update.tmp";
  write_all(tmp, f.package);
  auto [digest, prehash] = digests_of(f.package);
  std::optional<std::string> sha256 = c.sha256;
  // The right digest is known only once the fixtures exist, so it is filled in here: ` =` becomes
  // a blank followed by the 64 hex digits.
  if (sha256 && sha256->find('=') != std::string::npos) {
    sha256->replace(sha256->find('='), 1, f.sha256);
  }
  Platform platform{"http://127.0.0.1/p.zip", c.around + f.*c.signature + c.around, {}, sha256};
  auto result =
      verify_package(env.dir(), std::move(digest), std::move(prehash), platform, f.*c.key);
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    // An expected text ending in a colon and a blank is only a prefix. BadKey uses this to leave
    // the detail open.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    else
      EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(fs::exists(tmp), !c.deleted);
}

std::string upper(std::string s) {
  // The cast matters because toupper is undefined for negative char values.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// White space is allowed around the signature but not around the digest.
// WrongDigestBeatsBadSignature has both faults, so its message shows that the digest is compared
// first. In MinisignTextInsteadOfBase64 the decoder stops at the blank after the nine letters of
// `untrusted`, hence byte 32 at offset 9. BadKey passes the package text as the key.
INSTANTIATE_TEST_SUITE_P(
    Table, Verification,
    ::testing::Values(
        VerifyCase{"GoodWithoutDigest", &Fixtures::good, {}, "", false},
        VerifyCase{"GoodWithDigest", &Fixtures::good, "=", "", false},
        VerifyCase{"CarriageReturns", &Fixtures::crlf, "=", "", false},
        VerifyCase{"WhiteSpaceAround", &Fixtures::good, {}, "", false, " \r\n"},
        VerifyCase{"WrongDigest", &Fixtures::good, std::string(64, '0'), "sha256 mismatch", true},
        VerifyCase{"DigestWithBlank", &Fixtures::good, " =", "sha256 mismatch", true},
        VerifyCase{"EmptyDigest", &Fixtures::good, "", "sha256 mismatch", true},
        VerifyCase{"WrongDigestBeatsBadSignature", &Fixtures::truncated, std::string(64, 'f'),
             "sha256 mismatch", true},
        VerifyCase{"OtherKey", &Fixtures::by_other, "=",
             "signature: The signature was created with a different key than the one provided",
             true},
        VerifyCase{"Legacy", &Fixtures::legacy, "=", "signature: Unexpected signature algorithm", true},
        VerifyCase{"EditedTrustedComment", &Fixtures::edited_comment, "=",
             "signature: The signature verification failed", true},
        VerifyCase{"Truncated", &Fixtures::truncated, "=", "signature: Invalid encoding in minisign data",
             true},
        VerifyCase{"MinisignTextInsteadOfBase64", &Fixtures::raw, "=",
             "signature: Invalid byte 32, offset 9.", true},
        VerifyCase{"BadKey", &Fixtures::good, "=", "signature: ", true, "", &Fixtures::package}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

TEST(VerificationDetails, UpperCaseDigestIsAccepted) {
  Fixtures& f = fixtures();
  UpdateEnv env;
  write_all(env.dir() / "update.tmp", f.package);
  auto [digest, prehash] = digests_of(f.package);
  auto result = verify_package(env.dir(), std::move(digest), std::move(prehash),
                               Platform{"u", f.good, {}, upper(f.sha256)}, f.key);
  EXPECT_TRUE(result.has_value()) << result.error();
}

// The digest is taken from the altered bytes and therefore matches, which leaves the refusal to
// the signature alone.
TEST(VerificationDetails, AlteredPackageWithMatchingDigestFails) {
  Fixtures& f = fixtures();
  UpdateEnv env;
  const std::string altered = f.package + "!";
  write_all(env.dir() / "update.tmp", altered);
  auto [digest, prehash] = digests_of(altered);
  // A separate hasher for the expected text, since the one from digests_of is moved into the call.
  Sha256 expected;
  expected.update(altered);
  auto result = verify_package(env.dir(), std::move(digest), std::move(prehash),
                               Platform{"u", f.good, {}, expected.finish_hex()}, f.key);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "signature: The signature verification failed");
}

// The file is not read again: what counts is what the download hashed on its way to disk.
TEST(VerificationDetails, SignatureIsCheckedOverTheDownloadedBytes) {
  Fixtures& f = fixtures();
  UpdateEnv env;
  write_all(env.dir() / "update.tmp", "changed on disk afterwards");
  auto [digest, prehash] = digests_of(f.package);
  auto result = verify_package(env.dir(), std::move(digest), std::move(prehash),
                               Platform{"u", f.good, {}, f.sha256}, f.key);
  EXPECT_TRUE(result.has_value()) << result.error();

  // No digest is given this time, so the signature has to catch the extra byte. The accepted call
  // before left the file in place; this refusal is what removes it.
  auto [other_digest, other_prehash] = digests_of(f.package + "x");
  auto refused = verify_package(env.dir(), std::move(other_digest), std::move(other_prehash),
                                Platform{"u", f.good, {}, {}}, f.key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "signature: The signature verification failed");
  EXPECT_FALSE(fs::exists(env.dir() / "update.tmp"));
}

// The build's own key (a test key in test builds, a 113-byte file from minisign 0.11) is the
// default and verifies what its secret key signs.
TEST(VerificationDetails, BuildKeyIsTheDefault) {
  UpdateEnv env;
  const fs::path pkg = env.root() / "pkg.zip";
  write_all(pkg, "package");
  const auto sig = minisign_sign(fs::path(KRVN_TEST_KEY_DIR) / "update.key", pkg);
  fs::copy_file(pkg, env.dir() / "update.tmp");
  auto [digest, prehash] = digests_of("package");
  // The key argument is left out to reach the default, and without a digest only the signature can
  // decide.
  auto result = verify_package(env.dir(), std::move(digest), std::move(prehash),
                               Platform{"u", base64_of_file(sig), {}, {}});
  EXPECT_TRUE(result.has_value()) << result.error();
}

}  // namespace
}  // namespace krvn::bootstrap::update
