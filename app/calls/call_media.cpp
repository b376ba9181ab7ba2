#include "app/calls/call_media.hpp"

#include "app/calls/network_watch.hpp"
#include "daemon-client/client.hpp"

namespace tavrin::calls {

CallMedia::CallMedia() : last_path_probe_(std::make_shared<PathProbeHolder>()) {}

void CallMedia::attach_daemon_client(const daemon::DaemonClient& client, Runtime& runtime) {
  // One watcher per process, however often setup hands the client over.
  if (attached_.exchange(true)) return;
  start_network_watch(*this, client, runtime);
}

void CallMedia::end_call_leg(const std::string& call_id, const std::optional<std::string>& peer) {
  std::lock_guard lock(calls_mu_);
  auto call = calls_.find(call_id);
  if (call == calls_.end()) return;
  CallEntry& entry = call->second;
  if (!peer) {
    calls_.erase(call);
    return;
  }
  if (entry.legs.erase(*peer) == 0) return;
  if (entry.legs.empty()) {
    calls_.erase(call);
    return;
  }
  // The video followed the leg that ended: hand it to one that remains.
  if (entry.video_peer == *peer) entry.video_peer = entry.legs.begin()->first;
}

void CallMedia::insert_call_leg(const std::string& call_id, const std::string& peer_id,
                                CallLeg leg) {
  std::lock_guard lock(calls_mu_);
  CallEntry& entry = calls_[call_id];
  entry.legs.insert_or_assign(peer_id, std::move(leg));
  if (!entry.video_peer) entry.video_peer = peer_id;
}

bool CallMedia::has_call(const std::string& call_id) const {
  std::lock_guard lock(calls_mu_);
  return calls_.contains(call_id);
}

std::optional<std::string> CallMedia::video_peer(const std::string& call_id) const {
  std::lock_guard lock(calls_mu_);
  auto call = calls_.find(call_id);
  if (call == calls_.end()) return std::nullopt;
  return call->second.video_peer;
}

json::Value CallMedia::latest_call_path_probe() const {
  std::lock_guard lock(last_path_probe_->mu);
  return last_path_probe_->result ? *last_path_probe_->result : json::Value();
}

}  // namespace tavrin::calls
