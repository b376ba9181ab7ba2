#include "call/media/opus_codec.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <charconv>

namespace tavrin::call::media {
namespace {

constexpr int kMaxPacket = 1500;

std::optional<int> parameter(const std::string& text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    std::string_view item(text.data() + at, end - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == key) {
      int value = 0;
      const auto v = item.substr(eq + 1);
      const auto [p, error] = std::from_chars(v.data(), v.data() + v.size(), value);
      if (error == std::errc()) return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

OpusSettings opus_settings_from_parameters(const std::string& parameters) {
  OpusSettings s;
  if (parameter(parameters, "stereo") == 1) s.channels = 2;
  s.inband_fec = parameter(parameters, "useinbandfec").value_or(1) == 1;
  s.dtx = parameter(parameters, "usedtx") == 1;
  s.cbr = parameter(parameters, "cbr") == 1;
  if (auto rate = parameter(parameters, "maxplaybackrate"); rate && *rate >= 8000) {
    s.max_playback_rate = *rate;
  }
  if (auto bitrate = parameter(parameters, "maxaveragebitrate")) {
    s.bitrate_bps = std::clamp(*bitrate, 6000, 510000);
  } else if (s.channels == 2) {
    s.bitrate_bps = 64000;
  }
  return s;
}

struct OpusEncoder::State {
  ::OpusEncoder* encoder = nullptr;
  ~State() {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
  }
};

std::unique_ptr<OpusEncoder> OpusEncoder::create(const OpusSettings& settings) {
  std::unique_ptr<OpusEncoder> e(new OpusEncoder());
  e->state_ = std::make_unique<State>();
  e->channels_ = settings.channels;
  int error = 0;
  e->state_->encoder =
      opus_encoder_create(kOpusRate, settings.channels, OPUS_APPLICATION_VOIP, &error);
  if (error != OPUS_OK || e->state_->encoder == nullptr) return nullptr;
  auto* enc = e->state_->encoder;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(settings.bitrate_bps));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(settings.inband_fec ? 1 : 0));
  opus_encoder_ctl(enc, OPUS_SET_DTX(settings.dtx ? 1 : 0));
  opus_encoder_ctl(enc, OPUS_SET_VBR(settings.cbr ? 0 : 1));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(9));
  const int bandwidth = settings.max_playback_rate <= 8000    ? OPUS_BANDWIDTH_NARROWBAND
                        : settings.max_playback_rate <= 12000 ? OPUS_BANDWIDTH_MEDIUMBAND
                        : settings.max_playback_rate <= 16000 ? OPUS_BANDWIDTH_WIDEBAND
                        : settings.max_playback_rate <= 24000 ? OPUS_BANDWIDTH_SUPERWIDEBAND
                                                              : OPUS_BANDWIDTH_FULLBAND;
  opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(bandwidth));
  return e;
}

OpusEncoder::~OpusEncoder() = default;

std::vector<std::uint8_t> OpusEncoder::encode(const std::int16_t* pcm, int frames) {
  std::vector<std::uint8_t> out(kMaxPacket);
  const int n = opus_encode(state_->encoder, pcm, frames, out.data(), kMaxPacket);
  if (n <= 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void OpusEncoder::set_bitrate(int bps) {
  opus_encoder_ctl(state_->encoder, OPUS_SET_BITRATE(std::clamp(bps, 6000, 510000)));
}

void OpusEncoder::set_expected_loss(int percent) {
  opus_encoder_ctl(state_->encoder, OPUS_SET_PACKET_LOSS_PERC(std::clamp(percent, 0, 100)));
}

struct OpusDecoder::State {
  ::OpusDecoder* decoder = nullptr;
  ~State() {
    if (decoder != nullptr) opus_decoder_destroy(decoder);
  }
};

std::unique_ptr<OpusDecoder> OpusDecoder::create(int channels) {
  std::unique_ptr<OpusDecoder> d(new OpusDecoder());
  d->state_ = std::make_unique<State>();
  d->channels_ = channels;
  int error = 0;
  d->state_->decoder = opus_decoder_create(kOpusRate, channels, &error);
  if (error != OPUS_OK || d->state_->decoder == nullptr) return nullptr;
  return d;
}

OpusDecoder::~OpusDecoder() = default;

std::optional<int> OpusDecoder::decode(std::span<const std::uint8_t> packet, std::int16_t* out,
                                       int max_frames, bool fec) {
  if (packet.empty() || packet.size() > 0x7FFF) return std::nullopt;
  const int n = opus_decode(state_->decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                            out, max_frames, fec ? 1 : 0);
  if (n < 0) return std::nullopt;
  return n;
}

int OpusDecoder::conceal(std::int16_t* out, int frames) {
  const int n = opus_decode(state_->decoder, nullptr, 0, out, frames, 0);
  if (n < 0) {
    std::fill(out, out + static_cast<std::ptrdiff_t>(frames) * channels_, std::int16_t{0});
    return frames;
  }
  return n;
}

std::optional<int> OpusDecoder::samples_in(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > 0x7FFF) return std::nullopt;
  const int n =
      opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), kOpusRate);
  if (n <= 0) return std::nullopt;
  return n;
}

}  // namespace tavrin::call::media
