#include "update/install.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "log.hpp"
#include "update/names.hpp"

namespace krvn::bootstrap::update {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

std::expected<Archive, std::string> open_archive(const fs::path& file) {
  int code = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  return Archive(za);
}

// A file entry by what the archive says of it: a link, folder or device packed on Unix is not
// a program, whatever its name.
bool is_regular_file_entry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return true;  // other systems keep no file kind there
  const mode_t mode = static_cast<mode_t>(attributes >> 16);
  return (mode & S_IFMT) == 0 || S_ISREG(mode);
}

// The first bytes of an executable this system runs: a 64-bit little-endian ELF file for the
// machine the bootstrap itself was built for.
bool is_native_executable(std::string_view head) {
#if defined(__x86_64__)
  constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "no executable check for this machine"
#endif
  if (head.size() < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr header;
  std::memcpy(&header, head.data(), sizeof header);
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
         (header.e_type == ET_EXEC || header.e_type == ET_DYN) && header.e_machine == kMachine;
}

// Refuses an entry that could not run as the launcher, before anything is written.
std::expected<void, std::string> check_entry(zip_t* za, zip_uint64_t index) {
  if (!is_regular_file_entry(za, index)) return fail("zip entry: not a regular file");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return fail("zip entry: " + std::string(zip_strerror(za)));
  }
  if (st.size == 0) return fail("zip entry: empty");
  if (st.size > kMaxLauncherBytes) {
    return fail(fmt::format("zip entry: too large: {} bytes (limit {})", st.size,
                            kMaxLauncherBytes));
  }
  Entry entry(zip_fopen_index(za, index, 0));
  if (!entry) return fail("zip entry: " + std::string(zip_strerror(za)));
  char head[sizeof(Elf64_Ehdr)];
  std::size_t got = 0;
  while (got < sizeof head) {
    const zip_int64_t n = zip_fread(entry.get(), head + got, sizeof head - got);
    if (n < 0) return fail("extract: " + std::string(zip_file_strerror(entry.get())));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (!is_native_executable(std::string_view(head, got))) {
    return fail("zip entry: not an executable for this system");
  }
  return {};
}

// The part after the last "/" or "\", empty for a folder entry.
std::string_view last_name_part(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The first entry that opens and carries the launcher; entries the reader cannot open
// (encrypted, other compression) are passed over.
std::optional<zip_uint64_t> find_launcher_entry(zip_t* za) {
  const std::string wanted = launcher_file_name();
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    Entry entry(zip_fopen_index(za, index, 0));
    if (!entry) continue;
    const char* name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (name != nullptr && equal_ignoring_ascii_case(last_name_part(name), wanted)) return index;
  }
  return std::nullopt;
}

// Copies the entry into the open staged file and makes it executable.
std::expected<void, std::string> extract(zip_file_t* entry, int fd) {
  char buffer[65536];
  std::optional<std::string> error;
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buffer, sizeof buffer);
    if (n < 0) {
      error = "extract: " + std::string(zip_file_strerror(entry));
      break;
    }
    if (n == 0) break;
    // The stated size was checked; an entry that yields more than it is refused all the same.
    written += static_cast<std::uint64_t>(n);
    if (written > kMaxLauncherBytes) {
      error = fmt::format("extract: more than {} bytes", kMaxLauncherBytes);
      break;
    }
    if (const int err =
            common::write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)));
        err != 0) {
      error = "extract: " + common::os_error_text(err);
      break;
    }
  }
  // The mode is ours, not the archive's: an executable for the owner, readable by all.
  if (!error && ::fchmod(fd, 0755) != 0) error = "extract: " + common::os_error_text(errno);
  if (error) return fail(std::move(*error));
  return {};
}

// Puts the staged file on disk, so a crash after the rename cannot leave an empty launcher.
std::expected<void, std::string> make_durable(common::UniqueFd& fd, const fs::path& staged) {
  if (const int err = common::flush_seam().fsync(fd.get(), staged); err != 0) {
    return fail("extract: " + common::os_error_text(err));
  }
  if (fd.close() != 0) return fail("extract: " + common::os_error_text(errno));
  return {};
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The backup is a second name for the current executable (or, where links are refused, a
// copy), so the executable itself never leaves its place.
std::expected<void, std::string> make_backup(const fs::path& exe, const fs::path& backup) {
  if (::link(exe.c_str(), backup.c_str()) == 0) return {};
  const int link_error = errno;
  std::error_code ec;
  if (fs::copy_file(exe, backup, fs::copy_options::overwrite_existing, ec)) return {};
  std::error_code ignored;
  fs::remove(backup, ignored);
  return fail("rename old: " + common::os_error_text(ec ? ec.value() : link_error));
}

struct GateHold {
  const InstallGate& gate;
  bool held = false;
  ~GateHold() {
    if (held && gate.end) gate.end();
  }
};

}  // namespace

std::expected<void, std::string> install_package(const fs::path& program_dir,
                                                 const fs::path& package,
                                                 std::string_view remote_version,
                                                 const StatusFn& status, const InstallGate& gate) {
  if (status) status(std::string(kInstallStatus));

  auto archive = open_archive(package);
  if (!archive) return fail("zip: " + archive.error());
  const auto index = find_launcher_entry(archive->get());
  if (!index) return fail("zip has no " + launcher_file_name());
  if (auto fit = check_entry(archive->get(), *index); !fit) return fit;
  Entry entry(zip_fopen_index(archive->get(), *index, 0));
  if (!entry) return fail("zip entry: " + std::string(zip_strerror(archive->get())));

  const fs::path exe = launcher_path(program_dir);
  const fs::path staged = staged_launcher_path(program_dir);
  const fs::path backup = backup_launcher_path(program_dir);
  // A left-over staged name is removed, not written through: were it a link, the new launcher
  // would land wherever it points.
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) {
    return fail("create new exe: " + common::os_error_text(errno));
  }
  common::UniqueFd fd(
      ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (fd.get() < 0) return fail("create new exe: " + common::os_error_text(errno));
  // A torn copy is of no use to a later run.
  const auto drop_staged = [&] {
    (void)fd.close();
    (void)::unlink(staged.c_str());
  };
  if (auto copied = extract(entry.get(), fd.get()); !copied) {
    drop_staged();
    return copied;
  }
  entry.reset();
  archive->reset();

  // The package goes before the sync: gone, none of its pages has to reach the disk ahead of
  // the new launcher's.
  (void)common::flush_seam().unlink(program_dir / kPackageTmpName);
  if (auto durable = make_durable(fd, staged); !durable) {
    drop_staged();
    return durable;
  }

  GateHold hold{gate};
  if (gate.begin && !gate.begin()) return fail(std::string(kInstallRefused));
  hold.held = true;

  std::error_code ignored;
  fs::remove(backup, ignored);
  if (entry_exists(exe)) {
    if (auto made = make_backup(exe, backup); !made) return made;
  }
  // One rename replaces the executable: at every moment its name holds the old or the new one.
  if (const int err = common::flush_seam().rename(staged, exe); err != 0) {
    if (!entry_exists(exe)) (void)std::rename(backup.c_str(), exe.c_str());
    return fail("rename new: " + common::os_error_text(err));
  }
  (void)common::sync_folder(program_dir);

  // The new executable is in place, so the install stands; a stale record only makes the next
  // check offer this version again. The failure goes to the log so it is not silent.
  if (auto recorded = common::atomic_write(program_dir / kVersionRecordName, remote_version);
      !recorded) {
    append_log(program_dir, fmt::format("{} {}: {}", kVersionRecordFailure, kVersionRecordName,
                                        recorded.error()));
  }
  fs::remove(backup, ignored);
  return {};
}

bool restore_launcher_backup(const fs::path& program_dir) {
  const fs::path exe = launcher_path(program_dir);
  const fs::path backup = backup_launcher_path(program_dir);
  if (entry_exists(exe)) return false;
  std::error_code ec;
  if (!fs::is_regular_file(backup, ec)) return false;
  return std::rename(backup.c_str(), exe.c_str()) == 0;
}

bool remove_stale_backup(const fs::path& program_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(launcher_path(program_dir), ec)) return false;
  const fs::path backup = backup_launcher_path(program_dir);
  if (!entry_exists(backup)) return false;
  return fs::remove(backup, ec);
}

}  // namespace krvn::bootstrap::update
