#include "app/calls/screen_share.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "app/calls/call_service_api.hpp"
#include "app/calls/pool_release.hpp"
#include "app/shell/call_tasks.hpp"
#include "base/error_chain.hpp"
#include "call/controls.hpp"
#include "daemon-client/client.hpp"

namespace tavrin::calls {

// Named apart, so the helpers of other call files batched with this one
// cannot clash with these.
namespace screen_share_detail {
namespace {

constexpr std::string_view kNotAvailable = "screen sharing is not available on this system";

using ScreenChoice = Result<std::optional<call::capture::ScreenSource>>;

// Kept a plain text until a command answers with it: an outcome that is
// dropped (switching off) is not logged as an error.
Error share_error(std::string_view text) {
  return Error(std::string(text));
}

Task<Result<void>> tell_share_ended(std::shared_ptr<daemon::DaemonClient> client,
                                    std::string call_id) {
  Result<json::Value> told = co_await request_call_share(*client, std::move(call_id), false);
  if (!told) co_return std::unexpected(std::move(told.error()));
  co_return Result<void>();
}

Task<void> call_share(app::Command cmd) {
  std::shared_ptr<daemon::DaemonClient> client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  std::optional<bool> on = cmd.arg<bool>("on");
  if (!on) co_return;
  Result<json::Value> answer = co_await share_call_screen(
      *media, *cmd.env().runtime, std::move(client), std::move(*call_id), *on);
  if (!answer) co_return cmd.fail(answer.error());
  cmd.resolve(*answer);
}

}  // namespace
}  // namespace screen_share_detail

ScreenChoiceInputs process_screen_choice_inputs() {
  ScreenChoiceInputs inputs;
  if (const char* value = std::getenv("TAVRIN_CALL_SCREEN")) inputs.screen_variable = value;
  inputs.backend = call::capture::probed_screen_share_backend();
  return inputs;
}

Result<std::optional<call::capture::ScreenSource>> screen_share_env_override(
    call::CallEngine& engine, const ScreenChoiceInputs& inputs) {
  using screen_share_detail::kNotAvailable;
  // Exact values only: anything else leaves the choice to the backend.
  if (inputs.screen_variable == "pattern") {
    return call::capture::ScreenSource(call::capture::ScreenTestPattern{});
  }
  if (inputs.screen_variable == "none") return std::unexpected(Error(std::string(kNotAvailable)));
  if (inputs.backend == call::capture::kScreenBackendNone ||
      inputs.backend == call::capture::kScreenBackendPending) {
    return std::unexpected(Error(std::string(kNotAvailable)));
  }
  call::capture::ScreenStartOutcome started =
      call::start_call_screencast(engine, inputs.backend, inputs.capture);
  if (!started) return std::unexpected(std::move(started.error()));
  if (!*started) return std::nullopt;
  return call::capture::ScreenSource(std::move(**started));
}

namespace screen_share_detail {
namespace {

// The switch on an engine its caller keeps alive.
Task<Result<bool>> switch_engine_screen_share(Runtime& runtime, call::CallEngine& engine, bool on,
                                              std::function<void()> on_end,
                                              std::optional<ScreenChoiceInputs> inputs) {
  if (!on) {
    // Also when nothing is shared: the stop calls off an open dialogue and
    // uncaps the camera senders.
    auto stop = [&engine] {
      call::stop_call_screen_share(engine);
      return true;
    };
    auto stopped = co_await runtime.blocking_to_end(stop);
    if (!stopped) co_return std::unexpected(share_error(stopped.error()));
    co_return false;
  }

  auto choose = [&engine, inputs = std::move(inputs)]() -> ScreenChoice {
    return screen_share_env_override(engine, inputs ? *inputs : process_screen_choice_inputs());
  };
  auto chosen = co_await runtime.blocking_to_end(choose);
  if (!chosen) co_return std::unexpected(share_error(chosen.error()));
  if (!*chosen) co_return std::unexpected(share_error(chosen->error().chain_text()));
  if (!**chosen) co_return false;

  // Held by a shared cell so the unit can be copied; the engine takes the
  // source, or releases a capture it cannot use.
  auto source = std::make_shared<call::capture::ScreenSource>(std::move(***chosen));
  auto start = [&engine, source, on_end = std::move(on_end)] {
    return call::start_call_screen_share(engine, std::move(*source), on_end);
  };
  auto started = co_await runtime.blocking_to_end(start);
  if (!started) co_return std::unexpected(share_error(started.error()));
  if (!*started) co_return std::unexpected(share_error(started->error()));
  co_return true;
}

}  // namespace
}  // namespace screen_share_detail

Task<Result<bool>> switch_call_screen_share(CallMedia& media, Runtime& runtime, std::string call_id,
                                            bool on, std::function<void()> on_end,
                                            std::optional<ScreenChoiceInputs> inputs) {
  // The engine stays alive for the switch; no lock of the media state is
  // held while it waits.
  std::shared_ptr<call::CallEngine> engine = media.call_engine_of(call_id);
  if (!engine) co_return std::unexpected(no_media_for_call_error());
  Result<bool> switched = co_await screen_share_detail::switch_engine_screen_share(
      runtime, *engine, on, std::move(on_end), std::move(inputs));
  // Had the call ended meanwhile, this was its engine's last reference.
  release_on_blocking_pool(runtime, std::move(engine));
  co_return switched;
}

std::function<void()> share_end_notice(Runtime& runtime,
                                       std::shared_ptr<daemon::DaemonClient> client,
                                       std::string call_id) {
  return [runtime = &runtime, client = std::move(client), call_id = std::move(call_id)] {
    runtime->spawn(shell::share_call_in_background(
        call_id, screen_share_detail::tell_share_ended(client, call_id)));
  };
}

Task<Result<json::Value>> share_call_screen(CallMedia& media, Runtime& runtime,
                                            std::shared_ptr<daemon::DaemonClient> client,
                                            std::string call_id, bool on,
                                            std::optional<ScreenChoiceInputs> inputs) {
  if (!on) {
    // The service hears of the end even when stopping here failed.
    (void)co_await switch_call_screen_share(media, runtime, call_id, false);
    co_return co_await request_call_share(*client, std::move(call_id), false);
  }
  Result<bool> started = co_await switch_call_screen_share(
      media, runtime, call_id, true, share_end_notice(runtime, client, call_id), std::move(inputs));
  if (!started) co_return std::unexpected(Error(tavrin_error_from_display(started.error())));
  if (!*started) co_return json::Value();
  Result<json::Value> told = co_await request_call_share(*client, call_id, true);
  if (!told) {
    // The service did not take the share: it does not run here either.
    (void)co_await switch_call_screen_share(media, runtime, call_id, false);
  }
  co_return told;
}

void register_call_share_command(app::CommandRegistry& registry) {
  registry.add_task("call_share", screen_share_detail::call_share);
}

}  // namespace tavrin::calls
