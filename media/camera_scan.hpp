// The camera QR scan: one GStreamer capture at a time that delivers gray
// frames, a worker thread that looks for QR codes in the newest frame, and a
// small JPEG preview of the newest frame for the page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "media/gray_image.hpp"
#include "media/qr.hpp"

namespace tavrin::media {

// What the scan commands read.
struct CameraScanSnapshot {
  std::vector<std::string> decoded;  // the codes of the last frame that had any
  std::optional<std::string> frame;  // the newest preview JPEG, padded Base64
  std::optional<std::string> error;  // the pipeline's newest error text
  friend bool operator==(const CameraScanSnapshot&, const CameraScanSnapshot&) = default;
};

// Shared by the sample callback, the worker, the bus handler and the snapshot.
struct CameraScanState {
  std::mutex mutex;
  CameraScanSnapshot values;
  // When the page last asked for a snapshot; the worker ends an unwatched scan.
  std::chrono::steady_clock::time_point last_poll = std::chrono::steady_clock::now();
};

// The newest full-size gray frame, kept by the capture for the worker.
struct LatestGrayFrame {
  std::mutex mutex;
  std::optional<GrayImage> frame;
};

// What one scan shares between its capture, its worker and its commands.
struct CameraScanShared {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LatestGrayFrame> latest = std::make_shared<LatestGrayFrame>();
  std::shared_ptr<CameraScanState> state = std::make_shared<CameraScanState>();
};

inline constexpr std::string_view kCameraScanLogTarget = "tavrin_lib::camera_scan";
inline constexpr std::string_view kCameraScanIdleStop =
    "camera scan stopped: the page stopped asking for frames";
inline constexpr std::string_view kCameraScanFaultStop =
    "camera scan stopped: the QR search failed";

struct CameraScanWorkerOptions {
  std::chrono::nanoseconds pause = std::chrono::milliseconds(120);
  // With a limit above zero: when no snapshot was asked for in that time, the
  // worker stops the camera and ends.
  std::chrono::nanoseconds idle_limit = std::chrono::nanoseconds::zero();
  // Turns the camera off; the worker calls it when it ends the scan itself.
  std::function<void()> stop_camera;
  // The search run on each frame.
  std::function<std::vector<std::string>(const GrayImage&)> search = find_qr_codes;
};

// The body of a scan's worker thread: about every `pause`, the newest frame
// is searched and the codes found replace `decoded`; a frame without a
// readable code leaves it as it was. Ends once the stop flag is seen. A scan
// nobody watches, or whose search fails, the worker ends itself: it logs a
// fault, stops the camera, and leaves the snapshot with no frame, no codes
// and kCameraScanIdleStop or kCameraScanFaultStop as its error.
void run_camera_scan_worker(CameraScanShared shared, CameraScanWorkerOptions options = {});

struct CameraCaptureOptions {
  // The first element(s) of the pipeline. Comes from the application, never
  // from the page.
  std::string source = "pipewiresrc";
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::chrono::nanoseconds scan_pause = std::chrono::milliseconds(120);
  // A page that stopped polling must not leave the camera on.
  std::chrono::nanoseconds idle_limit = std::chrono::seconds(30);
  // The search run on each frame.
  std::function<std::vector<std::string>(const GrayImage&)> search = find_qr_codes;
};

inline constexpr std::uint32_t kPreviewWidth = 640;
inline constexpr std::uint32_t kPreviewHeight = 360;
inline constexpr int kCameraPreviewQuality = 62;

// The gst-launch description of the capture for these options.
std::string camera_capture_description(const CameraCaptureOptions& options);

// Stops a running capture, then starts a fresh one. Errors: "gst init" and
// "build capture pipeline" (GStreamer's error as cause), "pipeline is not a
// gst::Pipeline", "no appsink", "sink is not an AppSink", "set pipeline
// PLAYING", "failed to spawn thread". Errors the pipeline reports later show
// in the snapshot's `error`.
Result<void> run_camera_scan_capture(const CameraCaptureOptions& options = {});
// The same over a whole gst-launch description in place of the one the
// options make; only the options' timings are used.
Result<void> run_camera_scan_capture_with(const std::string& description,
                                          const CameraCaptureOptions& options);

// Copies of the running capture's values; empty when none runs. Never waits
// for a frame, nor for a start or stop under way.
CameraScanSnapshot snapshot_camera_scan();

// Stops and discards the running capture; nothing when none runs.
void stop_camera_scan_capture();

// Scan workers whose threads are still running, across all captures.
std::size_t camera_scan_workers_running();

// The tight width x height frame made from a mapped gray sample whose rows
// may be padded: `height` rows of min(stride, width) bytes each, where the
// stride is the mapped size divided by the height, then zeros up to
// width x height.
std::vector<std::uint8_t> unpad_gray_rows(const std::uint8_t* data, std::size_t size,
                                          std::uint32_t width, std::uint32_t height);

// The preview of one frame: 640 x 360 gray JPEG at quality 62, as Base64.
Result<std::string> camera_preview_base64(const GrayImage& frame);

}  // namespace tavrin::media

// As the page gets it: a value, so the keys go sorted; absent texts are null.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::media::CameraScanSnapshot> =
    json::record("CameraScanSnapshot", json::member("decoded", &media::CameraScanSnapshot::decoded),
                 json::member("error", &media::CameraScanSnapshot::error),
                 json::member("frame", &media::CameraScanSnapshot::frame));
