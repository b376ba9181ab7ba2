#include "media/camera_scan.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "media/qr.hpp"

namespace tavrin::media {
namespace {

std::atomic<std::size_t> g_workers_running{0};

struct GstObjectUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
using ElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, GstObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A pipeline must be in NULL before its last reference goes.
struct PipelineStopper {
  void operator()(GstElement* pipeline) const {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
};
using PipelinePtr = std::unique_ptr<GstElement, PipelineStopper>;

Error gst_error(std::string text, const GError* cause) {
  return Error(cause && cause->message ? cause->message : "unknown GStreamer error")
      .context(std::move(text));
}

struct CameraScanCapture {
  PipelinePtr pipeline;
  CameraScanShared shared;
  std::thread worker;
};

// Starts and stops one at a time, so that a camera is released before the
// next one opens. Held across the wait for a worker.
std::mutex g_scan_switch_mutex;
// The one capture of the process. Held only to put it in place, take it
// out or read its values, never across a wait: a frame request must not
// wait for a stop. The worker, the sample callback and the bus handler
// never take it.
std::mutex g_active_mutex;
std::unique_ptr<CameraScanCapture> g_active_camera_scan;

std::unique_ptr<CameraScanCapture> take_active_camera_scan() {
  std::lock_guard lock(g_active_mutex);
  return std::move(g_active_camera_scan);
}

// Stop flag, NULL state, wait for the worker; the capture is then released.
void stop_capture(CameraScanCapture& capture) {
  capture.shared.stop->store(true);
  gst_element_set_state(capture.pipeline.get(), GST_STATE_NULL);
  if (capture.worker.joinable()) capture.worker.join();
}

struct SampleTarget {
  std::shared_ptr<LatestGrayFrame> latest;
  std::shared_ptr<CameraScanState> state;
};

GstFlowReturn process_camera_scan_sample(GstAppSink* sink, gpointer user_data) {
  const auto* target = static_cast<const SampleTarget*>(user_data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  std::optional<GrayImage> frame;
  if (GstCaps* caps = gst_sample_get_caps(sample)) {
    const GstStructure* structure =
        gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    gint width = 0, height = 0;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (structure && gst_structure_get_int(structure, "width", &width) &&
        gst_structure_get_int(structure, "height", &height) && width >= 0 && height >= 0 &&
        std::uint64_t(width) * std::uint64_t(height) <= kMaxImagePixels && buffer &&
        gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      frame = GrayImage{unpad_gray_rows(map.data, map.size, static_cast<std::uint32_t>(width),
                                        static_cast<std::uint32_t>(height)),
                        static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
      gst_buffer_unmap(buffer, &map);
    }
  }
  gst_sample_unref(sample);
  if (!frame) return GST_FLOW_OK;

  Result<std::string> preview = camera_preview_base64(*frame);
  if (!preview) return GST_FLOW_OK;
  {
    std::lock_guard lock(target->latest->mutex);
    target->latest->frame = std::move(*frame);
  }
  std::lock_guard lock(target->state->mutex);
  target->state->values.frame = std::move(*preview);
  return GST_FLOW_OK;
}

// Runs on whichever thread posts; every message is dropped so nothing queues
// on the bus. A handler that drops a message releases it: each one holds its
// source element, and with it the pipeline.
GstBusSyncReply camera_scan_bus_sync_handler(GstBus*, GstMessage* message, gpointer user_data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    GErrorPtr owned(error);
    CameraScanState& state = **static_cast<std::shared_ptr<CameraScanState>*>(user_data);
    std::lock_guard lock(state.mutex);
    state.values.error = error && error->message ? error->message : "unknown GStreamer error";
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

template <class T>
void delete_boxed(gpointer data) {
  delete static_cast<T*>(data);
}

}  // namespace

std::vector<std::uint8_t> unpad_gray_rows(const std::uint8_t* data, std::size_t size,
                                          std::uint32_t width, std::uint32_t height) {
  const std::size_t count = std::size_t{width} * height;
  std::vector<std::uint8_t> pixels;
  pixels.reserve(count);
  const std::size_t stride = size / std::max<std::size_t>(height, 1);
  const std::size_t row = std::min<std::size_t>(stride, width);
  for (std::size_t y = 0; y < height; ++y)
    pixels.insert(pixels.end(), data + y * stride, data + y * stride + row);
  pixels.resize(count, 0);
  return pixels;
}

Result<std::string> camera_preview_base64(const GrayImage& frame) {
  const bool exact = frame.width == kPreviewWidth && frame.height == kPreviewHeight;
  const GrayImage preview =
      exact ? frame : resize_gray_triangle(frame, kPreviewWidth, kPreviewHeight);
  Result<std::string> jpeg = encode_gray_jpeg(preview, kCameraPreviewQuality);
  if (!jpeg) return std::unexpected(jpeg.error());
  return base64_encode(*jpeg);
}

namespace {

// The camera goes off first, so no frame lands after the values are reset.
void end_camera_scan(const CameraScanShared& shared, const CameraScanWorkerOptions& options,
                     std::string_view why) {
  if (options.stop_camera) options.stop_camera();
  std::lock_guard lock(shared.state->mutex);
  shared.state->values = CameraScanSnapshot{{}, std::nullopt, std::string(why)};
}

bool camera_scan_unwatched(const CameraScanShared& shared, const CameraScanWorkerOptions& options) {
  if (options.idle_limit <= std::chrono::nanoseconds::zero()) return false;
  std::lock_guard lock(shared.state->mutex);
  return std::chrono::steady_clock::now() - shared.state->last_poll > options.idle_limit;
}

void log_camera_scan_fault(std::string_view what) {
  log::event(log::Level::Error, kCameraScanLogTarget,
             "camera scan worker failed; stopping the camera", {{"error", what}});
}

}  // namespace

void run_camera_scan_worker(CameraScanShared shared, CameraScanWorkerOptions options) {
  // A fault of the search must not leave the camera on with nobody scanning.
  try {
    while (!shared.stop->load()) {
      std::optional<GrayImage> frame;
      {
        std::lock_guard lock(shared.latest->mutex);
        frame = shared.latest->frame;
      }
      if (frame && frame->usable()) {
        std::vector<std::string> texts = options.search(*frame);
        if (!texts.empty()) {
          std::lock_guard lock(shared.state->mutex);
          shared.state->values.decoded = std::move(texts);
        }
      }
      if (camera_scan_unwatched(shared, options))
        return end_camera_scan(shared, options, kCameraScanIdleStop);
      std::this_thread::sleep_for(options.pause);
    }
    return;
  } catch (const std::exception& e) {
    log_camera_scan_fault(e.what());
  } catch (...) {
    log_camera_scan_fault("an exception of unknown type");
  }
  end_camera_scan(shared, options, kCameraScanFaultStop);
}

std::string camera_capture_description(const CameraCaptureOptions& options) {
  return fmt::format(
      "{} ! videorate ! video/x-raw,framerate=30/1 ! videoconvert ! videoscale ! "
      "video/x-raw,format=GRAY8,width={},height={} ! appsink name=sink max-buffers=1 "
      "drop=true sync=false",
      options.source, options.width, options.height);
}

Result<void> run_camera_scan_capture(const CameraCaptureOptions& options) {
  return run_camera_scan_capture_with(camera_capture_description(options), options);
}

Result<void> run_camera_scan_capture_with(const std::string& description,
                                          const CameraCaptureOptions& options) {
  std::lock_guard switching(g_scan_switch_mutex);
  if (auto running = take_active_camera_scan()) stop_capture(*running);

  GError* raw_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &raw_error)) {
    GErrorPtr error(raw_error);
    return std::unexpected(gst_error("gst init", error.get()));
  }

  CameraScanShared shared;
  raw_error = nullptr;
  GstElement* built =
      gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &raw_error);
  GErrorPtr parse_error(raw_error);
  if (built && g_object_is_floating(built)) gst_object_ref_sink(built);
  ElementPtr element(built);
  if (parse_error || !element)
    return std::unexpected(gst_error("build capture pipeline", parse_error.get()));
  if (!GST_IS_PIPELINE(element.get()))
    return std::unexpected(Error("pipeline is not a gst::Pipeline"));
  PipelinePtr pipeline(element.release());

  ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
  if (!sink) return std::unexpected(Error("no appsink"));
  if (!GST_IS_APP_SINK(sink.get())) return std::unexpected(Error("sink is not an AppSink"));

  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = process_camera_scan_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks,
                             new SampleTarget{shared.latest, shared.state},
                             delete_boxed<SampleTarget>);
  BusPtr bus(gst_element_get_bus(pipeline.get()));
  gst_bus_set_sync_handler(bus.get(), camera_scan_bus_sync_handler,
                           new std::shared_ptr<CameraScanState>(shared.state),
                           delete_boxed<std::shared_ptr<CameraScanState>>);

  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return std::unexpected(Error("set pipeline PLAYING"));

  CameraScanWorkerOptions worker_options;
  worker_options.pause = options.scan_pause;
  worker_options.idle_limit = options.idle_limit;
  worker_options.search = options.search;
  GstElement* held = GST_ELEMENT(gst_object_ref(pipeline.get()));
  auto ref = std::shared_ptr<GstElement>(held, [](GstElement* p) { gst_object_unref(p); });
  worker_options.stop_camera = [ref] { gst_element_set_state(ref.get(), GST_STATE_NULL); };
  CameraScanCapture capture{std::move(pipeline), shared, {}};
  ++g_workers_running;
  try {
    capture.worker = std::thread([shared, worker_options = std::move(worker_options)]() mutable {
      run_camera_scan_worker(std::move(shared), std::move(worker_options));
      --g_workers_running;
    });
  } catch (const std::system_error& e) {
    --g_workers_running;
    return std::unexpected(Error(e.what()).context("failed to spawn thread"));
  }

  std::lock_guard lock(g_active_mutex);
  g_active_camera_scan = std::make_unique<CameraScanCapture>(std::move(capture));
  return {};
}

CameraScanSnapshot snapshot_camera_scan() {
  std::lock_guard active(g_active_mutex);
  if (!g_active_camera_scan) return {};
  CameraScanState& state = *g_active_camera_scan->shared.state;
  std::lock_guard lock(state.mutex);
  state.last_poll = std::chrono::steady_clock::now();
  return state.values;
}

void stop_camera_scan_capture() {
  std::lock_guard switching(g_scan_switch_mutex);
  // Out of sight first, then stopped: a frame request meanwhile finds none.
  if (auto running = take_active_camera_scan()) stop_capture(*running);
}

std::size_t camera_scan_workers_running() {
  return g_workers_running.load();
}

}  // namespace tavrin::media
