// Media between two connections in one process: Opus and VP8 frames
// through the transformers, key-frame requests, repair under loss behind a
// capped relay, an ICE restart mid-call, and the sound path of the
// platform audio layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "base/json/reader.hpp"
#include "call/frame_transform.hpp"
#include "call/rtc/peer_connection.hpp"
#include "call/rtc_stats.hpp"
#include "tests/call/rtc/support/harness.hpp"
#include "tests/call/rtc/support/turn_server.hpp"

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using test::Peer;
using test::RecordingTransformer;

using tavrin::test::eventually;
using test::make_factory;

struct MediaPeer {
  Peer peer;
  std::shared_ptr<AudioTrack> audio;
  std::shared_ptr<VideoTrackSource> source;
  std::shared_ptr<VideoTrack> video;
  std::unique_ptr<test::PatternFeeder> feeder;
  std::shared_ptr<RtpSender> audio_sender;
  std::shared_ptr<RtpSender> video_sender;
  std::shared_ptr<RecordingTransformer> sent_audio = std::make_shared<RecordingTransformer>();
  std::shared_ptr<RecordingTransformer> sent_video = std::make_shared<RecordingTransformer>();
  std::shared_ptr<RecordingTransformer> got_audio = std::make_shared<RecordingTransformer>();
  std::shared_ptr<RecordingTransformer> got_video = std::make_shared<RecordingTransformer>();

  ~MediaPeer() {
    feeder.reset();
    if (peer.pc) peer.pc->close();
  }
};

struct MediaOptions {
  bool audio = true;
  bool video = true;
  int width = 320;
  int height = 240;
  int fps = 30;
  bool screencast = false;
  bool noise = false;
};

std::unique_ptr<MediaPeer> media_peer(std::shared_ptr<PeerConnectionFactory> f,
                                      RtcConfiguration config = {}, MediaOptions options = {},
                                      std::shared_ptr<CertificateVerifier> verifier = nullptr) {
  auto m = std::make_unique<MediaPeer>();
  m->peer = Peer::make(f, config, std::move(verifier));
  auto* raw = m.get();
  m->peer.observer->on_track_hook([raw](std::shared_ptr<RtpTransceiver> t) {
    t->receiver()->set_frame_transformer(t->media_type() == MediaKind::Audio ? raw->got_audio
                                                                             : raw->got_video);
  });
  if (options.audio) {
    auto source = f->create_audio_source({});
    EXPECT_TRUE(source.has_value());
    auto track = f->create_audio_track("mic", *source);
    EXPECT_TRUE(track.has_value());
    m->audio = *track;
    auto sender = m->peer.pc->add_track(m->audio, {"call"});
    EXPECT_TRUE(sender.has_value());
    m->audio_sender = *sender;
    m->audio_sender->set_frame_transformer(m->sent_audio);
  }
  if (options.video) {
    m->source = f->create_video_source(options.screencast);
    auto track = f->create_video_track("cam", m->source);
    EXPECT_TRUE(track.has_value());
    m->video = *track;
    auto sender = m->peer.pc->add_track(m->video, {"call"});
    EXPECT_TRUE(sender.has_value());
    m->video_sender = *sender;
    m->video_sender->set_frame_transformer(m->sent_video);
    m->feeder = std::make_unique<test::PatternFeeder>(m->source, options.width, options.height,
                                                      options.fps, options.noise);
  }
  return m;
}

test::Exchange raw_exchange() {
  test::Exchange e;
  e.offer_options.raw_packetization = true;
  e.answer_options.raw_packetization = true;
  return e;
}

// Every frame the receiver got is one the sender sent, byte for byte, under
// the same id; ids rise and each delta frame depends on the one before.
void expect_whole_and_ordered(const RecordingTransformer& sent, const RecordingTransformer& got) {
  // The receiver's record is taken first: media still flows, and every frame
  // it holds was sent before, so the sender's later record holds it too.
  const auto received = got.seen();
  std::map<std::int64_t, std::vector<std::uint8_t>> by_id;
  for (const auto& s : sent.seen()) {
    if (s.id) by_id[*s.id] = s.data;
  }
  std::optional<std::int64_t> previous;
  int checked = 0;
  for (const auto& g : received) {
    ASSERT_TRUE(g.video);
    ASSERT_TRUE(g.id.has_value());
    if (previous) {
      EXPECT_GT(*g.id, *previous);
    }
    previous = g.id;
    if (g.key) {
      EXPECT_TRUE(g.deps.empty());
    } else {
      EXPECT_EQ(g.deps, std::vector<std::int64_t>{*g.id - 1});
    }
    auto found = by_id.find(*g.id);
    ASSERT_NE(found, by_id.end()) << *g.id;
    EXPECT_EQ(found->second, g.data) << "frame " << *g.id;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

std::optional<json::Value> parse_json(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return *v;
}

const json::Value* stat_of_type(const json::Value& report, std::string_view type,
                                std::string_view kind = {}) {
  for (const auto& s : *report.if_array()) {
    const auto* t = s.find("type");
    if (t == nullptr || *t->if_string() != type) continue;
    if (!kind.empty()) {
      const auto* k = s.find("kind");
      if (k == nullptr || *k->if_string() != kind) continue;
    }
    return &s;
  }
  return nullptr;
}

double number(const json::Value* stat, std::string_view key) {
  if (stat == nullptr) return -1;
  const auto* v = stat->find(key);
  if (v == nullptr) return -1;
  if (auto d = v->as_f64()) return *d;
  return -1;
}

TEST(Media, AudioAndVideoFlowBothWaysWithTheirFramesWhole) {
  auto f = make_factory();
  auto a = media_peer(f);
  auto b = media_peer(f);
  test::negotiate(a->peer, b->peer, raw_exchange());
  ASSERT_TRUE(a->peer.observer->wait_state(PeerConnectionState::Connected));
  ASSERT_TRUE(b->peer.observer->wait_state(PeerConnectionState::Connected));
  for (const auto& [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
    ASSERT_TRUE(to->got_video->wait_count(30)) << to->got_video->count();
    ASSERT_TRUE(to->got_audio->wait_count(25)) << to->got_audio->count();
    expect_whole_and_ordered(*from->sent_video, *to->got_video);
    EXPECT_TRUE(to->got_video->seen().front().key);
    for (const auto& s : to->got_audio->seen()) EXPECT_FALSE(s.video);
  }
}

TEST(Media, ADroppedFrameBringsAKeyFrame) {
  auto f = make_factory();
  auto a = media_peer(f, {}, MediaOptions{.audio = false});
  auto b = media_peer(f, {}, MediaOptions{.audio = false, .video = false});
  test::negotiate(a->peer, b->peer, raw_exchange());
  ASSERT_TRUE(b->got_video->wait_count(10));
  const std::size_t before = b->got_video->count();
  b->got_video->drop_next_deltas(1);
  // The drop leads to a key-frame request and so to a key frame.
  ASSERT_TRUE(b->got_video->wait_count(before + 15));
  const auto seen = b->got_video->seen();
  auto dropped = std::find_if(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end(),
                              [](const auto& s) { return s.dropped; });
  ASSERT_NE(dropped, seen.end());
  EXPECT_NE(std::find_if(dropped + 1, seen.end(), [](const auto& s) { return s.key; }), seen.end());
  auto report = parse_json(test::stats_of(*a->peer.pc));
  ASSERT_TRUE(report);
  EXPECT_GE(number(stat_of_type(*report, "outbound-rtp", "video"), "pliCount"), 1);
  EXPECT_GE(number(stat_of_type(*report, "outbound-rtp", "video"), "keyFramesEncoded"), 2);
}

TEST(Media, SframeTransformersCarryVideoEndToEnd) {
  auto f = make_factory();
  auto a = media_peer(f, {}, MediaOptions{.audio = false});
  auto b = media_peer(f, {}, MediaOptions{.audio = false, .video = false});
  const auto sframe = [](std::uint32_t index) {
    SframeContext c(SframeSuite::Aes128GcmSha256, {});
    const std::vector<std::uint8_t> key{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(c.set_key(1, key, index).has_value());
    return std::make_shared<SharedSframe>(std::move(c));
  };
  struct Sender : FrameTransformer {
    SenderTransformState state;
    FrameFate transform(TransformableFrame& frame) override {
      return protect_outgoing_frame(state, frame);
    }
  };
  struct Receiver : FrameTransformer {
    ReceiverTransformState state;
    FrameFate transform(TransformableFrame& frame) override {
      return unprotect_incoming_frame(state, frame);
    }
  };
  auto sender = std::make_shared<Sender>();
  sender->state.sframe = sframe(1);
  sender->state.counters = std::make_shared<FrameCounters>();
  sender->state.kind = SenderKind::Camera;
  a->video_sender->set_frame_transformer(sender);
  auto receiver = std::make_shared<Receiver>();
  receiver->state.sframe = sframe(2);
  receiver->state.counters = std::make_shared<FrameCounters>();
  std::atomic<int> taken{0};
  std::atomic<int> keys{0};
  receiver->state.sink = [&](ByteView, bool key, std::int64_t) {
    ++taken;
    if (key) ++keys;
    return true;
  };
  b->peer.observer->on_track_hook([receiver](std::shared_ptr<RtpTransceiver> t) {
    t->receiver()->set_frame_transformer(receiver);
  });
  test::negotiate(a->peer, b->peer, raw_exchange());
  for (int i = 0; i < 400 && taken < 30; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(taken.load(), 30);
  EXPECT_GE(keys.load(), 1);
  EXPECT_EQ(receiver->state.counters->get(FrameCounters::FramesRefused), 0u);
  EXPECT_EQ(receiver->state.counters->get(FrameCounters::VideoWithoutId), 0u);
}

TEST(Media, LossBehindACappedRelayIsRepairedAndTheEstimateStaysUnderTheCap) {
  test::TurnServerOptions options;
  options.loss = 0.05;
  options.rate_bps = 500'000;
  options.queue = 200ms;
  test::TurnServer server(options);
  RtcConfiguration relay;
  relay.servers = {server.ice_server(test::TurnServer::Transport::Udp)};
  relay.relay_only = true;
  auto f = make_factory();
  // Pictures that want more than the relay carries, from a start above it.
  auto a = media_peer(f, relay,
                      MediaOptions{.audio = false, .width = 640, .height = 360, .noise = true});
  auto b = media_peer(f, {}, MediaOptions{.audio = false, .video = false});
  ASSERT_TRUE(a->peer.pc->set_bitrate(BitrateSettings{{}, 900'000, {}}));
  test::negotiate(a->peer, b->peer, raw_exchange());
  ASSERT_TRUE(a->peer.observer->wait_state(PeerConnectionState::Connected));
  std::vector<double> estimates;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(500ms);
    auto report = parse_json(test::stats_of(*a->peer.pc));
    ASSERT_TRUE(report);
    if (i >= 6) {
      const auto snapshot = parse_rtc_stats_json(json::to_text(*report));
      ASSERT_TRUE(snapshot && snapshot->available_out_kbps);
      estimates.push_back(*snapshot->available_out_kbps * 1000);
    }
  }
  // Under the cap for the most part: a probe may pass it by a little until
  // the relay's queue or its drops show, but never far, since the estimate
  // grows only from a rate the sender used.
  std::sort(estimates.begin(), estimates.end());
  const auto all = testing::PrintToString(estimates);
  EXPECT_LT(estimates[estimates.size() / 2], *options.rate_bps) << all;
  EXPECT_LT(estimates.back(), 1.2 * *options.rate_bps) << all;
  auto sent = parse_json(test::stats_of(*a->peer.pc));
  auto got = parse_json(test::stats_of(*b->peer.pc));
  ASSERT_TRUE(sent && got);
  EXPECT_GT(number(stat_of_type(*sent, "outbound-rtp", "video"), "retransmittedPacketsSent"), 0);
  EXPECT_GT(number(stat_of_type(*got, "inbound-rtp", "video"), "nackCount"), 0);
  EXPECT_GT(server.counters().dropped, 0);
  // What got through is whole, and most frames got through. Counted against
  // what was sent: a loaded machine encodes fewer frames in the same time.
  EXPECT_GT(b->got_video->count(), 20u);
  EXPECT_GT(b->got_video->count() * 2, a->sent_video->count());
  expect_whole_and_ordered(*a->sent_video, *b->got_video);
}

// The first packets, the key frame carrying the frame-number structure among
// them, never arrive: the delta frames after them cannot be numbered and must
// not go on unnumbered; a key frame asked for sets the stream going.
TEST(Media, DeltaFramesBeforeAnyStructureWaitForAKeyFrame) {
  test::TurnServerOptions options;
  options.drop_first_rtp = 3;
  test::TurnServer server(options);
  RtcConfiguration relay;
  relay.servers = {server.ice_server(test::TurnServer::Transport::Udp)};
  relay.relay_only = true;
  auto f = make_factory();
  auto a = media_peer(f, relay, MediaOptions{.audio = false});
  auto b = media_peer(f, {}, MediaOptions{.audio = false, .video = false});
  test::negotiate(a->peer, b->peer, raw_exchange());
  ASSERT_TRUE(b->got_video->wait_count(10));
  EXPECT_EQ(server.counters().dropped, 3);
  EXPECT_TRUE(b->got_video->seen().front().key);
  expect_whole_and_ordered(*a->sent_video, *b->got_video);
}

TEST(Media, IceRestartMidCallKeepsTheMediaGoing) {
  auto f = make_factory();
  auto a = media_peer(f, {}, MediaOptions{.audio = false});
  auto b = media_peer(f, {}, MediaOptions{.audio = false, .video = false});
  test::negotiate(a->peer, b->peer, raw_exchange());
  ASSERT_TRUE(b->got_video->wait_count(10));
  const auto pair_of = [](PeerConnection& pc) {
    auto report = parse_json(test::stats_of(pc));
    const auto* t = report ? stat_of_type(*report, "transport") : nullptr;
    const auto* id = t != nullptr ? t->find("selectedCandidatePairId") : nullptr;
    return id != nullptr ? *id->if_string() : std::string();
  };
  const std::string before = pair_of(*a->peer.pc);
  ASSERT_FALSE(before.empty());
  auto exchange = raw_exchange();
  exchange.offer_options.ice_restart = true;
  exchange.trickle = false;  // candidates already flow
  test::negotiate(a->peer, b->peer, exchange);
  const std::size_t at_restart = b->got_video->count();
  std::string after;
  for (int i = 0; i < 100 && (after.empty() || after == before); ++i) {
    std::this_thread::sleep_for(50ms);
    after = pair_of(*a->peer.pc);
  }
  EXPECT_NE(after, before);
  ASSERT_TRUE(b->got_video->wait_count(at_restart + 30));
  expect_whole_and_ordered(*a->sent_video, *b->got_video);
  for (auto s : a->peer.observer->states()) EXPECT_NE(s, PeerConnectionState::Failed);
}

// A sine from the platform audio layer's source reaches the other side's
// speaker path at its frequency.
TEST(Media, ASineArrivesAtItsFrequency) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  FactoryOptions speaking;
  speaking.audio_capture_source = "audiotestsrc wave=sine freq=440 volume=0.5 is-live=true";
  speaking.audio_playout_sink = "fakesink";
  FactoryOptions listening;
  listening.audio_capture_source = "audiotestsrc wave=silence is-live=true";
  listening.audio_playout_sink = "audioconvert ! audio/x-raw,format=S16LE,channels=1 ! fdsink fd=" +
                                 std::to_string(pipe_fds[1]);
  // Everything played is read as it comes, so the pipe never holds the
  // speaker path back.
  std::mutex mutex;
  std::vector<std::int16_t> played;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    std::vector<std::int16_t> chunk(4800);
    while (reading) {
      pollfd p{pipe_fds[0], POLLIN, 0};
      ::poll(&p, 1, 20);
      const ssize_t n = ::read(pipe_fds[0], chunk.data(), chunk.size() * 2);
      if (n <= 0) continue;
      std::lock_guard lock(mutex);
      played.insert(played.end(), chunk.begin(), chunk.begin() + n / 2);
    }
  });
  // Also where a failed assertion returns early, the reader ends and is
  // joined, and the pipe is closed once the factories that write it are gone.
  struct StopReader {
    std::atomic<bool>& reading;
    std::thread& reader;
    int* fds;
    ~StopReader() {
      reading = false;
      if (reader.joinable()) reader.join();
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } stop_reader{reading, reader, pipe_fds};
  auto fa = make_factory(speaking);
  auto fb = make_factory(listening);
  ASSERT_TRUE(fa && fb);
  {
    auto a = media_peer(fa, {}, MediaOptions{.video = false});
    auto b = media_peer(fb, {}, MediaOptions{.video = false});
    test::negotiate(a->peer, b->peer);
    ASSERT_TRUE(b->got_audio->wait_count(50));
    // A second and a bit more of sound played once it flows; the last
    // second counts.
    const std::size_t flowing = [&] {
      std::lock_guard lock(mutex);
      return played.size();
    }();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return played.size() >= flowing + 57'600;
    }));
  }
  reading = false;
  reader.join();
  std::lock_guard lock(mutex);
  ASSERT_GE(played.size(), 48000u);
  const std::vector<std::int16_t> second(played.end() - 48000, played.end());
  // The median distance between rising zero crossings is the period; a
  // loaded machine may drop and conceal a few packets, which moves a crossing
  // count but not the median.
  std::vector<std::size_t> periods;
  std::optional<std::size_t> last_rise;
  double energy = 0;
  for (std::size_t i = 1; i < second.size(); ++i) {
    if (second[i - 1] < 0 && second[i] >= 0) {
      if (last_rise) periods.push_back(i - *last_rise);
      last_rise = i;
    }
    energy += double(second[i]) * second[i];
  }
  ASSERT_GT(periods.size(), 100u);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  EXPECT_NEAR(48000.0 / double(periods[periods.size() / 2]), 440.0, 15.0);
  EXPECT_GT(std::sqrt(energy / second.size()), 1000.0);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

// What the call engine reads from the report: the path in use, the raw
// counters behind quality points and the microphone level.
TEST(Stats, TheCallEngineFindsWhatItReads) {
  struct Case {
    const char* name;
    std::optional<test::TurnServer::Transport> relay;
    const char* kind;
    const char* transport;
  };
  const Case cases[] = {
      {"host", std::nullopt, "direct", "udp"},
      {"relay over udp", test::TurnServer::Transport::Udp, "relay", "udp"},
      {"relay over tcp", test::TurnServer::Transport::Tcp, "relay", "tcp"},
      {"relay over tls", test::TurnServer::Transport::Tls, "relay", "tls"},
  };
  auto f = make_factory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TurnServer server;
    RtcConfiguration config;
    if (c.relay) {
      config.servers = {server.ice_server(*c.relay)};
      config.relay_only = true;
    }
    auto verifier = std::make_shared<test::ExactCertificate>(server.certificate_der());
    auto a = media_peer(f, config, {}, verifier);
    auto b = media_peer(f);
    test::negotiate(a->peer, b->peer, raw_exchange());
    ASSERT_TRUE(a->got_video->wait_count(20));
    ASSERT_TRUE(a->got_audio->wait_count(20));
    // Once reports have gone both ways, round trips and losses are known;
    // a busy machine may take longer than the first second for that.
    std::string report;
    EXPECT_TRUE(eventually(
        [&] {
          report = test::stats_of(*a->peer.pc);
          const auto known = parse_rtc_stats_json(report);
          const auto level = read_microphone_level(report);
          return known && known->rtt_ms && known->available_out_kbps && known->video_out &&
                 known->video_out->fraction_lost && level && level->total_samples_duration > 0.5;
        },
        20s, 20ms))
        << report;
    const auto path = read_connection_path(report);
    ASSERT_TRUE(path.has_value()) << report;
    EXPECT_EQ(path->kind, c.kind);
    EXPECT_EQ(path->transport, c.transport);
    const auto snapshot = parse_rtc_stats_json(report);
    ASSERT_TRUE(snapshot.has_value());
    ASSERT_TRUE(snapshot->audio_in && snapshot->video_in && snapshot->video_out);
    EXPECT_GT(snapshot->audio_in->packets_received, 10u);
    EXPECT_GT(snapshot->audio_in->total_samples_received, 0u);
    EXPECT_GT(snapshot->audio_in->jitter_buffer_emitted_count, 0u);
    EXPECT_GT(snapshot->video_in->packets_received, 10u);
    EXPECT_GT(snapshot->video_in->frames_decoded, 10u);
    // 320 wide as sent, or smaller where the sender adapted to a busy machine.
    EXPECT_GT(snapshot->video_in->frame_width, 0u);
    EXPECT_LE(snapshot->video_in->frame_width, 320u);
    EXPECT_GT(snapshot->video_out->bytes_sent, 0u);
    EXPECT_GT(snapshot->video_out->frame_width, 0u);
    EXPECT_TRUE(snapshot->video_out->fraction_lost.has_value());
    EXPECT_GT(snapshot->audio_bytes_sent, 0u);
    EXPECT_TRUE(snapshot->rtt_ms.has_value());
    EXPECT_TRUE(snapshot->available_out_kbps.has_value());
    const auto level = read_microphone_level(report);
    ASSERT_TRUE(level.has_value());
    EXPECT_GT(level->total_samples_duration, 0.5);
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
