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
#include "tests/support/eventually.hpp"

namespace tavrin::call::test {

using namespace std::chrono_literals;

// The real waits: a gathering that completes ends its wait at once, and on a
// loaded machine under the sanitizers an ICE restart's gathering took longer
// than a shrunk wait. Tests of a gathering that never completes pass a short
// wait of their own.
inline Timings engine_test_timings() {
  return Timings{};
}

// The wait given to an offer whose gathering cannot complete.
inline constexpr auto kIncompleteGatheringWait = 300ms;

// A generous bound, only so that a fault fails instead of hanging.
inline constexpr auto kEventLimit = 20s;

using tavrin::test::eventually;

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
