// Later launches' hand-overs, acted on in the order they came. Until the
// main window's page listens, they are kept, not acted on: an instance that
// dies meanwhile has told no launch that its item arrived, so each starts as
// the instance with its own. Acting on one only queues its event for the
// page (kept there until heard) or starts its task, so no hand-over waits
// on the service or on a file for the one before it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::shell {

struct Handover {
  std::vector<std::string> argv;
  std::string cwd;
  // Tells the later launch, once and from any thread: true once its
  // arguments were acted on, false when this instance is ending instead.
  std::function<void(bool taken)> answer;
};

class HandoverQueue {
 public:
  // Acts on one hand-over on the GUI thread; once it returns, what the
  // hand-over carries is on its way to the page or its task has started.
  using Handler = std::function<void(const Handover&)>;
  // Runs work on the GUI thread after what is queued there, never at once.
  using Post = std::function<void(std::function<void()>)>;

  // How long after setup launches wait for a page that does not listen;
  // then they are answered, and what they carry waits for the page.
  static constexpr std::chrono::seconds kPageBound{15};

  void arrive(Handover handover);
  // The app is set up: from here `handler` acts on hand-overs, once the
  // main window's page listens or `bound_passed` was called.
  void ready(Handler handler, Post post);
  void page_listens();
  void bound_passed();
  // The app is ending: kept hand-overs and any that still come are refused.
  // One being acted on finishes.
  void close();

  // How many wait; for tests and the log.
  std::size_t waiting() const;

 private:
  void pump(std::unique_lock<std::mutex> lock);
  void act_on_kept();

  mutable std::mutex mu_;
  std::deque<Handover> kept_;
  Handler handler_;
  Post post_;
  bool set_up_ = false;
  bool listens_ = false;  // the main window's page has listened
  bool open_ = false;     // hand-overs are acted on as they come
  bool posted_ = false;   // the GUI thread will act on what is kept
  bool closed_ = false;   // ending
};

}  // namespace tavrin::shell
