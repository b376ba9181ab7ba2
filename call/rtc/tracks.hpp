// Local media: the microphone source and its tracks, and the adapted video
// source with its tracks. Sources fan their data out to the sinks of their
// tracks (the send streams); a video source adapts what it passes on to
// the most any of its sinks wants.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "call/rtc/peer_connection.hpp"

namespace tavrin::call::rtc {

// 10 ms of 48 kHz mono audio at a time.
inline constexpr int kAudioRate = 48000;
inline constexpr int kAudioFrame = 480;

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void on_audio(const std::int16_t* samples, int frames, std::int64_t capture_ms) = 0;
};

// What the microphone track's statistics show.
struct AudioLevel {
  double audio_level = 0;  // 0..1, of the last 10 ms
  double total_audio_energy = 0;
  double total_samples_duration = 0;
};

class LocalAudioTrack;

class LocalAudioSource final : public AudioSource {
 public:
  void deliver(const std::int16_t* samples, int frames, std::int64_t capture_ms);
  void add_track(const std::shared_ptr<LocalAudioTrack>& track);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<LocalAudioTrack>> tracks_;
};

class LocalAudioTrack final : public AudioTrack {
 public:
  LocalAudioTrack(std::string id, std::shared_ptr<LocalAudioSource> source)
      : id_(std::move(id)), source_(std::move(source)) {}
  std::string id() const override { return id_; }
  MediaKind kind() const override { return MediaKind::Audio; }
  bool enabled() const override { return enabled_.load(); }
  void set_enabled(bool enabled) override { enabled_.store(enabled); }

  void add_sink(AudioSink* sink);
  void remove_sink(AudioSink* sink);
  void deliver(const std::int16_t* samples, int frames, std::int64_t capture_ms);
  AudioLevel level() const;

 private:
  std::string id_;
  std::shared_ptr<LocalAudioSource> source_;
  std::atomic<bool> enabled_{true};
  mutable std::mutex mutex_;
  std::vector<AudioSink*> sinks_;
  AudioLevel level_;
  std::vector<std::int16_t> silence_;
};

class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual void on_frame(const VideoFrame& frame) = 0;
};

// What a sink can use at most; the source serves the smallest wish.
struct VideoWants {
  std::optional<int> max_pixels;
  std::optional<double> max_framerate;
};

class LocalVideoTrack;

class AdaptedVideoSource final : public VideoTrackSource {
 public:
  explicit AdaptedVideoSource(bool screencast) : screencast_(screencast) {}
  std::optional<Adaptation> adapt_frame(int width, int height, std::int64_t time_us) override;
  void on_frame(const VideoFrame& frame) override;

  bool screencast() const { return screencast_; }
  void add_track(const std::shared_ptr<LocalVideoTrack>& track);
  // Recomputes the wishes from every sink of every track.
  void update_wants();
  std::optional<std::pair<int, int>> last_size() const;
  double framerate() const;

 private:
  const bool screencast_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<LocalVideoTrack>> tracks_;
  VideoWants wants_;
  std::optional<std::int64_t> last_delivered_us_;
  std::optional<std::pair<int, int>> last_size_;
  std::vector<std::int64_t> recent_us_;  // delivery times of the last second
};

class LocalVideoTrack final : public VideoTrack,
                              public std::enable_shared_from_this<LocalVideoTrack> {
 public:
  LocalVideoTrack(std::string id, std::shared_ptr<AdaptedVideoSource> source)
      : id_(std::move(id)), source_(std::move(source)) {}
  std::string id() const override { return id_; }
  MediaKind kind() const override { return MediaKind::Video; }
  bool enabled() const override { return enabled_.load(); }
  void set_enabled(bool enabled) override { enabled_.store(enabled); }

  const std::shared_ptr<AdaptedVideoSource>& source() const { return source_; }
  void add_sink(VideoSink* sink, VideoWants wants);
  void update_sink(VideoSink* sink, VideoWants wants);
  void remove_sink(VideoSink* sink);
  VideoWants wants() const;
  void deliver(const VideoFrame& frame);

 private:
  std::string id_;
  std::shared_ptr<AdaptedVideoSource> source_;
  std::atomic<bool> enabled_{true};
  mutable std::mutex mutex_;
  std::vector<std::pair<VideoSink*, VideoWants>> sinks_;
  std::shared_ptr<const I420Buffer> black_;  // what it sends while disabled
};

}  // namespace tavrin::call::rtc
