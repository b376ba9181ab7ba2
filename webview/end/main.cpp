// The image an ending app execs into once its last writes are done: the
// app's memory is given back by that exec while its web engine's processes,
// told of the end already, are still ending. They stay this process's
// children, so it watches them to their end under the bounds the app's end
// began with, and then exits with the status the app chose.
//
// A child of the app that shares the app's memory, the holder, gives that
// memory back in its own exit; it is watched to that exit too, and killed
// as a web process would be should it be stopped or still there at the
// bound.
//
// Arguments: <status> <the end's start, CLOCK_MONOTONIC in ns> <stuck: 0 or 1>
// [<the holder's process ID, -1 for none>]
//
// Or, started by a restart as it begins: `restart`, its orders to come over
// the socket at 3 right before the exec (receive_restart_orders): the
// image before's engine processes, each named by a process descriptor (or,
// where the system gives none, by its process ID and start). The
// restarted image reaps them, whatever it does before its main; this bounds
// them from the exec, and ends once none is left, or at once should the
// restart not come to its exec. The form an earlier image started it with
// stands too: `restart` <the exec's moment, ns> <stuck> <process ID>...,
// each named by a process descriptor at 3 on in that order.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/child_process.hpp"
#include "webview/engine_looks.hpp"

namespace {

template <typename T>
bool parse(const char* text, T& out) {
  const std::string_view s(text);
  return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc() && !s.empty();
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  namespace webview = tavrin::webview;
  int status = 1;
  std::int64_t began_ns = 0;
  int stuck = 0;
  Clock::time_point began = Clock::now();
  if (argc == 2 && std::string_view(argv[1]) == "restart") {
    const std::optional<webview::RestartOrders> orders = webview::receive_restart_orders(3);
    if (!orders) return 0;
    (void)webview::end_engine_processes_named(orders->named, orders->stuck,
                                              std::min(Clock::now(), orders->exec_at));
    return 0;
  }
  if (argc >= 4 && std::string_view(argv[1]) == "restart") {
    if (!parse(argv[2], began_ns) || !parse(argv[3], stuck)) return 1;
    began = std::min(began, Clock::time_point(std::chrono::nanoseconds(began_ns)));
    std::vector<webview::NamedProcess> named;
    for (int i = 4; i < argc; ++i) {
      pid_t pid = 0;
      if (parse(argv[i], pid)) named.push_back({pid, 3 + (i - 4)});
    }
    (void)webview::end_engine_processes_named(named, stuck != 0, began);
    return 0;
  }
  pid_t holder = -1;
  // Started otherwise than by the app's end: the engine's processes among
  // its children still get their bounds, counted from now.
  if ((argc == 4 || (argc == 5 && parse(argv[4], holder))) && parse(argv[1], status) &&
      parse(argv[2], began_ns) && parse(argv[3], stuck))
    began = std::min(began, Clock::time_point(std::chrono::nanoseconds(began_ns)));
  else
    status = 1, stuck = 0, holder = -1;
  (void)webview::end_engine_processes_among(tavrin::children_of_thread(::getpid()), stuck != 0,
                                            began, holder);
  ::_exit(status & 0xff);
}
