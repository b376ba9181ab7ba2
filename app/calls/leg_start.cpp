#include "app/calls/leg_start.hpp"

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "app/calls/call_service_api.hpp"
#include "app/calls/call_signalling.hpp"
#include "app/calls/call_tasks.hpp"
#include "app/calls/call_units.hpp"
#include "app/calls/frame_forwarder.hpp"
#include "app/calls/path_probe.hpp"
#include "app/calls/pool_release.hpp"
#include "base/log/log.hpp"
#include "call/devices/device_choice.hpp"
#include "daemon-client/request.hpp"

// Optimised, GCC 12 takes the coroutine frames' own operator new and
// delete for a mismatched pair here; the warning says nothing about them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tavrin::calls {
namespace {

constexpr std::string_view kLegStartLog = "tavrin_lib::calls::engine";
// Wake-ups only: a full queue already holds one the task will see.
constexpr std::size_t kLegEventQueue = 16;

std::atomic<void (*)()> starting_list_wait_hook{nullptr};

std::string_view leg_bool_text(bool b) {
  return b ? "true" : "false";
}

std::string_view state_name(call::LegConnectionState state) {
  switch (state) {
    case call::LegConnectionState::Connecting:
      return "connecting";
    case call::LegConnectionState::Connected:
      return "connected";
    case call::LegConnectionState::Disconnected:
      return "disconnected";
    case call::LegConnectionState::Failed:
      return "failed";
    case call::LegConnectionState::Closed:
      return "closed";
  }
  return "connecting";
}

// Takes the start's own entry out of `starting_legs` however the start
// ends, also when its task is dropped. An end took the entry out already
// when it marked the start, and a new start of the pair may have its own
// there by now.
struct StartingGuard {
  CallMedia* media;
  std::pair<std::string, std::string> key;
  LegStartEnded ended;
  StartingGuard(CallMedia& m, std::pair<std::string, std::string> k, LegStartEnded e)
      : media(&m), key(std::move(k)), ended(std::move(e)) {}
  StartingGuard(const StartingGuard&) = delete;
  StartingGuard& operator=(const StartingGuard&) = delete;
  ~StartingGuard() {
    std::lock_guard lock(media->starting_legs.mutex);
    auto found = media->starting_legs.value.find(key);
    if (found != media->starting_legs.value.end() && found->second == ended)
      media->starting_legs.value.erase(found);
  }
};

json::Value started(bool yes) {
  return json::Value::object({{"started", yes}});
}

// The ids of the other calls that have media and are not on hold.
std::vector<std::string> calls_to_hold(CallMedia& media, const std::string& call_id) {
  std::vector<std::string> out;
  std::lock_guard lock(media.calls.mutex);
  for (const auto& [id, entry] : media.calls.value)
    if (id != call_id && entry.hold_memory[0] == kNotOnHold) out.push_back(id);
  return out;
}

void log_leg_there(const std::string& call_id, const std::string& peer) {
  log::event(log::Level::Debug, kLegStartLog, "call media: leg already there or starting",
             {{"call", call_id}, {"peer", peer}});
}

void log_start_ended(const std::string& call_id, const std::string& peer) {
  log::event(log::Level::Info, kLegStartLog, "call media: the call ended while its leg started",
             {{"call", call_id}, {"peer", peer}});
}

// True once the start was ended: it goes no further than the step it is at,
// so it holds no other call, asks the service nothing and builds nothing
// more.
bool start_ended(const LegStartEnded& ended, const LegStartRequest& request) {
  if (!ended->load()) return false;
  log_start_ended(request.call_id, request.peer);
  return true;
}

// Makes sure the call has an engine: built here on its first leg. Runs
// under `engine_lock`, so two legs of one call build one engine. A call
// ended meanwhile (`ended`) gets no entry: what was built is released and
// the start fails with "no media for this call".
Task<Result<std::shared_ptr<call::CallEngine>>> ensure_call_engine(CallMedia& media,
                                                                   Runtime& runtime,
                                                                   daemon::DaemonClient& client,
                                                                   const LegStartRequest& request,
                                                                   const LegStartEnded& ended) {
  AsyncMutex::Guard engine_guard = co_await media.engine_lock.lock();
  // Ended while it waited for the lock, which may take as long as another
  // start's key request: it holds no other call, which nobody would resume.
  if (start_ended(ended, request)) co_return std::unexpected(no_media_for_call_error());
  const std::string& call_id = request.call_id;
  if (auto engine = media.call_engine_of(call_id)) co_return engine;

  std::vector<std::string> others = calls_to_hold(media, call_id);
  for (std::string& other : others) {
    log::event(log::Level::Warn, kLegStartLog,
               "call media: another call had the devices; it is put on hold",
               {{"call", call_id}, {"held", other}});
    (void)co_await hold_call_media(media, runtime, std::move(other), true);
  }

  if (start_ended(ended, request)) co_return std::unexpected(no_media_for_call_error());
  Result<json::Value> key_answer = co_await request_call_key(client, call_id);
  if (start_ended(ended, request)) co_return std::unexpected(no_media_for_call_error());
  if (!key_answer) co_return std::unexpected(std::move(key_answer.error()));
  std::optional<CallKeyGrant> key = read_call_key_grant(*key_answer);
  if (!key) co_return std::unexpected(Error(std::string("the call key is malformed")));

  std::vector<call::rtc::IceServer> servers;
  std::string ice_path = "/calls/ice";
  Result<json::Value> ice = co_await daemon::get_json(client, std::move(ice_path));
  if (ice) {
    servers = call_ice_servers_json(*ice);
  } else {
    const std::string error = ice.error().chain_text();
    log::event(log::Level::Info, kLegStartLog, "call media: no ICE servers; LAN only",
               {{"call", call_id}, {"error", error}});
  }
  const std::string count = std::to_string(servers.size());
  log::event(log::Level::Info, kLegStartLog, "call media: ICE servers",
             {{"call", call_id}, {"servers", count}});
  // Before the device choice is used up: a new start of the call has it.
  if (start_ended(ended, request)) co_return std::unexpected(no_media_for_call_error());

  std::optional<CallDeviceChoice> devices = media.take_call_devices(call_id);
  call::CallEngineConfig config = read_call_media_sources(request.video);
  config.ice_servers = std::move(servers);
  if (devices) {
    config.mic = devices->mic;
    config.speaker = devices->speaker;
    config.camera = devices->camera;
  }
  // The preferred camera is kept as the listing names it, as a camera
  // chosen during the call is, so that the device list shows it chosen.
  if (config.camera && config.video_source == call::VideoSource::Camera) {
    auto listing = [wanted = *config.camera] { return call::listed_camera_name(wanted); };
    std::expected<std::string, std::string> listed = co_await runtime.blocking_to_end(listing);
    if (listed) config.camera = std::move(*listed);
    if (start_ended(ended, request)) co_return std::unexpected(no_media_for_call_error());
  }
  Result<std::shared_ptr<call::CallEngine>> engine =
      co_await engine_build_task(runtime, call_id, std::move(config), *key);
  if (!engine) co_return engine;

  CallEntry entry;
  entry.engine = *engine;
  std::tie(entry.frame_sink, entry.own_video) = media.start_own_video_forwarder(call_id);
  entry.video_on->store(request.video);
  std::shared_ptr<LegTable> legs = entry.legs;
  std::shared_ptr<Guarded<std::optional<json::Value>>> health = entry.health;
  bool stored = false;
  {
    std::lock_guard lock(media.calls.mutex);
    if (!ended->load()) {
      media.calls.value.insert_or_assign(call_id, std::move(entry));
      stored = true;
    }
  }
  if (!stored) {
    log_start_ended(call_id, request.peer);
    release_on_blocking_pool(runtime, std::make_shared<CallEntry>(std::move(entry)));
    release_on_blocking_pool(runtime, std::move(*engine));
    co_return std::unexpected(no_media_for_call_error());
  }
  start_call_health_monitor(call_id, std::move(legs), (*engine)->frame_counters, std::move(health));
  spawn_call_key_follower(runtime, client, call_id, *engine, std::move(*key));
  co_return engine;
}

}  // namespace

call::LegEventCallback report_leg_state(std::string call_id, std::string peer_id,
                                        std::shared_ptr<Guarded<std::string_view>> state_text,
                                        QueueSender<call::LegEvent> wake) {
  return [call_id = std::move(call_id), peer_id = std::move(peer_id),
          state_text = std::move(state_text), wake = std::move(wake)](const call::LegEvent& event) {
    const auto* state = std::get_if<call::LegConnectionState>(&event);
    if (!state) return;
    const std::string_view name = state_name(*state);
    log::event(log::Level::Info, kLegStartLog, "call media",
               {{"call", call_id}, {"peer", peer_id}, {"state", name}});
    {
      std::lock_guard lock(state_text->mutex);
      state_text->value = name;
    }
    if (*state == call::LegConnectionState::Disconnected ||
        *state == call::LegConnectionState::Failed) {
      call::LegEvent wake_up = *state;
      (void)wake.try_send(wake_up);
    }
  };
}

void set_starting_list_wait_hook(void (*hook)()) {
  starting_list_wait_hook.store(hook, std::memory_order_release);
}

namespace {

Task<Result<json::Value>> start_leg(CallMedia& media, Runtime& runtime, daemon::DaemonClient client,
                                    LegStartRequest request) {
  const std::string call_id = request.call_id;
  const std::string peer = request.peer;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  bool inserted;
  {
    // Tried first, so that a test can tell the moment a start has to wait.
    std::unique_lock lock(media.starting_legs.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (auto* hook = starting_list_wait_hook.load(std::memory_order_acquire)) hook();
      lock.lock();
    }
    inserted = media.starting_legs.value.try_emplace({call_id, peer}, ended).second;
  }
  if (!inserted) {
    log_leg_there(call_id, peer);
    co_return started(false);
  }
  StartingGuard guard(media, {call_id, peer}, ended);
  // Looked for once the entry is ours: a start that let its entry go had
  // stored its leg before, so this look finds it.
  if (media.find_call_leg(call_id, peer)) {
    log_leg_there(call_id, peer);
    co_return started(false);
  }
  log::event(log::Level::Info, kLegStartLog, "call media: starting a leg",
             {{"call", call_id},
              {"peer", peer},
              {"role", request.role},
              {"relayed", leg_bool_text(request.relay)}});

  Result<std::shared_ptr<call::CallEngine>> engine =
      co_await ensure_call_engine(media, runtime, client, request, ended);
  if (!engine) co_return std::unexpected(std::move(engine.error()));

  // No structured bindings across the suspensions below (GCC 12).
  SharedFrameSink camera_sink, screen_sink;
  std::shared_ptr<FrameForwarder> peer_video, screen_video;
  std::tie(camera_sink, peer_video) = start_frame_forwarder(std::move(request.on_frame));
  std::tie(screen_sink, screen_video) = start_frame_forwarder(nullptr);
  auto state_text = connecting_state_cell();
  QueueSender<call::LegEvent> wake;
  QueueReceiver<call::LegEvent> events;
  std::tie(wake, events) = bounded_queue<call::LegEvent>(kLegEventQueue);
  const bool caller = request.role == "caller";
  call::LegEventCallback callback = report_leg_state(call_id, peer, state_text, std::move(wake));

  Result<LegConnection> connection =
      co_await leg_connection_task(runtime, *engine, std::move(callback), std::move(camera_sink),
                                   std::move(screen_sink), request.relay, caller);
  // The leg keeps the engine from here on; had the call ended meanwhile,
  // this was its last reference.
  release_on_blocking_pool(runtime, std::move(*engine));
  if (!connection) co_return std::unexpected(std::move(connection.error()));

  auto leg = std::make_shared<CallLeg>();
  leg->media->value = std::move(connection->media);
  leg->peer_video = std::move(peer_video);
  leg->screen_video = std::move(screen_video);
  leg->state_text = state_text;
  leg->caller = caller;
  if (ended->load()) {
    log_start_ended(call_id, peer);
    release_on_blocking_pool(runtime, std::move(leg));
    co_return std::unexpected(no_media_for_call_error());
  }
  if (caller) spawn_leg_event_task(runtime, client, call_id, peer, *leg, std::move(events));
  // Ended between the look above and the insert: the insert refuses the leg,
  // rather than a clean-up after it ending what a new start of the leg may
  // have stored under the same peer by then. A leg of the peer stored
  // meanwhile stays as it is, and this one goes without an offer.
  if (std::optional<RefusedLeg> back =
          media.insert_call_leg(call_id, peer, std::move(*leg), ended)) {
    release_on_blocking_pool(runtime, std::make_shared<CallLeg>(std::move(back->leg)));
    if (back->reason == LegRefusal::LegThere) {
      log_leg_there(call_id, peer);
      co_return started(false);
    }
    if (back->reason == LegRefusal::Ended) log_start_ended(call_id, peer);
    co_return std::unexpected(no_media_for_call_error());
  }
  // Ended just after the insert: the end takes the stored leg itself, and no
  // offer goes out for it.
  if (start_ended(ended, request)) co_return std::unexpected(no_media_for_call_error());

  if (connection->offer) {
    const call::CallDescription& offer = *connection->offer;
    const std::string count = std::to_string(offer.candidates.size());
    log::event(log::Level::Info, kLegStartLog, "call media: offer out",
               {{"call", call_id}, {"to", peer}, {"candidates", count}});
    log_description_candidates(call_id, peer, "offer out", offer);
    json::Value body = write_call_description_json("offer", offer, peer);
    Result<json::Value> posted =
        co_await request_call_description(client, call_id, std::move(body));
    if (!posted) co_return std::unexpected(std::move(posted.error()));
  }
  co_return started(true);
}

}  // namespace

Task<Result<json::Value>> start_call_leg(CallMedia& media, Runtime& runtime,
                                         daemon::DaemonClient client, LegStartRequest request) {
  // A forwarder whose worker thread could not be made stops the start.
  try {
    co_return co_await start_leg(media, runtime, std::move(client), std::move(request));
  } catch (const std::exception& e) {
    co_return std::unexpected(Error(std::string(e.what())));
  }
}

}  // namespace tavrin::calls

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
