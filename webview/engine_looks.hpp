// How the app's end judges one of the web engine's processes: by looks at
// /proc a millisecond apart, each telling where its main thread stands. A
// web process ends by itself once its connection to the app closes, but
// only from its event loop's wait: one that is anywhere else when the end
// comes has to get back there first, and one that never does (a page's
// endless loop, a loop of calls that wait, a thread parked for good) would
// outlive the app.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tavrin::webview {

enum class EngineProcess : std::uint8_t { None, Web, Network };

// Where a process's main thread stands at one look.
enum class EngineThreadAt : std::uint8_t {
  Running,           // on a core, or ready to be
  ItsLoopsWait,      // blocked in its event loop's wait (poll, ppoll, epoll): idle
  BlockedElsewhere,  // blocked in another call (a reply's wait, pause), or in none
  Blocked,           // blocked, where cannot be told (its syscall file is not ours to read)
};

// From the text of /proc/<pid>/task/<pid>/syscall (empty where it could not
// be read: that takes the rights to trace the process, which Yama's
// stricter settings keep even from a parent) and the thread's state letter,
// which tells a blocked thread without those rights.
EngineThreadAt engine_thread_at(std::string_view syscall_text, char state);

// How one process stands at one look.
struct EngineLook {
  EngineProcess kind = EngineProcess::None;
  bool gone = false;     // ended (a zombie) or no longer there
  bool stopped = false;  // by a signal or a debugger: it cannot end by itself
  EngineThreadAt at = EngineThreadAt::Running;
  std::uint64_t ran_ns = 0;  // the time on a core its stat counts
};

// From the texts of a stat file (empty: gone) and of its main thread's
// syscall file: a web process's main thread's (/proc/<pid>/task/<pid>/stat),
// the network process's own (/proc/<pid>/stat, its threads' times summed).
// Either gives the main thread's state.
EngineLook engine_look_of(std::string_view stat_text, std::string_view syscall_text);
// Process `pid` now.
EngineLook engine_look(pid_t pid);

// A web process is looked at this often until it is judged. The end's own
// request may have just woken a healthy one: it is back in its loop's wait
// a millisecond or so later.
inline constexpr std::chrono::milliseconds kEngineLookEvery{1};
// A web process not back in its loop's wait by then is killed: a busy
// page's task has ended by then, and one that loops, waits in a loop for
// what it asks, or is parked, shows no progress.
inline constexpr std::chrono::milliseconds kEngineLookAtMost{1000};
// The bound instead once a page left a request of the app unanswered past
// its own bound: a web process of the engine is stuck, and which one cannot
// be told (the engine does not say which process shows which page), so no
// web process is waited for beyond what a healthy one takes to be idle.
// The network process is judged then too: one that ran on a core for half
// of that time writes what such a page flooded it with (a loop of storage
// writes), seconds of work past the app's end, and is killed.
inline constexpr std::chrono::milliseconds kEngineLookAtMostOnceStuck{100};

enum class EngineVerdict : std::uint8_t {
  LookAgain,
  Left,    // ended already, or ends by itself: not touched again
  Killed,  // to be killed now
};

// What the look `now`, `since` the end began, says of a process that the
// end found as `first`; `stuck`: a page was found stuck (see above).
EngineVerdict engine_verdict(const EngineLook& first, const EngineLook& now,
                             std::chrono::nanoseconds since, bool stuck);

}  // namespace tavrin::webview
