#include "call/capture/camera_supervisor.hpp"

#include <algorithm>
#include <variant>

namespace tavrin::call::capture {

std::vector<std::size_t> order_camera_candidates(const CameraMemory& memory,
                                                 const std::vector<std::string>& candidates) {
  auto bad_position = [&](const std::string& text) {
    return std::find(memory.bad.begin(), memory.bad.end(), text) - memory.bad.begin();
  };
  const auto bad_count = static_cast<std::ptrdiff_t>(memory.bad.size());
  std::vector<std::size_t> order;
  order.reserve(candidates.size());
  std::optional<std::size_t> first;
  if (memory.good && bad_position(*memory.good) == bad_count) {
    auto it = std::find(candidates.begin(), candidates.end(), *memory.good);
    if (it != candidates.end()) first = static_cast<std::size_t>(it - candidates.begin());
  }
  if (first) order.push_back(*first);
  std::vector<std::pair<std::ptrdiff_t, std::size_t>> failed;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (first == i) continue;
    const std::ptrdiff_t position = bad_position(candidates[i]);
    if (position == bad_count)
      order.push_back(i);
    else
      failed.emplace_back(position, i);
  }
  // Equal texts share a position; the stable sort keeps them in list order.
  std::stable_sort(failed.begin(), failed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [position, index] : failed) order.push_back(index);
  return order;
}

void mark_camera_pipeline_bad(CameraMemory& memory, std::string_view pipeline) {
  std::erase(memory.bad, pipeline);
  memory.bad.emplace_back(pipeline);
}

void mark_camera_pipeline_good(CameraMemory& memory, std::string_view pipeline) {
  memory.good = std::string(pipeline);
  memory.bad.clear();
}

std::vector<std::size_t> CameraMemoryStore::order(
    const std::vector<std::string>& candidates) const {
  std::lock_guard hold(lock_);
  return order_camera_candidates(memory_, candidates);
}

void CameraMemoryStore::note_failed(std::string_view pipeline) {
  std::lock_guard hold(lock_);
  mark_camera_pipeline_bad(memory_, pipeline);
}

void CameraMemoryStore::note_working(std::string_view pipeline) {
  std::lock_guard hold(lock_);
  mark_camera_pipeline_good(memory_, pipeline);
}

CameraMemory CameraMemoryStore::snapshot() const {
  std::lock_guard hold(lock_);
  return memory_;
}

CameraMemoryStore& camera_memory() {
  static CameraMemoryStore store;
  return store;
}

void note_camera_device_failed(std::string_view pipeline) {
  camera_memory().note_failed(pipeline);
}

void note_camera_device_working(std::string_view pipeline) {
  camera_memory().note_working(pipeline);
}

void run_camera_supervisor(CameraSupervisorInputs inputs) {
  std::vector<CameraDevice> cameras;
  if (inputs.wanted_camera && inputs.lister) cameras = inputs.lister();
  const CameraSourceChoice choice =
      choose_camera_source(cameras, inputs.wanted_camera, inputs.pipeline_override);
  const CameraSize size = requested_camera_size();
  std::vector<std::string> candidates;
  if (const auto* device = std::get_if<CameraFromDevice>(&choice))
    candidates = device_camera_candidates(device->source, size.width, size.height);
  else if (const auto* pipeline = std::get_if<CameraFromPipeline>(&choice))
    candidates = default_camera_candidates(pipeline->pipeline, size.width, size.height);
  else
    candidates = default_camera_candidates(std::nullopt, size.width, size.height);
  const std::vector<std::size_t> order = inputs.memory->order(candidates);
  static const std::atomic<bool> kNeverStopped{false};
  CameraSupervisorResult result =
      run_camera_pipeline(candidates, order, inputs.stop ? *inputs.stop : kNeverStopped);
  if (inputs.send) inputs.send(std::move(result));
}

}  // namespace tavrin::call::capture
