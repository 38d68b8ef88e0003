// Every duration of the voice engine in one record, so tests run the engine in milliseconds.
#pragma once

#include <array>
#include <chrono>

namespace krvn::voice {

using Ms = std::chrono::milliseconds;

struct VoiceTimings {
  // Connection.
  Ms connect_timeout{10000};
  Ms tls_timeout{10000};
  Ms login_timeout{20000};
  Ms ping_interval{15000};
  Ms ping_timeout{10000};
  Ms tick{50};
  Ms silence{250};
  Ms writer_wait{1500};
  Ms writer_flush{1000};
  // Supervisor.
  std::array<Ms, 5> retry_delays{Ms{1000}, Ms{2000}, Ms{5000}, Ms{10000}, Ms{30000}};
  Ms reject_wait{60000};
  Ms disabled_wait{300000};
  Ms retry_after_unit{1000};  // one second of a Retry-After answer
  // Bridge.
  Ms bridge_idle{20000};
  Ms link_grace{10000};
  Ms mic_test_limit{60000};
  Ms accept_retry{200};
  Ms device_list_wait{5000};
  // Shutdown.
  Ms session_wait{800};
  Ms session_step{20};
  Ms join_wait{1500};
  Ms join_step{10};
};

}  // namespace krvn::voice
