// How an image's end sees the web engine's processes it leaves: by looks at
// /proc a millisecond apart, each telling where a process's main thread
// stands. A web process ends by itself once its connection to the app
// closes, but only from its event loop's wait: one that is anywhere else
// then has to get back there first, and one that never does (a page's
// endless loop, a loop of calls that wait, a thread parked, a stop) would
// outlive the image. So the end closes the connections itself and watches
// each process until it is gone: none outlives its image by more than a
// moment, and a healthy one still ends by itself, writing what it holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::webview {

// Holder: a child of the app's own that nothing must keep past an end's
// bound: the one that keeps an ending app's memory through the end's exec
// (named by its process ID, not by its name), a restart's watcher.
enum class EngineProcess : std::uint8_t { None, Web, Network, Holder };

// The small image an ending app execs into, which also watches the engine's
// processes across a restart's exec (webview/end/main.cpp).
inline constexpr char kEndImageName[] = "tavrin-desktop-end";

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
  bool gone = false;     // ended (a zombie, or in its exit) or no longer there
  bool stopped = false;  // by a signal or a debugger: it cannot end by itself
  EngineThreadAt at = EngineThreadAt::Running;
  // When it started, in the kernel's ticks since boot: a process ID names
  // the process it named before only while this stays the same.
  std::uint64_t started = 0;
};

// From the texts of its main thread's stat file (/proc/<pid>/task/<pid>/stat;
// empty: gone) and syscall file.
EngineLook engine_look_of(std::string_view stat_text, std::string_view syscall_text);
// Process `pid` now.
EngineLook engine_look(pid_t pid);
// Whether process `pid`, a child of this one, runs the end image as a
// restart's watcher.
bool is_restart_watcher(pid_t pid);

// An ending process is looked at this often until it is gone. Its end's own
// closing of its connection may have just woken a healthy one: it is back in
// its loop's wait a millisecond or so later, and gone soon after.
inline constexpr std::chrono::milliseconds kEngineLookEvery{1};
// No web process outlives its image's end by more than this: one still
// there then (busy, parked, stopped, in a loop of waiting calls) is killed.
// A busy page's task has ended by then, and a healthy page has ended.
inline constexpr std::chrono::milliseconds kEngineEndBound{1000};
// The bound instead for a web process not idle in its loop's wait once a
// page left a request of the app unanswered past its own bound: a web
// process of the engine is stuck, and which one cannot be told (the engine
// does not say which process shows which page), so none is waited for
// beyond what a healthy one takes to get back to its loop's wait.
inline constexpr std::chrono::milliseconds kEngineLookAtMostOnceStuck{100};
// The network process writes what the pages stored and ends by itself once
// its connection to the app closed, some tens of milliseconds later; where
// the pages flooded it, later. It gets this long from the moment no web
// process of its image is left (none sends it more) before it is killed.
inline constexpr std::chrono::milliseconds kEngineNetworkAfterWeb{1000};
// Unless it still reads or writes then (the kernel's counts of its reads
// and writes moved within this long, or a thread of it waits on the disk):
// a busy machine or a slow disk keeps what the pages stored on its way, and
// a kill would lose it. It goes once its reads and writes stood still that
// long,
inline constexpr std::chrono::milliseconds kEngineNetworkStillFor{250};
// and this long after the last web process went at the latest.
inline constexpr std::chrono::milliseconds kEngineNetworkWritingAtMost{3000};
// The longest a watch by these bounds takes: its web processes to their
// bound, its network process its longest after them.
inline constexpr std::chrono::milliseconds kEngineWatchAtMost =
    kEngineEndBound + kEngineNetworkWritingAtMost;

enum class EngineVerdict : std::uint8_t {
  LookAgain,
  Left,    // gone, or no process of the engine: not looked at again
  Killed,  // to be killed now
};

// What the look `now`, `since` the end began, says of a process; `web_gone`:
// how long ago the end's last web process went, if it did; `stuck`: a page
// was found stuck (see above); `still_for`, of the network process: how long
// its reads and writes have stood still (unknown: for good).
EngineVerdict engine_verdict(const EngineLook& now, std::chrono::nanoseconds since,
                             std::optional<std::chrono::nanoseconds> web_gone, bool stuck,
                             std::chrono::nanoseconds still_for = std::chrono::nanoseconds::max());

// The kernel's counts of process `pid`'s reads and writes so far (calls and
// bytes, of files and pipes: its storage's), summed; nullopt where they
// cannot be read (gone, or not ours to read).
std::optional<std::uint64_t> engine_io_count(pid_t pid);
// Whether a thread of process `pid` is in a disk's wait (state D): a sync,
// or a write the kernel holds up.
bool engine_waits_on_a_disk(pid_t pid);

// Shuts down this process's end of each of its connections to the engine's
// processes (its sockets of sequenced packets with an unnamed peer): each
// process hears that the app's end has come, as it would at the process's
// exit. How many it shut down.
std::size_t close_engine_connections();

// The end of the engine's processes among `children`, this process's: their
// connections closed, each is looked at until it is gone, and killed when
// its verdict says so (never one that is no process of the engine). Its
// bounds count from `began`, the end's start. `holder`, a child too, where
// given (> 0), and each restart's watcher among them are watched under the
// web processes' bound: killed once found stopped or still there at the
// bound (the end watches the engine's processes itself; a watcher stopped
// would stay behind stopped for good). Each is held by a process descriptor
// where the system gives one, and named by its process ID otherwise: a child
// not reaped (this process reaps none of them) cannot be another. Returns
// once none of them is left, or each left is killed; how many were killed.
std::size_t end_engine_processes_among(
    const std::vector<pid_t>& children, bool stuck,
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now(),
    pid_t holder = -1);
// A process of the engine a restart's watcher watches: held by a process
// descriptor (taken: closed once done), or, where the system gave none, by
// its process ID and its start (EngineLook::started), which its parent, the
// restarted image, keeps its own: it reaps none of the image before's
// children while a watcher of them runs.
struct NamedProcess {
  pid_t pid = 0;
  int fd = -1;
  std::uint64_t started = 0;
};
// The same for processes this one may not be the parent of (the image
// before a restart's, watched across its exec). Their connections are not
// this process's: the exec closed them.
std::size_t end_engine_processes_named(const std::vector<NamedProcess>& named, bool stuck,
                                       std::chrono::steady_clock::time_point began);

// A restart's watcher is started as the restart begins, off the exec's way,
// and waits on a socket of sequenced packets for its orders, sent right
// before the exec: the exec's moment, whether a page was found stuck, and
// the engine's processes, each with a process descriptor where there is one
// ("v1 <exec ns> <stuck> <pid>...", the descriptors in that order), or its
// start where there is none ("v2 ... <pid>@<start>": sent only then, so
// that a watcher of the version before reads the orders it knows).
struct RestartOrders {
  std::chrono::steady_clock::time_point exec_at;
  bool stuck = false;
  std::vector<NamedProcess> named;  // received: close-on-exec, the watcher's to close
};
// At most this many processes go in one order.
inline constexpr std::size_t kRestartOrdersAtMost = 64;
// Whether the orders went whole over `socket`.
bool send_restart_orders(int socket, const RestartOrders& orders);
// The orders from `socket`; nullopt at its end of file (the restart did not
// come to the exec) or where they cannot be read.
std::optional<RestartOrders> receive_restart_orders(int socket);

// Kills those of the engine's processes among `children` that are stopped:
// nothing ends them by themselves. How many.
std::size_t kill_stopped_engine_processes_among(const std::vector<pid_t>& children);

}  // namespace tavrin::webview
