#include "call/capture/camera_pipeline.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "call/capture/child_output.hpp"
#include "call/rtc/buffer_pool.hpp"

namespace tavrin::call::capture {

// The bounded frame channel (two frames at most) and the standard-error
// text, shared by the two reader threads and the camera's owner.
struct CameraStreams {
  static constexpr std::size_t kFrameSlots = 2;

  std::mutex frames_lock;
  std::condition_variable frames_changed;
  std::deque<std::vector<std::uint8_t>> frames;
  // Buffers of frames already delivered, for the reader to fill again.
  rtc::BufferRecycler spare{kFrameSlots};
  bool reader_done = false;    // no frame will come any more
  bool receiver_gone = false;  // nobody takes frames any more

  std::shared_ptr<StderrTail> stderr_tail = std::make_shared<StderrTail>();
};

namespace {

constexpr std::string_view kCameraCaps =
    "video/x-raw,framerate=[25/1,60/1];image/jpeg,framerate=[25/1,60/1]";

// Bounds of a requested size: beyond them frames are empty or too large to
// hold a few of in memory.
constexpr std::uint64_t kMinCameraSide = 2;
constexpr std::uint64_t kMaxCameraWidth = 7680;
constexpr std::uint64_t kMaxCameraHeight = 4320;

std::optional<std::uint64_t> parse_size_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Length of the UTF-8 character that `lead` starts (1 for a stray byte).
std::size_t pipeline_char_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

void read_camera_frames(UniqueFd pipe, std::size_t frame_length,
                        std::shared_ptr<CameraStreams> streams, int wake_fd) {
  while (true) {
    std::vector<std::uint8_t> frame = streams->spare.take(frame_length);
    if (!read_exact(pipe.get(), frame.data(), frame.size(), wake_fd)) break;
    std::unique_lock lock(streams->frames_lock);
    streams->frames_changed.wait(lock, [&] {
      return streams->receiver_gone || streams->frames.size() < CameraStreams::kFrameSlots;
    });
    if (streams->receiver_gone) break;
    streams->frames.push_back(std::move(frame));
    streams->frames_changed.notify_all();
  }
  std::lock_guard lock(streams->frames_lock);
  streams->reader_done = true;
  streams->frames_changed.notify_all();
}

CameraError camera_timed_out(std::chrono::nanoseconds wait) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(timings().real(wait)).count();
  return CameraError{CameraError::Kind::TimedOut, "no frame for " + std::to_string(millis) + " ms",
                     std::make_error_code(std::errc::timed_out)};
}

std::string camera_system_error_text(std::error_code code) {
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

// The child's two readers, or why they could not all be made; the child is
// then killed and reaped and a reader already made is joined.
std::expected<RunningCamera, CameraError> start_camera_readers(
    ChildProcess child, std::string pipeline, CameraSize size,
    const ReaderThreadStarter& start_reader) {
  auto readers = ChildReaders::make();
  if (!readers) {
    return std::unexpected(CameraError{CameraError::Kind::System,
                                       camera_system_error_text(readers.error()), readers.error()});
  }
  auto streams = std::make_shared<CameraStreams>();
  const int wake = readers->wake_fd();
  auto err = std::make_shared<UniqueFd>(child.take_stderr());
  auto out = std::make_shared<UniqueFd>(child.take_stdout());
  const std::size_t frame_length = camera_frame_length(size.width, size.height);
  RunningCamera camera(std::move(child), streams, std::move(*readers), std::move(pipeline),
                       size.width, size.height);
  auto started = camera.readers.start(
      [err, tail = streams->stderr_tail, wake] { read_stderr_tail(std::move(*err), tail, wake); },
      start_reader);
  if (started) {
    started = camera.readers.start(
        [out, frame_length, streams, wake] {
          read_camera_frames(std::move(*out), frame_length, streams, wake);
        },
        start_reader);
  }
  if (!started) {
    return std::unexpected(
        CameraError{CameraError::Kind::Other, "camera reader thread: " + started.error(), {}});
  }
  return camera;
}

}  // namespace

CameraSize parse_camera_size(std::optional<std::string_view> text) {
  const CameraSize fallback;
  if (!text) return fallback;
  const std::size_t x = text->find('x');
  if (x == std::string_view::npos) return fallback;
  const auto width = parse_size_part(text->substr(0, x));
  const auto height = parse_size_part(text->substr(x + 1));
  if (!width || !height) return fallback;
  if (*width < kMinCameraSide || *width > kMaxCameraWidth || *height < kMinCameraSide ||
      *height > kMaxCameraHeight)
    return fallback;
  return {*width, *height};
}

CameraSize requested_camera_size() {
  const char* text = std::getenv("CAMERA_SIZE");
  return parse_camera_size(text ? std::optional<std::string_view>(text) : std::nullopt);
}

std::size_t camera_frame_length(std::uint64_t width, std::uint64_t height) {
  return static_cast<std::size_t>(width * height + (height / 2) * (width & ~std::uint64_t(1)));
}

std::vector<std::string> append_pipeline_tail(const std::vector<std::string>& sources,
                                              std::uint64_t width, std::uint64_t height) {
  const std::string tail =
      " ! decodebin ! videoconvert ! videoscale ! video/x-raw,format=I420,width=" +
      std::to_string(width) + ",height=" + std::to_string(height) +
      ",pixel-aspect-ratio=1/1 ! fdsink fd=1";
  std::vector<std::string> out;
  out.reserve(sources.size());
  for (const std::string& source : sources) out.push_back(source + tail);
  return out;
}

std::vector<std::string> default_camera_candidates(std::optional<std::string_view> override_text,
                                                   std::uint64_t width, std::uint64_t height) {
  if (override_text) return append_pipeline_tail({std::string(*override_text)}, width, height);
  const std::string caps = " ! " + std::string(kCameraCaps);
  return append_pipeline_tail({"autovideosrc" + caps, "pipewiresrc" + caps, "v4l2src" + caps,
                               "libcamerasrc" + caps, "autovideosrc"},
                              width, height);
}

std::vector<std::string> device_camera_candidates(std::string_view source, std::uint64_t width,
                                                  std::uint64_t height) {
  const std::string bare(source);
  return append_pipeline_tail({bare + " ! " + std::string(kCameraCaps), bare}, width, height);
}

std::vector<std::string> split_pipeline_args(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  bool escaped = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t white = unicode_white_space_at(text.substr(i));
    const std::size_t length =
        white > 0
            ? white
            : std::min(pipeline_char_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string_view c = text.substr(i, length);
    i += length;
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == "\\") {
      current += c;
      escaped = true;
    } else if (c == "\"") {
      current += c;
      quoted = !quoted;
    } else if (white > 0 && !quoted) {
      if (!current.empty()) args.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

RunningCamera::RunningCamera(ChildProcess child, std::shared_ptr<CameraStreams> streams,
                             ChildReaders readers, std::string pipeline, std::uint64_t width,
                             std::uint64_t height)
    : child(std::move(child)),
      streams(std::move(streams)),
      readers(std::move(readers)),
      pipeline(std::move(pipeline)),
      width(width),
      height(height) {}

RunningCamera::RunningCamera(RunningCamera&&) noexcept = default;

RunningCamera& RunningCamera::operator=(RunningCamera&& other) noexcept {
  if (this != &other) {
    RunningCamera dropped(std::move(*this));
    child = std::move(other.child);
    streams = std::move(other.streams);
    readers = std::move(other.readers);
    pipeline = std::move(other.pipeline);
    width = other.width;
    height = other.height;
  }
  return *this;
}

RunningCamera::~RunningCamera() {
  if (streams) {
    // A frame reader waiting to hand over a frame stops at once.
    std::lock_guard lock(streams->frames_lock);
    streams->receiver_gone = true;
    streams->frames.clear();
    streams->frames_changed.notify_all();
  }
  child.kill();
  child.wait();
  // Its readers end at the end of its pipes, or when woken: a process it
  // left behind may still hold them.
  readers.stop();
}

void recycle_camera_frame(RunningCamera& camera, std::vector<std::uint8_t> frame) {
  if (camera.streams) camera.streams->spare.give(std::move(frame));
}

std::string camera_stderr_text(const RunningCamera& camera) {
  if (!camera.streams) return {};
  return camera.streams->stderr_tail->text();
}

namespace {

using CameraClock = std::chrono::steady_clock;

// The next frame by `by`; when the child has ended, its last words are
// awaited until `words_by`. A wait that runs out says `timeout`.
std::expected<std::vector<std::uint8_t>, CameraError> receive_camera_frame_by(
    RunningCamera& camera, CameraClock::time_point by, CameraClock::time_point words_by,
    std::chrono::nanoseconds timeout) {
  CameraStreams& s = *camera.streams;
  std::unique_lock lock(s.frames_lock);
  const bool ready =
      s.frames_changed.wait_until(lock, by, [&] { return !s.frames.empty() || s.reader_done; });
  if (!s.frames.empty()) {
    std::vector<std::uint8_t> frame = std::move(s.frames.front());
    s.frames.pop_front();
    s.frames_changed.notify_all();
    return frame;
  }
  lock.unlock();
  if (!ready) return std::unexpected(camera_timed_out(timeout));
  // The child's last words may still be on their way through the other
  // pipe; they are what explains the end.
  const std::string text = s.stderr_tail->text_at_end(words_by);
  return std::unexpected(
      CameraError{CameraError::Kind::UnexpectedEnd,
                  "pipeline ended: " + std::string(trim_unicode_white_space(text)),
                  {}});
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CameraError> receive_camera_frame(
    RunningCamera& camera, std::chrono::nanoseconds timeout) {
  const auto deadline = CameraClock::now() + timeout;
  return receive_camera_frame_by(camera, deadline, deadline, timeout);
}

namespace {

// The first frame within the first-frame wait, or none once `stop` is set:
// the start's owner waits for it, so a stop must not wait out a silent
// pipeline. `stop` is looked at every idle pass of the camera loop.
std::expected<std::vector<std::uint8_t>, CameraError> first_camera_frame(
    RunningCamera& camera, const std::atomic<bool>& stop) {
  const auto wait = timings().camera_first_frame_wait;
  const auto deadline = CameraClock::now() + wait;
  while (true) {
    const auto pass = std::min(deadline, CameraClock::now() + timings().camera_idle_pass);
    auto frame = receive_camera_frame_by(camera, pass, deadline, wait);
    if (frame || frame.error().kind != CameraError::Kind::TimedOut) return frame;
    if (CameraClock::now() >= deadline) return frame;
    if (stop.load()) return std::unexpected(CameraError{CameraError::Kind::Other, "stopped", {}});
  }
}

}  // namespace

std::expected<CameraStart, CameraError> run_camera_pipeline(
    const std::vector<std::string>& candidates, const std::vector<std::size_t>& order,
    const std::atomic<bool>& stop, const ReaderThreadStarter& start_reader) {
  const CameraSize size = requested_camera_size();
  CameraError last{CameraError::Kind::Other, "no camera pipeline", {}};
  for (const std::size_t index : order) {
    if (index >= candidates.size()) continue;
    if (stop.load()) break;
    const std::string& pipeline = candidates[index];

    ChildOptions options;
    options.argv = split_pipeline_args(pipeline);
    options.argv.insert(options.argv.begin(), {"gst-launch-1.0", "-q"});
    options.out = ChildStream::Pipe;
    options.err = ChildStream::Pipe;
    auto child = ChildProcess::start(options);
    if (child) {
      auto camera = start_camera_readers(std::move(*child), pipeline, size, start_reader);
      if (camera) {
        auto first = first_camera_frame(*camera, stop);
        if (first) {
          log::event(log::Level::Info, kCameraLogTarget, "camera started",
                     {{"pipeline", pipeline}});
          return CameraStart{std::move(*camera), std::move(*first), index};
        }
        // Called off while waiting: no failure of this pipeline.
        if (stop.load() && first.error().kind == CameraError::Kind::Other) break;
        last = std::move(first.error());
      } else {
        last = std::move(camera.error());
      }
    } else {
      last = CameraError{CameraError::Kind::System, camera_system_error_text(child.error()),
                         child.error()};
    }
    log::event(log::Level::Info, kCameraLogTarget, "camera pipeline gave no frame",
               {{"pipeline", pipeline}, {"error", last.message}});
  }
  return std::unexpected(std::move(last));
}

}  // namespace tavrin::call::capture
