// The receive side of one Opus stream: packets are held until their play
// time, decoded 10 ms at a time, and gaps are filled from the next packet's
// in-band redundancy or by concealment. The held delay follows the
// arrival jitter within bounds.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "call/media/opus_codec.hpp"

namespace tavrin::call::media {

struct JitterStats {
  std::uint64_t total_samples_received = 0;  // played, concealed included
  std::uint64_t concealed_samples = 0;
  std::uint64_t concealment_events = 0;
  double jitter_buffer_delay = 0;  // seconds, summed over emitted samples
  std::uint64_t jitter_buffer_emitted_count = 0;
  std::uint64_t packets_discarded = 0;  // too late or beyond the bound
  std::uint64_t fec_recovered = 0;
  double audio_level = 0;
  double total_audio_energy = 0;
  double total_samples_duration = 0;
};

class AudioJitterBuffer {
 public:
  AudioJitterBuffer();
  ~AudioJitterBuffer();

  // Any thread. `timestamp` in 48 kHz samples; `arrival_ms` on the steady clock.
  void insert(std::uint16_t sequence, std::uint32_t timestamp,
              std::span<const std::uint8_t> payload, std::int64_t arrival_ms);
  // 10 ms of 48 kHz mono; silence until the first packets are in.
  void pull(std::int16_t* out, int frames, std::int64_t now_ms);
  JitterStats stats() const;
  // The delay held now, in milliseconds.
  int buffered_ms() const;

 private:
  struct Entry {
    std::vector<std::uint8_t> payload;
    int samples = 0;
    std::int64_t arrival_ms = 0;
  };
  void decode_into_queue(std::int64_t now_ms);
  void note_output(const std::int16_t* out, int frames);

  mutable std::mutex mutex_;
  std::unique_ptr<OpusDecoder> decoder_;
  std::map<std::int64_t, Entry> packets_;       // by unwrapped timestamp
  std::optional<std::int64_t> last_timestamp_;  // unwrap state
  std::optional<std::int64_t> next_;            // timestamp of the next sample to play
  std::deque<std::int16_t> decoded_;
  bool started_ = false;
  bool concealing_ = false;
  int quiet_pulls_ = 0;
  // Inter-arrival jitter estimate (RFC 3550 style), in samples.
  std::optional<std::pair<std::int64_t, std::int64_t>> last_transit_;
  double jitter_ = 0;
  JitterStats stats_;
  std::vector<std::int16_t> scratch_;
};

}  // namespace tavrin::call::media
