// Discord's local IPC: the socket paths and the frame (u32 opcode, u32 length, both little-
// endian, then JSON) over a Unix stream socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record.hpp"
#include "core/runtime.hpp"

namespace krvn::game {

inline constexpr std::uint32_t kOpHandshake = 0;
inline constexpr std::uint32_t kOpFrame = 1;
inline constexpr std::uint32_t kOpClose = 2;
inline constexpr std::uint32_t kMaxFrameLength = 1024 * 1024;
inline constexpr std::chrono::seconds kFrameTimeout{5};

// discord-ipc-0 to -9 in $XDG_RUNTIME_DIR (else TMPDIR, TMP, TEMP, /tmp), each also in the
// folders the Flatpak and Snap builds of Discord use.
std::vector<std::filesystem::path> discord_socket_paths();

std::string encode_frame(std::uint32_t opcode, const common::Json& payload);

struct FrameHeader {
  std::uint32_t opcode = 0;
  std::uint32_t length = 0;
};
FrameHeader decode_header(const std::uint8_t (&bytes)[8]);
// A payload that is not JSON reads as null.
common::Json decode_payload(std::string_view bytes);

struct Frame {
  std::uint32_t opcode = 0;
  common::Json payload;
};

class IpcConnection {
 public:
  ~IpcConnection();
  IpcConnection(IpcConnection&&) noexcept;
  IpcConnection& operator=(IpcConnection&&) noexcept;

  static runtime::Task<std::optional<IpcConnection>> connect(std::filesystem::path path);
  // True when the whole frame was written.
  runtime::Task<bool> write_frame(std::uint32_t opcode, const common::Json& payload);
  // The whole frame within `timeout`; nothing on time-out, end of stream, a read error or a
  // length above 1 MiB (its payload is then not read).
  runtime::Task<std::optional<Frame>> read_frame(
      std::chrono::steady_clock::duration timeout = kFrameTimeout);
  void close();

 private:
  struct Impl;
  explicit IpcConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace krvn::game
