// What the process remembers about camera pipelines (the one that last
// started, the ones that failed while running) and the short-lived
// supervisor that (re)starts a call's camera: it picks the source, builds
// and orders the candidates and runs them until one gives a frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call/capture/camera_listing.hpp"
#include "call/capture/camera_pipeline.hpp"

namespace tavrin::call::capture {

struct CameraMemory {
  std::vector<std::string> bad;     // failed while running, oldest first, no duplicates
  std::optional<std::string> good;  // last started
};

// The remembered good pipeline first (unless it failed since), then every
// other candidate not in `bad` in list order, then those in `bad` in the
// order they failed. Never repeats an index.
std::vector<std::size_t> order_camera_candidates(const CameraMemory& memory,
                                                 const std::vector<std::string>& candidates);
// Moves the text to the end of `bad`.
void mark_camera_pipeline_bad(CameraMemory& memory, std::string_view pipeline);
// Remembers the text as good and forgets the failures.
void mark_camera_pipeline_good(CameraMemory& memory, std::string_view pipeline);

// A camera memory with its lock, held only while ordering or updating.
class CameraMemoryStore {
 public:
  std::vector<std::size_t> order(const std::vector<std::string>& candidates) const;
  void note_failed(std::string_view pipeline);
  void note_working(std::string_view pipeline);
  CameraMemory snapshot() const;

 private:
  mutable std::mutex lock_;
  CameraMemory memory_;
};

// The process's camera memory, shared by all calls and never saved.
CameraMemoryStore& camera_memory();
// The process memory's updates, for the camera track loop.
void note_camera_device_failed(std::string_view pipeline);
void note_camera_device_working(std::string_view pipeline);

using CameraSupervisorResult = std::expected<CameraStart, CameraError>;

struct CameraSupervisorInputs {
  // The result's one way back; a receiver that has gone drops it, which
  // kills and reaps a started camera.
  std::function<void(CameraSupervisorResult)> send;
  std::optional<std::string> wanted_camera;
  std::optional<std::string> pipeline_override;  // CAMERA_PIPELINE
  // Consulted only when a camera is wanted by name.
  std::function<std::vector<CameraDevice>()> lister = list_cameras;
  std::shared_ptr<const std::atomic<bool>> stop;
  CameraMemoryStore* memory = &camera_memory();
};

// The supervisor thread's body: one result is sent, whatever happens.
void run_camera_supervisor(CameraSupervisorInputs inputs);

}  // namespace tavrin::call::capture
