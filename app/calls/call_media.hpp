// The application's one record of call media, registered as shared state at
// start-up: the calls with their engines and legs, the legs being started,
// the windows waiting for call video, the device choice given before a
// call's engine exists, the reports of calls that ended recently, the
// messages being recorded and the last call path probe.
//
// Lock order, outer to inner: `calls`, a call's `legs`, then
// `waiting_windows` or `recent_call_reports`, then a leg's cells. The other
// tables are always locked alone; no lock is held across an await. A leg's
// media lock can be held for seconds (an answer, an unmute): no one waits
// for it while holding `calls`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/channels.hpp"
#include "base/async/runtime.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "call/engine.hpp"
#include "call/quality.hpp"

namespace tavrin::daemon {
class DaemonClient;
}
namespace tavrin::webview {
class Channel;
}
namespace tavrin::call {
struct LegMedia;
struct MessageRecording;
}  // namespace tavrin::call

namespace tavrin::calls {

using call::Guarded;

// The last call path probe result, shared with the network-change watcher
// and every probe run. `running` keeps runs from overlapping.
struct PathProbeHolder {
  std::mutex mu;
  std::optional<json::Value> result;
  std::atomic<bool> running{false};
};

struct FrameForwarder;
// Takes (payload, kind, number) from any thread and only queues; false when
// the message could not be queued (a window that does not keep up).
using FrameSink =
    std::function<bool(call::ByteView payload, std::uint8_t kind, std::int64_t number)>;
using SharedFrameSink = std::shared_ptr<const FrameSink>;
using PageChannel = std::shared_ptr<const webview::Channel>;

// A leg's peer connection and tracks under their own lock; the last
// reference closes the connection.
using LegMediaCell = Guarded<std::shared_ptr<call::LegMedia>>;
using LegMediaHandle = std::shared_ptr<LegMediaCell>;

using IceRestartCell = Guarded<std::optional<std::chrono::steady_clock::time_point>>;

// A new leg's state cell: "connecting".
std::shared_ptr<Guarded<std::string_view>> connecting_state_cell();

// One remote peer's leg of a call.
struct CallLeg {
  LegMediaHandle media = std::make_shared<LegMediaCell>();
  std::shared_ptr<FrameForwarder> peer_video;    // the peer's camera
  std::shared_ptr<FrameForwarder> screen_video;  // the peer's shared screen
  // "connecting", "connected", "disconnected", "failed" or "closed".
  std::shared_ptr<Guarded<std::string_view>> state_text = connecting_state_cell();
  std::shared_ptr<Guarded<std::optional<std::string>>> path =
      std::make_shared<Guarded<std::optional<std::string>>>();
  std::shared_ptr<IceRestartCell> ice_restart_at = std::make_shared<IceRestartCell>();
  std::shared_ptr<Guarded<call::LegStats>> stats = std::make_shared<Guarded<call::LegStats>>();
  bool caller = false;  // this side made the offer
};

using LegTable = Guarded<std::map<std::string, CallLeg>>;

struct EndedLegRecord {
  std::string peer_id;
  std::string transport;  // empty when never set
  call::LegQualitySummary summary;
};

// Byte 0 of the hold memory: whether the microphone was on, or this.
inline constexpr std::uint8_t kNotOnHold = 2;

struct CallEntry {
  std::vector<EndedLegRecord> ended_legs;  // in the order they ended
  std::optional<std::string> video_peer;   // whose leg feeds `frame_sink`
  std::shared_ptr<call::CallEngine> engine;
  std::shared_ptr<LegTable> legs = std::make_shared<LegTable>();
  // The call-health monitor's last report.
  std::shared_ptr<Guarded<std::optional<json::Value>>> health =
      std::make_shared<Guarded<std::optional<json::Value>>>();
  std::shared_ptr<std::atomic<bool>> video_on = std::make_shared<std::atomic<bool>>(false);
  SharedFrameSink frame_sink;  // the input of `own_video`
  std::shared_ptr<FrameForwarder> own_video;
  // Microphone byte (0/1, or kNotOnHold) and camera flag before the hold.
  std::array<std::uint8_t, 2> hold_memory{kNotOnHold, 0};
};

// The preferred device names a call's engine is built with.
struct CallDeviceChoice {
  std::optional<std::string> mic;
  std::optional<std::string> speaker;
  std::optional<std::string> camera;
  bool operator==(const CallDeviceChoice&) const = default;
};

// Which video a call window watches. An empty peer id stands for the first
// peer of the call.
struct WatchedVideo {
  enum class Kind : std::uint8_t { Peer, Own, Screen };
  Kind kind = Kind::Peer;
  std::string peer;  // empty for Own
  auto operator<=>(const WatchedVideo&) const = default;
};

// A message being recorded, with the forwarder of its preview.
struct RecordingEntry {
  std::shared_ptr<call::MessageRecording> recording;
  std::shared_ptr<FrameForwarder> preview;
};

// Set by the end of a call (or of one peer's leg) while a start of that leg
// is under way: the start closes what it built instead of storing it.
using LegStartEnded = std::shared_ptr<std::atomic<bool>>;

// Why `insert_call_leg` handed a leg back.
enum class LegRefusal : std::uint8_t {
  NoCall,    // the call has no entry
  Ended,     // the leg's start was marked ended
  LegThere,  // the call holds a leg of that peer already
};

struct RefusedLeg {
  CallLeg leg;
  LegRefusal reason = LegRefusal::NoCall;
};

// The error "no media for this call".
Error no_media_for_call_error();
// The error of a table whose lock a failed task left behind.
Error poisoned_lock_error();

// One leg of a call as `call_media_remote` needs it.
struct RemoteLeg {
  LegMediaHandle media;
  std::shared_ptr<IceRestartCell> ice_restart_at;
  bool caller = false;
};

class CallMedia {
 public:
  CallMedia();

  // Starts the state's own background work (the network-change watcher)
  // with `client` on `runtime`, and returns at once.
  void attach_daemon_client(const daemon::DaemonClient& client, Runtime& runtime);

  // --- The tables.
  Guarded<std::map<std::string, CallEntry>> calls;
  // (call, peer) of the leg starts under way; an end takes out the pairs it
  // marks ended.
  Guarded<std::map<std::pair<std::string, std::string>, LegStartEnded>> starting_legs;
  Guarded<std::map<std::pair<std::string, WatchedVideo>, PageChannel>> waiting_windows;
  AsyncMutex engine_lock;  // one engine build per call at a time
  Guarded<std::map<std::string, CallDeviceChoice>> call_devices;
  Guarded<call::RecentCallReports> recent_call_reports;
  Guarded<std::map<std::string, RecordingEntry>> recordings;  // call id or "chat:" + key

  // --- Lookups and per-call settings. None blocks; lookups answer none.
  std::shared_ptr<call::CallEngine> call_engine_of(const std::string& call_id) const;
  // The peer's leg; else the only leg when either peer id is empty.
  LegMediaHandle find_call_leg(const std::string& call_id, const std::string& peer_id) const;
  std::optional<RemoteLeg> find_leg_for_remote(const std::string& call_id,
                                               const std::string& peer_id) const;
  LegMediaHandle any_call_leg(const std::string& call_id) const;
  // An absent `devices` keeps an older choice.
  void store_call_devices(const std::string& call_id, const json::Value* devices);
  std::optional<CallDeviceChoice> take_call_devices(const std::string& call_id);
  Result<void> remember_hold_state(const std::string& call_id, std::uint8_t mic, bool camera);

  bool has_call(const std::string& call_id) const;
  std::optional<std::string> video_peer(const std::string& call_id) const;

  // --- Windows and leg video (leg_video.cpp).
  Result<void> attach_call_window_to_leg(const std::string& call_id, bool own,
                                         const std::string& peer, bool screen, PageChannel channel);
  // Stores a started leg in its call; hands it back when the call is gone,
  // its start was marked `ended`, or the call holds a leg of that peer
  // already: a stored leg goes only through its end, which keeps its record
  // and moves the call's video. The mark is read under the call table's
  // lock, as the end takes it after marking: an end either sees the stored
  // leg or keeps it out.
  std::optional<RefusedLeg> insert_call_leg(const std::string& call_id, const std::string& peer_id,
                                            CallLeg leg, const LegStartEnded& ended = nullptr);
  std::pair<SharedFrameSink, std::shared_ptr<FrameForwarder>> start_own_video_forwarder(
      const std::string& call_id);

  // --- Leg end (leg_end.cpp): the leg of `peer`, or the whole call. Starts
  // of those legs still under way are marked ended first. Waits for no
  // leg's media lock while the call table is held.
  void end_call_leg(const std::string& call_id, const std::optional<std::string>& peer);

  // The last path probe result, or JSON null when none is held.
  json::Value latest_call_path_probe() const;
  const std::shared_ptr<PathProbeHolder>& last_path_probe() const { return last_path_probe_; }

 private:
  std::shared_ptr<PathProbeHolder> last_path_probe_;
  std::atomic<bool> attached_{false};
};

// Gives the call's own-video sink to a leg as its camera tap; answers the
// peer id, which becomes the call's `video_peer`.
std::string hand_frame_sink_to_leg(const SharedFrameSink& sink, const std::string& peer_id,
                                   LegMediaCell& media);

// The choice under "mic", "speaker" and "camera": trimmed non-empty texts.
CallDeviceChoice read_call_device_choice(const json::Value& devices);

}  // namespace tavrin::calls
