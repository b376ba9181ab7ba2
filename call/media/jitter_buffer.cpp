#include "call/media/jitter_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tavrin::call::media {
namespace {

constexpr int kSamplesPerMs = 48;
constexpr std::size_t kMaxPackets = 200;               // 4 s of 20 ms packets
constexpr std::int64_t kMaxGap = 120 * kSamplesPerMs;  // a longer gap is a new start
constexpr int kMinTargetMs = 40;
constexpr int kMaxTargetMs = 250;
constexpr int kMaxDecode = 5760;         // 120 ms, Opus's longest packet
constexpr int kConcealLimitFrames = 20;  // 200 ms of nothing: the stream paused

}  // namespace

AudioJitterBuffer::AudioJitterBuffer() : decoder_(OpusDecoder::create(1)), scratch_(kMaxDecode) {}

AudioJitterBuffer::~AudioJitterBuffer() = default;

void AudioJitterBuffer::insert(std::uint16_t /*sequence*/, std::uint32_t timestamp,
                               std::span<const std::uint8_t> payload, std::int64_t arrival_ms) {
  std::lock_guard lock(mutex_);
  const auto samples = OpusDecoder::samples_in(payload);
  if (!samples || *samples > kMaxDecode) {
    ++stats_.packets_discarded;
    return;
  }
  std::int64_t unwrapped = timestamp;
  if (last_timestamp_) {
    const auto step = static_cast<std::int32_t>(
        timestamp - static_cast<std::uint32_t>(*last_timestamp_ & 0xFFFFFFFF));
    unwrapped = *last_timestamp_ + step;
  }
  if (!last_timestamp_ || unwrapped > *last_timestamp_) last_timestamp_ = unwrapped;
  if (next_ && unwrapped + *samples <= *next_) {
    ++stats_.packets_discarded;  // its time has passed
    return;
  }
  if (packets_.size() >= kMaxPackets || packets_.contains(unwrapped)) {
    ++stats_.packets_discarded;
    return;
  }
  // RFC 3550 jitter over arrival against media time, in samples.
  const std::int64_t transit = arrival_ms * kSamplesPerMs - unwrapped;
  if (last_transit_) {
    const double d = std::abs(static_cast<double>(transit - last_transit_->first));
    jitter_ += (d - jitter_) / 16.0;
  }
  last_transit_ = std::make_pair(transit, unwrapped);
  packets_.emplace(unwrapped, Entry{std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                    *samples, arrival_ms});
}

int AudioJitterBuffer::buffered_ms() const {
  std::lock_guard lock(mutex_);
  if (packets_.empty()) return static_cast<int>(decoded_.size() / kSamplesPerMs);
  const auto& last = *packets_.rbegin();
  const std::int64_t from = next_.value_or(packets_.begin()->first);
  return static_cast<int>((last.first + last.second.samples - from) / kSamplesPerMs +
                          static_cast<std::int64_t>(decoded_.size()) / kSamplesPerMs);
}

void AudioJitterBuffer::decode_into_queue(std::int64_t now_ms) {
  const auto record_delay = [&](std::int64_t arrival_ms, int n) {
    stats_.jitter_buffer_delay +=
        static_cast<double>(std::max<std::int64_t>(0, now_ms - arrival_ms)) / 1000.0 * n;
    stats_.jitter_buffer_emitted_count += static_cast<std::uint64_t>(n);
  };
  while (!packets_.empty() &&
         packets_.begin()->first + packets_.begin()->second.samples <= *next_) {
    packets_.erase(packets_.begin());
  }
  if (packets_.empty()) {
    // Nothing to play: conceal for a while, then fall silent and wait.
    const int n = decoder_->conceal(scratch_.data(), 480);
    decoded_.insert(decoded_.end(), scratch_.begin(), scratch_.begin() + n);
    *next_ += n;
    stats_.concealed_samples += static_cast<std::uint64_t>(n);
    if (!concealing_) ++stats_.concealment_events;
    concealing_ = true;
    return;
  }
  auto& [ts, entry] = *packets_.begin();
  if (ts == *next_ || ts < *next_) {
    const auto n = decoder_->decode(entry.payload, scratch_.data(), kMaxDecode, false);
    if (n && *n > 0) {
      decoded_.insert(decoded_.end(), scratch_.begin(), scratch_.begin() + *n);
      record_delay(entry.arrival_ms, *n);
      *next_ = ts + *n;
    } else {
      const int c = decoder_->conceal(scratch_.data(), entry.samples);
      decoded_.insert(decoded_.end(), scratch_.begin(), scratch_.begin() + c);
      stats_.concealed_samples += static_cast<std::uint64_t>(c);
      *next_ = ts + entry.samples;
    }
    concealing_ = false;
    packets_.erase(packets_.begin());
    return;
  }
  const std::int64_t missing = ts - *next_;
  if (missing > kMaxGap) {
    // A pause on the sender's side: start again at its next packet.
    *next_ = ts;
    return;
  }
  if (missing == entry.samples) {
    // The next packet carries the lost one's redundancy.
    const auto n =
        decoder_->decode(entry.payload, scratch_.data(), static_cast<int>(missing), true);
    if (n && *n > 0) {
      decoded_.insert(decoded_.end(), scratch_.begin(), scratch_.begin() + *n);
      record_delay(entry.arrival_ms, *n);
      ++stats_.fec_recovered;
      *next_ += *n;
      return;
    }
  }
  const int n =
      decoder_->conceal(scratch_.data(), static_cast<int>(std::min<std::int64_t>(missing, 960)));
  decoded_.insert(decoded_.end(), scratch_.begin(), scratch_.begin() + n);
  stats_.concealed_samples += static_cast<std::uint64_t>(n);
  if (!concealing_) ++stats_.concealment_events;
  concealing_ = true;
  *next_ += n;
}

void AudioJitterBuffer::pull(std::int16_t* out, int frames, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (!started_) {
    if (packets_.empty()) {
      std::fill(out, out + frames, std::int16_t{0});
      return;
    }
    const int target =
        std::clamp(20 + static_cast<int>(2 * jitter_ / kSamplesPerMs), kMinTargetMs, kMaxTargetMs);
    const auto& last = *packets_.rbegin();
    const std::int64_t held =
        (last.first + last.second.samples - packets_.begin()->first) / kSamplesPerMs;
    if (held < target) {
      std::fill(out, out + frames, std::int16_t{0});
      return;
    }
    started_ = true;
    next_ = packets_.begin()->first;
    decoded_.clear();
  }
  int empty_rounds = 0;
  while (static_cast<int>(decoded_.size()) < frames) {
    const bool was_empty = packets_.empty();
    decode_into_queue(now_ms);
    if (was_empty && ++empty_rounds > 1) break;
  }
  // More held than the jitter needs: play a packet less.
  const int target =
      std::clamp(20 + static_cast<int>(2 * jitter_ / kSamplesPerMs), kMinTargetMs, kMaxTargetMs);
  if (!packets_.empty()) {
    const auto& last = *packets_.rbegin();
    const std::int64_t held = (last.first + last.second.samples - *next_) / kSamplesPerMs;
    if (held > target + 60) {
      *next_ = packets_.begin()->first + packets_.begin()->second.samples;
      packets_.erase(packets_.begin());
      ++stats_.packets_discarded;
    }
  }
  const int available = std::min<int>(frames, static_cast<int>(decoded_.size()));
  std::copy(decoded_.begin(), decoded_.begin() + available, out);
  decoded_.erase(decoded_.begin(), decoded_.begin() + available);
  std::fill(out + available, out + frames, std::int16_t{0});
  stats_.total_samples_received += static_cast<std::uint64_t>(frames);
  note_output(out, frames);
  // A long run with nothing to play means the sender stopped: fall silent
  // and wait for enough packets to start again.
  quiet_pulls_ = concealing_ && packets_.empty() ? quiet_pulls_ + 1 : 0;
  if (quiet_pulls_ > kConcealLimitFrames) {
    started_ = false;
    concealing_ = false;
    quiet_pulls_ = 0;
    decoded_.clear();
  }
}

void AudioJitterBuffer::note_output(const std::int16_t* out, int frames) {
  double energy = 0;
  int peak = 0;
  for (int i = 0; i < frames; ++i) {
    const double s = out[i] / 32768.0;
    energy += s * s;
    peak = std::max(peak, std::abs(static_cast<int>(out[i])));
  }
  const double duration = static_cast<double>(frames) / kOpusRate;
  stats_.audio_level = std::min(1.0, peak / 32767.0);
  stats_.total_audio_energy += frames > 0 ? energy / frames * duration : 0;
  stats_.total_samples_duration += duration;
}

JitterStats AudioJitterBuffer::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace tavrin::call::media
