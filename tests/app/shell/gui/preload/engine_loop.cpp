// Preloaded into the app by the tests (LD_PRELOAD, which the web engine
// passes on to the processes it starts): in the engine's web and network
// processes, engine_loop_signal() makes the thread it reaches loop for good,
// as a page's `while (true) {}` holds its web process's main thread, while
// the process's other threads run on. Every other program (the app itself,
// the service, helpers) is left as it is.
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "tests/app/shell/gui/preload/engine_loop.hpp"

namespace {

// Says so on standard error first ("engine process <pid> loops"), for the
// test to wait on; only async-signal-safe calls.
void loop_for_good(int) {
  char line[64] = "engine process ";
  size_t n = strlen(line);
  char digits[16];
  size_t count = 0;
  for (unsigned pid = unsigned(getpid()); count == 0 || pid != 0; pid /= 10)
    digits[count++] = char('0' + pid % 10);
  while (count != 0) line[n++] = digits[--count];
  for (const char* rest = " loops\n"; *rest != 0;) line[n++] = *rest++;
  (void)!write(STDERR_FILENO, line, n);
  for (;;) asm volatile("" ::: "memory");
}

__attribute__((constructor)) void take_the_loop_signal() {
  const char* name = program_invocation_short_name;
  if (strcmp(name, "WebKitWebProcess") != 0 && strcmp(name, "WebKitNetworkProcess") != 0) return;
  struct sigaction action {};
  action.sa_handler = loop_for_good;
  sigemptyset(&action.sa_mask);
  sigaction(tavrin::test::engine_loop_signal(), &action, nullptr);
}

}  // namespace
