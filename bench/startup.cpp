// Start-up and memory of the desktop client against a bare WebKitGTK window.
//
// Run under a display and a session bus, e.g.
//   tests/support/run-headless build/bench/startup [rounds]
// The parent runs the fake local service and starts this program again for
// every sample: as the real client ("--ours": its run function with its
// plug-ins, states, runtime, command table, service client and setup step,
// see startup_app.cpp) or as the floor ("--bare": a WebKitGTK window of the
// same size loading the same files, with a bridge that only answers). The
// bare bridge gives the calls the page makes at start the answers the client
// gave them in its untimed start, so both pages render the same. A child
// reports the time from its start to the native side answering the page's
// first command (for the client, the first one through its command table),
// then, once idle, the memory of its whole process tree (UI process, WebKit's
// web and network processes, whatever else it started) as the sum of their
// proportional set sizes: a page shared by two of them counts once, not
// twice as in their resident sizes. One untimed start of each pays the
// first-window costs (caches, fonts, the web process's first load) before
// any timing; the two then alternate, each going first every other round.
// Medians and both ratios are printed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/bridge.hpp"
#include "app/context/generated_context.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/process_settings.hpp"
#include "tests/support/fake_service.hpp"
#include "webview/app.hpp"
#include "webview/assets.hpp"
#include "webview/gtk/rendering.hpp"

extern char** environ;

// The real client's entry and its page-call hand-over (startup_app.cpp).
int tavrin_desktop_main(int argc, char** argv);
namespace tavrin::app {
bool dispatch_invoke_noted(const Dispatcher& dispatcher, webview::InvokeCall& call);
}

namespace {

using namespace tavrin;

constexpr int kIdleMs = 2000;

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The proportional set size of a process in KiB, or 0 when it cannot be read.
long pss_kb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return 0;
}

// A process's program, from its executable or else its command line: the
// name in /proc/<pid>/stat is cut to 15 characters ("WebKitWebProces").
std::string program_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(dir + "/exe", ec);
  if (ec) {
    std::ifstream cmdline(dir + "/cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    exe = first;
  }
  return exe.filename().string();
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// This process and all its descendants, by program ("ui" for this one), in KiB of Pss.
std::map<std::string, long> tree_pss_kb() {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid > 0) children[parent_of(pid)].push_back(pid);
    }
    closedir(proc);
  }
  std::map<std::string, long> out;
  out["ui"] = pss_kb(getpid());
  std::vector<pid_t> todo = children[getpid()];
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    out[program_of(pid)] += pss_kb(pid);
    for (pid_t child : children[pid]) todo.push_back(child);
  }
  return out;
}

std::int64_t g_started_ns = 0;  // spawn time, from the parent
std::atomic<bool> g_reported = false;

// Prints the start-up time now and the memory once idle, then quits. Any
// thread may call it; the rest runs on the main loop.
void first_call(std::function<void()> quit) {
  if (g_reported.exchange(true)) return;
  std::printf("startup_ns %lld\n", static_cast<long long>(now_ns() - g_started_ns));
  std::fflush(stdout);
  auto* job = new std::function<void()>(std::move(quit));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kIdleMs,
      [](gpointer data) -> gboolean {
        for (const auto& [program, kb] : tree_pss_kb())
          std::printf("pss_kb %s %ld\n", program.c_str(), kb);
        std::fflush(stdout);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The client quits as on a desktop's SIGTERM: the page answers the quit
// request and the run function ends the process.
void quit_client() {
  ::kill(::getpid(), SIGTERM);
}

// The client's answers to its page, one line each: command, "1" or "0"
// (resolved or rejected) and the answer as JSON text, tab-separated. Its
// untimed start writes them to STARTUP_BENCH_RECORD.
void record_answer(const std::string& command, bool ok, std::string_view text) {
  static const char* path = std::getenv("STARTUP_BENCH_RECORD");
  static std::mutex mutex;
  if (!path) return;
  auto value = json::parse(text);
  if (!value) return;
  std::lock_guard lock(mutex);
  std::ofstream(path, std::ios::app)
      << command << '\t' << (ok ? 1 : 0) << '\t' << json::to_text(*value) << '\n';
}

// The bare bridge's answers by command: what the client answered first
// (from STARTUP_BENCH_CANNED), and the framework's version call, which does
// not pass the command table. Each is the bridge's reply text:
// {"ok":<resolved>,"value":<answer>}.
std::map<std::string, std::string> canned_answers() {
  std::map<std::string, std::string> out;
  out["plugin:app|version"] =
      R"({"ok":true,"value":)" + json::to_text(json::Value(std::string(app::kVersion))) + "}";
  const char* path = std::getenv("STARTUP_BENCH_CANNED");
  std::ifstream lines(path ? path : "");
  for (std::string line; std::getline(lines, line);) {
    std::size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
    const std::string ok = line.substr(tab1 + 1, tab2 - tab1 - 1) == "1" ? "true" : "false";
    out.try_emplace(line.substr(0, tab1),
                    R"({"ok":)" + ok + R"(,"value":)" + line.substr(tab2 + 1) + "}");
  }
  return out;
}

// The floor: the same files from a plain scheme handler, and a bridge that
// answers the page's start-up calls as the client did and every other call
// with null.
int run_bare(int argc, char** argv) {
  auto table = webview::read_asset_blob(tavrin_front_end_assets());
  if (!table) return 1;
  static webview::EmbeddedAssets assets(std::move(*table));
  static const std::map<std::string, std::string> answers = canned_answers();
  gtk_init(&argc, &argv);
  // Its pages paint as the app's do: a fair floor.
  (void)webview::gtk::choose_page_rendering();
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "app",
      [](WebKitURISchemeRequest* request, gpointer) {
        std::string path = webkit_uri_scheme_request_get_path(request);
        if (path.empty() || path == "/") path = "/index.html";
        auto bytes = assets.lookup_asset(path);
        if (!bytes) bytes = assets.lookup_asset("/index.html");
        auto* data = g_bytes_new(bytes->data(), bytes->size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
        const char* type = path.ends_with(".js")    ? "text/javascript"
                           : path.ends_with(".css") ? "text/css"
                           : path.ends_with(".svg") ? "image/svg+xml"
                                                    : "text/html";
        webkit_uri_scheme_request_finish(request, stream, gint64(bytes->size()), type);
        g_object_unref(stream);
        g_bytes_unref(data);
      },
      nullptr, nullptr);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      "window.__webview = {invoke: (c, a) => "
      "window.webkit.messageHandlers.bare.postMessage(JSON.stringify({c, a}))"
      ".then((r) => { const x = JSON.parse(r); if (x.ok) return x.value; throw x.value; }), "
      "listen: () => Promise.resolve(() => {}), Channel: class {}};",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
  static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(manager, "script-message-with-reply-received::bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                     std::string command;
                     if (char* text = jsc_value_to_string(value)) {
                       if (auto call = json::parse(text))
                         if (const json::Value* c = call->find("c"))
                           if (const std::string* name = c->if_string()) command = *name;
                       g_free(text);
                     }
                     auto canned = answers.find(command);
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value),
                                                             canned != answers.end()
                                                                 ? canned->second.c_str()
                                                                 : R"({"ok":true,"value":null})");
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     first_call([] { g_main_loop_quit(loop); });
                     return TRUE;
                   }),
                   nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 640);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", manager, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "app://localhost/index.html");
  gtk_widget_show_all(window);
  g_main_loop_run(loop);
  return 0;
}

struct Sample {
  double startup_ms = 0;
  std::map<std::string, long> pss_kb;  // by program
  long total_kb() const {
    long total = 0;
    for (const auto& [program, kb] : pss_kb) total += kb;
    return total;
  }
};

// The environment of every child: a home of the run's own (kept across
// children, so caches warmed by the untimed starts stay warm) and the fake
// service as the local service.
std::vector<std::string> child_environment(const std::filesystem::path& home,
                                           const std::string& socket) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto set = [&env](const std::string& key, const std::string& value) {
    std::erase_if(env, [&key](const std::string& e) { return e.starts_with(key + "="); });
    env.push_back(key + "=" + value);
  };
  set("HOME", home.string());
  set("XDG_RUNTIME_DIR", (home / "run").string());
  set("XDG_CONFIG_HOME", (home / ".config").string());
  set("XDG_DATA_HOME", (home / ".local/share").string());
  set("XDG_CACHE_HOME", (home / ".cache").string());
  set("TAVRIN_DESKTOP_LOG_DIR", (home / "logs").string());
  set("TAVRIN_SOCKET", socket);
  set("NO_COLOR", "1");
  return env;
}

// The child's exit, or false when it outlives `limit` (it is then killed).
bool wait_child(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

bool run_child(const std::string& self, const char* mode, std::vector<std::string> env,
               Sample& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  env.push_back("STARTUP_BENCH_T0=" + std::to_string(now_ns()));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = self, flag = mode;
  char* argv[] = {program.data(), flag.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // The client's log would bury the figures; run a mode alone to read it.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return false;
  }
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  close(fds[0]);
  if (!wait_child(pid, std::chrono::seconds(60))) return false;
  long long ns = 0;
  std::map<std::string, long> pss;
  std::istringstream lines(text);
  for (std::string key; lines >> key;) {
    if (key == "startup_ns") lines >> ns;
    if (key == "pss_kb") {
      std::string program;
      long kb = 0;
      lines >> program >> kb;
      pss[program] += kb;
    }
  }
  out = {double(ns) / 1e6, std::move(pss)};
  return ns != 0 && out.pss_kb["ui"] != 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// Every page call of the client passes here; the first answer is the
// start-up sample, and each answer is recorded for the bare window.
bool tavrin::app::dispatch_invoke_noted(const Dispatcher& dispatcher, webview::InvokeCall& call) {
  webview::Responder page = call.responder;
  call.responder =
      webview::Responder::to_text([page, command = call.command](bool ok, std::string text) {
        record_answer(command, ok, text);
        if (ok) {
          page.resolve_json(std::move(text));
        } else {
          page.reject_json(std::move(text));
        }
        first_call(quit_client);
      });
  return dispatch_invoke(dispatcher, call);
}

int main(int argc, char** argv) {
  // What the app runs under: every road it measures runs there too.
  tavrin::apply_process_settings();
  if (const char* t0 = std::getenv("STARTUP_BENCH_T0")) g_started_ns = std::atoll(t0);
  if (argc > 1 && std::strcmp(argv[1], "--ours") == 0) return tavrin_desktop_main(1, argv);
  // The client's program blocked the quit signals as it loaded
  // (startup_app.cpp): the floor and the parent take them as ever.
  sigset_t quit;
  sigemptyset(&quit);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&quit, signal);
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return run_bare(1, argv);

  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("tavrin-bench-startup-" + std::to_string(getpid()));
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  tavrin::test::FakeService service;
  std::vector<std::string> env = child_environment(home, service.socket_path());
  const std::string answers = (home / "answers.tsv").string();
  env.push_back("STARTUP_BENCH_CANNED=" + answers);
  std::vector<std::string> recording = env;
  recording.push_back("STARTUP_BENCH_RECORD=" + answers);

  struct Side {
    const char* mode;
    std::vector<double> ms, kb;
    std::map<std::string, std::vector<double>> by_program;
  } ours{"--ours", {}, {}, {}}, bare{"--bare", {}, {}, {}};
  auto sample = [&](Side& side, bool keep, const std::vector<std::string>& with) {
    Sample s;
    if (!run_child(self, side.mode, with, s)) {
      std::fprintf(stderr, "%s did not report (is there a display and a session bus?)\n",
                   side.mode);
      return false;
    }
    if (keep) {
      side.ms.push_back(s.startup_ms);
      side.kb.push_back(double(s.total_kb()));
      for (const auto& [program, kb] : s.pss_kb) side.by_program[program].push_back(double(kb));
    }
    return true;
  };
  // The client's untimed start records the answers the bare window then gives.
  bool ok = sample(ours, false, recording) && sample(bare, false, env);
  for (int i = 0; ok && i < rounds; ++i) {
    Side& first = i % 2 == 0 ? bare : ours;
    Side& second = i % 2 == 0 ? ours : bare;
    ok = sample(first, true, env) && sample(second, true, env);
    if (ok)
      std::printf(
          "round %d: start-up app %.1f ms, bare %.1f ms (%.2f); memory app %.1f MiB, "
          "bare %.1f MiB (%.2f)\n",
          i + 1, ours.ms.back(), bare.ms.back(), ours.ms.back() / bare.ms.back(),
          ours.kb.back() / 1024, bare.kb.back() / 1024, ours.kb.back() / bare.kb.back());
  }
  std::filesystem::remove_all(home);
  if (!ok) return 1;

  double om = median(ours.ms), bm = median(bare.ms), ok_kb = median(ours.kb), bk = median(bare.kb);
  std::printf("rounds %d after one untimed start of each (medians)\n", rounds);
  std::printf("start-up to first answered command: app %.1f ms, bare WebKitGTK %.1f ms\n", om, bm);
  std::printf("memory once idle (Pss of the whole process tree): app %.1f MiB, bare %.1f MiB\n",
              ok_kb / 1024, bk / 1024);
  for (const Side* side : {&ours, &bare}) {
    std::printf("  %s:", side == &ours ? "app " : "bare");
    for (const auto& [program, kb] : side->by_program)
      std::printf(" %s %.1f MiB%s", program.c_str(), median(kb) / 1024,
                  kb.size() < side->kb.size() ? " (not in every round)" : "");
    std::printf("\n");
  }
  std::printf("start-up ratio %.2f (target <= 1.30)\n", om / bm);
  std::printf("memory ratio %.2f (target <= 1.20)\n", ok_kb / bk);
  return 0;
}
