#include "call/session_description.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <sstream>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/rtc/rtp_objects.hpp"
#include "tests/call/rtc/support/harness.hpp"
#include "tests/call/test_util.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (const auto line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& sdp) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto at = sdp.find("\r\n"); at != std::string::npos; at = sdp.find("\r\n", from)) {
    lines.push_back(sdp.substr(from, at - from));
    from = at + 2;
  }
  lines.push_back(sdp.substr(from));
  return lines;
}

// The lines of each media section, keyed by its "m=" line's position; the
// session part comes first.
std::vector<std::vector<std::string>> sections_of(const std::string& sdp) {
  std::vector<std::vector<std::string>> sections(1);
  for (auto& line : lines_of(sdp)) {
    if (line.starts_with("m=")) sections.emplace_back();
    sections.back().push_back(std::move(line));
  }
  return sections;
}

// "96" of "a=rtcp-fb:96 nack"; empty for other lines.
std::string payload_of(const std::string& line) {
  for (const std::string_view prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:", "a=packetization:"}) {
    if (line.starts_with(prefix)) {
      const auto rest = line.substr(prefix.size());
      return rest.substr(0, rest.find_first_of(": "));
    }
  }
  return {};
}

TEST(MungeSdp, BrowserOfferKeepsVp8AndItsRetransmissionOnly) {
  const auto offer = test::fixture("chromium-offer.sdp");
  ASSERT_FALSE(offer.empty());
  const auto munged = munge_sdp_video_sections(offer, "VP8");

  ASSERT_TRUE(munged.ends_with("\r\n"));
  const auto before = sections_of(offer);
  const auto after = sections_of(munged);
  ASSERT_EQ(before.size(), 4u);  // session, audio, two video sections
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]) << "the audio section is never touched";

  for (std::size_t s = 2; s < 4; ++s) {
    SCOPED_TRACE("video section " + std::to_string(s - 1));
    // Both sections offer VP8 as 96 with 97 for retransmission, so the
    // description-wide list names each twice.
    EXPECT_EQ(after[s][0], "m=video 9 UDP/TLS/RTP/SAVPF 96 96 97 97");
    std::vector<std::string> rtpmaps;
    for (const auto& line : after[s]) {
      const auto payload = payload_of(line);
      if (!payload.empty()) EXPECT_TRUE(payload == "96" || payload == "97") << line;
      if (line.starts_with("a=rtpmap:")) rtpmaps.push_back(line);
    }
    EXPECT_EQ(rtpmaps,
              (std::vector<std::string>{"a=rtpmap:96 VP8/90000", "a=rtpmap:97 rtx/90000"}));
    // Only codec lines of other payloads went; the rest stays in order.
    std::size_t kept = 1;
    for (std::size_t i = 1; i < before[s].size(); ++i) {
      const auto& line = before[s][i];
      if (kept < after[s].size() && after[s][kept] == line) {
        ++kept;
        continue;
      }
      const auto payload = payload_of(line);
      EXPECT_FALSE(payload.empty() || payload == "96" || payload == "97") << "lost: " << line;
    }
    EXPECT_EQ(kept, after[s].size());
    EXPECT_NE(std::find(after[s].begin(), after[s].end(), "a=fmtp:97 apt=96"), after[s].end());
    EXPECT_NE(std::find(after[s].begin(), after[s].end(), "a=rtcp-fb:96 nack pli"), after[s].end());
  }

  // Our connection takes the rewritten offer and answers it with VP8.
  auto factory = rtc::test::make_factory();
  ASSERT_TRUE(factory);
  auto peer = rtc::test::Peer::make(factory);
  ASSERT_TRUE(
      set_session_description(*peer.pc, DescriptionSide::Remote, rtc::SdpType::Offer, munged));
  auto answer = await_session_description(*peer.pc, rtc::SdpType::Answer, false);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_NE(answer->find("a=rtpmap:96 VP8/90000\r\n"), std::string::npos) << *answer;
  peer.pc->close();
}

TEST(MungeSdp, EdgeCases) {
  struct Case {
    const char* name;
    std::string in;
    std::string codec;
    std::string out;
  };
  const std::string audio_only =
      crlf({"v=0", "m=audio 9 UDP/TLS/RTP/SAVPF 111 96", "a=rtpmap:111 opus/48000/2",
            "a=rtpmap:96 H264/90000", "a=fmtp:96 x=1"});
  const std::string two_video = crlf(
      {"v=0", "m=video 9 P 96 97 98", "a=rtpmap:96 VP8/90000", "a=rtpmap:97 rtx/90000",
       "a=fmtp:97 apt=96", "a=rtpmap:98 VP9/90000", "m=video 9 P 96 97 98", "a=rtpmap:96 VP8/90000",
       "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96", "a=rtpmap:98 VP9/90000"});
  const Case cases[] = {
      {"without CR LF the text is one line", "v=0\nm=video 9 P 96\na=rtpmap:96 H264/90000\n", "VP8",
       "v=0\nm=video 9 P 96\na=rtpmap:96 H264/90000\n"},
      {"without a video section byte for byte", audio_only, "VP8", audio_only},
      {"empty text", "", "VP8", ""},
      {"other codecs and their retransmission go, wildcard feedback stays",
       crlf({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99", "a=rtpmap:96 VP8/90000",
             "a=rtcp-fb:96 nack", "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96",
             "a=rtpmap:98 H264/90000", "a=rtcp-fb:98 nack", "a=fmtp:98 packetization-mode=1",
             "a=packetization:98 raw", "a=rtpmap:99 rtx/90000", "a=fmtp:99 apt=98",
             "a=rtcp-fb:* transport-cc", "a=packetization:96 raw", "a=ssrc:1 cname:x"}),
       "VP8",
       crlf({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 96 97", "a=rtpmap:96 VP8/90000",
             "a=rtcp-fb:96 nack", "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96",
             "a=rtcp-fb:* transport-cc", "a=packetization:96 raw", "a=ssrc:1 cname:x"})},
      {"codec names match in any case",
       crlf({"m=video 9 P 100 101", "a=rtpmap:100 vp8/90000", "a=rtpmap:101 H264/90000"}), "Vp8",
       crlf({"m=video 9 P 100", "a=rtpmap:100 vp8/90000"})},
      {"apt among other parameters, blanks trimmed",
       crlf({"m=video 9 P 96 97", "a=rtpmap:96 VP8/90000", "a=rtpmap:97 rtx/90000",
             "a=fmtp:97 rtx-time=3000; apt=96 "}),
       "VP8",
       crlf({"m=video 9 P 96 97", "a=rtpmap:96 VP8/90000", "a=rtpmap:97 rtx/90000",
             "a=fmtp:97 rtx-time=3000; apt=96 "})},
      {"audio sections keep lines with the same payload numbers",
       crlf({"m=audio 9 P 96 98", "a=rtpmap:96 opus/48000/2", "a=rtpmap:98 CN/8000",
             "m=video 9 P 96 98", "a=rtpmap:96 VP8/90000", "a=rtpmap:98 VP9/90000"}),
       "VP8",
       crlf({"m=audio 9 P 96 98", "a=rtpmap:96 opus/48000/2", "a=rtpmap:98 CN/8000",
             "m=video 9 P 96", "a=rtpmap:96 VP8/90000"})},
      {"two video sections list every kept payload twice", two_video, "VP8",
       crlf({"v=0", "m=video 9 P 96 96 97 97", "a=rtpmap:96 VP8/90000", "a=rtpmap:97 rtx/90000",
             "a=fmtp:97 apt=96", "m=video 9 P 96 96 97 97", "a=rtpmap:96 VP8/90000",
             "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96"})},
      {"a video section without the codec stays whole",
       crlf({"m=video 9 P 102 103", "a=rtpmap:102 H264/90000", "a=rtpmap:103 rtx/90000",
             "a=fmtp:103 apt=102", "m=video 9 P 96 104", "a=rtpmap:96 VP8/90000",
             "a=rtpmap:104 AV1/90000"}),
       "VP8",
       crlf({"m=video 9 P 102 103", "a=rtpmap:102 H264/90000", "a=rtpmap:103 rtx/90000",
             "a=fmtp:103 apt=102", "m=video 9 P 96", "a=rtpmap:96 VP8/90000"})},
      {"no section with the codec: nothing changes",
       crlf({"m=video 9 P 102", "a=rtpmap:102 H264/90000", "a=rtcp-fb:102 nack"}), "VP8",
       crlf({"m=video 9 P 102", "a=rtpmap:102 H264/90000", "a=rtcp-fb:102 nack"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(munge_sdp_video_sections(c.in, c.codec), c.out) << c.name;
  }
}

// Real senders of one connection, one per screen track.
struct ScreenSenders {
  std::shared_ptr<rtc::PeerConnectionFactory> factory = rtc::test::make_factory();
  rtc::test::Peer peer = rtc::test::Peer::make(factory);
  std::vector<std::shared_ptr<rtc::RtpSender>> senders;

  explicit ScreenSenders(int count) {
    for (int i = 0; i < count; ++i) {
      auto track = factory->create_video_track("screen" + std::to_string(i),
                                               factory->create_video_source(true));
      EXPECT_TRUE(track.has_value());
      auto sender = peer.pc->add_track(*track, {"call"});
      EXPECT_TRUE(sender.has_value());
      senders.push_back(*sender);
    }
  }
  ~ScreenSenders() { peer.pc->close(); }
};

bool key_frame_requested(const std::shared_ptr<rtc::RtpSender>& sender) {
  auto impl = std::dynamic_pointer_cast<rtc::SenderImpl>(sender);
  return impl != nullptr && impl->take_key_frame_request();
}

TEST(ScreenSenderParameters, SharesTheRateAmongSenders) {
  struct Case {
    int senders;
    int bitrate;
  };
  for (const auto c : {Case{1, 2'500'000}, Case{2, 1'250'000}, Case{3, 833'333}, Case{6, 416'666},
                       Case{7, 400'000}}) {
    SCOPED_TRACE(c.senders);
    ScreenSenders screen(c.senders);
    ASSERT_EQ(screen.senders.size(), static_cast<std::size_t>(c.senders));
    apply_screen_sender_parameters(screen.senders, true);
    for (const auto& sender : screen.senders) {
      const auto p = sender->get_parameters();
      EXPECT_EQ(p.degradation_preference, rtc::DegradationPreference::MaintainResolution);
      ASSERT_FALSE(p.encodings.empty());
      for (const auto& e : p.encodings) {
        EXPECT_TRUE(e.active);
        EXPECT_EQ(e.max_bitrate_bps, c.bitrate);
        EXPECT_EQ(e.max_framerate, 15.0);
      }
      EXPECT_TRUE(key_frame_requested(sender));
    }
  }
}

TEST(ScreenSenderParameters, HoldingDeactivatesWithoutAKeyFrame) {
  ScreenSenders screen(2);
  apply_screen_sender_parameters(screen.senders, false);
  for (const auto& sender : screen.senders) {
    const auto p = sender->get_parameters();
    ASSERT_EQ(p.encodings.size(), 1u);
    EXPECT_FALSE(p.encodings[0].active);
    EXPECT_EQ(p.encodings[0].max_bitrate_bps, 1'250'000);
    EXPECT_FALSE(key_frame_requested(sender));
  }
  log::TestSink sink;
  apply_screen_sender_parameters({}, true);
  EXPECT_TRUE(sink.events().empty());
}

// A sender that refuses every change.
class RefusingSender : public rtc::RtpSender {
 public:
  std::shared_ptr<rtc::MediaStreamTrack> track() const override { return nullptr; }
  rtc::MediaKind media_type() const override { return rtc::MediaKind::Video; }
  std::vector<std::string> stream_ids() const override { return {}; }
  rtc::RtpParameters get_parameters() const override { return {{{}}, std::nullopt}; }
  std::expected<void, std::string> set_parameters(const rtc::RtpParameters&) override {
    return std::unexpected(std::string("the sender is closed"));
  }
  void generate_key_frame() override {}
  void set_frame_transformer(std::shared_ptr<rtc::FrameTransformer>) override {}
};

TEST(ScreenSenderParameters, ARefusalIsLoggedAndTheOthersStillChange) {
  ScreenSenders screen(2);
  auto senders = screen.senders;
  senders.insert(senders.begin() + 1, std::make_shared<RefusingSender>());
  log::TestSink sink;
  apply_screen_sender_parameters(senders, true);

  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "tavrin_call");
  EXPECT_EQ(events[0].message, "screen sender parameters");
  ASSERT_NE(events[0].field("error"), nullptr);
  EXPECT_EQ(*events[0].field("error"), "the sender is closed");
  for (const auto& sender : screen.senders) {
    EXPECT_EQ(sender->get_parameters().encodings[0].max_bitrate_bps, 833'333);
  }
}

// A peer with a microphone and a camera track.
struct MediaPeer {
  std::shared_ptr<rtc::PeerConnectionFactory> factory = rtc::test::make_factory();
  rtc::test::Peer peer = rtc::test::Peer::make(factory);

  MediaPeer() {
    auto source = factory->create_audio_source({});
    auto mic = factory->create_audio_track("mic", *source);
    EXPECT_TRUE(peer.pc->add_track(*mic, {"call"}));
    auto cam = factory->create_video_track("cam", factory->create_video_source(false));
    EXPECT_TRUE(peer.pc->add_track(*cam, {"call"}));
  }
  ~MediaPeer() { peer.pc->close(); }
};

std::string attribute(const std::string& sdp, std::string_view key) {
  const auto at = sdp.find(key);
  if (at == std::string::npos) return {};
  return sdp.substr(at, sdp.find("\r\n", at) - at);
}

TEST(SessionDescriptions, OfferAnswerAndIceRestartOnRealConnections) {
  MediaPeer a;
  MediaPeer b;
  auto offer = await_session_description(*a.peer.pc, rtc::SdpType::Offer, false);
  ASSERT_TRUE(offer.has_value()) << offer.error();
  // Video is always offered as opaque frames.
  EXPECT_NE(offer->find(" raw\r\n"), std::string::npos) << *offer;
  const auto sent = munge_sdp_video_sections(*offer, "VP8");
  ASSERT_TRUE(
      set_session_description(*a.peer.pc, DescriptionSide::Local, rtc::SdpType::Offer, sent));
  ASSERT_TRUE(
      set_session_description(*b.peer.pc, DescriptionSide::Remote, rtc::SdpType::Offer, sent));
  auto answer = await_session_description(*b.peer.pc, rtc::SdpType::Answer, false);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(
      set_session_description(*b.peer.pc, DescriptionSide::Local, rtc::SdpType::Answer, *answer));
  // The recording's Opus settings leave an answer the offerer takes.
  auto applied = set_session_description(*a.peer.pc, DescriptionSide::Remote, rtc::SdpType::Answer,
                                         rewrite_opus_answer(*answer));
  ASSERT_TRUE(applied.has_value()) << applied.error();

  auto again = await_session_description(*a.peer.pc, rtc::SdpType::Offer, false);
  auto restart = await_session_description(*a.peer.pc, rtc::SdpType::Offer, true);
  ASSERT_TRUE(again.has_value() && restart.has_value());
  EXPECT_EQ(attribute(*again, "a=ice-ufrag:"), attribute(sent, "a=ice-ufrag:"));
  EXPECT_NE(attribute(*restart, "a=ice-ufrag:"), attribute(sent, "a=ice-ufrag:"));
}

TEST(SessionDescriptions, ErrorTexts) {
  MediaPeer a;
  const std::string garbage = "this is no description";
  const auto parse = rtc::check_session_description(rtc::SdpType::Offer, garbage);
  ASSERT_FALSE(parse.has_value());
  auto parsed =
      set_session_description(*a.peer.pc, DescriptionSide::Remote, rtc::SdpType::Offer, garbage);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "parse description: " + parse.error());

  // Well formed, but no offer of ours is waiting for it.
  auto offer = await_session_description(*a.peer.pc, rtc::SdpType::Offer, false);
  ASSERT_TRUE(offer.has_value());
  auto refused =
      set_session_description(*a.peer.pc, DescriptionSide::Remote, rtc::SdpType::Answer, *offer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "set description: a remote answer needs a local offer first");

  auto answer = await_session_description(*a.peer.pc, rtc::SdpType::Answer, false);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "create description: there is no remote offer to answer");
}

// A connection that keeps (or drops) description requests unanswered.
class SilentConnection : public rtc::PeerConnection {
 public:
  explicit SilentConnection(bool keep) : keep_(keep) {}
  void create_offer(const rtc::OfferOptions& options, rtc::DescriptionCallback done) override {
    std::lock_guard lock(mutex_);
    options_ = options;
    if (keep_) pending_ = std::move(done);
  }
  std::expected<void, std::string> set_local_description(rtc::SdpType,
                                                         const std::string&) override {
    return {};
  }
  void close() override {}

  rtc::DescriptionCallback take() {
    std::lock_guard lock(mutex_);
    return std::move(pending_);
  }
  rtc::OfferOptions options() {
    std::lock_guard lock(mutex_);
    return options_;
  }

 private:
  const bool keep_;
  std::mutex mutex_;
  rtc::OfferOptions options_;
  rtc::DescriptionCallback pending_;
};

TEST(SessionDescriptions, AnUnansweredRequestTimesOutAndItsLateReplyIsDropped) {
  Timings table = timings();
  table.call_description_timeout = 20ms;
  ScopedTimings shrunk(table);
  SilentConnection pc(true);
  auto offer = await_session_description(pc, rtc::SdpType::Offer, true);
  ASSERT_FALSE(offer.has_value());
  EXPECT_EQ(offer.error(), "description timed out");
  EXPECT_TRUE(pc.options().ice_restart);
  EXPECT_TRUE(pc.options().raw_packetization);
  auto late = pc.take();
  ASSERT_TRUE(late);
  late(std::string("v=0\r\n"));
}

TEST(SessionDescriptions, ADroppedRequestEndsTheWaitAtOnce) {
  // A wait that cannot end by time: only the closed channel can end it.
  Timings table = timings();
  table.call_description_timeout = Timings::Duration::max();
  ScopedTimings unlimited(table);
  SilentConnection pc(false);
  auto offer = await_session_description(pc, rtc::SdpType::Offer, false);
  ASSERT_FALSE(offer.has_value());
  EXPECT_EQ(offer.error(), "description timed out");
  EXPECT_FALSE(pc.options().ice_restart);
}

TEST(OpusAnswer, Rewrite) {
  const std::string suffix = ";maxaveragebitrate=24000;stereo=0;sprop-stereo=0";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"no Opus payload", crlf({"m=audio 9 P 0", "a=rtpmap:0 PCMU/8000", "a=fmtp:0 x=1"}),
       crlf({"m=audio 9 P 0", "a=rtpmap:0 PCMU/8000", "a=fmtp:0 x=1"})},
      {"Opus format lines gain the settings, others stay",
       crlf({"m=audio 9 P 111 112", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10",
             "a=fmtp:112 minptime=10", "a=fmtp:1110 x=1"}),
       crlf({"m=audio 9 P 111 112", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10" + suffix,
             "a=fmtp:112 minptime=10", "a=fmtp:1110 x=1"})},
      {"the first Opus payload counts",
       crlf({"a=rtpmap:109 opus/48000/2", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 a=1",
             "a=fmtp:109 b=2"}),
       crlf({"a=rtpmap:109 opus/48000/2", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 a=1",
             "a=fmtp:109 b=2" + suffix})},
      {"no final line end", "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 x=1",
       "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 x=1" + suffix},
      {"an Opus payload without format line", crlf({"a=rtpmap:111 opus/48000/2"}),
       crlf({"a=rtpmap:111 opus/48000/2"})},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_opus_answer(c.in), c.out) << c.name;
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
