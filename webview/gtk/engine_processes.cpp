// The web engine's processes at this image's end. Each ends by itself once
// its connection to the app closes, but only from its event loop's wait: a
// page stuck in a loop (of its own code, or of calls that wait), a main
// thread parked, or a process stopped, would outlive the image that
// started it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "base/child_process.hpp"
#include "webview/engine_looks.hpp"
#include "webview/gtk/core.hpp"

namespace tavrin::webview {

namespace {

// A page left a request of the app unanswered past its bound.
std::atomic<bool> g_page_found_stuck{false};

}  // namespace

namespace gtk {

ChildBound engine_process_bound(pid_t pid) {
  const EngineProcess kind = engine_look(pid).kind;
  if (kind == EngineProcess::None) return {};
  // Counted from the exec, the image before's end, where it said when that
  // came; its web processes are gone by the end's bound, and its network
  // process has its own time after them.
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds since = std::clamp<std::chrono::nanoseconds>(
      now - this_image().exec_at.value_or(now), std::chrono::nanoseconds(0), kEngineEndBound);
  // A stopped one never ends by itself: it goes as soon as it is seen so.
  // The network process has its second from when the web processes went,
  // at most from their bound.
  if (kind == EngineProcess::Web) return {kEngineEndBound - since, true, std::nullopt};
  return {kEngineEndBound + kEngineNetworkAfterWeb - since, true, kEngineNetworkAfterWeb};
}

void end_stopped_engine_processes() {
  (void)kill_stopped_engine_processes_among(children_of_thread(::getpid()));
}

}  // namespace gtk

void note_unanswered_page() {
  g_page_found_stuck.store(true);
}

void end_engine_processes() {
  // The main thread's alone: the engine starts its processes on the thread
  // its calls run on, and a restarted image's main thread holds those the
  // image before left. Each of the app's sixty-odd threads' lists would
  // cost the end a millisecond.
  (void)end_engine_processes_among(children_of_thread(::getpid()), g_page_found_stuck.load());
}

void end_engine_processes_while(const std::function<void()>& meanwhile) {
  // Off the main thread, the main loop would go on meanwhile: the engine,
  // finding a web process it started killed before it told its process ID,
  // would abort the app, and a page whose process ended would be loaded
  // again. The caller ends the process next, so the loop stays held.
  gtk::hold_main_loop_for_the_end();
  struct Ending {
    std::thread thread;
    ~Ending() {
      if (thread.joinable()) thread.join();
    }
  } ending;
  try {
    ending.thread = std::thread(end_engine_processes);
  } catch (const std::system_error&) {
    end_engine_processes();  // no thread to be had: one after the other
  }
  meanwhile();
}

}  // namespace tavrin::webview
