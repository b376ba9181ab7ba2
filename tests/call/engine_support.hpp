// Engines for the engine tests: on the silent audio device, with the test
// timing table.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/async/timing.hpp"
#include "call/engine.hpp"

namespace tavrin::call::test {

using namespace std::chrono_literals;

// Real description and media waits; only the gathering wait is short, so
// that a gathering that never completes costs little.
inline Timings engine_test_timings() {
  Timings t;
  t.call_gathering_wait = 300ms;
  return t;
}

// A generous bound, only so that a fault fails instead of hanging.
inline constexpr auto kEventLimit = 20s;

// Polls a condition that no callback announces (counters, sender state).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline CallEngineConfig engine_config(VideoSource source, bool video, bool audio = true) {
  CallEngineConfig config;
  config.audio = audio;
  config.dummy_audio = true;
  config.video = video;
  config.video_source = source;
  return config;
}

inline std::shared_ptr<CallEngine> make_engine(CallEngineConfig config) {
  const std::vector<std::uint8_t> label{'t', 'e', 's', 't'};
  auto built = build_call_engine(label, std::move(config));
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
  return built.value_or(nullptr);
}

inline std::optional<int> max_bitrate(const rtc::RtpSender& sender) {
  return sender.get_parameters().encodings.front().max_bitrate_bps;
}

inline bool sender_active(const rtc::RtpSender& sender) {
  return sender.get_parameters().encodings.front().active;
}

}  // namespace tavrin::call::test
