// Launcher update packages made the way the publisher makes them: a ZIP from the `zip` CLI,
// signed with the `minisign` CLI, both fields of the update reply in Base64 as `base64 -w0`
// gives them. Failures throw: they are broken fixtures, not test results.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace krvn::testing {

struct ToolResult {
  int exit_code = -1;
  std::string out;  // standard output
};

// Runs a program found through PATH, in `cwd` when given, with standard input from /dev/null.
// `env` entries replace (or with nullopt remove) variables of this process's environment.
ToolResult run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                    const std::map<std::string, std::optional<std::string>>& env = {});

// `zip -q -X <archive> <entries...>` run in `folder`; entries are paths relative to it.
void make_zip(const std::filesystem::path& folder, const std::filesystem::path& archive,
              const std::vector<std::string>& entries);

struct MinisignKeys {
  std::filesystem::path public_key;
  std::filesystem::path secret_key;  // unencrypted
};

// A fresh key pair in `folder` ("<name>.pub", "<name>.key").
MinisignKeys make_minisign_keys(const std::filesystem::path& folder, const std::string& name);

// Signs `file` into "<file>.minisig" and gives that path: prehashed by default, the legacy
// plain form with `legacy`.
std::filesystem::path minisign_sign(const std::filesystem::path& secret_key,
                                    const std::filesystem::path& file, bool legacy = false,
                                    const std::optional<std::string>& trusted_comment = {});

// `base64 -w0 <file>`.
std::string base64_of_file(const std::filesystem::path& file);
// `sha256sum <file>`, the 64 hex digits.
std::string sha256_of_file(const std::filesystem::path& file);

}  // namespace krvn::testing
