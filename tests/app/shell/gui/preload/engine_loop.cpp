// Preloaded into the app by the tests (LD_PRELOAD, which the web engine
// passes on to the processes it starts). In the engine's web and network
// processes, engine_loop_signal() makes the thread it reaches loop for good,
// as a page's `while (true) {}` holds its web process's main thread, and
// engine_park_signal() parks it in pause(), while the process's other
// threads run on; a web or network process that ends by itself (not
// killed) says so as it exits ("engine process <pid> ends by itself").
// With TAVRIN_TEST_WEB_PROCESS_STOP set, a web process stops itself as it
// starts, before it has told the engine its process ID (the engine's
// earliest moment). With TAVRIN_TEST_SLOW_FLUSH_MS set, the app's flushes of
// its log file take that long: its end then lasts, as on a busy machine.
// With TAVRIN_TEST_NETWORK_EXIT_WRITES_MS set, the network process, as it
// ends by itself, writes on for that long first, a little every
// millisecond, as one does whose disk is slow.
// With TAVRIN_TEST_MAIN_PAGE set (a page of the folder
// TAVRIN_TEST_SITE_DIR), the app's first image answers its main window's
// document with that page, and any other file of its own scheme the folder
// has with that file: a page of the tests' own in the real app, under the
// app's own address, with the app's bridge. A restarted image shows the
// app's own page again.
// Every other program (the service, helpers) is left as it is.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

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

// Says so first ("engine process <pid> parks"), for the test to wait on.
void park_for_good(int) {
  say(" parks\n");
  for (;;) pause();
}

bool is_web_process() {
  return strcmp(program_invocation_short_name, "WebKitWebProcess") == 0;
}

bool is_network_process() {
  return strcmp(program_invocation_short_name, "WebKitNetworkProcess") == 0;
}

__attribute__((constructor)) void take_the_loop_signal() {
  if (!is_web_process() && !is_network_process()) return;
  if (is_web_process() && getenv("TAVRIN_TEST_WEB_PROCESS_STOP") != nullptr) raise(SIGSTOP);
  struct sigaction action {};
  action.sa_handler = loop_for_good;
  sigemptyset(&action.sa_mask);
  sigaction(tavrin::test::engine_loop_signal(), &action, nullptr);
  action.sa_handler = park_for_good;
  sigaction(tavrin::test::engine_park_signal(), &action, nullptr);
}

// A slow disk's writes, for `ms` from now.
void write_on_for(long ms) {
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  timespec now{}, until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1'000'000;
  if (until.tv_nsec >= 1'000'000'000) until.tv_sec += 1, until.tv_nsec -= 1'000'000'000;
  const char block[64] = {};
  const timespec slice{0, 1'000'000};
  do {
    (void)!write(out, block, sizeof block);
    nanosleep(&slice, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (now.tv_sec < until.tv_sec ||
           (now.tv_sec == until.tv_sec && now.tv_nsec < until.tv_nsec));
  close(out);
}

// Runs as the process exits by itself; a killed one never gets here.
__attribute__((destructor)) void say_it_ends() {
  if (!is_web_process() && !is_network_process()) return;
  if (const char* ms = getenv("TAVRIN_TEST_NETWORK_EXIT_WRITES_MS"); ms && is_network_process())
    write_on_for(strtol(ms, nullptr, 10));
  say(" ends by itself\n");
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

namespace {

// The site's page the app's first image shows in its main window; null
// where none is asked for, in a restarted image and in any other program.
const char* g_main_page = nullptr;

__attribute__((constructor)) void take_the_main_page() {
  if (strcmp(program_invocation_short_name, "tavrin-desktop") != 0) return;
  if (getenv("WEBVIEW_RESTARTED") == nullptr) g_main_page = getenv("TAVRIN_TEST_MAIN_PAGE");
}

// The site's file that answers `uri` (an address of the app's own scheme):
// the main page for the main window's document, else the file of the same
// path, should the site have one; empty for the app's own.
std::string site_file_for(const char* uri) {
  const char* site = getenv("TAVRIN_TEST_SITE_DIR");
  const char* scheme_end = uri != nullptr ? strstr(uri, "://") : nullptr;
  if (site == nullptr || scheme_end == nullptr) return {};
  const char* path = strchr(scheme_end + 3, '/');
  if (path == nullptr) return {};
  const std::string full(path);
  const std::string bare = full.substr(0, full.find_first_of("?#"));
  const std::string query = full.substr(bare.size());
  // Another window's document (the context window's) stays the app's.
  if (bare == "/" || bare == "/index.html")
    return query.find("view=") == std::string::npos ? std::string(site) + "/" + g_main_page
                                                    : std::string();
  if (bare.find("..") != std::string::npos) return {};
  struct stat st {};
  const std::string file = std::string(site) + bare;
  return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? file : std::string();
}

std::string text_of(const std::string& file) {
  std::string text;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(fd);
  return text;
}

template <class Fn>
Fn engine_function(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

// The app answers every request of its scheme here. The engine's own
// functions are looked up as they are called: only the app has them.
extern "C" void webkit_uri_scheme_request_finish_with_response(void* request, void* response) {
  using Finish = void (*)(void*, void*);
  static const auto next =
      reinterpret_cast<Finish>(dlsym(RTLD_NEXT, "webkit_uri_scheme_request_finish_with_response"));
  const std::string file = g_main_page == nullptr
                               ? std::string()
                               : site_file_for(engine_function<const char* (*)(void*)>(
                                     "webkit_uri_scheme_request_get_uri")(request));
  if (file.empty()) return next(request, response);
  const std::string text = text_of(file);
  void* bytes =
      engine_function<void* (*)(const void*, size_t)>("g_bytes_new")(text.data(), text.size());
  void* body = engine_function<void* (*)(void*)>("g_memory_input_stream_new_from_bytes")(bytes);
  void* ours = engine_function<void* (*)(void*, long long)>("webkit_uri_scheme_response_new")(
      body, (long long)text.size());
  engine_function<void (*)(void*, const char*)>("webkit_uri_scheme_response_set_content_type")(
      ours, file.ends_with(".js") ? "text/javascript" : "text/html");
  next(request, ours);
  const auto unref = engine_function<void (*)(void*)>("g_object_unref");
  unref(ours);
  unref(body);
  engine_function<void (*)(void*)>("g_bytes_unref")(bytes);
}
