// The application's one record of call media, registered as shared state at
// start-up. It holds what the running parts need today: the last call path
// probe and the calls with their legs; the rest of a call's media joins the
// entries as the engine grows.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "base/json/value.hpp"

namespace tavrin::daemon {
class DaemonClient;
}

namespace tavrin::calls {

// The last call path probe result, shared with the network-change watcher
// and every probe run. `running` keeps runs from overlapping.
struct PathProbeHolder {
  std::mutex mu;
  std::optional<json::Value> result;
  std::atomic<bool> running{false};
};

// One remote peer's leg of a call.
struct CallLeg {
  std::string state_text = "connecting";
  std::optional<std::string> path;
  std::optional<std::chrono::steady_clock::time_point> ice_restart_at;
  bool caller = false;
};

struct CallEntry {
  std::optional<std::string> video_peer;  // whose leg feeds the call's video
  std::map<std::string, CallLeg> legs;    // by peer id
};

class CallMedia {
 public:
  CallMedia();

  // Starts the state's own background work (the network-change watcher)
  // with `client` on `runtime`, and returns at once.
  void attach_daemon_client(const daemon::DaemonClient& client, Runtime& runtime);

  // Ends the media of `call_id`: the leg of `peer` when one is named, else
  // every leg. The call's entry goes with its last leg. Unknown calls and
  // peers are left alone.
  void end_call_leg(const std::string& call_id, const std::optional<std::string>& peer);

  // Puts a leg in place (a second start for the same peer replaces the
  // first); the call's first leg also feeds its video.
  void insert_call_leg(const std::string& call_id, const std::string& peer_id, CallLeg leg);

  bool has_call(const std::string& call_id) const;
  std::optional<std::string> video_peer(const std::string& call_id) const;

  // The last path probe result, or JSON null when none is held.
  json::Value latest_call_path_probe() const;
  const std::shared_ptr<PathProbeHolder>& last_path_probe() const { return last_path_probe_; }

 private:
  std::shared_ptr<PathProbeHolder> last_path_probe_;
  mutable std::mutex calls_mu_;
  std::map<std::string, CallEntry> calls_;
  std::atomic<bool> attached_{false};
};

}  // namespace tavrin::calls
