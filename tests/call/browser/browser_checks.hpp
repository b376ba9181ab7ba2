// What the browser peer tests check on our side: a libvpx and Opus decoder
// for what our receivers let through, the call key both sides get, and the
// readers of the page's report.
#pragma once

#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "call/media/opus_codec.hpp"
#include "call/sframe.hpp"
#include "tests/call/browser/sframe_peer.hpp"
#include "tests/call/test_util.hpp"

namespace tavrin::call::test {

// Decodes what our receivers let through: VP8 as a sink gets it, Opus as it
// goes on to the decoder.
class DecodedMedia {
 public:
  DecodedMedia() {
    vpx_codec_dec_init(&vp8_, vpx_codec_vp8_dx(), nullptr, 0);
    opus_ = media::OpusDecoder::create(2);
  }
  ~DecodedMedia() { vpx_codec_destroy(&vp8_); }
  DecodedMedia(const DecodedMedia&) = delete;
  DecodedMedia& operator=(const DecodedMedia&) = delete;

  bool video(ByteView frame) {
    std::lock_guard lock(mutex_);
    if (vpx_codec_decode(&vp8_, frame.data(), static_cast<unsigned>(frame.size()), nullptr, 0) ==
        VPX_CODEC_OK) {
      vpx_codec_iter_t it = nullptr;
      while (const vpx_image_t* image = vpx_codec_get_frame(&vp8_, &it)) {
        ++video_frames;
        width = static_cast<int>(image->d_w);
        height = static_cast<int>(image->d_h);
      }
    } else {
      ++video_failures;
    }
    changed_.notify_all();
    return true;
  }
  void audio(ByteView packet) {
    std::lock_guard lock(mutex_);
    if (opus_->decode(packet, pcm_.data(), 5760).has_value()) {
      ++audio_frames;
    } else {
      ++audio_failures;
    }
    changed_.notify_all();
  }
  void kid(std::uint64_t kid) {
    std::lock_guard lock(mutex_);
    kids.insert(std::to_string(kid & 0xF) + "/" + std::to_string((kid >> 4) & 0xFFFF) + "/" +
                std::to_string((kid >> 20) & 0xF));
  }
  bool wait(int video, int audio, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return video_frames >= video && audio_frames >= audio; });
  }
  template <class F>
  auto read(F f) {
    std::lock_guard lock(mutex_);
    return f(*this);
  }

  int video_frames = 0;
  int video_failures = 0;
  int width = 0;
  int height = 0;
  int audio_frames = 0;
  int audio_failures = 0;
  std::set<std::string> kids;  // "epoch slot/own index/stream kind" of what arrived

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  vpx_codec_ctx_t vp8_{};
  std::unique_ptr<media::OpusDecoder> opus_;
  std::vector<std::int16_t> pcm_ = std::vector<std::int16_t>(5760 * 2);
};

inline std::vector<std::uint8_t> random_call_key() {
  std::random_device random;
  std::vector<std::uint8_t> key(16);
  for (auto& b : key) b = static_cast<std::uint8_t>(random());
  return key;
}

// How many published cases the page must have checked.
struct VectorCounts {
  double header = 0;
  double sframe = 0;
};
inline VectorCounts published_vectors() {
  auto parsed = json::parse(fixture("rfc9605-test-vectors.json"));
  VectorCounts n;
  if (!parsed) return n;
  if (const auto* list = parsed->find("header"); list && list->if_array()) {
    n.header = static_cast<double>(list->if_array()->size());
  }
  if (const auto* list = parsed->find("sframe"); list && list->if_array()) {
    for (const auto& v : *list->if_array()) {
      // AES_128_GCM_SHA256_128
      if (v.find("cipher_suite") && v.find("cipher_suite")->as_f64() == 4) ++n.sframe;
    }
  }
  return n;
}

inline std::set<std::string> strings_at(const json::Value& report, std::string_view pointer) {
  std::set<std::string> out;
  const json::Value* list = report.pointer(pointer);
  if (list == nullptr || !list->if_array()) return out;
  for (const auto& v : *list->if_array()) {
    if (v.if_string()) out.insert(*v.if_string());
  }
  return out;
}

// The page's report when it opened and decoded our frames: no error or time
// out, every published SFrame case matched, at least `video` and `audio`
// frames opened and none refused, under our index 0 and its own index 1 in
// epoch slot 1, and `video` frames decoded. `text` is the report as sent.
inline void expect_page_opened_ours(const json::Value& report, const std::string& text, int video,
                                    int audio) {
  ASSERT_EQ(report.find("error"), nullptr) << text;
  EXPECT_EQ(report.find("timed_out"), nullptr) << text;

  // The page's SFrame matched every published case of the suite.
  const VectorCounts published = published_vectors();
  EXPECT_GT(published.header, 0);
  EXPECT_GE(published.sframe, 1);
  EXPECT_EQ(report_number(report, "/vectors/checked/header"), published.header) << text;
  EXPECT_EQ(report_number(report, "/vectors/checked/sframe"), published.sframe) << text;
  EXPECT_EQ(report.pointer("/vectors/mismatches/0"), nullptr) << text;

  EXPECT_GE(report_number(report, "/sframe/counts/opened/video"), video) << text;
  EXPECT_GE(report_number(report, "/sframe/counts/opened/audio"), audio) << text;
  const json::Value* failed = report.pointer("/sframe/counts/failed");
  ASSERT_TRUE(failed && failed->if_object()) << text;
  EXPECT_TRUE(failed->if_object()->empty()) << text;
  EXPECT_EQ(strings_at(report, "/sframe/peerKids"), (std::set<std::string>{"1/0/0", "1/0/1"}))
      << text;
  EXPECT_EQ(strings_at(report, "/sframe/ownKids"), (std::set<std::string>{"1/1/0", "1/1/1"}))
      << text;
  EXPECT_GE(report_number(report, "/video/framesDecoded"), video) << text;
}

}  // namespace tavrin::call::test
