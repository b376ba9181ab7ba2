// A restart under way, told to later launches by a file beside the
// instance's name: the image that restarts lets its bus name go before the
// exec, and the restarted image (the same process) asks for it again only
// once it has started. A launch that finds the name free meanwhile, or whose
// call goes unanswered at the exec, waits for that image and hands over to
// it, instead of starting as a second instance.
//
// The file is anyone's to write in the user's folder, so it is read as
// untrusted: what makes it live is a lock the restarting process holds on
// it, on a descriptor that stays open across its exec and that the kernel
// lets go when the process ends, whatever pid namespace each side runs in.
//
// The folder is the user's, shared by all of the user's sessions, and the
// name is only one bus's: a mark names the bus it is for by the bus's id
// (org.freedesktop.DBus.GetId), and a launch on another bus, which no
// restart of this instance concerns, does not believe it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace tavrin::webview {

// How long a mark holds at most: past it, a restarted image that has not
// asked for its name yet is taken to have failed, and launches go on. A mark
// whose bound lies further from its writing is not believed.
inline constexpr std::chrono::milliseconds kRestartMarkBound{30'000};

// The mark of the instance named `bus_name` in `folder`.
std::filesystem::path restart_mark_path(const std::filesystem::path& folder,
                                        std::string_view bus_name);
// Where a restart marks the instance named `bus_name`: the user's runtime
// folder and, where that is another, `fallback_dir`, the one a launch
// without XDG_RUNTIME_DIR takes for it (the user's cache folder). A launch
// reads the first.
std::vector<std::filesystem::path> restart_mark_paths(const std::filesystem::path& runtime_dir,
                                                      const std::filesystem::path& fallback_dir,
                                                      std::string_view bus_name);

// A mark this process wrote and holds, until it removes it or ends.
class RestartMark {
 public:
  // Writes the mark at `file` for the bus whose id is `bus_id` (32 hex
  // digits), replaced whole so that a reader never sees half of one, for
  // `bound` from now, and holds its lock. The descriptor is close-on-exec:
  // a restart keeps it open across its exec alone (exec_keeping).
  static Result<RestartMark> write(const std::filesystem::path& file, std::string_view bus_id,
                                   std::chrono::milliseconds bound = kRestartMarkBound);
  // The mark at `file` that the image before passed on as `fd`, where `fd`
  // is that file's; nothing otherwise.
  static std::optional<RestartMark> adopt(const std::filesystem::path& file, int fd);

  int fd() const { return fd_.get(); }
  // Removes the file, where it is still this mark's, and lets the lock go.
  void remove();

 private:
  RestartMark(std::filesystem::path file, UniqueFd fd)
      : file_(std::move(file)), fd_(std::move(fd)) {}
  std::filesystem::path file_;
  UniqueFd fd_;
};

// How long at most the restart under way at `file` on the bus whose id is
// `bus_id` holds yet; nothing where none is. One is under way where a
// regular file of this user's stands there (no link followed, nothing else
// opened, without blocking, a few bytes read), of a mark's exact form,
// naming that bus, whose lock a process holds, and whose bound, no more
// than kRestartMarkBound past its writing, has not passed.
std::optional<std::chrono::milliseconds> restart_mark_left(const std::filesystem::path& file,
                                                           std::string_view bus_id);
inline bool restart_mark_live(const std::filesystem::path& file, std::string_view bus_id) {
  return restart_mark_left(file, bus_id).has_value();
}
// Whether the restart at `file` on that bus passed its bound with its mark
// still held: the restarted image has not taken the instance's name back
// (it removes the mark as it does), and the image before's connection,
// which nothing reads, still holds it.
bool restart_mark_overdue(const std::filesystem::path& file, std::string_view bus_id);
// Removes such an overdue mark, once a launch took the name from that
// connection: later launches then hand over to that launch. Whether it did.
bool remove_overdue_restart_mark(const std::filesystem::path& file, std::string_view bus_id);

// The descriptors of the marks the image before passed on through the
// environment's `variable` ("3,4"): each an open regular file of this
// user's, made close-on-exec here. Others named there are left alone.
std::vector<int> inherited_restart_marks(const char* variable);
// The environment's text for passing `marks` on to the image a restart
// starts ("3,4"), after the unique name of the connection that holds the
// instance's name where there is one ("owner=:1.42,3,4").
std::string restart_marks_text(const std::vector<RestartMark>& marks, std::string_view owner = {});

// What a restart passes on to the image it starts, in its environment: the
// process's name; the descriptor of its connection to the session bus,
// which holds the instance's name until the new image has taken it; and the
// form, with the marks' descriptors. The form's text (the marks' variable)
// is "v2,exec=<ms>,owner=<unique name>,3,4": its version, when the exec
// came (the steady clock, the same in every process), the unique name of
// the connection that crosses the exec (the bus tells a connection its own
// only at its Hello), then the descriptors. An image of the version before,
// whose form was the descriptors alone, takes the descriptors and skips
// what names none; the bus's descriptor is the number alone in both.
struct PassedRestart {
  std::string name;
  int bus = -1;
  // The unique name the form gives the bus's connection; empty where none.
  std::string owner;
  std::vector<int> marks;
  // Where the form says (this version's, not the one before's).
  std::optional<std::chrono::steady_clock::time_point> exec_at;
};
std::string restart_form_text(std::chrono::steady_clock::time_point exec_at,
                              std::string_view marks_text);
// What the image before passed on (the three variables' values: `name`,
// `bus`, `form`), believed only together, and only where `bus` names a
// stream socket connected to the bus at `bus_address`: then the bus's
// descriptor and the marks' are made close-on-exec. Nothing otherwise (one
// missing, forged, another session's bus's), and nothing named is touched.
std::optional<PassedRestart> passed_restart(const char* name, const char* bus, const char* form,
                                            std::string_view bus_address);

// The same of an image that held no name, having no session bus: `name` and
// this version's `form`, with its exec's moment, and no bus's descriptor
// (`bus` unset), believed only where `a_bus_answers` (asked last, once the
// rest holds) says no bus can be had now, judged as the image before judged
// it: by an attempt at the session bus as the single instance makes it,
// which a socket that takes a connection and drops it unanswered fails as
// surely as a missing one. Nothing otherwise.
std::optional<PassedRestart> passed_restart_without_bus(const char* name, const char* bus,
                                                        const char* form,
                                                        const std::function<bool()>& a_bus_answers);

// The session bus's address as GLib finds it, without starting a bus:
// DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in the user's runtime
// folder where one stands there; empty where neither.
std::string session_bus_address();
// Whether `fd` is a stream socket connected to the bus at `address`, in
// D-Bus's form: entries apart by ";", each "unix:path=", "unix:abstract="
// or "tcp:host=...,port=..." (a numeric host), values %-escaped.
bool socket_of_the_bus(int fd, std::string_view address);

// Runs `exec` (a replacement of the process's image: its execve calls,
// returning the errno of the last that failed) with the descriptors `keep`
// open across it and every other one closed, without touching the
// process's own descriptor table: on a thread of its own, which first takes
// a copy of that table for itself alone and clears close-on-exec there. A
// child another thread starts meanwhile inherits none of them, and should
// the exec fail, they are close-on-exec as before. Where the kernel refuses
// that copy (unshare), in the process's table: every other descriptor
// close-on-exec there, as before the web engine starts a process, and the
// kept ones close-on-exec again should the exec fail; a child another
// thread starts in that moment without closing what it does not use (the
// app's own close everything past their standard streams) would inherit
// them. The errno of the failure (that of the thread, where none could be
// had).
int exec_keeping(const std::vector<int>& keep, const std::function<int()>& exec);
// The name of the thread exec_keeping runs the exec on.
inline constexpr const char* kRestartExecThread = "restart-exec";

}  // namespace tavrin::webview
