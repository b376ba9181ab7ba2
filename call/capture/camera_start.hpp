// One (re)start of a call's camera, run on a short-lived thread of its own
// that answers the camera loop once over a one-shot channel. The loop polls
// the channel without waiting; a loop that gives up on the start drops its
// end, and the answer that comes later is dropped with it, which kills and
// reaps a camera child that did start.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "call/capture/camera_supervisor.hpp"

namespace tavrin::call::capture {

struct CameraAnswerSlot;

// The start's end: sends at most once; dropping it unsent closes the channel.
class CameraAnswerSender {
 public:
  explicit CameraAnswerSender(std::shared_ptr<CameraAnswerSlot> slot);
  CameraAnswerSender(CameraAnswerSender&&) noexcept = default;
  CameraAnswerSender& operator=(CameraAnswerSender&&) noexcept;
  CameraAnswerSender(const CameraAnswerSender&) = delete;
  CameraAnswerSender& operator=(const CameraAnswerSender&) = delete;
  ~CameraAnswerSender();

  // Kept for the receiver, or dropped here when the receiver has gone.
  void send(CameraSupervisorResult answer);

 private:
  void close();
  std::shared_ptr<CameraAnswerSlot> slot_;
};

struct CameraAnswerPending {};
struct CameraAnswerClosed {};  // the start ended without answering
using CameraAnswerPoll =
    std::variant<CameraAnswerPending, CameraAnswerClosed, CameraSupervisorResult>;

// The loop's end: dropping it drops an answer not taken and any still to come.
class CameraAnswerReceiver {
 public:
  explicit CameraAnswerReceiver(std::shared_ptr<CameraAnswerSlot> slot);
  CameraAnswerReceiver(CameraAnswerReceiver&&) noexcept = default;
  CameraAnswerReceiver& operator=(CameraAnswerReceiver&&) noexcept;
  CameraAnswerReceiver(const CameraAnswerReceiver&) = delete;
  CameraAnswerReceiver& operator=(const CameraAnswerReceiver&) = delete;
  ~CameraAnswerReceiver();

  // Never waits.
  CameraAnswerPoll poll();

 private:
  void abandon();
  std::shared_ptr<CameraAnswerSlot> slot_;
};

std::pair<CameraAnswerSender, CameraAnswerReceiver> camera_answer_channel();

// The start thread's body: chooses the camera (the preferred one by name,
// else the pipeline text, else the default sources), runs the candidates
// until one gives its first frame and answers with the running camera and
// that frame, or with the error. `stop` is the camera feed's flag, looked at
// before each candidate.
void start_camera_capture(CameraAnswerSender answer, std::optional<std::string> preferred_camera,
                          std::optional<std::string> camera_pipeline,
                          std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace tavrin::call::capture
