// Later launches' hand-overs, acted on one at a time in the order they came.
// A page hears only the events it listens for, and the page listens once it
// has loaded, which is when it takes what the first launch queued. So until
// the page has taken those queues, hand-overs are kept: what they carry then
// reaches the page after the first launch's own items. A page that never
// takes them (it failed to load) holds them only until the bound has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::shell {

// The first launch's queues, each taken once by the page.
enum class LaunchQueue : std::uint8_t { View = 1, Links = 2, CalendarFile = 4 };

struct Handover {
  std::vector<std::string> argv;
  std::string cwd;
  // Tells the later launch, once and from any thread: true once its
  // arguments were acted on, false when this instance is ending instead.
  std::function<void(bool taken)> answer;
};

class HandoverQueue {
 public:
  // Acts on one hand-over on the GUI thread; `done` is called, from any
  // thread, once what it carries has gone to the page or its tasks ended.
  using Handler = std::function<void(const Handover&, std::function<void()> done)>;
  // Runs work on the GUI thread after what is queued there, never at once.
  using Post = std::function<void(std::function<void()>)>;

  // How long a page that takes nothing holds the hand-overs after setup.
  static constexpr std::chrono::seconds kPageBound{15};

  void arrive(Handover handover);
  // The app is set up: from here `handler` acts on hand-overs, once the page
  // has taken every queue or `bound_passed` was called.
  void ready(Handler handler, Post post);
  void queue_taken(LaunchQueue queue);
  void bound_passed();
  // The app is ending: kept hand-overs and any that still come are refused.
  // One being acted on finishes.
  void close();

  // How many wait; for tests and the log.
  std::size_t waiting() const;

 private:
  void pump(std::unique_lock<std::mutex> lock);
  void finished();

  mutable std::mutex mu_;
  std::deque<Handover> kept_;
  Handler handler_;
  Post post_;
  std::uint8_t taken_ = 0;
  bool set_up_ = false;
  bool open_ = false;    // the page takes events: hand-overs go ahead
  bool busy_ = false;    // one is being acted on
  bool closed_ = false;  // ending
};

}  // namespace tavrin::shell
