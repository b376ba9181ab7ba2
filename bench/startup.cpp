// Start-up and memory of the app's window against a bare WebKitGTK window.
//
// Run under a display, e.g.
//   xvfb-run -a dbus-run-session -- build/bench/startup [rounds]
// Each round starts this program twice more: once as the framework app with
// the embedded page ("--ours"), once as a bare WebKitGTK window of the same
// size loading the same files with a minimal bridge ("--bare"), the floor.
// A child reports the time from its exec to the page's first successful
// command call, then, once idle, the resident memory of the UI process plus
// WebKit's web process. The medians and both ratios are printed.
#include <dirent.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/context/generated_context.hpp"
#include "webview/app.hpp"

namespace {

using namespace tavrin;

constexpr int kIdleMs = 2000;

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// This process plus its WebKit web processes.
long ui_and_web_rss_kb() {
  long total = rss_kb(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return total;
  while (dirent* e = readdir(proc)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && comm.find("WebProcess") != std::string::npos) total += rss_kb(pid);
  }
  closedir(proc);
  return total;
}

std::int64_t g_started_ns = 0;  // exec time, from the parent
bool g_reported = false;

// Prints the start-up time now and the memory once idle, then quits.
void first_call(std::function<void()> quit) {
  if (g_reported) return;
  g_reported = true;
  std::printf("startup_ns %lld\n", static_cast<long long>(now_ns() - g_started_ns));
  std::fflush(stdout);
  auto* job = new std::function<void()>(std::move(quit));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kIdleMs,
      [](gpointer data) -> gboolean {
        std::printf("rss_kb %ld\n", ui_and_web_rss_kb());
        std::fflush(stdout);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

int run_ours(int argc, char** argv) {
  auto table = webview::read_asset_blob(tavrin_front_end_assets());
  if (!table) return 1;
  webview::Builder builder;
  builder.invoke_handler([](webview::InvokeCall& call) {
    call.responder.resolve(json::Value());
    first_call([app = call.app()] { app.exit(0); });
    return true;
  });
  auto app = builder.build(app::build_generated_context(*table), argc, argv);
  if (!app) return 1;
  return webview::run(*app);
}

// The floor: the same files from a plain scheme handler, and a bridge that
// only answers.
int run_bare(int argc, char** argv) {
  auto table = webview::read_asset_blob(tavrin_front_end_assets());
  if (!table) return 1;
  static webview::EmbeddedAssets assets(std::move(*table));
  gtk_init(&argc, &argv);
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
      ".then(() => null), listen: () => Promise.resolve(() => {}), Channel: class {}};",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
  static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(manager, "script-message-with-reply-received::bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                     JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
                     webkit_script_message_reply_return_value(reply, null);
                     g_object_unref(null);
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
  long rss_kb = 0;
};

bool run_child(const char* self, const char* mode, Sample& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::string started = std::to_string(now_ns());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    setenv("STARTUP_BENCH_T0", started.c_str(), 1);
    execl(self, self, mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long long ns = 0;
  long rss = 0;
  std::istringstream lines(text);
  for (std::string key; lines >> key;) {
    if (key == "startup_ns") lines >> ns;
    if (key == "rss_kb") lines >> rss;
  }
  if (ns == 0 || rss == 0) return false;
  out = {double(ns) / 1e6, rss};
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* t0 = std::getenv("STARTUP_BENCH_T0")) g_started_ns = std::atoll(t0);
  if (argc > 1 && std::strcmp(argv[1], "--ours") == 0) return run_ours(1, argv);
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return run_bare(1, argv);

  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<double> ours_ms, bare_ms, ours_kb, bare_kb;
  for (int i = 0; i < rounds; ++i) {
    Sample ours, bare;
    if (!run_child(self.c_str(), "--bare", bare) || !run_child(self.c_str(), "--ours", ours)) {
      std::fprintf(stderr, "a child did not report (is there a display?)\n");
      return 1;
    }
    ours_ms.push_back(ours.startup_ms);
    bare_ms.push_back(bare.startup_ms);
    ours_kb.push_back(double(ours.rss_kb));
    bare_kb.push_back(double(bare.rss_kb));
  }
  double om = median(ours_ms), bm = median(bare_ms), ok = median(ours_kb), bk = median(bare_kb);
  std::printf("rounds %d (medians)\n", rounds);
  std::printf("start-up to first command: app %.1f ms, bare WebKitGTK %.1f ms\n", om, bm);
  std::printf("resident memory once idle (UI + web process): app %.1f MiB, bare %.1f MiB\n",
              ok / 1024, bk / 1024);
  std::printf("start-up ratio %.2f (target <= 1.30)\n", om / bm);
  std::printf("memory ratio %.2f (target <= 1.20)\n", ok / bk);
  return 0;
}
