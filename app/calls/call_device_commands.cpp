#include "app/calls/call_device_commands.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/calls/pool_release.hpp"
#include "app/calls/screen_share.hpp"
#include "base/error_chain.hpp"
#include "call/controls.hpp"
#include "call/devices/device_choice.hpp"
#include "call/health_json.hpp"
#include "call/leg.hpp"

namespace tavrin::calls {

// Named apart, so the helpers of other call files batched with this one
// cannot clash with these.
namespace device_controls {
namespace {

const std::string kNoMediaText = "no media for this call";

// The page's kind texts, compared exactly.
std::optional<call::MediaKind> call_device_kind(std::string_view text) {
  if (text == "mic") return call::MediaKind::Mic;
  if (text == "speaker") return call::MediaKind::Speaker;
  if (text == "camera") return call::MediaKind::Camera;
  return std::nullopt;
}

// Texts of the call code and of a unit that failed on the pool.
void fail_with_text(app::Command& cmd, std::string_view text) {
  cmd.fail(tavrin_error_from_display(text));
}

// The camera flag of a call, shared, so it can be set once the switch ended
// without the calls table's lock.
std::shared_ptr<std::atomic<bool>> call_camera_flag(CallMedia& media, const std::string& call_id) {
  std::lock_guard lock(media.calls.mutex);
  auto call = media.calls.value.find(call_id);
  return call == media.calls.value.end() ? nullptr : call->second.video_on;
}

Task<void> call_media_devices(app::Command cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  std::shared_ptr<call::CallEngine> engine = media->call_engine_of(*call_id);
  if (!engine) co_return fail_with_text(cmd, kNoMediaText);
  // Listing the audio devices waits for the module's thread, the cameras
  // for the device monitor.
  Runtime& runtime = *cmd.env().runtime;
  auto work = [&engine] { return call::describe_call_devices(*engine); };
  auto listed = co_await runtime.blocking_to_end(work);
  release_on_blocking_pool(runtime, std::move(engine));
  if (!listed) co_return fail_with_text(cmd, listed.error());
  cmd.resolve(*listed);
}

Task<void> call_media_choose_device(app::Command cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  std::optional<std::string> kind_text = cmd.arg<std::string>("kind");
  if (!kind_text) co_return;
  std::optional<std::optional<std::string>> name = cmd.optional_arg<std::string>("name");
  if (!name) co_return;
  std::optional<call::MediaKind> kind = call_device_kind(*kind_text);
  if (!kind) co_return fail_with_text(cmd, "no such device kind: " + *kind_text);
  std::shared_ptr<call::CallEngine> engine = media->call_engine_of(*call_id);
  if (!engine) co_return fail_with_text(cmd, kNoMediaText);
  // The list is taken after the choice, so it shows it; a refused choice
  // makes no list.
  Runtime& runtime = *cmd.env().runtime;
  auto work = [&engine, kind = *kind,
               name = std::move(*name)]() -> std::expected<json::Value, std::string> {
    if (auto chosen = call::choose_call_devices(*engine, kind, name); !chosen) {
      return std::unexpected(std::move(chosen.error()));
    }
    return call::describe_call_devices(*engine);
  };
  auto ended = co_await runtime.blocking_to_end(work);
  release_on_blocking_pool(runtime, std::move(engine));
  if (!ended) co_return fail_with_text(cmd, ended.error());
  if (!*ended) co_return fail_with_text(cmd, ended->error());
  cmd.resolve(**ended);
}

Task<void> call_media_unmute(app::Command cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  LegMediaHandle leg = media->any_call_leg(*call_id);
  if (!leg) co_return fail_with_text(cmd, kNoMediaText);
  // The unmute waits well over a second; the leg's lock keeps a camera
  // switch or hold of the same call out meanwhile.
  Runtime& runtime = *cmd.env().runtime;
  auto work = [&leg]() -> std::optional<call::UnmuteResult> {
    std::lock_guard lock(leg->mutex);
    if (!leg->value) return std::nullopt;
    return call::unmute_call_mic(*leg->value);
  };
  auto ended = co_await runtime.blocking_to_end(work);
  release_on_blocking_pool(runtime, std::move(leg));
  if (!ended) co_return fail_with_text(cmd, ended.error());
  if (!*ended) co_return fail_with_text(cmd, kNoMediaText);
  cmd.resolve(call::write_unmute_result_json(**ended));
}

Task<void> call_media_set_video(app::Command cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  std::optional<bool> on = cmd.arg<bool>("on");
  if (!on) co_return;
  std::shared_ptr<std::atomic<bool>> camera_on = call_camera_flag(*media, *call_id);
  if (!camera_on) co_return fail_with_text(cmd, kNoMediaText);
  LegMediaHandle leg = media->any_call_leg(*call_id);
  if (!leg) co_return fail_with_text(cmd, kNoMediaText);
  std::expected<void, std::string> switched =
      co_await switch_leg_camera(*cmd.env().runtime, std::move(leg), *on);
  // A camera that did not switch leaves the flag as it was.
  if (!switched) co_return fail_with_text(cmd, switched.error());
  camera_on->store(*on);
  cmd.resolve(json::Value());
}

}  // namespace
}  // namespace device_controls

Task<std::expected<void, std::string>> switch_leg_camera(Runtime& runtime, LegMediaHandle leg,
                                                         bool on) {
  auto work = [&leg, on]() -> std::expected<void, std::string> {
    std::lock_guard lock(leg->mutex);
    if (!leg->value) return std::unexpected(device_controls::kNoMediaText);
    return call::set_call_camera_enabled(*leg->value, on);
  };
  auto ended = co_await runtime.blocking_to_end(work);
  release_on_blocking_pool(runtime, std::move(leg));
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return std::move(*ended);
}

void register_call_device_commands(app::CommandRegistry& registry) {
  registry.add_task("call_media_devices", device_controls::call_media_devices);
  registry.add_task("call_media_choose_device", device_controls::call_media_choose_device);
  registry.add_task("call_media_unmute", device_controls::call_media_unmute);
  registry.add_task("call_media_set_video", device_controls::call_media_set_video);
  register_call_share_command(registry);
}

}  // namespace tavrin::calls
