#include "call/leg.hpp"

#include <algorithm>
#include <utility>

#include "call/camera_feed.hpp"
#include "call/session_description.hpp"
#include "call/turn_tls.hpp"

namespace tavrin::call {
namespace {

// The stream ids of our senders: one stream for microphone and camera, one
// for the screen, which the peer tells apart by it.
const std::vector<std::string> kCallStream = {"call"};
const std::vector<std::string> kScreenStream = {"screen"};
constexpr std::string_view kScreenStreamId = "screen";

class SenderTransformer final : public rtc::FrameTransformer {
 public:
  explicit SenderTransformer(SenderTransformState state) : state_(std::move(state)) {}
  FrameFate transform(TransformableFrame& frame) override {
    return protect_outgoing_frame(state_, frame);
  }

 private:
  SenderTransformState state_;
};

class ReceiverTransformer final : public rtc::FrameTransformer {
 public:
  ReceiverTransformer(std::shared_ptr<SharedSframe> sframe, std::shared_ptr<FrameCounters> counters,
                      EncodedVideoSink sink, ReceiverKind kind) {
    state_.sframe = std::move(sframe);
    state_.counters = std::move(counters);
    state_.sink = std::move(sink);
    state_.kind = kind;
  }
  FrameFate transform(TransformableFrame& frame) override {
    return unprotect_incoming_frame(state_, frame);
  }

 private:
  ReceiverTransformState state_;
};

void keep_transformer(LegTransformers& transformers,
                      std::shared_ptr<rtc::FrameTransformer> transformer) {
  std::lock_guard lock(transformers.mutex);
  transformers.list.push_back(std::move(transformer));
}

// What the track handler needs of its leg and engine.
struct RemoteTrackState {
  std::shared_ptr<TapSlot<EncodedVideoSink>> screen_sink;
  std::shared_ptr<SharedSframe> sframe;
  std::shared_ptr<FrameCounters> counters;
  std::shared_ptr<LegTransformers> transformers;
  std::optional<EncodedVideoSink> camera_sink;
};

void handle_remote_track(const RemoteTrackState& state,
                         const std::shared_ptr<rtc::RtpTransceiver>& transceiver) {
  std::shared_ptr<rtc::RtpReceiver> receiver = transceiver->receiver();
  if (!receiver) return;
  const std::vector<std::string> ids = receiver->stream_ids();
  const bool screen = std::find(ids.begin(), ids.end(), kScreenStreamId) != ids.end();
  EncodedVideoSink sink;
  if (screen) {
    // The slot is read per frame, so a sink set later takes over at once.
    sink = [slot = state.screen_sink](ByteView frame, bool key, std::int64_t time_ms) {
      auto current = slot->get();
      return current && *current && (*current)(frame, key, time_ms);
    };
  } else if (state.camera_sink) {
    sink = *state.camera_sink;
  }
  auto transformer =
      std::make_shared<ReceiverTransformer>(state.sframe, state.counters, std::move(sink),
                                            screen ? ReceiverKind::Screen : ReceiverKind::Camera);
  receiver->set_frame_transformer(transformer);
  keep_transformer(*state.transformers, std::move(transformer));
}

// Installs the SFrame sender transformer of `kind` on a new sender.
void protect_sender(LegMedia& leg, const std::shared_ptr<rtc::RtpSender>& sender, SenderKind kind,
                    std::shared_ptr<TapSlot<LocalVideoTap>> tap) {
  SenderTransformState state;
  state.sframe = leg.engine->sframe;
  state.counters = leg.engine->frame_counters;
  state.leg_tap = std::move(tap);
  state.recorder = leg.engine->recorder_tap;
  state.kind = kind;
  // A video tap that refused a frame asks its sender for a key frame; the
  // sender holds the transformer, so it is held weakly here.
  if (kind != SenderKind::Audio) {
    state.request_key_frame = [weak = std::weak_ptr<rtc::RtpSender>(sender)] {
      if (auto held = weak.lock()) (void)request_sender_key_frame(*held);
    };
  }
  auto transformer = std::make_shared<SenderTransformer>(std::move(state));
  sender->set_frame_transformer(transformer);
  keep_transformer(*leg.transformers, std::move(transformer));
}

std::expected<void, std::string> add_audio_track(LegMedia& leg) {
  CallEngine& engine = *leg.engine;
  std::shared_ptr<rtc::AudioTrack> track;
  {
    std::lock_guard lock(engine.audio_track.mutex);
    if (!engine.audio_track.value) {
      auto source = engine.factory->create_audio_source(rtc::AudioOptions{});
      if (!source) return std::unexpected("audio source: " + source.error());
      auto made = engine.factory->create_audio_track("mic", *source);
      if (!made) return std::unexpected("audio track: " + made.error());
      (*made)->set_enabled(engine.mic_on.load());
      engine.audio_track.value = std::move(*made);
    }
    track = engine.audio_track.value;
  }
  auto sender = leg.peer_connection->add_track(track, kCallStream);
  if (!sender) return std::unexpected("add audio: " + sender.error());
  protect_sender(leg, *sender, SenderKind::Audio, leg.camera_tap);
  if (!engine.audio_active.load()) (void)set_sender_active(**sender, false);
  std::lock_guard lock(engine.audio_senders.mutex);
  engine.audio_senders.value.emplace_back(leg.serial, std::move(*sender));
  return {};
}

// Lock order: camera_track, then (briefly) screen_track. Nothing takes them
// the other way round, and holding the camera lock while the cap is decided
// keeps a share starting meanwhile from missing this sender.
std::expected<void, std::string> add_camera_track(LegMedia& leg) {
  CallEngine& engine = *leg.engine;
  std::lock_guard lock(engine.camera_track.mutex);
  if (!engine.camera_track.value) {
    CameraTrack camera;
    camera.source = engine.factory->create_video_source(false);
    auto track = engine.factory->create_video_track("cam", camera.source);
    if (!track) return std::unexpected("video track: " + track.error());
    camera.track = std::move(*track);
    if (engine.config.video) camera.feed = start_camera_feed(engine, camera.source);
    engine.camera_track.value = std::move(camera);
  }
  CameraTrack& camera = *engine.camera_track.value;
  auto sender = leg.peer_connection->add_track(camera.track, kCallStream);
  if (!sender) return std::unexpected("add video: " + sender.error());
  protect_sender(leg, *sender, SenderKind::Camera, leg.camera_tap);
  (void)set_sender_bitrate_cap(**sender, engine_screen_sharing(engine));
  camera.senders.emplace_back(leg.serial, std::move(*sender));
  return {};
}

std::expected<void, std::string> add_screen_track(LegMedia& leg) {
  CallEngine& engine = *leg.engine;
  std::lock_guard lock(engine.screen_track.mutex);
  if (!engine.screen_track.value) {
    ScreenTrack screen;
    screen.source = engine.factory->create_video_source(true);
    auto track = engine.factory->create_video_track("screen", screen.source);
    if (!track) return std::unexpected("screen track: " + track.error());
    screen.track = std::move(*track);
    engine.screen_track.value = std::move(screen);
  }
  ScreenTrack& screen = *engine.screen_track.value;
  auto sender = leg.peer_connection->add_track(screen.track, kScreenStream);
  if (!sender) return std::unexpected("add screen: " + sender.error());
  protect_sender(leg, *sender, SenderKind::Screen, leg.screen_tap);
  screen.senders.emplace_back(leg.serial, std::move(*sender));
  // Every leg sends a screen track; its encodings stay inactive until a
  // share starts.
  apply_screen_sender_parameters(senders_of(screen.senders),
                                 screen.share.has_value() && !engine.screen_held.load());
  return {};
}

void remove_leg_senders(std::vector<LegSender>& senders, std::uint64_t serial) {
  std::erase_if(senders, [serial](const LegSender& s) { return s.first == serial; });
}

}  // namespace

LegConnectionState leg_connection_state(rtc::PeerConnectionState state) {
  switch (state) {
    case rtc::PeerConnectionState::Connected:
      return LegConnectionState::Connected;
    case rtc::PeerConnectionState::Disconnected:
      return LegConnectionState::Disconnected;
    case rtc::PeerConnectionState::Failed:
      return LegConnectionState::Failed;
    case rtc::PeerConnectionState::Closed:
      return LegConnectionState::Closed;
    case rtc::PeerConnectionState::New:
    case rtc::PeerConnectionState::Connecting:
      break;
  }
  return LegConnectionState::Connecting;
}

LegObserver::LegObserver(std::shared_ptr<GatheredCandidates> gathered, LegEventCallback events,
                         TrackHandler tracks)
    : gathered_(std::move(gathered)), events_(std::move(events)), tracks_(std::move(tracks)) {}

void LegObserver::on_ice_candidate(const rtc::IceCandidate& candidate) {
  {
    std::lock_guard lock(gathered_->mutex);
    gathered_->candidates.push_back(candidate);
  }
  if (events_) events_(LegEvent(candidate));
}

void LegObserver::on_ice_gathering_change(rtc::IceGatheringState state) {
  if (state != rtc::IceGatheringState::Complete) return;
  {
    std::lock_guard lock(gathered_->mutex);
    gathered_->gathering_complete = true;
  }
  gathered_->changed.notify_all();
}

void LegObserver::on_connection_change(rtc::PeerConnectionState state) {
  if (events_) events_(LegEvent(leg_connection_state(state)));
}

void LegObserver::on_track(std::shared_ptr<rtc::RtpTransceiver> transceiver) {
  if (tracks_) tracks_(transceiver);
}

LegMedia::~LegMedia() {
  close_call_leg(*this);
}

std::expected<std::shared_ptr<LegMedia>, std::string> create_call_peer_connection(
    const std::shared_ptr<CallEngine>& engine, LegEventCallback events,
    std::optional<EncodedVideoSink> camera_sink, bool relay) {
  auto leg = std::make_shared<LegMedia>();
  // Not a leg of the engine until the connection exists.
  leg->closed.store(true);
  RemoteTrackState tracks{leg->screen_sink, engine->sframe, engine->frame_counters,
                          leg->transformers, std::move(camera_sink)};
  leg->observer = std::make_shared<LegObserver>(
      leg->gathered, std::move(events),
      [tracks = std::move(tracks)](const std::shared_ptr<rtc::RtpTransceiver>& transceiver) {
        handle_remote_track(tracks, transceiver);
      });
  const rtc::RtcConfiguration configuration =
      build_rtc_configuration(engine->config.ice_servers, relay);
  rtc::PeerConnectionDependencies dependencies;
  dependencies.observer = leg->observer;
  dependencies.verifier = build_relay_certificate_verifier(engine->config.ice_servers);
  auto connection = engine->factory->create_peer_connection(configuration, std::move(dependencies));
  if (!connection) return std::unexpected("peer connection: " + connection.error());
  leg->peer_connection = std::move(*connection);
  leg->engine = engine;
  leg->relay = relay;
  engine->live_legs.fetch_add(1);
  leg->serial = engine->leg_counter.fetch_add(1);
  leg->closed.store(false);
  return leg;
}

std::expected<void, std::string> add_call_tracks(LegMedia& leg) {
  if (leg.tracks_added.exchange(true)) return {};
  const CallEngineConfig& config = leg.engine->config;
  if (config.audio) {
    if (auto added = add_audio_track(leg); !added) return added;
  }
  if (config.video_source != VideoSource::None) {
    if (auto added = add_camera_track(leg); !added) return added;
  }
  return add_screen_track(leg);
}

void set_leg_camera_tap(LegMedia& leg, std::optional<LocalVideoTap> tap) {
  const bool tapped = tap.has_value();
  leg.camera_tap->set(tap ? std::make_shared<const LocalVideoTap>(std::move(*tap)) : nullptr);
  if (!tapped || !leg.engine) return;
  // The encoder makes key frames only on request: a tap that joins a running
  // camera would otherwise see nothing it can decode.
  std::vector<std::shared_ptr<rtc::RtpSender>> senders;
  {
    std::lock_guard lock(leg.engine->camera_track.mutex);
    if (leg.engine->camera_track.value) {
      for (const auto& [serial, sender] : leg.engine->camera_track.value->senders)
        if (serial == leg.serial) senders.push_back(sender);
    }
  }
  for (const auto& sender : senders) (void)request_sender_key_frame(*sender);
}

void set_leg_screen_sink(LegMedia& leg, std::optional<EncodedVideoSink> sink) {
  leg.screen_sink->set(sink ? std::make_shared<const EncodedVideoSink>(std::move(*sink)) : nullptr);
}

void close_call_leg(LegMedia& leg) {
  if (leg.closed.exchange(true)) return;
  if (leg.peer_connection) leg.peer_connection->close();
  CallEngine& engine = *leg.engine;
  {
    std::lock_guard lock(engine.camera_track.mutex);
    if (engine.camera_track.value)
      remove_leg_senders(engine.camera_track.value->senders, leg.serial);
  }
  {
    std::lock_guard lock(engine.audio_senders.mutex);
    remove_leg_senders(engine.audio_senders.value, leg.serial);
  }
  {
    std::lock_guard lock(engine.screen_track.mutex);
    if (auto& screen = engine.screen_track.value) {
      remove_leg_senders(screen->senders, leg.serial);
      if (screen->share && !engine.screen_held.load() && !screen->senders.empty()) {
        apply_screen_sender_parameters(senders_of(screen->senders), true);
      }
    }
  }
  if (engine.live_legs.fetch_sub(1) == 1) stop_engine_captures(engine);
}

}  // namespace tavrin::call
