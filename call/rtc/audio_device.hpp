// The audio device modules behind `AudioDeviceModule`: the silent one
// (layer 10) and the platform one over GStreamer (layer 0), whose
// microphone path cancels the echo of what its speaker path plays.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "call/rtc/peer_connection.hpp"

namespace tavrin::call::rtc {

// Where recorded audio goes and played audio comes from: 10 ms of 48 kHz
// mono at a time.
class AudioTransport {
 public:
  virtual ~AudioTransport() = default;
  virtual void recorded(const std::int16_t* samples, int frames) = 0;
  virtual void playout(std::int16_t* samples, int frames) = 0;
};

std::shared_ptr<AudioDeviceModule> create_dummy_audio_device(
    std::weak_ptr<AudioTransport> transport);

// `capture_source` and `playout_sink` are GStreamer descriptions replacing
// the chosen devices; empty keeps them.
std::expected<std::shared_ptr<AudioDeviceModule>, std::string> create_gstreamer_audio_device(
    std::weak_ptr<AudioTransport> transport, std::string capture_source, std::string playout_sink,
    bool echo_cancellation);

}  // namespace tavrin::call::rtc
