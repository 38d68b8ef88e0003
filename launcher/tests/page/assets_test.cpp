/*
 * Serves the page files built into the launcher and checks what comes back: the unpacked size, the
 * type and the content policy. Each test builds its own context from the embedded assets and asks
 * serve_asset for a key, which yields the bytes together with their headers. The script hash in
 * the policy is recomputed here from the served bytes, so a policy that does not match the script
 * it goes out with fails.
 */
#include <openssl/evp.h>

#include <regex>
#include <string>

#include "page_fixture.hpp"

namespace krvn {
namespace {

std::string sha256_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns each started group of three bytes into four characters: 32 bytes make 11 groups,
  // thus 44. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((length + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
  return out;
}

shell::AppContext context() { return app_context(embedded_assets()); }

TEST(EmbeddedPage, EveryStreamDecompressesToItsPlainSize) {
  const shell::AppContext ctx = context();
  // The counts are fixed, so adding or removing a page file means changing both lines.
  ASSERT_EQ(kEmbeddedFileCount, 11u);
  ASSERT_EQ(ctx.assets.files.size(), 11u);
  std::size_t scripts = 0;
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
    const EmbeddedFile& file = kEmbeddedFiles[i];
    ASSERT_TRUE(file.key.starts_with("/")) << file.key;
    auto served = shell::serve_asset(ctx, file.key);
    ASSERT_TRUE(served) << file.key << ": " << served.error();
    EXPECT_EQ(served->key, file.key);
    EXPECT_EQ(served->bytes.size(), file.plain_size) << file.key;
    if (file.key.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(scripts, 1u);
}

TEST(EmbeddedPage, TheEntryDocumentCarriesThePolicyWithThePageScriptsHash) {
  const shell::AppContext ctx = context();
  ASSERT_EQ(ctx.assets.script_hashes.size(), 1u);
  ASSERT_EQ(ctx.assets.document_script_hashes.count("/index.html"), 1u);
  EXPECT_TRUE(ctx.assets.document_script_hashes.at("/index.html").empty());
  EXPECT_EQ(ctx.csp.size(), 156u);

  auto index = shell::serve_asset(ctx, "/index.html");
  ASSERT_TRUE(index) << index.error();
  // The match keeps iterators into index->bytes, so those bytes must stay unchanged until src has
  // been read.
  std::smatch src;
  // The raw string needs the delimiter re because the pattern itself contains a parenthesis
  // followed by a quote.
  ASSERT_TRUE(std::regex_search(index->bytes, src, std::regex(R"re(src="(/assets/index-[^"]+\.js)")re")));
  EXPECT_EQ(index->bytes.find("<script>"), std::string::npos);  // no inline script
  auto script = shell::serve_asset(ctx, src[1].str());
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(script->mime_type, "text/javascript");
  const std::string hash = "'sha256-" + sha256_base64(script->bytes) + "'";
  // 8 characters up to the dash, 44 of Base64 and the closing quote make 53.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(ctx.assets.script_hashes.front(), hash);
  EXPECT_EQ(index->csp, std::string(kContentPolicy) + "; script-src 'self' " + hash);
  EXPECT_EQ(index->mime_type, "text/html");
  // Everything the document and the style sheet name is in the set.
  const std::string text = index->bytes;
  const std::regex reference(R"re((/assets/[^"']+))re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), reference);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(ctx.assets.files.count((*it)[1].str()), 1u) << (*it)[1].str();
  }
}

TEST(EmbeddedPage, PathsWithoutAFileAnswerTheEntryDocumentOthersGoWithoutPolicy) {
  const shell::AppContext ctx = context();
  const auto index = shell::serve_asset(ctx, "/index.html");
  ASSERT_TRUE(index);
  // A missing picture gets the document as well, not an error, just like a route that exists only
  // inside the page.
  for (const char* path : {"", "/", "index.html", "/news", "/assets/nothing.png", "/settings/x"}) {
    auto served = shell::serve_asset(ctx, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    EXPECT_EQ(served->bytes, index->bytes) << path;
    EXPECT_EQ(served->csp, index->csp) << path;
  }
  for (const auto& [key, asset] : ctx.assets.files) {
    if (key.ends_with(".html")) continue;
    auto served = shell::serve_asset(ctx, key);
    ASSERT_TRUE(served);
    // Files other than HTML still carry the base policy.
    EXPECT_EQ(served->csp, std::string(kContentPolicy)) << key;  // no script-src added
    EXPECT_NE(served->mime_type, "application/octet-stream") << key;
  }
}

TEST(EmbeddedPage, TheDisplayFontIsAWoffWithTrueTypeOutlines) {
  const shell::AppContext ctx = context();
  int fonts = 0;
  for (const auto& [key, asset] : ctx.assets.files) {
    if (!key.ends_with(".woff")) continue;
    ++fonts;
    auto served = shell::serve_asset(ctx, key);
    ASSERT_TRUE(served);
    ASSERT_GE(served->bytes.size(), 8u);
    EXPECT_EQ(served->bytes.substr(0, 4), "wOFF");
    // The explicit length is needed because the literal starts with a NUL and would otherwise give
    // an empty string.
    EXPECT_EQ(served->bytes.substr(4, 4), std::string("\0\1\0\0", 4));  // TrueType flavour
  }
  EXPECT_EQ(fonts, 1);
}

}  // namespace
}  // namespace krvn
