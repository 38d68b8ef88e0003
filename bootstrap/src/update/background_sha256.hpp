// A SHA-256 fed on a thread of its own: the download's thread only copies each piece into a
// block, so hashing a large package runs beside its transfer instead of after each piece.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/sha256.hpp"

namespace krvn::bootstrap::update {

class BackgroundSha256 {
 public:
  // Blocks of this size go to the hashing thread; at most kBlocks of them are held, so the
  // memory stays bounded however fast the bytes come.
  static constexpr std::size_t kBlockBytes = 1024 * 1024;
  static constexpr std::size_t kBlocks = 4;

  // Starts the thread; where none can be started the bytes are hashed on the caller's thread.
  BackgroundSha256();
  // Without finish(): the thread drops what is queued and ends.
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Copies the bytes; waits only while every block is queued for hashing.
  void update(std::string_view bytes);
  // Waits until every byte given is hashed and hands over the state, over exactly those bytes
  // in order. Call once.
  common::Sha256 finish();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace krvn::bootstrap::update
