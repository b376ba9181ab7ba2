// The screen capture child: gst-launch-1.0 writing tightly packed I420
// frames of one size to its standard output, its two reader threads, the
// owner that releases it in order, the frame pump into the call's screen
// track source, and the start of a share on the probed backend.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.hpp"
#include "base/fs.hpp"
#include "base/result.hpp"
#include "call/capture/child_output.hpp"
#include "call/capture/portal.hpp"
#include "call/capture/portal_dialogue.hpp"
#include "call/rtc/buffer_pool.hpp"
#include "call/rtc/peer_connection.hpp"

namespace tavrin::call::capture {

struct ScreenFrame {
  std::vector<std::uint8_t> bytes;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The frame channel and the standard-error text the reader threads share.
struct ScreenStreams;

// The running child, its reader threads and the portal session it
// captures (none for X11). Released in this order: kill, reap, close the
// remaining pipe ends, end and join the readers, close the portal session.
class ScreenChild {
 public:
  ScreenChild(ChildProcess child, ChildReaders readers, std::optional<PortalSession> session)
      : child_(std::move(child)), readers_(std::move(readers)), session_(std::move(session)) {}
  ~ScreenChild() { release(); }
  ScreenChild(const ScreenChild&) = delete;
  ScreenChild& operator=(const ScreenChild&) = delete;

  ChildReaders& readers() { return readers_; }
  void release();

 private:
  std::optional<ChildProcess> child_;
  ChildReaders readers_;
  std::optional<PortalSession> session_;
};

enum class ScreenReceive : std::uint8_t { Frame, TimedOut, Ended };

// A started capture: the receiving end of the frame channel, then the child.
// Releasing it lets go of the receiver first, so a reader blocked on a full
// channel ends, then releases the child.
class ScreenCapture {
 public:
  ScreenCapture(std::shared_ptr<ScreenStreams> streams, std::unique_ptr<ScreenChild> child);
  ~ScreenCapture() { release(); }
  ScreenCapture(ScreenCapture&&) noexcept;
  ScreenCapture& operator=(ScreenCapture&&) noexcept;
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // The next frame, waiting at most `wait`; Ended once the reader has ended
  // and every frame it sent has been taken.
  ScreenReceive receive(ScreenFrame& frame, std::chrono::nanoseconds wait);
  void release();

 private:
  std::shared_ptr<ScreenStreams> streams_;
  std::unique_ptr<ScreenChild> child_;
};

// Width × height + (height ÷ 2) × (width rounded down to even).
std::size_t screen_frame_length(std::uint64_t width, std::uint64_t height);

// Starts `gst-launch-1.0 -q <pipeline>` with the PipeWire descriptor, when
// given, at 3 in the child, and waits up to timings().screen_first_frame_wait
// for the first whole frame (which stays queued for the pump). Takes the
// descriptor and the session in every case: a failure closes both.
// `environment` ("NAME=value" entries) replaces this process's for the child.
// A reader thread that cannot be made fails the start.
Result<ScreenCapture> run_screen_pipeline(
    const std::string& pipeline, std::optional<UniqueFd> pipewire_fd, std::uint64_t width,
    std::uint64_t height, std::optional<PortalSession> session,
    const std::optional<std::vector<std::string>>& environment = std::nullopt,
    const ReaderThreadStarter& start_reader = CallThread::start);

// Hands a tightly packed I420 frame to the source at the kit's clock, when
// the source wants a frame of that size now, in a buffer from `pool` when
// given.
void deliver_i420_frame(rtc::VideoTrackSource& source, const std::uint8_t* bytes,
                        std::uint64_t width, std::uint64_t height,
                        rtc::I420BufferPool* pool = nullptr);

// Moves the capture's frames into `source` until `stop` is set (the capture
// is released and `on_end` dropped uncalled) or the capture ends by itself
// (`on_end` is called once, then the capture released). Looks at `stop` at
// least every timings().screen_frame_poll. Thread body.
void pump_screen_frames(ScreenCapture capture, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<rtc::VideoTrackSource> source,
                        std::function<void()> on_end);

// What a share start gave: the running capture, or none when the user
// declined (or the share was switched off during the dialogue).
using ScreenStartOutcome = Result<std::optional<ScreenCapture>>;

// A share on `backend` (the backend byte: 0 portal, 1 X11, 2 none): the
// portal dialogue and its stream, or the whole X11 display at 1920 by 1080,
// without a picker.
ScreenStartOutcome start_portal_screencast(std::uint8_t backend, const ScreenStartInputs& inputs);
// The same on the process's probed backend, session bus and environment.
ScreenStartOutcome start_portal_screencast(const PortalCancel* cancel = nullptr);

}  // namespace tavrin::call::capture
