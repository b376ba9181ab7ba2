// The web engine's processes at this image's end. Each ends by itself once
// its connection to the app closes, but only from its event loop's wait: a
// page stuck in a loop (of its own code, or of calls that wait), a main
// thread parked, or a process stopped, would outlive the image that
// started it.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "base/fs.hpp"
#include "webview/engine_looks.hpp"
#include "webview/gtk/core.hpp"

namespace tavrin::webview {

namespace {

using EndClock = std::chrono::steady_clock;

// The network process writes what the pages stored before it ends by
// itself, some tens of milliseconds after its connection closed; in the
// image after a restart it has this long before it is killed.
constexpr std::chrono::seconds kEngineNetworkBound{1};

// A page left a request of the app unanswered past its bound.
std::atomic<bool> g_page_found_stuck{false};

// One process the end watches until it is judged.
struct Watched {
  pid_t pid = 0;
  // Held before its name is read: the engine reaps its own children, and a
  // process ID reaped meanwhile may name another process by then.
  UniqueFd held;
  EngineLook first;  // as the end found it
};

void kill_engine_process(const Watched& w) {
#ifdef SYS_pidfd_send_signal
  if (w.held.get() >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, w.held.get(), SIGKILL, nullptr, 0);
    return;
  }
#endif
  ::kill(w.pid, SIGKILL);
}

}  // namespace

namespace gtk {

std::optional<std::chrono::nanoseconds> engine_process_bound(pid_t pid) {
  if (engine_look(pid).kind == EngineProcess::Network) return kEngineNetworkBound;
  return std::nullopt;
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
  const auto began = EndClock::now();
  const bool stuck = g_page_found_stuck.load();
  std::vector<Watched> watched;
  // Whether `w` is judged by its look now (killed if that is the verdict).
  const auto judged = [&](const Watched& w) {
    const EngineVerdict verdict =
        engine_verdict(w.first, engine_look(w.pid), EndClock::now() - began, stuck);
    if (verdict == EngineVerdict::Killed) kill_engine_process(w);
    return verdict != EngineVerdict::LookAgain;
  };
  for (pid_t pid : children_of_thread(::getpid())) {
    const int fd = open_pidfd(pid);
    if (fd < 0 && errno != ENOSYS) continue;  // gone already
    Watched w{pid, UniqueFd(fd), engine_look(pid)};
    if (!judged(w)) watched.push_back(std::move(w));
  }
  while (!watched.empty()) {
    std::this_thread::sleep_for(kEngineLookEvery);
    std::erase_if(watched, judged);
  }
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
