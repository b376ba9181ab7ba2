// The call's camera, read from a gst-launch-1.0 child whose pipeline ends in
// tightly packed I420 frames of one fixed size on its standard output: the
// requested size, the candidate pipeline texts, the launcher's arguments,
// and the child with its two reader threads up to the first frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/child_process.hpp"
#include "call/capture/child_output.hpp"

namespace tavrin::call::capture {

inline constexpr std::string_view kCameraLogTarget = "tavrin_call::camera";

struct CameraSize {
  std::uint64_t width = 1280;
  std::uint64_t height = 720;
  friend bool operator==(const CameraSize&, const CameraSize&) = default;
};

// "<width>x<height>", each an unsigned decimal with an optional leading
// plus; anything else, or a size outside 2..7680 by 2..4320, gives 1280 by
// 720 (a zero or huge size would make frames of no or unbounded length).
CameraSize parse_camera_size(std::optional<std::string_view> text);
// The size that CAMERA_SIZE asks for, read each time.
CameraSize requested_camera_size();

// Width × height + (height ÷ 2) × (width rounded down to even).
std::size_t camera_frame_length(std::uint64_t width, std::uint64_t height);

// Each source part followed by the decoding, scaling and raw I420 tail.
std::vector<std::string> append_pipeline_tail(const std::vector<std::string>& sources,
                                              std::uint64_t width, std::uint64_t height);
// The override alone, or the five default sources.
std::vector<std::string> default_camera_candidates(std::optional<std::string_view> override_text,
                                                   std::uint64_t width, std::uint64_t height);
// A listed device's source with the caps, then alone.
std::vector<std::string> device_camera_candidates(std::string_view source, std::uint64_t width,
                                                  std::uint64_t height);

// Splits at Unicode white space outside double quotes; a backslash makes
// the next character literal. Quotes and backslashes stay in the arguments,
// since the launcher joins them with spaces and parses the text itself.
std::vector<std::string> split_pipeline_args(std::string_view text);

struct CameraError {
  enum class Kind : std::uint8_t { Other, System, TimedOut, UnexpectedEnd };
  Kind kind = Kind::Other;
  std::string message;
  std::error_code code;  // System: the operating system's error
};

// What the reader threads share with the camera's owner.
struct CameraStreams;

// A camera child that is running, with its readers. Dropping it kills and
// reaps the child, then ends and joins its readers.
struct RunningCamera {
  ChildProcess child;
  std::shared_ptr<CameraStreams> streams;
  ChildReaders readers;
  std::string pipeline;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  RunningCamera(ChildProcess child, std::shared_ptr<CameraStreams> streams, ChildReaders readers,
                std::string pipeline, std::uint64_t width, std::uint64_t height);
  RunningCamera(RunningCamera&&) noexcept;
  RunningCamera& operator=(RunningCamera&&) noexcept;
  ~RunningCamera();
};

struct CameraStart {
  RunningCamera camera;
  std::vector<std::uint8_t> first_frame;
  std::size_t index = 0;  // of the candidate that gave it
};

// The next frame, waiting at most `timeout`: "no frame for N ms" when none
// came, "pipeline ended: " and the child's last standard error when the
// child has stopped giving frames.
std::expected<std::vector<std::uint8_t>, CameraError> receive_camera_frame(
    RunningCamera& camera, std::chrono::nanoseconds timeout);

// Gives a received frame's buffer back to the reader, which reads a later
// frame into it rather than into a new one.
void recycle_camera_frame(RunningCamera& camera, std::vector<std::uint8_t> frame);

// The last standard-error text of the child (at most 600 bytes).
std::string camera_stderr_text(const RunningCamera& camera);

// Tries the candidates in `order` (indices out of range are skipped) until
// one gives a first frame within the first-frame wait; the stop flag is
// looked at before each one and during each wait, which it cuts short. The
// last candidate's error when all failed or the stop came, "no camera
// pipeline" when none was tried. A candidate whose reader
// threads cannot be made fails like one that cannot start.
std::expected<CameraStart, CameraError> run_camera_pipeline(
    const std::vector<std::string>& candidates, const std::vector<std::size_t>& order,
    const std::atomic<bool>& stop, const ReaderThreadStarter& start_reader = CallThread::start);

}  // namespace tavrin::call::capture
