// The web engine's processes at this image's end. Each ends by itself once
// its connection to the app closes, but only from its event loop's wait: a
// page stuck in a loop (of its own code, or of calls that wait), a main
// thread parked, or a process stopped, would outlive the image that
// started it.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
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

namespace {

// The small image the end execs into (webview/end/main.cpp), beside this
// program as a build leaves it, or where an install puts it. Returns only
// where none could be started. Its environment is empty: it reads none.
void exec_end_image(int status, std::chrono::steady_clock::time_point began, bool stuck) {
  char exe[PATH_MAX];
  const ssize_t size = ::readlink("/proc/self/exe", exe, sizeof exe);
  if (size <= 0 || std::size_t(size) >= sizeof exe) return;
  // A program replaced while it runs reads "<path> (deleted)": its folder
  // is still the one it came from.
  const std::string_view path(exe, std::size_t(size));
  const std::string dir(path.substr(0, path.rfind('/') + 1));
  const std::string status_text = std::to_string(status);
  const std::string began_text = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(began.time_since_epoch()).count());
  char stuck_text[] = {stuck ? '1' : '0', '\0'};
  char name[] = "tavrin-desktop-end";
  char* const argv[] = {name, const_cast<char*>(status_text.c_str()),
                        const_cast<char*>(began_text.c_str()), stuck_text, nullptr};
  char* const envp[] = {nullptr};
  for (const char* where : {"", TAVRIN_END_IMAGE_DIR}) {
    const std::string program = dir + where + name;
    ::execve(program.c_str(), argv, envp);
  }
}

}  // namespace

void exit_with_engine_end(int status, const std::function<void()>& last_writes) {
  // Off the main thread, the main loop would go on meanwhile: the engine,
  // finding its web process gone before it told its process ID, would abort
  // the app, and a page whose process ended would be loaded again.
  gtk::hold_main_loop_for_the_end();
  const auto began = std::chrono::steady_clock::now();
  // Each hears its end now, not once this image is gone: a healthy one
  // ends while the last writes are made and the exec gives back this
  // image's memory.
  const std::vector<pid_t> children = children_of_thread(::getpid());
  const bool engine_left = std::any_of(children.begin(), children.end(), [](pid_t pid) {
    const EngineLook look = engine_look(pid);
    return look.kind != EngineProcess::None && !look.gone;
  });
  if (engine_left) (void)close_engine_connections();
  last_writes();
  if (engine_left) exec_end_image(status, began, g_page_found_stuck.load());
  // No image to go on in: this one watches them to their end. The main
  // thread's children alone: the engine starts its processes on the thread
  // its calls run on, and a restarted image's main thread holds those the
  // image before left.
  (void)end_engine_processes_among(children_of_thread(::getpid()), g_page_found_stuck.load(),
                                   began);
  ::_exit(status);
}

}  // namespace tavrin::webview
