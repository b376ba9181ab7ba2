// Opus encoding and decoding of 48 kHz 16-bit audio (libopus), with the
// settings a remote description's format parameters ask for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::call::media {

inline constexpr int kOpusRate = 48000;

struct OpusSettings {
  int channels = 1;
  int bitrate_bps = 32000;
  bool inband_fec = true;
  bool dtx = false;
  bool cbr = false;
  int max_playback_rate = 48000;
};

// Reads "useinbandfec=1;stereo=1;maxaveragebitrate=..." into settings.
OpusSettings opus_settings_from_parameters(const std::string& parameters);

class OpusEncoder {
 public:
  static std::unique_ptr<OpusEncoder> create(const OpusSettings& settings);
  ~OpusEncoder();
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  // `frames` samples per channel (interleaved); empty on failure.
  std::vector<std::uint8_t> encode(const std::int16_t* pcm, int frames);
  void set_bitrate(int bps);
  void set_expected_loss(int percent);
  int channels() const { return channels_; }

 private:
  OpusEncoder() = default;
  struct State;
  std::unique_ptr<State> state_;
  int channels_ = 1;
};

class OpusDecoder {
 public:
  static std::unique_ptr<OpusDecoder> create(int channels);
  ~OpusDecoder();
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  // Decodes into `out` (room for `max_frames` per channel); the frame count,
  // or none when the packet is not Opus. With `fec`, decodes the previous
  // packet's redundancy carried in this one.
  std::optional<int> decode(std::span<const std::uint8_t> packet, std::int16_t* out, int max_frames,
                            bool fec = false);
  // Conceals `frames` lost samples per channel.
  int conceal(std::int16_t* out, int frames);
  // Samples per channel a packet holds, or none.
  static std::optional<int> samples_in(std::span<const std::uint8_t> packet);
  int channels() const { return channels_; }

 private:
  OpusDecoder() = default;
  struct State;
  std::unique_ptr<State> state_;
  int channels_ = 1;
};

}  // namespace tavrin::call::media
