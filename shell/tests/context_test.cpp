/*
 * Checks the shell's logic that needs no window: finding an asset and giving it its content
 * policy, glob patterns, command permissions, and the per-user folders. The asset tests start from
 * the same small site, built afresh for each, so one can erase a file without touching the others.
 * The remaining tests build their own inputs, and the folder test changes environment variables
 * step by step, so its later expectations depend on the earlier changes.
 */
#include "shell/context.hpp"

#include <gtest/gtest.h>

#include "shell/paths.hpp"
#include "testing/temp_home.hpp"

namespace krvn::shell {
namespace {

// "hello, hello, hello page" as one Brotli stream.
constexpr unsigned char kBrotliPage[] = {0xa1, 0xb8, 0x00, 0xc0, 0x6f, 0xa4, 0x76, 0xca, 0x1f,
                                         0x86, 0xa2, 0x2a, 0x43, 0x6b, 0x10, 0x16, 0xb6, 0x37,
                                         0xa5, 0x48, 0x3c, 0x95, 0xc0, 0x11, 0xab, 0x16, 0x08};

// The length is given explicitly because the stream holds a zero byte (its third); a view made
// from the pointer alone would end there. The array is static, so a borrowed asset can point at it
// for the whole run.
std::string_view brotli_page() {
  return {reinterpret_cast<const char*>(kBrotliPage), sizeof(kBrotliPage)};
}

AppContext site() {
  AppContext context;
  context.csp = "default-src 'self'; img-src 'self' data:";
  auto& files = context.assets.files;
  files.emplace("/index.html", Asset::owned("<p>entry</p>", "text/html"));
  files.emplace("/docs.html", Asset::owned("<p>docs</p>", "text/html"));
  files.emplace("/guide/index.html", Asset::owned("<p>guide</p>", "text/html"));
  // The empty type makes serve_asset derive one from the extension.
  files.emplace("/assets/app.js", Asset::owned("run()", ""));
  files.emplace("/packed.txt",
                Asset::borrowed(brotli_page(), "text/plain", ContentEncoding::kBrotli));
  // Labelled as Brotli but plain text, so decoding has to fail.
  files.emplace("/broken.txt",
                Asset::owned("not brotli at all", "text/plain", ContentEncoding::kBrotli));
  context.assets.script_hashes = {"'sha256-AAA='"};
  context.assets.document_script_hashes["/docs.html"] = {"'sha256-BBB='"};
  return context;
}

// The cases show the order of the fallbacks: the path itself, the path with ".html", the path as a
// folder with "index.html", and last the entry document. "/docs" has no file of its own and ends
// at "/docs.html"; "/guide" passes both earlier steps and ends at "/guide/index.html". A missing
// image gets the entry document too, not an error. A leading slash is optional.
TEST(ServeAsset, RequestPathsResolveWithTheirFallbacks) {
  const AppContext context = site();
  const struct {
    std::string_view request;
    std::string_view key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"assets/app.js", "/assets/app.js"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/news", "/index.html"},
      {"/assets/missing.png", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(context, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
  }
}

// With the entry document erased the last fallback is gone, and only then is an unknown path an
// error. The error names the path as requested.
TEST(ServeAsset, WithoutTheEntryDocumentAMissingPathFails) {
  AppContext context = site();
  context.assets.files.erase("/index.html");
  auto served = serve_asset(context, "/news");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "asset not found: /news");
}

TEST(ServeAsset, DecodesBrotliAndDerivesMissingTypes) {
  const AppContext context = site();
  auto packed = serve_asset(context, "/packed.txt");
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->bytes, "hello, hello, hello page");
  EXPECT_EQ(packed->mime_type, "text/plain");

  auto script = serve_asset(context, "/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->bytes, "run()");
  EXPECT_EQ(script->mime_type, "text/javascript");

  // The error names the asset before the decoder, so a bad file can be found from the message
  // alone.
  auto broken = serve_asset(context, "/broken.txt");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("/broken.txt: brotli"), std::string::npos) << broken.error();
}

// The site's policy has no script-src, so one is appended. It has to repeat 'self', because a
// script-src replaces default-src for scripts and the page's own files would otherwise be blocked.
// Hashes for all documents come first, then those of the one document: "/docs" gets AAA and BBB,
// "/" only AAA. The lookup uses the resolved key "/docs.html", not the request.
TEST(ServeAsset, HtmlGetsScriptHashesOtherFilesThePolicyAsIs) {
  const AppContext context = site();
  EXPECT_EQ(serve_asset(context, "/")->csp,
            "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-AAA='");
  EXPECT_EQ(serve_asset(context, "/docs")->csp,
            "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-AAA=' "
            "'sha256-BBB='");
  EXPECT_EQ(serve_asset(context, "/assets/app.js")->csp, context.csp);
}

// An existing script-src keeps its sources and gets the hashes at its end; the trailing semicolon
// of the input does not survive.
TEST(CspFor, ExtendsAnExistingScriptSource) {
  AssetTable assets;
  assets.script_hashes = {"'sha256-X='"};
  EXPECT_EQ(
      csp_for("default-src 'self'; script-src 'self' 'wasm-unsafe-eval';", assets, "/index.html"),
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-X='");
  // A directive merely starting with the same letters is another directive.
  EXPECT_EQ(csp_for("script-src-elem 'self'", assets, "/index.html"),
            "script-src-elem 'self'; script-src 'self' 'sha256-X='");
  // An empty policy stays empty: adding a script-src here would restrict a page that has no policy
  // at all.
  EXPECT_EQ(csp_for("", assets, "/index.html"), "");
}

// A pattern has to cover the whole text, with case respected. In "a*b*c" against "axxbyyc" the
// stars take "xx" and "yy"; without the final "c" nothing can match the pattern's end. A star may
// also take nothing, and it crosses slashes.
TEST(GlobMatch, Patterns) {
  const struct {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"https://*", "https://example.com/a?b", true},
      {"https://*", "http://example.com", false},
      {"https://*", "HTTPS://example.com", false},
      {"mailto:*", "mailto:a@b.c", true},
      {"main", "main", true},
      {"main", "main2", false},
      {"ma?n", "main", true},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(PermissionTable, GrantsByWindowOriginAndDenial) {
  PermissionTable table;
  // Without a window list the grant holds for "main" alone, as the "other" case below shows.
  table.allow("plugin:window|show").allow("plugin:window|close", {"ma*"});
  table.allowed["plugin:app|version"].push_back(
      CommandGrant{{"main"}, {}, false, std::string("https://panel.example/*")});
  // The "ma*" grant covers both "main" and "manager"; this denial takes "main" out again and
  // leaves "manager" allowed.
  table.denied["plugin:window|close"].push_back(CommandGrant{{"main"}, {}, true, std::nullopt});

  EXPECT_TRUE(table.allows("plugin:window|show", "main", true));
  EXPECT_FALSE(table.allows("plugin:window|show", "other", true));
  EXPECT_FALSE(table.allows("plugin:window|show", "main", false, "https://panel.example/x"));
  EXPECT_FALSE(table.allows("plugin:window|set_size", "main", true));
  EXPECT_FALSE(table.allows("plugin:window|close", "main", true));  // denied wins
  EXPECT_TRUE(table.allows("plugin:window|close", "manager", true));
  EXPECT_TRUE(table.allows("plugin:app|version", "main", false, "https://panel.example/x"));
  EXPECT_FALSE(table.allows("plugin:app|version", "main", false, "https://evil.example/"));
  // The grant was made for a remote origin only, so the program's own page does not get it.
  EXPECT_FALSE(table.allows("plugin:app|version", "main", true));
}

TEST(AppPaths, FollowTheXdgVariablesWithHomeAsFallback) {
  krvn::testing::TempHome home;
  const auto root = home.path();
  EXPECT_EQ(*roaming_data_dir("pro.example.app"), root / "home/.config/pro.example.app");
  EXPECT_EQ(*local_data_dir("pro.example.app"), root / "home/.local/share/pro.example.app");
  EXPECT_EQ(*log_dir("pro.example.app"), root / "home/.local/share/pro.example.app/logs");

  // From here on both variables are unusable, one relative and one unset, so the folders must come
  // from HOME.
  home.set_env("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
  home.set_env("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(*roaming_data_dir("id"), root / "home/.config/id");
  EXPECT_EQ(*local_data_dir("id"), root / "home/.local/share/id");

  // An identifier becomes a folder name, so one that is empty or would climb out of the base
  // folder is refused.
  EXPECT_FALSE(local_data_dir("../escape"));
  EXPECT_FALSE(local_data_dir(".."));
  EXPECT_FALSE(local_data_dir(""));

  // XDG_CONFIG_HOME is still the relative path set above, so without HOME there is no base left
  // and the call fails.
  home.set_env("HOME", std::nullopt);
  EXPECT_FALSE(roaming_data_dir("id"));
}

}  // namespace
}  // namespace krvn::shell
