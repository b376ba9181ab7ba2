#include "call/capture/screen_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/async/timing.hpp"
#include "base/error_chain.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "call/capture/camera_pipeline.hpp"
#include "call/capture/child_output.hpp"
#include "call/capture/screen_backend.hpp"

namespace tavrin::call::capture {

// The frame channel (two frames at most, the first signalled apart) and the
// standard-error text, shared by the reader threads and the capture.
struct ScreenStreams {
  static constexpr std::size_t kFrameSlots = 2;

  std::mutex frames_lock;
  std::condition_variable frames_changed;
  std::deque<ScreenFrame> frames;
  // Buffers of frames already delivered, for the reader to fill again.
  std::vector<std::vector<std::uint8_t>> spare;
  bool first_frame = false;    // the reader has read a whole frame
  bool reader_done = false;    // no frame will come any more
  bool receiver_gone = false;  // nobody takes frames any more

  std::shared_ptr<StderrTail> stderr_tail = std::make_shared<StderrTail>();
};

namespace {

constexpr std::string_view kScreenTarget = "tavrin_call::screen_linux";
constexpr std::string_view kPumpTarget = "tavrin_call";
// The most an unprivileged process may give a pipe by default.
constexpr int kScreenPipeSize = 1 << 20;

void read_screen_frames(UniqueFd pipe, std::size_t frame_length, std::uint64_t width,
                        std::uint64_t height, std::shared_ptr<ScreenStreams> streams, int wake_fd) {
  while (true) {
    ScreenFrame frame{{}, width, height};
    {
      std::lock_guard lock(streams->frames_lock);
      if (!streams->spare.empty()) {
        frame.bytes = std::move(streams->spare.back());
        streams->spare.pop_back();
      }
    }
    frame.bytes.resize(frame_length);
    if (!read_exact(pipe.get(), frame.bytes.data(), frame.bytes.size(), wake_fd)) break;
    std::unique_lock lock(streams->frames_lock);
    if (!streams->first_frame) {
      streams->first_frame = true;
      streams->frames_changed.notify_all();
    }
    streams->frames_changed.wait(lock, [&] {
      return streams->receiver_gone || streams->frames.size() < ScreenStreams::kFrameSlots;
    });
    if (streams->receiver_gone) break;
    streams->frames.push_back(std::move(frame));
    streams->frames_changed.notify_all();
  }
  log::event(log::Level::Info, kScreenTarget, "screen share: the capture ended");
  pipe.reset();
  std::lock_guard lock(streams->frames_lock);
  streams->reader_done = true;
  streams->frames_changed.notify_all();
}

// The child's last words once its standard error has ended (it has been
// reaped, but a process it left behind may hold the pipe: then what came
// within the wait).
std::string final_stderr(ScreenStreams& streams) {
  const auto deadline = std::chrono::steady_clock::now() + timings().screen_first_frame_wait;
  return std::string(trim_unicode_white_space(streams.stderr_tail->text_at_end(deadline)));
}

}  // namespace

void ScreenChild::release() {
  if (child_) {
    child_->kill();
    child_->wait();
    child_.reset();  // the pipe ends still held close with it
  }
  // They end at the end of the child's pipes, or when woken: a process it
  // left behind may still hold them.
  readers_.stop();
  if (session_) {
    session_->close();
    session_.reset();
  }
}

ScreenCapture::ScreenCapture(std::shared_ptr<ScreenStreams> streams,
                             std::unique_ptr<ScreenChild> child)
    : streams_(std::move(streams)), child_(std::move(child)) {}

ScreenCapture::ScreenCapture(ScreenCapture&& other) noexcept
    : streams_(std::move(other.streams_)), child_(std::move(other.child_)) {}

ScreenCapture& ScreenCapture::operator=(ScreenCapture&& other) noexcept {
  if (this != &other) {
    release();
    streams_ = std::move(other.streams_);
    child_ = std::move(other.child_);
  }
  return *this;
}

ScreenReceive ScreenCapture::receive(ScreenFrame& frame, std::chrono::nanoseconds wait) {
  if (!streams_) return ScreenReceive::Ended;
  std::unique_lock lock(streams_->frames_lock);
  // The frame handed over last time is done with: its buffer is read into again.
  if (!frame.bytes.empty() && streams_->spare.size() < ScreenStreams::kFrameSlots) {
    streams_->spare.push_back(std::move(frame.bytes));
  }
  frame.bytes.clear();
  const bool ready = streams_->frames_changed.wait_for(
      lock, wait, [&] { return !streams_->frames.empty() || streams_->reader_done; });
  if (!ready) return ScreenReceive::TimedOut;
  if (streams_->frames.empty()) return ScreenReceive::Ended;
  frame = std::move(streams_->frames.front());
  streams_->frames.pop_front();
  streams_->frames_changed.notify_all();
  return ScreenReceive::Frame;
}

void ScreenCapture::release() {
  if (streams_) {
    std::deque<ScreenFrame> dropped;
    {
      std::lock_guard lock(streams_->frames_lock);
      streams_->receiver_gone = true;
      dropped.swap(streams_->frames);
    }
    streams_->frames_changed.notify_all();
    streams_.reset();
  }
  if (child_) {
    child_->release();
    child_.reset();
  }
}

std::size_t screen_frame_length(std::uint64_t width, std::uint64_t height) {
  return camera_frame_length(width, height);
}

Result<ScreenCapture> run_screen_pipeline(
    const std::string& pipeline, std::optional<UniqueFd> pipewire_fd, std::uint64_t width,
    std::uint64_t height, std::optional<PortalSession> session,
    const std::optional<std::vector<std::string>>& environment,
    const ReaderThreadStarter& start_reader) {
  ChildOptions options;
  options.argv = {"gst-launch-1.0", "-q"};
  for (auto& arg : split_pipeline_args(pipeline)) options.argv.push_back(std::move(arg));
  options.environment = environment;
  options.in = ChildStream::Null;
  options.out = ChildStream::Pipe;
  options.err = ChildStream::Pipe;
  if (pipewire_fd) options.fd3 = pipewire_fd->get();

  auto started = ChildProcess::start(options);
  if (!started) {
    session.reset();
    pipewire_fd.reset();
    return std::unexpected(
        io_error(started.error()).context("gst-launch-1.0 (GStreamer) could not start"));
  }
  // The child has its own copy at 3.
  pipewire_fd.reset();
  auto out = std::make_shared<UniqueFd>(started->take_stdout());
  // A frame moves in a few large writes instead of one per 64 KiB; a
  // system that allows less keeps the pipe it has.
  (void)::fcntl(out->get(), F_SETPIPE_SZ, kScreenPipeSize);
  auto err = std::make_shared<UniqueFd>(started->take_stderr());
  auto readers = ChildReaders::make();
  if (!readers) {
    started->kill();
    started->wait();
    session.reset();
    return std::unexpected(io_error(readers.error()).context("screen capture reader thread"));
  }
  const int wake = readers->wake_fd();
  auto streams = std::make_shared<ScreenStreams>();
  auto child =
      std::make_unique<ScreenChild>(std::move(*started), std::move(*readers), std::move(session));
  ChildReaders& child_readers = child->readers();
  ScreenCapture capture(streams, std::move(child));
  std::expected<void, std::string> reading;
  if (err->get() >= 0) {
    reading = child_readers.start(
        [err, tail = streams->stderr_tail, wake] { read_stderr_tail(std::move(*err), tail, wake); },
        start_reader);
  } else {
    streams->stderr_tail->finish();
  }
  if (reading) {
    reading = child_readers.start(
        [out, length = screen_frame_length(width, height), width, height, streams, wake] {
          read_screen_frames(std::move(*out), length, width, height, streams, wake);
        },
        start_reader);
  }
  if (!reading) {
    capture.release();
    return std::unexpected(Error(reading.error()).context("screen capture reader thread"));
  }

  bool first = false;
  {
    std::unique_lock lock(streams->frames_lock);
    first = streams->frames_changed.wait_for(lock, timings().screen_first_frame_wait, [&] {
      return streams->first_frame || streams->reader_done;
    }) && streams->first_frame;
  }
  if (first) return capture;
  capture.release();
  return std::unexpected(Error("the screen capture sent nothing: " + final_stderr(*streams)));
}

void deliver_i420_frame(rtc::VideoTrackSource& source, const std::uint8_t* bytes,
                        std::uint64_t width, std::uint64_t height, rtc::I420BufferPool* pool) {
  const std::int64_t time_us = rtc::time_millis() * 1000;
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  if (!source.adapt_frame(w, h, time_us)) return;
  auto buffer = pool ? pool->take(w, h) : rtc::I420Buffer::create(w, h);
  if (!buffer) return;
  const std::size_t chroma_w = width / 2;
  const std::size_t chroma_h = height / 2;
  const std::uint8_t* from = bytes;
  for (std::size_t row = 0; row < height; ++row, from += width) {
    std::memcpy(buffer->y() + row * std::size_t(buffer->stride_y()), from, width);
  }
  for (std::uint8_t* plane : {buffer->u(), buffer->v()}) {
    const std::size_t stride =
        plane == buffer->u() ? std::size_t(buffer->stride_u()) : std::size_t(buffer->stride_v());
    for (std::size_t row = 0; row < chroma_h; ++row, from += chroma_w) {
      std::memcpy(plane + row * stride, from, chroma_w);
    }
  }
  source.on_frame(rtc::VideoFrame{std::move(buffer), time_us, 0});
}

void pump_screen_frames(ScreenCapture capture, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<rtc::VideoTrackSource> source,
                        std::function<void()> on_end) {
  ScreenFrame frame;  // kept, so that its buffer goes back to the reader
  rtc::I420BufferPool pictures;
  while (!stop->load()) {
    const ScreenReceive got = capture.receive(frame, timings().screen_frame_poll);
    if (got == ScreenReceive::Frame) {
      deliver_i420_frame(*source, frame.bytes.data(), frame.width, frame.height, &pictures);
    } else if (got == ScreenReceive::Ended) {
      log::event(log::Level::Info, kPumpTarget, "the screen capture ended");
      if (on_end) on_end();
      break;
    }
  }
  capture.release();
  stop.reset();
  source.reset();
}

ScreenStartOutcome start_portal_screencast(std::uint8_t backend, const ScreenStartInputs& inputs) {
  if (backend == static_cast<std::uint8_t>(ScreenBackend::X11)) {
    auto capture =
        run_screen_pipeline(x11_screen_pipeline(kScreenBoxWidth, kScreenBoxHeight), std::nullopt,
                            kScreenBoxWidth, kScreenBoxHeight, std::nullopt, inputs.environment);
    if (!capture) return std::unexpected(capture.error());
    return std::optional<ScreenCapture>(std::move(*capture));
  }
  if (backend != static_cast<std::uint8_t>(ScreenBackend::Portal)) {
    return std::unexpected(Error("screen sharing is not available on this desktop"));
  }
  auto granted = run_portal_dialogue(inputs);
  if (!granted) return std::unexpected(granted.error());
  if (!*granted) return std::optional<ScreenCapture>();
  PortalGrant& grant = **granted;
  auto capture = run_screen_pipeline(
      portal_screen_pipeline(grant.node_id, grant.size.width, grant.size.height),
      std::move(grant.pipewire_fd), grant.size.width, grant.size.height, std::move(grant.session),
      inputs.environment);
  if (!capture) return std::unexpected(capture.error());
  return std::optional<ScreenCapture>(std::move(*capture));
}

ScreenStartOutcome start_portal_screencast(const PortalCancel* cancel) {
  ScreenStartInputs inputs;
  inputs.cancel = cancel;
  return start_portal_screencast(screen_share_backend(), inputs);
}

}  // namespace tavrin::call::capture
