// How long each mock operation waits before it answers, so that the page sees loading states
// offline as it would online. One table for the whole mock.
#pragma once

#include <chrono>

namespace krvn::api::mock {

struct MockPauses {
  std::chrono::milliseconds refresh{120};
  std::chrono::milliseconds profile{120};
  std::chrono::milliseconds status{200};
  std::chrono::milliseconds news{350};
  std::chrono::milliseconds manifest{350};
  std::chrono::milliseconds medals{350};
  std::chrono::milliseconds ping{40};
};

inline constexpr MockPauses kMockPauses{};

}  // namespace krvn::api::mock
