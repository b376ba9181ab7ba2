// Preloaded into the app by the tests (LD_PRELOAD, which the web engine
// passes on to the processes it starts). In the engine's web and network
// processes, engine_loop_signal() makes the thread it reaches loop for good,
// as a page's `while (true) {}` holds its web process's main thread, while
// the process's other threads run on; a web process that ends by itself
// (not killed) says so as it exits ("engine process <pid> ends by itself").
// With TAVRIN_TEST_WEB_PROCESS_STOP set, a web process stops itself as it
// starts, before it has told the engine its process ID (the engine's
// earliest moment). With TAVRIN_TEST_SLOW_FLUSH_MS set, the app's flushes of
// its log file take that long: its end then lasts, as on a busy machine.
// Every other program (the service, helpers) is left as it is.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tests/app/shell/gui/preload/engine_loop.hpp"

namespace {

// "engine process <pid><rest>" on standard error, in one write; only
// async-signal-safe calls.
void say(const char* rest) {
  char line[96] = "engine process ";
  size_t n = strlen(line);
  char digits[16];
  size_t count = 0;
  for (unsigned pid = unsigned(getpid()); count == 0 || pid != 0; pid /= 10)
    digits[count++] = char('0' + pid % 10);
  while (count != 0) line[n++] = digits[--count];
  for (; *rest != 0 && n < sizeof line; ++rest) line[n++] = *rest;
  (void)!write(STDERR_FILENO, line, n);
}

// Says so first ("engine process <pid> loops"), for the test to wait on.
void loop_for_good(int) {
  say(" loops\n");
  for (;;) asm volatile("" ::: "memory");
}

bool is_web_process() {
  return strcmp(program_invocation_short_name, "WebKitWebProcess") == 0;
}

__attribute__((constructor)) void take_the_loop_signal() {
  const char* name = program_invocation_short_name;
  if (!is_web_process() && strcmp(name, "WebKitNetworkProcess") != 0) return;
  if (is_web_process() && getenv("TAVRIN_TEST_WEB_PROCESS_STOP") != nullptr) raise(SIGSTOP);
  struct sigaction action {};
  action.sa_handler = loop_for_good;
  sigemptyset(&action.sa_mask);
  sigaction(tavrin::test::engine_loop_signal(), &action, nullptr);
}

// Runs as the process exits by itself; a killed one never gets here.
__attribute__((destructor)) void say_it_ends() {
  if (is_web_process()) say(" ends by itself\n");
}

}  // namespace

extern "C" int fdatasync(int fd) {
  using Call = int (*)(int);
  static const auto next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "fdatasync"));
  if (const char* ms = getenv("TAVRIN_TEST_SLOW_FLUSH_MS");
      ms != nullptr && strcmp(program_invocation_short_name, "tavrin-desktop") == 0) {
    const long wait = strtol(ms, nullptr, 10);
    const timespec pause{wait / 1000, (wait % 1000) * 1'000'000};
    nanosleep(&pause, nullptr);
  }
  return next ? next(fd) : 0;
}
