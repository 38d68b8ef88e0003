#include "updater/download_file.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "api/errors.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "logging/logging.hpp"
#include "updater/mock_stream.hpp"
#include "updater/partial_file.hpp"
#include "updater/plan.hpp"

namespace krvn::updater {

namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kDownloadFileTarget = "krvn_launcher_lib::updater";

// Where one file's chunks come from during an attempt.
using ChunkSource = std::variant<http::BodyStream, MockStream>;

// What the retry rule needs of an attempt beside its outcome.
struct Transfer {
  const api::ManifestFile& file;
  FileContext& context;
  fs::path partial;
  std::uint32_t attempt = 0;
  std::uint64_t offset = 0;  // bytes of the partial file in the digest and in `downloaded`
};

void add_downloaded(FileContext& context, std::uint64_t bytes) {
  if (bytes > 0) context.progress->downloaded.fetch_add(bytes);
}
void take_downloaded(FileContext& context, std::uint64_t bytes) {
  if (bytes > 0) context.progress->downloaded.fetch_sub(bytes);
}

bool digests_equal(std::string_view computed, std::string_view expected) {
  return common::ascii_lower(computed) == common::ascii_lower(expected);
}

// The chunk source of this attempt, after the answer's status has been looked at.
runtime::Task<Result<ChunkSource>> open_source(Transfer& t, PartialFile& part,
                                               common::Sha256& digest) {
  if (const auto seed = mock_url_seed(t.file.url)) {
    const double speed = mock_bytes_per_sec(std::getenv("MOCK_SPEED_MBPS"));
    co_return ChunkSource(MockStream(*seed, t.offset, t.file.size, mock_chunk_pause(speed)));
  }
  auto request = http::Request::get(t.file.url);
  if (t.offset > 0) request.range = http::ByteRange{.first = t.offset, .last = std::nullopt};
  auto sending = t.context.http.send_streaming(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(api::error_from_http(answer.error()));
  switch (answer->status) {
    case 200:
      if (t.offset > 0) {
        // The server ignored the Range: the whole file comes again from byte 0.
        take_downloaded(t.context, t.offset);
        t.offset = 0;
        if (auto emptied = part.truncate(); !emptied) co_return std::unexpected(emptied.error());
        digest = common::Sha256();
      }
      break;
    case 206:
      break;
    case 416:
      co_return std::unexpected(AppError::other("range not satisfiable"));
    default:
      co_return std::unexpected(AppError::api(
          answer->status, "", fmt::format("GET {} → {}", t.file.url, http::status_or_unknown(answer->status))));
  }
  co_return ChunkSource(std::move(answer->body));
}

// The next chunk, or nullopt at the end of the source.
runtime::Task<Result<std::optional<std::string>>> next_chunk(ChunkSource& source) {
  if (auto* mock = std::get_if<MockStream>(&source)) co_return co_await mock->next();
  auto chunk = co_await std::get<http::BodyStream>(source).next();
  if (!chunk) co_return std::unexpected(api::error_from_http(chunk.error()));
  co_return std::move(*chunk);
}

// Appends the source's chunks to the partial file and the digest until the source ends.
runtime::Task<Result<void>> receive_body(Transfer& t, PartialFile& part, common::Sha256& digest,
                                         ChunkSource& source) {
  FileContext& context = t.context;
  for (;;) {
    if (context.cancel->is_set()) co_return std::unexpected(AppError::cancelled());
    auto receiving = next_chunk(source);
    auto chunk = co_await std::move(receiving);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return Result<void>{};
    const std::string& bytes = **chunk;
    if (bytes.empty()) continue;
    if (bytes.size() > t.file.size - t.offset) {
      co_return std::unexpected(AppError::other(
          fmt::format("{}: server sent more bytes than manifest size", t.file.path)));
    }
    if (auto written = part.append(bytes); !written) co_return std::unexpected(written.error());
    digest.update(bytes);
    t.offset += bytes.size();
    add_downloaded(context, bytes.size());
    const auto pause = context.limiter->throttle(bytes.size());
    if (pause > std::chrono::steady_clock::duration::zero()) co_await runtime::sleep_for(pause);
  }
}

runtime::Task<Result<void>> attempt(Transfer& t) {
  ++t.attempt;
  t.offset = 0;
  FileContext& context = t.context;
  auto opened = PartialFile::open(t.partial);
  if (!opened) co_return std::unexpected(opened.error());
  PartialFile part = std::move(*opened);
  auto existing = part.length();
  if (!existing) co_return std::unexpected(existing.error());

  common::Sha256 digest;
  if (*existing > t.file.size) {
    if (auto emptied = part.truncate(); !emptied) co_return std::unexpected(emptied.error());
  } else if (*existing > 0) {
    // Only the bytes already on disk are read back, once per attempt, off the runtime threads.
    auto reading = runtime::run_blocking(
        [&part, &digest, bytes = *existing, cancel = context.cancel.get()] {
          return part.digest_prefix(bytes, digest, cancel);
        });
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(read.error());
    add_downloaded(context, *existing);
    t.offset = *existing;
  }

  if (t.offset < t.file.size) {
    auto source = co_await open_source(t, part, digest);
    if (!source) co_return std::unexpected(source.error());
    // One race for the whole body, not one per chunk: a cancel ends the receive at whatever
    // it awaits (a chunk, a limiter pause), as it would end a race per chunk.
    if (context.cancel->is_set()) co_return std::unexpected(AppError::cancelled());
    auto race = receive_body(t, part, digest, *source) || context.cancel->wait();
    auto raced = co_await std::move(race);
    if (raced.index() == 1) co_return std::unexpected(AppError::cancelled());
    if (auto& received = std::get<0>(raced); !received) co_return std::unexpected(received.error());
  }

  if (t.offset != t.file.size) {
    co_return std::unexpected(AppError::network(
        fmt::format("{}: connection closed at {}/{}", t.file.path, t.offset, t.file.size)));
  }
  if (!digests_equal(digest.finish_hex(), t.file.sha256)) {
    take_downloaded(context, t.file.size);
    t.offset = 0;
    co_return std::unexpected(AppError::hash_mismatch(t.file.path));
  }
  // The data must be on disk before the rename makes it the target.
  if (auto flushed = part.flush_and_close(); !flushed) co_return std::unexpected(flushed.error());
  co_return Result<void>{};
}

bool worth_retrying(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::Network:
    case AppError::Kind::Other:
      return true;
    case AppError::Kind::Api: {
      const auto status = error.get_if<AppError::Api>()->status;
      return status >= 500 && status <= 599;
    }
    default:
      return false;
  }
}

// The target when it already holds the manifest's file: a regular file of the right size
// whose digest matches.
runtime::Task<Result<bool>> already_in_place(const fs::path& target, const FileContext& context,
                                             const api::ManifestFile& file) {
  std::error_code ec;
  const auto status = fs::symlink_status(target, ec);
  if (ec || !fs::is_regular_file(status)) co_return false;
  const auto length = fs::file_size(target, ec);
  if (ec || length != file.size) co_return false;
  auto hashing = hash_file(target, context.cancel);
  auto digest = co_await std::move(hashing);
  if (!digest) co_return std::unexpected(digest.error());
  co_return digests_equal(*digest, file.sha256);
}

}  // namespace

fs::path partial_path(const fs::path& target) {
  fs::path out = target;
  out += ".part";
  return out;
}

runtime::Task<Result<std::string>> hash_file(fs::path path, std::shared_ptr<CancelSignal> cancel,
                                             std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  // g++ 12 destroys a temporary written inside a co_await expression twice: name it first.
  auto hashing = runtime::run_blocking(
      [path = std::move(path), cancel = std::move(cancel), counter = std::move(counter)] {
        return hash_file_blocking(path, cancel.get(), counter.get());
      });
  co_return co_await std::move(hashing);
}

runtime::Task<Result<void>> download_file(fs::path install_dir,
                                          std::shared_ptr<FileContext> context,
                                          api::ManifestFile file) {
  auto target = safe_join(install_dir, file.path);
  if (!target) co_return std::unexpected(target.error());
  Transfer t{.file = file, .context = *context, .partial = partial_path(*target)};

  if (target->has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) co_return std::unexpected(AppError::io(common::os_error_text(ec)));
  }
  context->progress->set_current_file(file.path);

  auto in_place = co_await already_in_place(*target, *context, file);
  if (!in_place) co_return std::unexpected(in_place.error());
  if (*in_place) {
    add_downloaded(*context, file.size);
    std::error_code ignored;
    fs::remove(t.partial, ignored);
    co_return Result<void>{};
  }

  for (;;) {
    auto outcome = co_await attempt(t);
    if (outcome) break;
    const AppError& error = outcome.error();
    if (error.kind() == AppError::Kind::Cancelled) co_return std::unexpected(error);
    if (t.attempt >= kMaxAttempts) co_return std::unexpected(error);
    if (worth_retrying(error)) {
      KRVN_WARN(kDownloadFileTarget, "{}: attempt {} failed: {}; retrying", file.path, t.attempt, error);
      take_downloaded(*context, t.offset);
      co_await runtime::sleep_for(context->retry_pause * t.attempt);
    } else if (error.kind() == AppError::Kind::HashMismatch) {
      KRVN_WARN(kDownloadFileTarget, "{}: hash mismatch, restarting file", file.path);
      std::error_code ignored;
      fs::remove(t.partial, ignored);
    } else {
      co_return std::unexpected(error);
    }
  }

  // One rename over whatever is there: the old target stays whole until the new one replaces it.
  if (auto moved = replace_file(t.partial, *target); !moved) {
    co_return std::unexpected(moved.error());
  }
  co_return Result<void>{};
}

}  // namespace krvn::updater
