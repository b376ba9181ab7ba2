#include "app/calls/call_media_commands.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/calls/call_media.hpp"
#include "app/calls/call_service_api.hpp"
#include "app/calls/call_signalling.hpp"
#include "app/calls/call_tasks.hpp"
#include "app/calls/call_units.hpp"
#include "app/calls/leg_start.hpp"
#include "app/calls/pool_release.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/controls.hpp"
#include "call/engine.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/service_path.hpp"

// Optimised, GCC 12 takes the coroutine frames' own operator new and
// delete for a mismatched pair here; the warning says nothing about them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tavrin::calls {

namespace {

constexpr std::string_view kMediaCommandsLog = "tavrin_lib::calls::engine";

json::Value ok_answer() {
  return json::Value::object({{"ok", true}});
}

// ---------------------------------------------------------------------------
// Inline controls. Each takes the call off the GTK thread first: the media
// tables can be held while a leg closes, and the engine's switches wait for
// WebRTC's threads.

void stop_call_media_off_gui(app::Command& cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) return;
  std::optional<std::optional<std::string>> peer = cmd.optional_arg<std::string>("peer");
  if (!peer) return;
  media->end_call_leg(*call_id, *peer);
  cmd.resolve(json::Value());
}

// Ending a leg closes its connection and joins its media threads, which can
// take a while: never on the GUI thread. Unknown calls and peers answer
// null as well.
void call_media_stop(app::Command& cmd) {
  app::continue_off_gui_thread(cmd, stop_call_media_off_gui);
}

// Only reads what the probe holder keeps, under its lock.
void call_path_probe(app::Command& cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) return;
  cmd.resolve(media->latest_call_path_probe());
}

void watch_call_media_off_gui(app::Command& cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) return;
  std::optional<std::optional<bool>> own = cmd.optional_arg<bool>("own");
  if (!own) return;
  std::optional<std::optional<std::string>> peer = cmd.optional_arg<std::string>("peer");
  if (!peer) return;
  std::optional<std::optional<bool>> screen = cmd.optional_arg<bool>("screen");
  if (!screen) return;
  PageChannel channel = cmd.channel("onFrame");
  if (!channel) return;
  cmd.answer(media->attach_call_window_to_leg(*call_id, own->value_or(false),
                                              peer->value_or(std::string()),
                                              screen->value_or(false), std::move(channel)));
}

// A window replays up to 8 MiB into its channel when it attaches.
void call_media_watch(app::Command& cmd) {
  app::continue_off_gui_thread(cmd, watch_call_media_off_gui);
}

void retry_camera_off_gui(app::Command& cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) return;
  if (std::shared_ptr<call::CallEngine> engine = media->call_engine_of(*call_id))
    call::request_camera_retry(*engine);
  cmd.resolve(json::Value());
}

void call_media_retry_camera(app::Command& cmd) {
  app::continue_off_gui_thread(cmd, retry_camera_off_gui);
}

void set_mic_off_gui(app::Command& cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) return;
  std::optional<bool> on = cmd.arg<bool>("on");
  if (!on) return;
  if (std::shared_ptr<call::CallEngine> engine = media->call_engine_of(*call_id))
    call::set_engine_mic(*engine, *on);
  cmd.resolve(json::Value());
}

void call_media_set_mic(app::Command& cmd) {
  app::continue_off_gui_thread(cmd, set_mic_off_gui);
}

// ---------------------------------------------------------------------------
// Task commands.

Task<void> call_media_start(app::Command cmd) {
  std::shared_ptr<daemon::DaemonClient> client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  std::optional<std::string> role = cmd.arg<std::string>("role");
  if (!role) co_return;
  std::optional<std::optional<bool>> video = cmd.optional_arg<bool>("video");
  if (!video) co_return;
  PageChannel on_frame = cmd.channel("onFrame");
  if (!on_frame) co_return;
  std::optional<std::optional<json::Value>> devices = cmd.optional_arg<json::Value>("devices");
  if (!devices) co_return;
  std::optional<std::optional<std::string>> peer = cmd.optional_arg<std::string>("peer");
  if (!peer) co_return;
  std::optional<std::optional<bool>> relay = cmd.optional_arg<bool>("relay");
  if (!relay) co_return;

  media->store_call_devices(*call_id, *devices ? &**devices : nullptr);
  LegStartRequest request{*call_id,
                          peer->value_or(std::string()),
                          std::move(*role),
                          video->value_or(true),
                          relay->value_or(true),
                          std::move(on_frame)};
  Result<json::Value> answer =
      co_await start_call_leg(*media, *cmd.env().runtime, *client, std::move(request));
  if (!answer) co_return cmd.fail(answer.error());
  cmd.resolve(*answer);
}

// The leg goes to the unit, which drops it on the pool.
Task<Result<json::Value>> answer_remote_offer(Runtime& runtime, daemon::DaemonClient& client,
                                              const std::string& call_id, const std::string& from,
                                              LegMediaHandle leg, call::CallDescription offer) {
  Result<call::CallDescription> answer =
      co_await leg_answer_task(runtime, std::move(leg), std::move(offer));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const std::string count = std::to_string(answer->candidates.size());
  log::event(log::Level::Info, kMediaCommandsLog, "call media: answer out",
             {{"call", call_id}, {"to", from}, {"candidates", count}});
  log_description_candidates(call_id, from, "answer out", *answer);
  json::Value body = write_call_description_json("answer", *answer, from);
  Result<json::Value> posted = co_await request_call_description(client, call_id, std::move(body));
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  co_return ok_answer();
}

Task<void> call_media_remote(app::Command cmd) {
  std::shared_ptr<daemon::DaemonClient> client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  std::optional<json::Value> description = cmd.arg<json::Value>("description");
  if (!description) co_return;
  std::optional<std::optional<std::string>> from_arg = cmd.optional_arg<std::string>("from");
  if (!from_arg) co_return;
  const std::string from = from_arg->value_or(std::string());
  Runtime& runtime = *cmd.env().runtime;

  const json::Value* kind_value = description->find("kind");
  const std::string kind = kind_value && kind_value->is_string() ? *kind_value->if_string() : "";
  log::event(log::Level::Info, kMediaCommandsLog, "call media: description in",
             {{"call", *call_id}, {"from", from}, {"kind", kind}});

  if (kind == "restart") {
    std::optional<RemoteLeg> leg = media->find_leg_for_remote(*call_id, from);
    if (!leg) co_return cmd.fail(no_media_for_call_error());
    // The leg's own restart rule, read here too so that a refused request
    // costs nothing.
    bool due;
    {
      std::lock_guard lock(leg->ice_restart_at->mutex);
      const auto& at = leg->ice_restart_at->value;
      due = !at || std::chrono::steady_clock::now() - *at >= timings().ice_restart_interval;
    }
    if (leg->caller && due) {
      (void)co_await restart_leg_ice(runtime, *call_id, from, *client, std::move(leg->media),
                                     leg->ice_restart_at);
    } else {
      release_on_blocking_pool(runtime, std::move(leg->media));
    }
    co_return cmd.resolve(ok_answer());
  }

  LegMediaHandle leg = media->find_call_leg(*call_id, from);
  if (!leg) co_return cmd.fail(no_media_for_call_error());
  call::CallDescription read = read_call_description(*description);
  log_description_candidates(*call_id, from, "in", read);
  // The leg goes to its unit, which drops it on the pool: had the leg ended
  // meanwhile, that was its last reference.
  if (kind == "offer") {
    Result<json::Value> answered = co_await answer_remote_offer(runtime, *client, *call_id, from,
                                                                std::move(leg), std::move(read));
    if (!answered) co_return cmd.fail(answered.error());
    co_return cmd.resolve(*answered);
  }
  if (kind == "answer") {
    Result<void> applied = co_await remote_answer_task(runtime, std::move(leg), std::move(read));
    if (!applied) co_return cmd.fail(applied.error());
    co_return cmd.resolve(ok_answer());
  }
  release_on_blocking_pool(runtime, std::move(leg));
  cmd.fail(Error(std::string("unknown description")));
}

Task<void> call_hangup(app::Command cmd) {
  std::shared_ptr<daemon::DaemonClient> client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  // Ending legs releases peer connections: kept off the async workers.
  auto end_media = [media, id = *call_id] { media->end_call_leg(id, std::nullopt); };
  co_await cmd.env().runtime->blocking(std::move(end_media));
  Result<json::Value> answer = co_await request_call_hangup(*client, *call_id);
  if (!answer) co_return cmd.fail(answer.error());
  cmd.resolve(*answer);
}

// One leg of a call as the network change sees it.
struct LegSnapshot {
  std::string call_id;
  std::string peer;
  LegMediaHandle media;
  std::shared_ptr<IceRestartCell> restart_at;
  bool caller = false;
};

std::vector<LegSnapshot> snapshot_call_legs(CallMedia& media) {
  std::vector<LegSnapshot> out;
  std::lock_guard lock(media.calls.mutex);
  for (const auto& [call_id, entry] : media.calls.value) {
    std::lock_guard legs_lock(entry.legs->mutex);
    for (const auto& [peer, leg] : entry.legs->value)
      out.push_back(LegSnapshot{call_id, peer, leg.media, leg.ice_restart_at, leg.caller});
  }
  return out;
}

Task<void> call_media_network_changed(app::Command cmd) {
  std::shared_ptr<daemon::DaemonClient> client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  Runtime& runtime = *cmd.env().runtime;
  std::uint64_t restarted = 0;
  std::uint64_t asked = 0;
  std::vector<LegSnapshot> legs = snapshot_call_legs(*media);
  for (LegSnapshot& leg : legs) {
    if (leg.caller) {
      if (co_await restart_leg_ice(runtime, leg.call_id, leg.peer, *client, std::move(leg.media),
                                   leg.restart_at))
        ++restarted;
      continue;
    }
    // Legs that ended meanwhile are closed on the pool.
    release_on_blocking_pool(runtime, std::move(leg.media));
    json::Value body = write_call_description_json("restart", call::CallDescription{}, leg.peer);
    Result<json::Value> sent =
        co_await request_call_description(*client, leg.call_id, std::move(body));
    if (sent) {
      log::event(log::Level::Info, kMediaCommandsLog, "call media: asked for an ICE restart",
                 {{"call", leg.call_id}, {"peer", leg.peer}});
      ++asked;
    } else {
      const std::string error = sent.error().chain_text();
      log::event(log::Level::Warn, kMediaCommandsLog, "call media: ICE restart request not sent",
                 {{"call", leg.call_id}, {"peer", leg.peer}, {"error", error}});
    }
  }
  cmd.resolve(json::Value::object({{"asked", asked}, {"restarted", restarted}}));
}

Task<void> call_media_hold(app::Command cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  std::optional<bool> on = cmd.arg<bool>("on");
  if (!on) co_return;
  Result<json::Value> held = co_await hold_call_media(*media, *cmd.env().runtime, *call_id, *on);
  if (!held) co_return cmd.fail(held.error());
  cmd.resolve(*held);
}

// Built outside the coroutine: GCC 12 mishandles literal temporaries inside
// a co_await.
Result<std::string> hold_path(const std::string& call_id) {
  return daemon::service_path("/calls", call_id, "/hold");
}

// The local hold goes first and its outcome does not matter: the service
// is told what the page asked for either way.
Task<void> call_hold(app::Command cmd) {
  std::shared_ptr<daemon::DaemonClient> client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  std::optional<bool> on = cmd.arg<bool>("on");
  if (!on) co_return;
  (void)co_await hold_call_media(*media, *cmd.env().runtime, *call_id, *on);
  Result<std::string> path = hold_path(*call_id);
  json::Value body = json::Value::object({{"on", *on}});
  Result<json::Value> answer = co_await client->post<json::Value>(std::move(path), std::move(body));
  cmd.answer(answer);
}

}  // namespace

void register_call_media_commands(app::CommandRegistry& registry) {
  registry.add_inline("call_media_stop", call_media_stop);
  registry.add_inline("call_path_probe", call_path_probe);
  registry.add_inline("call_media_watch", call_media_watch);
  registry.add_inline("call_media_retry_camera", call_media_retry_camera);
  registry.add_inline("call_media_set_mic", call_media_set_mic);
  registry.add_task("call_media_start", call_media_start);
  registry.add_task("call_media_remote", call_media_remote);
  registry.add_task("call_hangup", call_hangup);
  registry.add_task("call_media_network_changed", call_media_network_changed);
  registry.add_task("call_media_hold", call_media_hold);
  registry.add_task("call_hold", call_hold);
}

}  // namespace tavrin::calls

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
