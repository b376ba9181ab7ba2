// Real-time VP8 encoding (libvpx) of I420 pictures for one sender: constant
// bit rate at a target the send-side estimate sets, key frames on request,
// and every delta frame predicted from the frame before it only, so that a
// frame's one dependency is known without parsing it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tavrin::call::media {

struct Vp8Settings {
  int width = 0;
  int height = 0;
  double max_framerate = 30;
  int bitrate_bps = 300'000;
  bool screen = false;  // screen content: sharper, keeps its size
};

struct EncodedVp8Frame {
  std::vector<std::uint8_t> data;
  bool key = false;
  int width = 0;
  int height = 0;
};

class Vp8Encoder {
 public:
  static std::unique_ptr<Vp8Encoder> create(const Vp8Settings& settings);
  ~Vp8Encoder();
  Vp8Encoder(const Vp8Encoder&) = delete;
  Vp8Encoder& operator=(const Vp8Encoder&) = delete;

  // Planes of a `settings.width` x `settings.height` picture. None when the
  // rate control dropped the frame or encoding failed.
  std::optional<EncodedVp8Frame> encode(const std::uint8_t* y, int stride_y, const std::uint8_t* u,
                                        int stride_u, const std::uint8_t* v, int stride_v,
                                        std::int64_t pts_90khz, bool force_key);
  void set_rates(int bitrate_bps, double framerate);
  int width() const { return settings_.width; }
  int height() const { return settings_.height; }

 private:
  Vp8Encoder() = default;
  struct State;
  std::unique_ptr<State> state_;
  Vp8Settings settings_;
};

// Width and height from a VP8 key frame's header; none for delta frames
// and for bytes that are not a key frame.
std::optional<std::pair<int, int>> vp8_key_frame_size(const std::vector<std::uint8_t>& frame);

}  // namespace tavrin::call::media
