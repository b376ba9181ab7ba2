#include "app/calls/call_media.hpp"

#include "app/calls/network_watch.hpp"
#include "base/text.hpp"
#include "daemon-client/client.hpp"

namespace tavrin::calls {

Error no_media_for_call_error() {
  return Error(std::string("no media for this call"));
}

Error poisoned_lock_error() {
  return Error(std::string("poisoned lock: another task failed inside"));
}

std::shared_ptr<Guarded<std::string_view>> connecting_state_cell() {
  auto cell = std::make_shared<Guarded<std::string_view>>();
  cell->value = "connecting";
  return cell;
}

CallMedia::CallMedia() : last_path_probe_(std::make_shared<PathProbeHolder>()) {}

void CallMedia::attach_daemon_client(const daemon::DaemonClient& client, Runtime& runtime) {
  // One watcher per process, however often setup hands the client over.
  if (attached_.exchange(true)) return;
  start_network_watch(*this, client, runtime);
}

namespace {

// The leg of `peer_id`, else the only leg when either id is empty.
const CallLeg* find_media_leg(const std::map<std::string, CallLeg>& legs,
                              const std::string& peer_id) {
  if (auto leg = legs.find(peer_id); leg != legs.end()) return &leg->second;
  if (legs.size() == 1 && (peer_id.empty() || legs.begin()->first.empty())) {
    return &legs.begin()->second;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<call::CallEngine> CallMedia::call_engine_of(const std::string& call_id) const {
  std::lock_guard lock(calls.mutex);
  auto call = calls.value.find(call_id);
  return call == calls.value.end() ? nullptr : call->second.engine;
}

std::optional<RemoteLeg> CallMedia::find_leg_for_remote(const std::string& call_id,
                                                        const std::string& peer_id) const {
  std::lock_guard lock(calls.mutex);
  auto call = calls.value.find(call_id);
  if (call == calls.value.end()) return std::nullopt;
  std::lock_guard legs_lock(call->second.legs->mutex);
  const CallLeg* leg = find_media_leg(call->second.legs->value, peer_id);
  if (!leg) return std::nullopt;
  return RemoteLeg{leg->media, leg->ice_restart_at, leg->caller};
}

LegMediaHandle CallMedia::find_call_leg(const std::string& call_id,
                                        const std::string& peer_id) const {
  std::optional<RemoteLeg> leg = find_leg_for_remote(call_id, peer_id);
  return leg ? leg->media : nullptr;
}

LegMediaHandle CallMedia::any_call_leg(const std::string& call_id) const {
  std::lock_guard lock(calls.mutex);
  auto call = calls.value.find(call_id);
  if (call == calls.value.end()) return nullptr;
  std::lock_guard legs_lock(call->second.legs->mutex);
  const auto& legs = call->second.legs->value;
  return legs.empty() ? nullptr : legs.begin()->second.media;
}

CallDeviceChoice read_call_device_choice(const json::Value& devices) {
  auto member = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* value = devices.find(key);
    const std::string* text = value ? value->if_string() : nullptr;
    if (!text) return std::nullopt;
    std::string_view trimmed = trim_unicode_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  return {member("mic"), member("speaker"), member("camera")};
}

void CallMedia::store_call_devices(const std::string& call_id, const json::Value* devices) {
  if (!devices) return;
  CallDeviceChoice choice = read_call_device_choice(*devices);
  std::lock_guard lock(call_devices.mutex);
  call_devices.value.insert_or_assign(call_id, std::move(choice));
}

std::optional<CallDeviceChoice> CallMedia::take_call_devices(const std::string& call_id) {
  std::lock_guard lock(call_devices.mutex);
  auto found = call_devices.value.find(call_id);
  if (found == call_devices.value.end()) return std::nullopt;
  CallDeviceChoice choice = std::move(found->second);
  call_devices.value.erase(found);
  return choice;
}

Result<void> CallMedia::remember_hold_state(const std::string& call_id, std::uint8_t mic,
                                            bool camera) {
  std::lock_guard lock(calls.mutex);
  auto call = calls.value.find(call_id);
  if (call == calls.value.end()) return std::unexpected(no_media_for_call_error());
  call->second.hold_memory = {mic, static_cast<std::uint8_t>(camera ? 1 : 0)};
  return {};
}

bool CallMedia::has_call(const std::string& call_id) const {
  std::lock_guard lock(calls.mutex);
  return calls.value.contains(call_id);
}

std::optional<std::string> CallMedia::video_peer(const std::string& call_id) const {
  std::lock_guard lock(calls.mutex);
  auto call = calls.value.find(call_id);
  if (call == calls.value.end()) return std::nullopt;
  return call->second.video_peer;
}

json::Value CallMedia::latest_call_path_probe() const {
  std::lock_guard lock(last_path_probe_->mu);
  return last_path_probe_->result ? *last_path_probe_->result : json::Value();
}

}  // namespace tavrin::calls
