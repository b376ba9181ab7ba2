#include "call/capture/camera_start.hpp"

#include <mutex>

namespace tavrin::call::capture {

struct CameraAnswerSlot {
  std::mutex lock;
  std::optional<CameraSupervisorResult> answer;
  bool sender_done = false;    // answered, or gave up
  bool receiver_gone = false;  // nobody will take the answer
};

CameraAnswerSender::CameraAnswerSender(std::shared_ptr<CameraAnswerSlot> slot)
    : slot_(std::move(slot)) {}

CameraAnswerSender& CameraAnswerSender::operator=(CameraAnswerSender&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

CameraAnswerSender::~CameraAnswerSender() {
  close();
}

void CameraAnswerSender::close() {
  if (!slot_) return;
  std::lock_guard hold(slot_->lock);
  slot_->sender_done = true;
  slot_.reset();
}

void CameraAnswerSender::send(CameraSupervisorResult answer) {
  if (!slot_) return;
  {
    std::lock_guard hold(slot_->lock);
    slot_->sender_done = true;
    if (!slot_->receiver_gone) slot_->answer = std::move(answer);
  }
  slot_.reset();
  // An answer nobody takes ends here, outside the lock: a started camera
  // is killed and reaped.
}

CameraAnswerReceiver::CameraAnswerReceiver(std::shared_ptr<CameraAnswerSlot> slot)
    : slot_(std::move(slot)) {}

CameraAnswerReceiver& CameraAnswerReceiver::operator=(CameraAnswerReceiver&& other) noexcept {
  if (this != &other) {
    abandon();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

CameraAnswerReceiver::~CameraAnswerReceiver() {
  abandon();
}

void CameraAnswerReceiver::abandon() {
  if (!slot_) return;
  std::optional<CameraSupervisorResult> dropped;
  {
    std::lock_guard hold(slot_->lock);
    slot_->receiver_gone = true;
    dropped = std::exchange(slot_->answer, std::nullopt);
  }
  slot_.reset();
}

CameraAnswerPoll CameraAnswerReceiver::poll() {
  if (!slot_) return CameraAnswerClosed{};
  std::lock_guard hold(slot_->lock);
  if (slot_->answer) {
    CameraSupervisorResult answer = std::move(*slot_->answer);
    slot_->answer.reset();
    slot_->receiver_gone = true;  // one answer only
    return answer;
  }
  if (slot_->sender_done) return CameraAnswerClosed{};
  return CameraAnswerPending{};
}

std::pair<CameraAnswerSender, CameraAnswerReceiver> camera_answer_channel() {
  auto slot = std::make_shared<CameraAnswerSlot>();
  return {CameraAnswerSender(slot), CameraAnswerReceiver(slot)};
}

void start_camera_capture(CameraAnswerSender answer, std::optional<std::string> preferred_camera,
                          std::optional<std::string> camera_pipeline,
                          std::shared_ptr<const std::atomic<bool>> stop) {
  auto channel = std::make_shared<CameraAnswerSender>(std::move(answer));
  CameraSupervisorInputs inputs;
  inputs.send = [channel](CameraSupervisorResult result) { channel->send(std::move(result)); };
  inputs.wanted_camera = std::move(preferred_camera);
  inputs.pipeline_override = std::move(camera_pipeline);
  inputs.stop = std::move(stop);
  run_camera_supervisor(std::move(inputs));
}

}  // namespace tavrin::call::capture
