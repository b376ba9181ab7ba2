#include <array>
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/calls/call_tasks.hpp"
#include "app/calls/pool_release.hpp"
#include "base/log/log.hpp"
#include "call/controls.hpp"
#include "call/engine.hpp"

namespace tavrin::calls {
namespace {

constexpr std::string_view kHoldLogTarget = "tavrin_lib::calls::engine";

struct HeldCall {
  std::shared_ptr<call::CallEngine> engine;
  std::shared_ptr<std::atomic<bool>> video_on;
  std::array<std::uint8_t, 2> memory{};
};

std::optional<HeldCall> read_held_call(const CallMedia& media, const std::string& call_id) {
  std::lock_guard lock(media.calls.mutex);
  auto call = media.calls.value.find(call_id);
  // An entry whose engine is not built has nothing to hold either.
  if (call == media.calls.value.end() || !call->second.engine) return std::nullopt;
  return HeldCall{call->second.engine, call->second.video_on, call->second.hold_memory};
}

json::Value on_hold_answer(bool on) {
  return json::Value::object({{"on_hold", on}});
}

// Makes the call camera follow the hold. The switch waits for WebRTC, so it
// runs on the blocking pool; only a failed worker fails the hold.
Task<Result<void>> camera_follows_hold(CallMedia& media, Runtime& runtime,
                                       const std::string& call_id, std::atomic<bool>& video_on,
                                       bool on) {
  video_on.store(on);
  LegMediaHandle leg = media.any_call_leg(call_id);
  if (!leg) co_return Result<void>{};
  auto work = [&leg, on]() -> std::expected<void, std::string> {
    std::lock_guard lock(leg->mutex);
    if (!leg->value) return std::unexpected(std::string("the leg has no media"));
    return call::set_call_camera_enabled(*leg->value, on);
  };
  std::expected<std::expected<void, std::string>, std::string> switched =
      co_await runtime.blocking_to_end(work);
  release_on_blocking_pool(runtime, std::move(leg));
  if (!switched) co_return std::unexpected(Error(std::move(switched.error())));
  if (!*switched) {
    log::event(log::Level::Warn, kHoldLogTarget, "call hold: the camera did not follow",
               {{"call", call_id}, {"error", switched->error()}});
  }
  co_return Result<void>{};
}

void log_hold(const std::string& call_id, bool on) {
  log::event(log::Level::Info, kHoldLogTarget, "call media: hold",
             {{"call", call_id}, {"on", on ? "true" : "false"}});
}

Task<Result<json::Value>> switch_call_hold(CallMedia& media, Runtime& runtime,
                                           const std::string& call_id, const HeldCall& held,
                                           bool on) {
  call::CallEngine& engine = *held.engine;
  const bool on_hold = held.memory[0] != kNotOnHold;

  if (on) {
    // A second hold keeps the memory of the first.
    if (on_hold) co_return on_hold_answer(true);
    const bool mic_was_on = call::engine_mic_on(engine);
    const bool camera_was_on = held.video_on->load();
    Result<void> remembered = media.remember_hold_state(call_id, mic_was_on ? 1 : 0, camera_was_on);
    if (!remembered) co_return std::unexpected(std::move(remembered.error()));
    call::set_screen_senders_held(engine, true);
    call::set_engine_mic(engine, false);
    call::set_call_senders_active(engine, false);
    if (camera_was_on) {
      Result<void> camera =
          co_await camera_follows_hold(media, runtime, call_id, *held.video_on, false);
      if (!camera) co_return std::unexpected(std::move(camera.error()));
    }
    log_hold(call_id, true);
    co_return on_hold_answer(true);
  }

  if (!on_hold) co_return on_hold_answer(false);
  const bool mic_was_on = held.memory[0] == 1;
  const bool camera_was_on = held.memory[1] == 1;
  Result<void> remembered = media.remember_hold_state(call_id, kNotOnHold, false);
  if (!remembered) co_return std::unexpected(std::move(remembered.error()));
  call::set_screen_senders_held(engine, false);
  call::set_call_senders_active(engine, true);
  call::set_engine_mic(engine, mic_was_on);
  if (camera_was_on) {
    Result<void> camera =
        co_await camera_follows_hold(media, runtime, call_id, *held.video_on, true);
    if (!camera) co_return std::unexpected(std::move(camera.error()));
  }
  log_hold(call_id, false);
  co_return on_hold_answer(false);
}

}  // namespace

Task<Result<json::Value>> hold_call_media(CallMedia& media, Runtime& runtime, std::string call_id,
                                          bool on) {
  std::optional<HeldCall> held = read_held_call(media, call_id);
  if (!held) co_return std::unexpected(no_media_for_call_error());
  Result<json::Value> answer = co_await switch_call_hold(media, runtime, call_id, *held, on);
  // Had the call ended meanwhile, this was its engine's last reference.
  release_on_blocking_pool(runtime, std::move(held->engine));
  co_return answer;
}

}  // namespace tavrin::calls
