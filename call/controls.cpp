#include "call/controls.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "call/camera_feed.hpp"
#include "call/capture/screen_backend.hpp"
#include "call/session_description.hpp"

namespace tavrin::call {
namespace {

constexpr std::string_view kControlsTarget = "tavrin_call";

const char* on_off_text(bool on) {
  return on ? "true" : "false";
}

void set_senders_active(const std::vector<LegSender>& senders, bool active) {
  for (const auto& [serial, sender] : senders) (void)set_sender_active(*sender, active);
}

}  // namespace

std::expected<void, std::string> set_call_camera_enabled(LegMedia& leg, bool on) {
  CallEngine& engine = *leg.engine;
  if (engine.config.video_source == VideoSource::None) {
    return std::unexpected(std::string("this call has no video channel"));
  }
  if (auto added = add_call_tracks(leg); !added) return added;
  std::lock_guard lock(engine.camera_track.mutex);
  auto& camera = engine.camera_track.value;
  if (!camera) return std::unexpected(std::string("this call has no video channel"));
  if (on && !camera->feed) {
    set_senders_active(camera->senders, true);
    camera->feed = start_camera_feed(engine, camera->source);
  } else if (!on && camera->feed) {
    std::exchange(camera->feed, {})->stop_and_join();
    set_senders_active(camera->senders, false);
  } else {
    return {};
  }
  const std::string legs = std::to_string(camera->senders.size());
  log::event(log::Level::Info, kControlsTarget, "call camera",
             {{"on", on_off_text(on)}, {"legs", legs}});
  return {};
}

std::expected<void, std::string> start_call_screen_share(CallEngine& engine,
                                                         capture::ScreenSource screen,
                                                         std::function<void()> on_end) {
  // The thread body must be copyable, a capture is not. Held here too, so
  // a source that is not taken is released only after the lock.
  auto held = std::make_shared<capture::ScreenSource>(std::move(screen));
  std::size_t legs = 0;
  {
    std::lock_guard lock(engine.screen_track.mutex);
    auto& track = engine.screen_track.value;
    if (!track) return std::unexpected(std::string("the call has no leg to share on yet"));
    if (track->share) std::exchange(track->share, {})->stop_and_join();
    auto started = start_capture([held, source = track->source, on_end = std::move(on_end)](
                                     std::shared_ptr<std::atomic<bool>> stop) mutable {
      capture::run_screen_capture_feed(std::move(*held), std::move(stop), std::move(source),
                                       std::move(on_end));
    });
    if (!started) return std::unexpected("screen capture thread: " + started.error());
    track->share = std::move(*started);
    apply_screen_sender_parameters(senders_of(track->senders), !engine.screen_held.load());
    legs = track->senders.size();
  }
  cap_camera_senders(engine, true);
  const std::string count = std::to_string(legs);
  log::event(log::Level::Info, kControlsTarget, "call screen share started", {{"legs", count}});
  return {};
}

void stop_call_screen_share(CallEngine& engine) {
  cancel_screen_dialogues(engine);
  std::optional<CaptureHandle> share;
  {
    std::lock_guard lock(engine.screen_track.mutex);
    if (auto& track = engine.screen_track.value) {
      share = std::exchange(track->share, {});
      if (share) apply_screen_sender_parameters(senders_of(track->senders), false);
    }
  }
  if (share) {
    share->stop_and_join();
    log::event(log::Level::Info, kControlsTarget, "call screen share stopped");
  }
  cap_camera_senders(engine, false);
}

capture::ScreenStartOutcome start_call_screencast(CallEngine& engine, std::uint8_t backend,
                                                  capture::ScreenStartInputs inputs) {
  auto dialogue = std::make_shared<capture::PortalCancel>();
  {
    std::lock_guard lock(engine.screen_dialogues.mutex);
    engine.screen_dialogues.value.push_back(dialogue);
  }
  inputs.cancel = dialogue.get();
  auto outcome = capture::start_portal_screencast(backend, inputs);
  {
    std::lock_guard lock(engine.screen_dialogues.mutex);
    std::erase(engine.screen_dialogues.value, dialogue);
  }
  // Switched off after the user's answer, while the capture started: what
  // was granted is not shared, and its child and session go now.
  if (dialogue->cancelled() && outcome && *outcome) {
    outcome->reset();
    log::event(log::Level::Info, kControlsTarget,
               "call screen share: switched off while starting; the capture is dropped");
  }
  return outcome;
}

capture::ScreenStartOutcome start_call_screencast(CallEngine& engine) {
  return start_call_screencast(engine, capture::screen_share_backend(), {});
}

void cap_camera_senders(CallEngine& engine, bool capped) {
  std::lock_guard lock(engine.camera_track.mutex);
  if (!engine.camera_track.value) return;
  for (const auto& [serial, sender] : engine.camera_track.value->senders) {
    (void)set_sender_bitrate_cap(*sender, capped);
  }
}

void request_camera_retry(CallEngine& engine) {
  engine.camera->retry_now.store(true);
}

void set_call_key(CallEngine& engine, std::uint64_t epoch, ByteView key, std::uint32_t own_index) {
  std::expected<void, std::string> set;
  {
    std::lock_guard lock(engine.sframe->mutex);
    set = engine.sframe->context.set_key(epoch, key, own_index);
  }
  if (!set) {
    // The key itself stays out of the log.
    const std::string epoch_text = std::to_string(epoch);
    const std::string index_text = std::to_string(own_index);
    log::event(log::Level::Warn, kControlsTarget, "call key refused; the previous key stays",
               {{"epoch", epoch_text}, {"own_index", index_text}, {"error", set.error()}});
  }
}

}  // namespace tavrin::call
