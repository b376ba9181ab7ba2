// Preloaded into the app by the tests of a machine that refuses some of the
// kernel's calls, as a container's profile or an older kernel does: with
// TAVRIN_TEST_REFUSE set ("pidfd_open=EPERM,unshare=ENOSYS"), the app's
// first image installs a seccomp filter before its main runs, and from then
// on each call named there fails with that error, in the app, in the images
// it execs (a restart's, the end's) and in every process it starts. `clone`
// stands for the clone of a child that shares the caller's memory and is no
// thread and no spawn's (the app's memory holder); `clone3` for every one
// (glibc then falls back to clone). Should the filter not go in, the app
// says so on standard error ("refused calls not installed") and runs on.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/support/refuse_calls.hpp"

namespace {

struct Call {
  const char* name;
  long number;
};

// The calls the end and the restart make that a machine may refuse.
constexpr Call kCalls[] = {
    {"pidfd_open", SYS_pidfd_open}, {"pidfd_send_signal", SYS_pidfd_send_signal},
    {"waitid", SYS_waitid},         {"close_range", SYS_close_range},
    {"unshare", SYS_unshare},       {"clone", SYS_clone},
    {"clone3", SYS_clone3},         {"prctl", SYS_prctl},
};

long number_of(const char* name, size_t length) {
  for (const Call& call : kCalls)
    if (strlen(call.name) == length && strncmp(call.name, name, length) == 0) return call.number;
  return -1;
}

int error_of(const char* name, size_t length) {
  if (length == 5 && strncmp(name, "EPERM", 5) == 0) return EPERM;
  if (length == 6 && strncmp(name, "ENOSYS", 6) == 0) return ENOSYS;
  return -1;
}

void say(const char* text) {
  (void)!write(STDERR_FILENO, text, strlen(text));
}

__attribute__((constructor)) void refuse_the_named_calls() {
  const char* named = getenv("TAVRIN_TEST_REFUSE");
  if (named == nullptr || strcmp(program_invocation_short_name, "tavrin-desktop") != 0) return;
  // Installed once, by the first image: the images it execs keep it.
  if (getenv("WEBVIEW_RESTARTED") != nullptr) return;
  tavrin::test::RefusedCall calls[16];
  size_t count = 0;
  for (const char* at = named; *at != 0 && count < 16;) {
    const char* end = strchrnul(at, ',');
    const char* equals = static_cast<const char*>(memchr(at, '=', size_t(end - at)));
    const long number = equals ? number_of(at, size_t(equals - at)) : -1;
    const int error = equals ? error_of(equals + 1, size_t(end - equals - 1)) : -1;
    at = *end == ',' ? end + 1 : end;
    if (number < 0 || error < 0)
      say("refused calls: a name or an error not known\n");
    else
      calls[count++] = {number, error};
  }
  if (!tavrin::test::refuse_calls(calls, count)) say("refused calls not installed\n");
}

}  // namespace
