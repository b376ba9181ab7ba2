#include "call/media/vp8_encoder.hpp"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <thread>

namespace tavrin::call::media {

struct Vp8Encoder::State {
  vpx_codec_ctx_t codec{};
  vpx_codec_enc_cfg_t config{};
  bool initialised = false;
  ~State() {
    if (initialised) vpx_codec_destroy(&codec);
  }
};

std::unique_ptr<Vp8Encoder> Vp8Encoder::create(const Vp8Settings& settings) {
  if (settings.width <= 0 || settings.height <= 0 || settings.width > 8192 ||
      settings.height > 8192) {
    return nullptr;
  }
  std::unique_ptr<Vp8Encoder> e(new Vp8Encoder());
  e->settings_ = settings;
  e->state_ = std::make_unique<State>();
  auto& cfg = e->state_->config;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return nullptr;
  cfg.g_w = static_cast<unsigned>(settings.width);
  cfg.g_h = static_cast<unsigned>(settings.height);
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = 90000;
  cfg.g_lag_in_frames = 0;
  cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  // One thread: VP8's row threads wait on each other by spinning, which
  // costs far more than it gains on a busy or small machine (a 720p frame
  // takes about 7 ms on one thread, and ten times that on several when the
  // cores are shared).
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int pixels = settings.width * settings.height;
  cfg.g_threads = pixels > 1920 * 1080 && cores >= 8 ? 2u : 1u;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = static_cast<unsigned>(std::max(settings.bitrate_bps / 1000, 30));
  cfg.rc_min_quantizer = settings.screen ? 4 : 2;
  cfg.rc_max_quantizer = settings.screen ? 52 : 56;
  cfg.rc_undershoot_pct = 100;
  cfg.rc_overshoot_pct = 15;
  cfg.rc_buf_initial_sz = 500;
  cfg.rc_buf_optimal_sz = 600;
  cfg.rc_buf_sz = 1000;
  // Screens keep every frame they encode sharp; cameras may skip one.
  cfg.rc_dropframe_thresh = settings.screen ? 0 : 30;
  cfg.rc_resize_allowed = 0;
  // Key frames come when asked for, not on a schedule.
  cfg.kf_mode = VPX_KF_DISABLED;
  if (vpx_codec_enc_init(&e->state_->codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    return nullptr;
  }
  e->state_->initialised = true;
  auto* codec = &e->state_->codec;
  vpx_codec_control(codec, VP8E_SET_CPUUSED, settings.screen ? -4 : -8);
  vpx_codec_control(codec, VP8E_SET_NOISE_SENSITIVITY, 0);
  vpx_codec_control(codec, VP8E_SET_STATIC_THRESHOLD, 1);
  vpx_codec_control(codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, 300);
  vpx_codec_control(codec, VP8E_SET_TOKEN_PARTITIONS, static_cast<int>(VP8_ONE_TOKENPARTITION));
  if (settings.screen) vpx_codec_control(codec, VP8E_SET_SCREEN_CONTENT_MODE, 1);
  return e;
}

Vp8Encoder::~Vp8Encoder() = default;

void Vp8Encoder::set_rates(int bitrate_bps, double framerate) {
  auto& cfg = state_->config;
  const unsigned kbps = static_cast<unsigned>(std::max(bitrate_bps / 1000, 30));
  if (kbps == cfg.rc_target_bitrate) return;
  cfg.rc_target_bitrate = kbps;
  settings_.max_framerate = framerate;
  vpx_codec_enc_config_set(&state_->codec, &cfg);
}

std::optional<EncodedVp8Frame> Vp8Encoder::encode(const std::uint8_t* y, int stride_y,
                                                  const std::uint8_t* u, int stride_u,
                                                  const std::uint8_t* v, int stride_v,
                                                  std::int64_t pts_90khz, bool force_key) {
  vpx_image_t image{};
  if (vpx_img_wrap(&image, VPX_IMG_FMT_I420, static_cast<unsigned>(settings_.width),
                   static_cast<unsigned>(settings_.height), 1,
                   const_cast<unsigned char*>(y)) == nullptr) {
    return std::nullopt;
  }
  image.planes[VPX_PLANE_Y] = const_cast<unsigned char*>(y);
  image.planes[VPX_PLANE_U] = const_cast<unsigned char*>(u);
  image.planes[VPX_PLANE_V] = const_cast<unsigned char*>(v);
  image.stride[VPX_PLANE_Y] = stride_y;
  image.stride[VPX_PLANE_U] = stride_u;
  image.stride[VPX_PLANE_V] = stride_v;
  // Only the last frame is ever a reference: a delta frame depends on the
  // frame before it and nothing else.
  vpx_enc_frame_flags_t flags =
      VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
  if (force_key) flags |= VPX_EFLAG_FORCE_KF;
  const unsigned long duration =
      static_cast<unsigned long>(90000.0 / std::max(1.0, settings_.max_framerate));
  if (vpx_codec_encode(&state_->codec, &image, pts_90khz, duration, flags, VPX_DL_REALTIME) !=
      VPX_CODEC_OK) {
    return std::nullopt;
  }
  std::optional<EncodedVp8Frame> out;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&state_->codec, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    if (!out) out.emplace();
    const auto* bytes = static_cast<const std::uint8_t*>(packet->data.frame.buf);
    out->data.insert(out->data.end(), bytes, bytes + packet->data.frame.sz);
    out->key = out->key || (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
  }
  if (out) {
    out->width = settings_.width;
    out->height = settings_.height;
  }
  return out;
}

std::optional<std::pair<int, int>> vp8_key_frame_size(const std::vector<std::uint8_t>& f) {
  // Frame tag (3 bytes, bit 0 clear for key frames), start code, sizes.
  if (f.size() < 10 || (f[0] & 0x01) != 0) return std::nullopt;
  if (f[3] != 0x9d || f[4] != 0x01 || f[5] != 0x2a) return std::nullopt;
  const int width = (f[6] | f[7] << 8) & 0x3FFF;
  const int height = (f[8] | f[9] << 8) & 0x3FFF;
  if (width == 0 || height == 0) return std::nullopt;
  return std::make_pair(width, height);
}

}  // namespace tavrin::call::media
