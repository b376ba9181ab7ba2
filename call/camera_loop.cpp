#include "call/camera_loop.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <variant>

#include "base/log/log.hpp"
#include "call/call_thread.hpp"
#include "call/capture/camera_start.hpp"
#include "call/capture/camera_supervisor.hpp"

namespace tavrin::call {
namespace {

constexpr std::string_view kCameraLoopTarget = "tavrin_call";

using Clock = std::chrono::steady_clock;

void fail_camera(CameraShared& camera, Clock::duration elapsed, CameraState state) {
  std::lock_guard hold(camera.state.mutex);
  note_camera_failure(camera.state.value, elapsed, state);
}

void set_camera_pipeline(CameraShared& camera, std::optional<std::string> pipeline) {
  std::lock_guard hold(camera.pipeline.mutex);
  camera.pipeline.value = std::move(pipeline);
}

void offer_camera_poster(CameraShared& camera, std::vector<std::uint8_t> data, std::uint64_t width,
                         std::uint64_t height) {
  I420Frame frame{std::move(data), width, height};
  camera.posters.offer(frame);
}

// Whether the camera is due to (re)open; marks it Opening when it is.
bool camera_due(CameraShared& camera, Clock::duration elapsed, bool asked) {
  std::lock_guard hold(camera.state.mutex);
  CameraStateCell& cell = camera.state.value;
  const bool waiting = cell.state == CameraState::Retrying || cell.state == CameraState::Withheld;
  if (cell.state != CameraState::Idle && !(waiting && (asked || elapsed >= cell.retry_at))) {
    return false;
  }
  cell.state = CameraState::Opening;
  if (!cell.down_since) cell.down_since = elapsed;
  return true;
}

// A start runs on its own thread with its own stop flag, `abandon`: set, the
// start tries no further pipeline and cuts its wait short, and a camera it
// started finds nobody. The loop joins the thread when it drops the start.
std::optional<capture::CameraAnswerReceiver> begin_camera_start(
    CameraShared& camera, const std::optional<std::string>& camera_pipeline,
    Clock::duration elapsed, std::shared_ptr<std::atomic<bool>>& abandon, CallThread& thread) {
  std::optional<std::string> preferred;
  {
    std::lock_guard hold(camera.preferred_camera.mutex);
    preferred = camera.preferred_camera.value;
  }
  auto [sender, receiver] = capture::camera_answer_channel();
  abandon = std::make_shared<std::atomic<bool>>(false);
  // The body must be copyable; the sender inside it is not.
  auto answer = std::make_shared<capture::CameraAnswerSender>(std::move(sender));
  auto started =
      CallThread::start([answer, preferred = std::move(preferred), camera_pipeline,
                         stop = std::shared_ptr<const std::atomic<bool>>(abandon)]() mutable {
        capture::start_camera_capture(std::move(*answer), std::move(preferred),
                                      std::move(camera_pipeline), std::move(stop));
      });
  if (!started) {
    const std::string error = "camera start thread: " + started.error();
    log::event(log::Level::Warn, kCameraLoopTarget, "camera unavailable; trying it again",
               {{"error", error}});
    fail_camera(camera, elapsed, CameraState::Retrying);
    return std::nullopt;
  }
  thread = std::move(*started);
  return std::move(receiver);
}

}  // namespace

Timings::Duration camera_retry_wait(std::uint32_t failures_before) {
  const auto& waits = timings().camera_retry_waits;
  return waits[std::min<std::size_t>(failures_before, waits.size() - 1)];
}

void note_camera_failure(CameraStateCell& cell, CameraStateCell::Duration elapsed,
                         CameraState state) {
  const std::uint32_t before = cell.failures;
  if (cell.failures < std::numeric_limits<std::uint32_t>::max()) ++cell.failures;
  cell.retry_at = elapsed + std::chrono::duration_cast<Clock::duration>(camera_retry_wait(before));
  if (!cell.down_since) cell.down_since = elapsed;
  cell.state = state;
}

void note_camera_running(CameraStateCell& cell) {
  cell.state = CameraState::Running;
  cell.failures = 0;
  cell.down_since.reset();
}

bool camera_access_refused(const capture::CameraError& error) {
  return error.code == std::errc::permission_denied ||
         error.code == std::errc::operation_not_permitted;
}

std::expected<I420Frame, capture::CameraError> next_camera_frame(capture::RunningCamera& camera,
                                                                 std::chrono::nanoseconds timeout) {
  auto frame = capture::receive_camera_frame(camera, timeout);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return I420Frame{std::move(*frame), camera.width, camera.height};
}

void deliver_camera_frame(rtc::VideoTrackSource& source, std::span<const std::uint8_t> data,
                          std::uint64_t width, std::uint64_t height, rtc::I420BufferPool* pool) {
  const std::int64_t time_us = rtc::time_millis() * 1000;
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  if (!source.adapt_frame(w, h, time_us)) return;
  const std::size_t luma = width * height;
  const std::size_t chroma_width = width / 2;
  const std::size_t chroma_height = height / 2;
  const std::size_t chroma = chroma_width * chroma_height;
  if (data.size() < luma + 2 * chroma) return;
  auto buffer = pool ? pool->take(w, h) : rtc::I420Buffer::create(w, h);
  if (!buffer) return;
  const std::uint8_t* from = data.data();
  for (int r = 0; r < h; ++r) {
    std::memcpy(buffer->y() + std::size_t(r) * buffer->stride_y(), from + std::size_t(r) * width,
                width);
  }
  const std::uint8_t* u = from + luma;
  const std::uint8_t* v = u + chroma;
  for (std::size_t r = 0; r < chroma_height; ++r) {
    std::memcpy(buffer->u() + r * buffer->stride_u(), u + r * chroma_width, chroma_width);
    std::memcpy(buffer->v() + r * buffer->stride_v(), v + r * chroma_width, chroma_width);
  }
  source.on_frame(rtc::VideoFrame{std::move(buffer), time_us, 0});
}

void run_camera_track_loop(rtc::VideoTrackSource& source,
                           const std::shared_ptr<std::atomic<bool>>& stop, CameraShared& camera,
                           Clock::time_point started_at,
                           const std::optional<std::string>& camera_pipeline) {
  const auto elapsed = [&] { return Clock::now() - started_at; };
  rtc::I420BufferPool pictures;
  std::optional<capture::RunningCamera> running;
  std::optional<capture::CameraAnswerReceiver> start;
  std::shared_ptr<std::atomic<bool>> abandon;
  CallThread start_thread;
  const auto drop_start = [&] {
    if (abandon) abandon->store(true);
    abandon.reset();
    start.reset();
    // Quick: an abandoned start stops waiting for its first frame.
    start_thread.join();
  };
  while (!stop->load()) {
    if (camera.restart.exchange(false)) {
      running.reset();
      drop_start();
      set_camera_pipeline(camera, std::nullopt);
      // As a new feed would: the chosen camera opens at once.
      std::lock_guard hold(camera.state.mutex);
      camera.state.value = CameraStateCell{};
    }

    if (running) {
      auto frame = next_camera_frame(*running, timings().camera_frame_timeout);
      if (frame) {
        deliver_camera_frame(source, frame->data, frame->width, frame->height, &pictures);
        // Unless kept for the poster, the bytes go back for a later frame.
        camera.posters.offer(*frame);
        capture::recycle_camera_frame(*running, std::move(frame->data));
        // A retry asked for while the camera runs has nothing to do.
        camera.retry_now.store(false);
        continue;
      }
      log::event(log::Level::Warn, kCameraLoopTarget, "camera stopped; trying it again",
                 {{"error", frame.error().message}, {"pipeline", running->pipeline}});
      capture::note_camera_device_failed(running->pipeline);
      running.reset();
      set_camera_pipeline(camera, std::nullopt);
      fail_camera(camera, elapsed(), CameraState::Retrying);
    }

    if (!start) {
      const bool asked = camera.retry_now.exchange(false);
      if (camera_due(camera, elapsed(), asked)) {
        start = begin_camera_start(camera, camera_pipeline, elapsed(), abandon, start_thread);
      }
    }

    if (start) {
      capture::CameraAnswerPoll answer = start->poll();
      if (std::holds_alternative<capture::CameraAnswerClosed>(answer)) {
        drop_start();
        fail_camera(camera, elapsed(), CameraState::Retrying);
      } else if (auto* result = std::get_if<capture::CameraSupervisorResult>(&answer)) {
        drop_start();
        if (!*result) {
          const capture::CameraError& error = result->error();
          const bool refused = camera_access_refused(error);
          log::event(
              log::Level::Warn, kCameraLoopTarget,
              refused ? "camera withheld by the system" : "camera unavailable; trying it again",
              {{"error", error.message}});
          fail_camera(camera, elapsed(), refused ? CameraState::Withheld : CameraState::Retrying);
        } else {
          capture::CameraStart& started = **result;
          capture::RunningCamera& now = started.camera;
          deliver_camera_frame(source, started.first_frame, now.width, now.height);
          offer_camera_poster(camera, std::move(started.first_frame), now.width, now.height);
          set_camera_pipeline(camera, now.pipeline);
          capture::note_camera_device_working(now.pipeline);
          {
            std::lock_guard hold(camera.state.mutex);
            note_camera_running(camera.state.value);
          }
          running = std::move(now);  // an older camera, if any, is stopped
          continue;
        }
      }
    }

    std::this_thread::sleep_for(timings().camera_idle_pass);
  }
  drop_start();
  running.reset();
}

}  // namespace tavrin::call
