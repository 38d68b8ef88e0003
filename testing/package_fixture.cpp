/*
 * Runs command-line tools as child processes and builds signed update packages from what they
 * produce. Everything goes through run_tool, which collects standard output until it ends and then
 * reaps the child. Callers that need only success use run_checked, while the Base64 and SHA-256
 * helpers take the output itself. No shell is involved, so paths with spaces need no quoting.
 */
#include "testing/package_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace krvn::testing {

namespace fs = std::filesystem;

namespace {

// Inherited variables named in `env` are left out first, then those with a value are added. With
// A=1 and B=2 inherited, {A: nullopt, B: "3"} leaves only B=3.
std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.contains(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::string describe(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& argv, const fs::path& cwd,
                    const std::map<std::string, std::optional<std::string>>& env) {
  int out_pipe[2];
  // Close-on-exec keeps the pipe's own descriptors out of the started program; the copy that dup2
  // makes on descriptor 1 loses the flag and stays open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The directory changes in the child only, so this process and its other threads keep theirs.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // c_args and c_env point into these strings, so args and envs must stay alive and unchanged
  // until the spawn call.
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  std::vector<std::string> envs = merged_environment(env);
  std::vector<char*> c_env;
  for (auto& e : envs) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, c_args.data(), c_env.data());
  // The parent's write end must be closed before reading, or the read loop would never see the end
  // of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start " + describe(argv) + ": " + std::strerror(rc));
  }
  ToolResult result;
  char buf[4096];
  // Reads to the end before waiting: a tool that fills the pipe would block, and a waitpid placed
  // first would then never return.
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1, which no normal exit can, as those give 0 to 255.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {
void run_checked(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  if (run_tool(argv, cwd).exit_code != 0) throw std::runtime_error(describe(argv) + " failed");
}
}  // namespace

void make_zip(const fs::path& folder, const fs::path& archive,
              const std::vector<std::string>& entries) {
  // zip runs inside `folder`, so a relative archive path would otherwise be resolved there.
  std::vector<std::string> argv{"zip", "-q", "-X", fs::absolute(archive).string()};
  argv.insert(argv.end(), entries.begin(), entries.end());
  run_checked(argv, folder);
}

MinisignKeys make_minisign_keys(const fs::path& folder, const std::string& name) {
  MinisignKeys keys{folder / (name + ".pub"), folder / (name + ".key")};
  // -W makes a key without a password, so nothing prompts, and -f replaces an existing pair of the
  // same name.
  run_checked({"minisign", "-G", "-W", "-f", "-p", keys.public_key.string(), "-s",
               keys.secret_key.string()});
  return keys;
}

fs::path minisign_sign(const fs::path& secret_key, const fs::path& file, bool legacy,
                       const std::optional<std::string>& trusted_comment) {
  fs::path signature = file;
  // Appends to the whole name: app.zip becomes app.zip.minisig, where replace_extension would lose
  // the .zip.
  signature += ".minisig";
  std::vector<std::string> argv{"minisign", "-S"};
  if (legacy) argv.push_back("-l");
  argv.insert(argv.end(),
              {"-s", secret_key.string(), "-m", file.string(), "-x", signature.string()});
  if (trusted_comment) argv.insert(argv.end(), {"-t", *trusted_comment});
  run_checked(argv);
  return signature;
}

std::string base64_of_file(const fs::path& file) {
  // -w0 turns off line wrapping and the final newline, so the output can be used as it is.
  ToolResult r = run_tool({"base64", "-w0", file.string()});
  if (r.exit_code != 0) throw std::runtime_error("base64 failed on " + file.string());
  return r.out;
}

std::string sha256_of_file(const fs::path& file) {
  ToolResult r = run_tool({"sha256sum", file.string()});
  // The digest comes first on the line, followed by the file name, which the cut at 64 drops.
  if (r.exit_code != 0 || r.out.size() < 64) {
    throw std::runtime_error("sha256sum failed on " + file.string());
  }
  return r.out.substr(0, 64);
}

}  // namespace krvn::testing
