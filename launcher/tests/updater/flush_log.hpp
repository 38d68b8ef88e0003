// A flush seam that logs every step of the file pipeline in order and can make any of them
// fail or wait, and the two judges of such a log: the order every recorded file's steps must
// keep, and the states a power loss at any point could leave behind.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "updater/index.hpp"

namespace krvn::updater_test {

struct Step {
  enum class Kind { Opened, Wrote, Truncated, Fsync, Syncfs, SyncOwn, SyncFolder, Rename, Unlink, Recorded };
  Step(Kind k, std::string p, std::string t = {}, std::uint64_t off = 0, std::string b = {})
      : kind(k), path(std::move(p)), to(std::move(t)), offset(off), bytes(std::move(b)) {}
  Kind kind;
  std::string path;  // the file, the folder, or the recorded name
  std::string to;    // Rename only
  std::uint64_t offset = 0;
  std::string bytes;  // Wrote only
  int rc = 0;
};

inline const char* kind_name(Step::Kind kind) {
  using K = Step::Kind;
  switch (kind) {
    case K::Opened: return "open";
    case K::Wrote: return "write";
    case K::Truncated: return "truncate";
    case K::Fsync: return "fsync";
    case K::Syncfs: return "syncfs";
    case K::SyncOwn: return "sync_own";
    case K::SyncFolder: return "sync_folder";
    case K::Rename: return "rename";
    case K::Unlink: return "unlink";
    case K::Recorded: return "record";
  }
  return "?";
}

inline std::string describe(const Step& s) {
  std::string out = std::string(kind_name(s.kind)) + " " + s.path;
  if (s.kind == Step::Kind::Rename) out += " -> " + s.to;
  if (s.rc != 0) out += " (errno " + std::to_string(s.rc) + ")";
  return out;
}

class FlushLog final : public common::FlushSeam {
 public:
  using Kind = Step::Kind;
  // Given each operation before it runs: an errno makes it fail without running.
  using Rule = std::function<int(const Step&)>;

  FlushLog() { previous_ = common::set_flush_seam(this); }
  ~FlushLog() override {
    release();
    common::set_flush_seam(previous_);
  }

  void fail_when(Rule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
  }
  // Operations matching `which` are answered with success without running or being logged,
  // as if the code did not make them.
  void leave_out_when(std::function<bool(const Step&)> which) {
    std::lock_guard lock(mutex_);
    leave_out_ = std::move(which);
  }
  // Operations matching `which` wait until release(); holding() tells when one waits.
  void hold_when(std::function<bool(const Step&)> which) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(which);
    released_ = false;
  }
  bool holding() {
    std::lock_guard lock(mutex_);
    return held_ > 0;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::vector<Step> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

  int fsync(int fd, const std::filesystem::path& file) override {
    return run({Kind::Fsync, name(file)}, [&] { return FlushSeam::fsync(fd, file); });
  }
  int syncfs(int fd, const std::filesystem::path& file) override {
    return run({Kind::Syncfs, name(file)}, [&] { return FlushSeam::syncfs(fd, file); });
  }
  int sync_own(int fd, const std::filesystem::path& file) override {
    return run({Kind::SyncOwn, name(file)}, [&] { return FlushSeam::sync_own(fd, file); });
  }
  int sync_folder(const std::filesystem::path& folder) override {
    return run({Kind::SyncFolder, name(folder)}, [&] { return FlushSeam::sync_folder(folder); });
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return run({Kind::Rename, name(from), name(to)}, [&] { return FlushSeam::rename(from, to); });
  }
  int unlink(const std::filesystem::path& file) override {
    return run({Kind::Unlink, name(file)}, [&] { return FlushSeam::unlink(file); });
  }
  void opened(const std::filesystem::path& file) override { note({Kind::Opened, name(file)}); }
  void wrote(const std::filesystem::path& file, std::uint64_t offset,
             std::string_view bytes) override {
    note({Kind::Wrote, name(file), "", offset, std::string(bytes)});
  }
  void truncated(const std::filesystem::path& file) override { note({Kind::Truncated, name(file)}); }
  void recorded(std::string_view recorded_name) override {
    note({Kind::Recorded, std::string(recorded_name)});
  }

  static std::string name(const std::filesystem::path& p) { return p.lexically_normal().string(); }

 private:
  template <class F>
  int run(Step step, F real) {
    int injected = 0;
    {
      std::unique_lock lock(mutex_);
      if (hold_ && hold_(step)) {
        ++held_;
        changed_.wait(lock, [this] { return released_; });
        --held_;
      }
      if (leave_out_ && leave_out_(step)) return 0;
      if (rule_) injected = rule_(step);
    }
    step.rc = injected != 0 ? injected : real();
    note(std::move(step));
    return step.rc;
  }
  void note(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }

  common::FlushSeam* previous_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  Rule rule_;
  std::function<bool(const Step&)> hold_;
  std::function<bool(const Step&)> leave_out_;
  int held_ = 0;
  bool released_ = true;
  std::vector<Step> steps_;
};

inline std::string digest_of(std::string_view bytes) {
  common::Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

// What the disk holds for sure at each point of a log, as the file system promises it: a
// file's bytes once it was flushed after them (its own fsync, or a syncfs followed by the
// barrier of a file's fsync), a name once its folder was flushed after the rename or removal.
// A power loss keeps exactly that and loses the rest.
class PowerLossModel {
 public:
  // `before` are the files on disk before the log began: durable as they are.
  explicit PowerLossModel(const std::map<std::string, std::string>& before) {
    for (const auto& [path, bytes] : before) {
      const int id = fresh();
      inodes_[id].now = inodes_[id].durable = bytes;
      now_[path] = durable_[path] = id;
    }
  }

  void apply(const Step& s) {
    using K = Step::Kind;
    if (s.rc != 0) return;  // a failed step changed nothing that lasts
    switch (s.kind) {
      case K::Opened:
        at(s.path);
        break;
      case K::Wrote: {
        Inode& i = inodes_[at(s.path)];
        if (i.now.size() < s.offset + s.bytes.size()) i.now.resize(s.offset + s.bytes.size());
        i.now.replace(s.offset, s.bytes.size(), s.bytes);
        ++i.version;
        break;
      }
      case K::Truncated: {
        Inode& i = inodes_[at(s.path)];
        i.now.clear();
        ++i.version;
        break;
      }
      case K::Fsync: {
        Inode& i = inodes_[at(s.path)];
        i.durable = i.now;
        i.durable_version = i.version;
        // The barrier: what a syncfs wrote before is now past the disk's cache too.
        for (auto& [id, other] : inodes_) {
          if (other.pending && other.pending_version > other.durable_version) {
            other.durable = *other.pending;
            other.durable_version = other.pending_version;
          }
          other.pending.reset();
        }
        break;
      }
      case K::Syncfs:
        for (auto& [id, i] : inodes_) {
          i.pending = i.now;
          i.pending_version = i.version;
        }
        break;
      case K::SyncOwn:
      case K::Recorded:
        break;
      case K::SyncFolder: {
        std::set<std::string> names;
        for (const auto& [n, id] : now_) names.insert(n);
        for (const auto& [n, id] : durable_) names.insert(n);
        for (const auto& n : names) {
          if (std::filesystem::path(n).parent_path().string() != s.path) continue;
          if (auto it = now_.find(n); it != now_.end()) {
            durable_[n] = it->second;
          } else {
            durable_.erase(n);
          }
        }
        break;
      }
      case K::Rename:
        if (auto it = now_.find(s.path); it != now_.end()) {
          now_[s.to] = it->second;
          now_.erase(s.path);
        }
        break;
      case K::Unlink:
        now_.erase(s.path);
        break;
    }
  }

  // The file at `path` after a power loss now; none when the name would be gone.
  std::optional<std::string> after_loss(const std::string& path) const {
    auto it = durable_.find(path);
    if (it == durable_.end()) return std::nullopt;
    return inodes_.at(it->second).durable;
  }

 private:
  struct Inode {
    std::string now;
    std::string durable;
    std::optional<std::string> pending;  // written by a syncfs, waiting for the barrier
    std::uint64_t version = 0;
    std::uint64_t durable_version = 0;
    std::uint64_t pending_version = 0;
  };
  int fresh() {
    inodes_[next_] = Inode{};
    return next_++;
  }
  int at(const std::string& path) {
    if (auto it = now_.find(path); it != now_.end()) return it->second;
    return now_[path] = fresh();
  }

  std::map<int, Inode> inodes_;
  std::map<std::string, int> now_;      // names as the running system sees them
  std::map<std::string, int> durable_;  // names a power loss keeps
  int next_ = 0;
};

// The files under `dir` as they are now, by full name.
inline std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto bytes = common::read_file(e.path());
    if (bytes) out[FlushLog::name(e.path())] = *bytes;
  }
  return out;
}

// Replays `steps` and checks, at every point, the state a power loss would leave: its
// "installed.json", when there is one, is whole and names only files holding their recorded
// bytes. Returns one line per point that breaks this (empty: none).
inline std::vector<std::string> power_loss_violations(const std::filesystem::path& install_dir,
                                                      const std::map<std::string, std::string>& before,
                                                      const std::vector<Step>& steps) {
  PowerLossModel model(before);
  const std::string index_name = FlushLog::name(install_dir / "installed.json");
  std::vector<std::string> out;
  auto check = [&](std::size_t point) {
    auto text = model.after_loss(index_name);
    if (!text) return;
    const std::string where =
        point == 0 ? std::string("at the start") : "after step " + std::to_string(point - 1) + " (" +
                                                       describe(steps[point - 1]) + ")";
    auto index = updater::parse_index(*text);
    if (!index) {
      out.push_back(where + ": installed.json is not whole");
      return;
    }
    for (const auto& [path, file] : index->files) {
      auto bytes = model.after_loss(FlushLog::name(install_dir / path));
      if (!bytes) {
        out.push_back(where + ": installed.json names " + path + ", which is gone");
      } else if (bytes->size() != file.size || digest_of(*bytes) != file.sha256) {
        out.push_back(where + ": installed.json names " + path + " with bytes it does not hold");
      }
    }
  };
  check(0);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    model.apply(steps[i]);
    check(i + 1);
  }
  return out;
}

// For every file of the final "installed.json": its partial file's bytes were flushed after
// their last write (its own fsync, or a syncfs and the barrier with its own error checked) before
// its rename, and its folder was flushed after the rename, before the file was recorded and
// before the first index naming it was renamed into place. One line per break.
inline std::vector<std::string> order_violations(const std::filesystem::path& install_dir,
                                                 const updater::LocalIndex& final_index,
                                                 const std::vector<Step>& steps) {
  using K = Step::Kind;
  const std::string index_name = FlushLog::name(install_dir / "installed.json");
  const std::string index_temp = index_name + ".tmp";
  std::vector<std::string> out;
  // The text of each index renamed into place, by its step.
  std::map<std::size_t, std::optional<updater::LocalIndex>> indexes;
  std::string temp_text;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.kind == K::Wrote && s.path == index_temp) temp_text = s.bytes;
    if (s.kind == K::Rename && s.rc == 0 && s.to == index_name) {
      auto parsed = updater::parse_index(temp_text);
      indexes[i] = parsed ? std::optional(*parsed) : std::nullopt;
    }
  }
  for (const auto& [path, file] : final_index.files) {
    const std::string target = FlushLog::name(install_dir / path);
    const std::string part = target + ".part";
    const std::string folder = std::filesystem::path(target).parent_path().string();
    std::optional<std::size_t> rename;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].kind == K::Rename && steps[i].rc == 0 && steps[i].to == target &&
          steps[i].path == part) {
        rename = i;
      }
    }
    if (!rename) {
      out.push_back(path + ": never renamed into place");
      continue;
    }
    // Its bytes: flushed after the last write, before the rename.
    std::size_t last_write = 0;
    for (std::size_t i = 0; i < *rename; ++i) {
      if ((steps[i].kind == K::Wrote || steps[i].kind == K::Opened || steps[i].kind == K::Truncated) &&
          steps[i].path == part) {
        last_write = i;
      }
    }
    bool own_fsync = false;
    bool syncfs = false;
    bool barrier = false;
    bool own_error = false;
    for (std::size_t i = last_write + 1; i < *rename; ++i) {
      const Step& s = steps[i];
      if (s.rc != 0) continue;
      if (s.kind == K::Fsync && s.path == part) own_fsync = true;
      if (s.kind == K::Syncfs) syncfs = true;
      if (s.kind == K::Fsync && syncfs) barrier = true;
      if (s.kind == K::SyncOwn && s.path == part && syncfs) own_error = true;
    }
    if (!own_fsync && !(syncfs && barrier && own_error)) {
      out.push_back(path + ": renamed before its bytes were flushed" +
                    std::string(syncfs && barrier ? " with its own error checked" : ""));
    }
    // Its name: its folder flushed after the rename, before its record and its first index.
    std::optional<std::size_t> folder_flush;
    for (std::size_t i = *rename + 1; i < steps.size() && !folder_flush; ++i) {
      if (steps[i].kind == K::SyncFolder && steps[i].rc == 0 && steps[i].path == folder) folder_flush = i;
    }
    std::optional<std::size_t> first_record;
    for (std::size_t i = *rename + 1; i < steps.size() && !first_record; ++i) {
      if (steps[i].kind == K::Recorded && steps[i].path == path) first_record = i;
    }
    std::optional<std::size_t> first_index;
    for (const auto& [i, index] : indexes) {
      if (i > *rename && index && index->files.contains(path)) {
        first_index = i;
        break;
      }
    }
    if (!folder_flush) {
      out.push_back(path + ": its folder was never flushed after its rename");
    } else {
      if (first_record && *first_record < *folder_flush) {
        out.push_back(path + ": recorded before its folder was flushed");
      }
      if (first_index && *first_index < *folder_flush) {
        out.push_back(path + ": named by an index before its folder was flushed");
      }
    }
  }
  return out;
}

}  // namespace krvn::updater_test
