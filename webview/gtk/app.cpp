// The application over GTK 3 and WebKitGTK 4.1: builder, event loop,
// windows by label, events to pages.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <utility>

#include "base/child_process.hpp"
#include "base/fs.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "base/process_settings.hpp"
#include "webview/gtk/core.hpp"
#include "webview/gtk/display.hpp"
#include "webview/ipc.hpp"
#include "webview/launch_path.hpp"
#include "webview/restart_mark.hpp"

namespace tavrin::webview {

// ---------------------------------------------------------------- this image

namespace gtk {

namespace {

std::atomic<bool> g_bus_before_closed{false};
// Set before this image is first read (take_over_from_restart).
std::atomic<bool> g_unguarded{false};
// What runs as the restart is believed; set first thing in main.
std::function<void()>* g_restart_believed = nullptr;
std::atomic<bool> g_believed{false};

// Whether the session bus can be had, tried as the single instance tries it
// (GLib's connection of the process to it), so that this image judges "no
// bus" as the image before did.
bool the_session_bus_answers() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  g_object_unref(bus);
  return true;
}

}  // namespace

void close_the_bus_of_the_image_before() {
  if (const int fd = this_image().bus; fd >= 0 && !g_bus_before_closed.exchange(true)) ::close(fd);
}

void believe_the_restart() {
  if (!this_image().restarted || g_believed.exchange(true)) return;
  if (g_restart_believed && *g_restart_believed) (*g_restart_believed)();
}

const StartedImage& this_image() {
  static const StartedImage image = [] {
    StartedImage i;
    // Any launch's environment may hold the variables: a restart is one
    // whose image before held the instance's name on this session's bus,
    // and passed the connection on.
    if (std::optional<PassedRestart> passed =
            passed_restart(std::getenv(kRestartedMark), std::getenv(kRestartedOnBusMark),
                           std::getenv(kRestartMarksVar), session_bus_address())) {
      i.restarted = i.restarted_on_bus = true;
      i.marks = std::move(passed->marks);
      i.bus = passed->bus;
      i.owner = std::move(passed->owner);
      i.exec_at = passed->exec_at;
      // An exec of the running image (its path gone) would be named "exe".
      if (!passed->name.empty()) ::prctl(PR_SET_NAME, passed->name.c_str());
    } else if (std::optional<PassedRestart> alone = passed_restart_without_bus(
                   std::getenv(kRestartedMark), std::getenv(kRestartedOnBusMark),
                   std::getenv(kRestartMarksVar),
                   [] { return !g_unguarded.load() && the_session_bus_answers(); })) {
      // Or one that ran on its own, without a bus: no name to hold, but the
      // instance all the same, and a quit signal held across the exec is
      // its own to quit on.
      i.restarted = true;
      i.marks = std::move(alone->marks);
      i.exec_at = alone->exec_at;
      if (!alone->name.empty()) ::prctl(PR_SET_NAME, alone->name.c_str());
    }
    std::ifstream comm("/proc/self/comm");
    std::getline(comm, i.name);
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) i.path.assign(buf, std::size_t(n));
    // Started from a program deleted since: a new one may stand there now.
    constexpr std::string_view kDeleted = " (deleted)";
    if (i.path.ends_with(kDeleted)) i.path.resize(i.path.size() - kDeleted.size());
    // The path it was launched by, a link to a versioned folder perhaps:
    // an update may re-point the link rather than replace the file. A
    // restart passes the same first argument, so it finds the same.
    std::ifstream cmdline("/proc/self/cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    const char* search = std::getenv("PATH");
    std::error_code ec;
    const std::filesystem::path start_dir = std::filesystem::current_path(ec);
    const auto named =
        launch_path(argv0, search ? std::optional<std::string_view>(search) : std::nullopt,
                    start_dir, "/proc/self/exe");
    i.program = named ? named->string() : i.path;
    return i;
  }();
  return image;
}

namespace {

// The thread that runs the main loop, while it runs it.
std::atomic<bool> g_loop_runs{false};
std::thread::id g_loop_thread;

// How long an end waits for a busy main loop to get to its hold.
constexpr std::chrono::milliseconds kLoopHoldWait{200};

}  // namespace

void hold_main_loop_for_the_end() {
  if (!g_loop_runs.load() || std::this_thread::get_id() == g_loop_thread) return;
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool in = false;
  };
  // Never freed: the main thread waits in it until the process ends.
  static auto* hold = new Hold();
  // A source of the default context, run by whoever iterates it (the main
  // loop), never by this thread, even should the loop just have let it go.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(
      source,
      [](gpointer) -> gboolean {
        std::unique_lock lock(hold->mu);
        hold->in = true;
        hold->cv.notify_all();
        for (;;) hold->cv.wait(lock);
      },
      nullptr, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  std::unique_lock lock(hold->mu);
  hold->cv.wait_for(lock, kLoopHoldWait, [] { return hold->in; });
}

}  // namespace gtk

std::filesystem::path program_path() {
  return gtk::this_image().program;
}

void on_restart_believed(std::function<void()> hook) {
  // Lives as long as the process: the single instance may tell it late.
  static std::function<void()> kept;
  kept = std::move(hook);
  gtk::g_restart_believed = &kept;
}

bool take_over_from_restart(bool guarded) {
  gtk::g_unguarded.store(!guarded);
  const gtk::StartedImage& image = gtk::this_image();
  ::unsetenv(gtk::kRestartedMark);
  ::unsetenv(gtk::kRestartedOnBusMark);
  ::unsetenv(gtk::kRestartMarksVar);
  // Whatever the environment said: a child this process has before it
  // started any is the image before's, and nobody else can reap it. Its
  // engine's processes have their bounds from the exec, kept by the
  // watcher the image before started (watch_engine_processes_across_exec);
  // nothing of either outlasts the bounds of the watcher's rule.
  const auto exec_at = image.exec_at;
  (void)adopt_children_of_the_image_before([&](pid_t pid) -> ChildAdoption {
    if (!exec_at) return {};
    return gtk::image_before_child_adoption(pid, *exec_at);
  });
  // Without a bus there is nothing more to ask: on one, the single instance
  // asks the bus over the connection the restart carried.
  if (image.restarted && !image.restarted_on_bus) gtk::believe_the_restart();
  return image.restarted;
}

std::int64_t restart_exec_at_ns() {
  const auto& at = gtk::this_image().exec_at;
  return at ? std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count()
            : 0;
}

// ---------------------------------------------------------------- AppCore

AppCore::~AppCore() {
  for (auto& [id, pending] : replies) webkit_script_message_reply_unref(pending.reply);
  if (loop) g_main_loop_unref(loop);
  if (web_context) g_object_unref(web_context);
}

void AppCore::on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void AppCore::on_main_wait(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  on_main([&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

gtk::WindowEntry* AppCore::find_window(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

gtk::WindowEntry* AppCore::find_webview(std::uint64_t id) {
  for (auto& [label, w] : windows) {
    if (w->webview_id == id) return w.get();
  }
  return nullptr;
}

bool AppCore::has_window(std::string_view label) const {
  std::lock_guard lock(labels_mu);
  return labels.contains(label);
}

bool AppCore::hears(std::string_view label, std::string_view event) const {
  std::lock_guard lock(labels_mu);
  auto it = labels.find(label);
  return it != labels.end() &&
         (it->second.events.contains(event) || it->second.events.contains("*"));
}

void AppCore::run_exit_hooks() {
  if (exit_hooks_ran.exchange(true)) return;
  for (auto& hook : exit_hooks) hook();
}

void AppCore::eval(gtk::WindowEntry& w, const std::string& script) {
  if (!w.webview) return;
  webkit_web_view_evaluate_javascript(w.webview, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// Every event goes through this one body, its name and payload passed as
// arguments: a script of its own per event would be compiled once each, and
// the page's engine keeps what it compiled. The page's answer: whether one
// of its listeners heard it (a listener may take a while, returning a
// promise: the answer waits for it).
constexpr const char* kEventBody =
    "return window.__webview ? window.__webview._event(name, JSON.parse(payload)) : false;";
// Whatever document is there answers at once, unless its process is stuck.
constexpr const char* kPingBody = "return true;";

// Sends an event to the page of `view`; `done` (with `data`) gets the
// answer through event_heard.
void send_event(WebKitWebView* view, std::string_view event, const std::string& payload_json,
                GAsyncReadyCallback done, gpointer data) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "name", g_variant_new_string(std::string(event).c_str()));
  // Arguments travel as UTF-8 text: bytes that are not become U+FFFD, and
  // a NUL ends the text.
  const bool utf8 = g_utf8_validate(payload_json.data(), gssize(payload_json.size()), nullptr);
  const LargeText lossy = utf8 ? LargeText() : LargeText(utf8_lossy(payload_json.c_str()));
  const std::string& text = utf8 ? payload_json : lossy;
  // Read where it is, while the arguments are written out below.
  g_variant_dict_insert_value(&args, "payload",
                              g_variant_new_from_data(G_VARIANT_TYPE_STRING, text.c_str(),
                                                      text.size() + 1, TRUE, nullptr, nullptr));
  GVariant* built = g_variant_ref_sink(g_variant_dict_end(&args));
  // The engine reads the arguments written out: left to GLib, it would be
  // GLib's copy, which the allocator keeps once freed. This one is ours,
  // and its pages go back when the engine is done with it.
  auto* written = new LargeText(g_variant_get_size(built), '\0');
  g_variant_store(built, written->data());
  g_variant_unref(built);
  // The call reads the arguments and leaves them to us: a floating
  // reference passed as is was never freed, so every payload stayed.
  GVariant* arguments = g_variant_ref_sink(g_variant_new_from_data(
      G_VARIANT_TYPE_VARDICT, written->data(), written->size(), TRUE,
      [](gpointer block) { delete static_cast<LargeText*>(block); }, written));
  webkit_web_view_call_async_javascript_function(view, kEventBody, -1, arguments, nullptr, nullptr,
                                                 nullptr, done, data);
  g_variant_unref(arguments);
}

// A timer for one window's page: it finds the window again by its web
// view's id, so a window that went meanwhile is no harm.
struct PageTimer {
  using Clock = std::chrono::steady_clock;
  std::weak_ptr<AppCore> core;
  std::uint64_t webview_id;
  std::uint64_t mark = 0;  // what the timer waits on: a load, or a ping
  // Set as it starts: how long it waits, what it calls and when.
  std::chrono::milliseconds wait{0};
  GSourceFunc fn = nullptr;
  Clock::time_point due{};
};

void start_page_timer(std::chrono::milliseconds wait, GSourceFunc fn, PageTimer timer) {
  timer.wait = wait;
  timer.fn = fn;
  timer.due = PageTimer::Clock::now() + wait;
  g_timeout_add_full(G_PRIORITY_DEFAULT, guint(wait.count()), fn, new PageTimer(std::move(timer)),
                     [](gpointer data) { delete static_cast<PageTimer*>(data); });
}

// The timer's window, while the app does not end.
gtk::WindowEntry* timer_window(gpointer data, std::shared_ptr<AppCore>& core) {
  auto* timer = static_cast<PageTimer*>(data);
  core = timer->core.lock();
  if (!core || core->exiting) return nullptr;
  gtk::WindowEntry* w = core->find_webview(timer->webview_id);
  return w && w->webview ? w : nullptr;
}

// A bound whose timer fires well past its time: the app itself did not run
// meanwhile (stopped, or a machine out of memory stalled it), and its pages
// are served by the app, so the page could not answer or load either. What
// the bound waited on starts again, in full, rather than charge the page.
bool fired_late(gpointer data) {
  constexpr auto kLate = std::chrono::seconds(1);
  return PageTimer::Clock::now() - static_cast<PageTimer*>(data)->due >= kLate;
}
bool waits_again_if_late(gpointer data) {
  if (!fired_late(data)) return false;
  auto* timer = static_cast<PageTimer*>(data);
  start_page_timer(timer->wait, timer->fn, *timer);
  return true;
}

std::string seconds_text(std::chrono::milliseconds wait) {
  const long long ms = wait.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A ping left unanswered for the answer wait: the page's web process is
// stuck (a script that loops) or stopped. Answered, while it still wants
// pings, it is pinged again.
gboolean ping_waited(gpointer data) {
  std::shared_ptr<AppCore> core;
  gtk::WindowEntry* w = timer_window(data, core);
  auto* timer = static_cast<PageTimer*>(data);
  // Each ping has a number of its own, and a new document calls off the
  // ping out: a listener added meanwhile changes nothing.
  if (!w) return G_SOURCE_REMOVE;
  if (w->ping_waiting == timer->mark) w->ping_waiting = 0;
  if (w->ping_out == timer->mark && fired_late(data)) {
    // Its answer may wait behind the app's own stall: another ping, afresh.
    w->ping_out = 0;
    core->ping(*w, true);
    return G_SOURCE_REMOVE;
  }
  if (w->ping_out == timer->mark) {
    core->page_event(*w, PageEvent::Unanswered,
                     "what it was sent went unanswered for " + seconds_text(core->answer_wait));
  } else if (w->ping_out == 0 && core->wants_pings(*w)) {
    core->ping(*w);
  }
  return G_SOURCE_REMOVE;
}

// Whether the page heard the event sent with send_event.
bool event_heard(GObject* source, GAsyncResult* result) {
  gtk::GErrorPtr error;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, error.out());
  bool heard = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  return heard;
}

// A ping on its way, until the page answers it.
struct PingOnItsWay {
  std::weak_ptr<AppCore> core;
  std::uint64_t webview_id;
  std::uint64_t ping;
};

void on_ping_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PingOnItsWay> way(static_cast<PingOnItsWay*>(data));
  (void)event_heard(source, result);
  auto core = way->core.lock();
  gtk::WindowEntry* w = core ? core->find_webview(way->webview_id) : nullptr;
  // A document gone meanwhile answers nothing: its ping was called off.
  if (!w || w->ping_out != way->ping) return;
  w->ping_out = 0;
  core->page_event(*w, PageEvent::Answered);
}

}  // namespace

void AppCore::deliver_event(gtk::WindowEntry& w, std::string_view event,
                            const std::string& payload_json) {
  if (!hears(w.label, event) || !w.webview) return;
  send_event(w.webview, event, payload_json, nullptr, nullptr);
}

void AppCore::listen(gtk::WindowEntry& w, const std::string& event) {
  bool added = false, first = false;
  {
    std::lock_guard lock(labels_mu);
    if (auto it = labels.find(w.label); it != labels.end()) {
      first = it->second.events.empty();
      added = it->second.events.insert(event).second;
    }
  }
  if (!added) return;
  ++w.listen_epoch;
  if (first) page_event(w, PageEvent::Listens);
  send_kept(w);
}

void AppCore::page_gone(gtk::WindowEntry& w) {
  ++w.page;
  ++w.listen_epoch;
  w.ping_out = w.ping_waiting = 0;
  // What was on its way is heard by no page shown: it goes to the next.
  w.on_its_way = 0;
  std::lock_guard lock(labels_mu);
  if (auto it = labels.find(w.label); it != labels.end()) it->second.events.clear();
}

void AppCore::keep_event(gtk::WindowEntry& w, gtk::KeptEvent kept) {
  w.kept.push_back(std::move(kept));
  send_kept(w);
}

void AppCore::uncount_kept(std::string_view label, std::size_t events, std::size_t bytes) {
  std::lock_guard lock(labels_mu);
  if (auto it = labels.find(label); it != labels.end()) {
    it->second.kept.events -= std::min(events, it->second.kept.events);
    it->second.kept.bytes -= std::min(bytes, it->second.kept.bytes);
  }
}

namespace {

// One kept event on its way to a page, until the page says whether it heard it.
struct KeptOnItsWay {
  std::weak_ptr<AppCore> core;
  std::uint64_t webview_id;
  std::uint64_t epoch;  // of the window when it was sent
  std::uint64_t page;   // the document it was sent to
  std::uint64_t order;
};

void on_kept_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<KeptOnItsWay> way(static_cast<KeptOnItsWay*>(data));
  const bool heard = event_heard(source, result);
  auto core = way->core.lock();
  if (gtk::WindowEntry* w = core ? core->find_webview(way->webview_id) : nullptr)
    core->kept_answered(*w, way->order, way->epoch, way->page, heard);
}

}  // namespace

void AppCore::send_kept(gtk::WindowEntry& w) {
  if (!w.webview || !w.machine.state().listening()) return;
  // What waits for a page that listens is pinged for, sent or not: a page
  // that stopped before its listener of it came would leave it waiting for
  // good, unseen.
  if (!w.kept.empty()) ping(w);
  if (w.on_its_way) return;
  std::deque<gtk::KeptEvent> withdrawn;
  for (auto it = w.kept.begin(); it != w.kept.end();) {
    if (it->unheard_in == w.listen_epoch || !hears(w.label, it->event)) {
      ++it;
      continue;
    }
    // Asked as it goes: whoever takes it back (an instance that refused its
    // launch as it quits) decides once, and then it is never sent.
    if (it->sendable && !it->sendable()) {
      withdrawn.push_back(std::move(*it));
      it = w.kept.erase(it);
      continue;
    }
    w.on_its_way = it->order;
    auto* way = new KeptOnItsWay{weak_from_this(), w.webview_id, w.listen_epoch, w.page, it->order};
    send_event(w.webview, it->event, it->payload_json, on_kept_answer, way);
    // After the event: a listener that loops holds up the ping too.
    w.ping_out = 0;
    ping(w, true);
    break;
  }
  if (withdrawn.empty()) return;
  std::size_t bytes = 0;
  for (const gtk::KeptEvent& kept : withdrawn) bytes += kept.payload_json.size();
  uncount_kept(w.label, withdrawn.size(), bytes);
  // `done` may close the window: `w` is not used from here on.
  for (gtk::KeptEvent& kept : withdrawn)
    if (kept.done) kept.done(KeptEnd::Withdrawn);
}

bool AppCore::wants_pings(const gtk::WindowEntry& w) const {
  const PageStatus status = w.machine.state().status;
  // A loaded document that has not listened yet: one that stopped there
  // would leave its window blank for good, unseen. A listening one holding
  // the event on its way a while (a listener that takes its time), or with
  // events kept that it has no listener of yet.
  return status == PageStatus::Loaded ||
         (status == PageStatus::Listening && (w.on_its_way || !w.kept.empty()));
}

void AppCore::ping(gtk::WindowEntry& w, bool now) {
  if (!w.webview || w.ping_out || (w.ping_waiting && !now)) return;
  w.ping_out = w.ping_waiting = w.next_ping++;
  pings.fetch_add(1);
  auto* way = new PingOnItsWay{weak_from_this(), w.webview_id, w.ping_out};
  webkit_web_view_call_async_javascript_function(w.webview, kPingBody, -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_ping_answer, way);
  start_page_timer(answer_wait, ping_waited, {weak_from_this(), w.webview_id, w.ping_out});
}

void AppCore::kept_answered(gtk::WindowEntry& w, std::uint64_t order, std::uint64_t epoch,
                            std::uint64_t page, bool heard) {
  // `done` may close the window and free `w`: the id finds it again, if it lives.
  const std::uint64_t id = w.webview_id;
  // A document replaced before its answer came: the engine may still run it
  // a while, but what it shows then nobody sees, and the event may be on its
  // way to its successor already. The one shown hears it.
  const bool current = page == w.page;
  heard = heard && current;
  if (current && w.on_its_way == order) w.on_its_way = 0;
  auto it = std::find_if(w.kept.begin(), w.kept.end(),
                         [order](const gtk::KeptEvent& k) { return k.order == order; });
  if (it != w.kept.end()) {
    if (heard) {
      std::size_t bytes = 0;
      {
        gtk::KeptEvent done = std::move(*it);
        w.kept.erase(it);
        // Its copies go once its own page has it: one stuck there would
        // leave a launch told that no page shows it with a copy shown.
        if (done.to_others)
          for (auto& [label, other] : windows)
            if (other.get() != &w) deliver_event(*other, done.event, done.payload_json);
        bytes = done.payload_json.size();
        uncount_kept(w.label, 1, bytes);
        if (done.done) done.done(KeptEnd::Heard);
      }
    } else {
      // A new document that does not listen yet, or a page that ended: kept
      // for the next listener, not sent again to this one.
      it->unheard_in = epoch;
    }
  }
  gtk::WindowEntry* live = find_webview(id);
  if (!live) return;
  // It answered: a page that was found stuck responds again.
  if (heard) page_event(*live, PageEvent::Answered);
  send_kept(*live);
}

std::uint64_t AppCore::drop_kept(gtk::WindowEntry& w, bool but_on_its_way) {
  std::deque<gtk::KeptEvent> dropped;
  std::deque<gtk::KeptEvent> left;
  for (gtk::KeptEvent& kept : w.kept)
    (but_on_its_way && kept.order == w.on_its_way ? left : dropped).push_back(std::move(kept));
  w.kept = std::move(left);
  if (w.kept.empty()) w.on_its_way = 0;
  const std::uint64_t still = w.on_its_way;
  std::size_t bytes = 0;
  for (const gtk::KeptEvent& kept : dropped) bytes += kept.payload_json.size();
  uncount_kept(w.label, dropped.size(), bytes);
  // `done` may close the window: `w` is not used from here on.
  for (gtk::KeptEvent& kept : dropped)
    if (kept.done) kept.done(KeptEnd::AppEnded);
  return still;
}

void AppCore::answer(std::uint64_t reply_id, bool ok, std::string_view json_text) {
  auto it = replies.find(reply_id);
  if (it == replies.end()) return;
  LargeText text;
  text.reserve(json_text.size() + 20);
  text += ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  text += json_text;
  text += '}';
  auto reply_value = gtk::GObjectPtr<JSCValue>::adopt(
      jsc_value_new_string(it->second.context.get(), text.c_str()));
  webkit_script_message_reply_return_value(it->second.reply, reply_value.get());
  webkit_script_message_reply_unref(it->second.reply);
  replies.erase(it);
}

std::string AppCore::page_url(const WindowUrl& url) const {
  if (url.kind != WindowUrl::Kind::AppPath) return url.url ? url.url->text() : origin + "/";
  std::string_view path = url.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  return origin + "/" + std::string(path);
}

void AppCore::forget_window(gtk::WindowEntry* w) {
  std::string label = w->label;
  const KeptEnd end = gone_end();
  // Told here, not queued: the window is gone once this returns.
  if (w->machine.on(PageEvent::Closed, PageState::Clock::now()).changed) tell_page(*w);
  {
    std::lock_guard lock(labels_mu);
    labels.erase(label);
  }
  std::deque<gtk::KeptEvent> dropped = std::move(w->kept);
  auto it = windows.find(label);
  if (it != windows.end() && it->second.get() == w) windows.erase(it);
  for (gtk::KeptEvent& kept : dropped)
    if (kept.done) kept.done(end);
}

namespace gtk {

Error window_gone(std::string_view label) {
  return Error("window " + std::string(label) + " not found");
}

GdkPixbuf* pixbuf_from(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() < std::size_t(image.width) * image.height * 4) {
    return nullptr;
  }
  auto* bytes = g_bytes_new(image.rgba.data(), std::size_t(image.width) * image.height * 4);
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                int(image.height), int(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

namespace {

struct SignalTarget {
  std::weak_ptr<AppCore> core;
  std::string label;
  WindowEntry* entry;
};

void fire(WindowEntry& w, WindowEvent& event) {
  // A handler may add handlers; iterate over a copy.
  auto handlers = w.handlers;
  for (auto& h : handlers) h(event);
}

AppCore* live(SignalTarget* t) {
  auto core = t->core.lock();
  if (!core || core->find_window(t->label) != t->entry) return nullptr;
  return core.get();
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* t = static_cast<SignalTarget*>(data);
  if (!live(t)) return FALSE;
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  fire(*t->entry, event);
  return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* t = static_cast<SignalTarget*>(data);
  AppCore* core = live(t);
  if (!core) return;
  WindowEvent event{WindowEvent::Kind::Destroyed};
  fire(*t->entry, event);
  t->entry->webview = nullptr;
  t->entry->window = nullptr;
  core->forget_window(t->entry);
}

gboolean on_focus(GtkWidget*, GdkEvent* e, gpointer data) {
  auto* t = static_cast<SignalTarget*>(data);
  if (!live(t)) return FALSE;
  bool in = e->focus_change.in;
  if (t->entry->focused == in) return FALSE;
  t->entry->focused = in;
  WindowEvent event{WindowEvent::Kind::Focused};
  event.focused = in;
  fire(*t->entry, event);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* t = static_cast<SignalTarget*>(data);
  if (!live(t)) return FALSE;
  WindowEntry& w = *t->entry;
  if (e->x != w.x || e->y != w.y) {
    w.x = e->x;
    w.y = e->y;
    WindowEvent event{WindowEvent::Kind::Moved};
    event.x = e->x;
    event.y = e->y;
    fire(w, event);
  }
  if (e->width != w.width || e->height != w.height) {
    w.width = e->width;
    w.height = e->height;
    WindowEvent event{WindowEvent::Kind::Resized};
    event.width = e->width;
    event.height = e->height;
    fire(w, event);
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer data) {
  auto* t = static_cast<SignalTarget*>(data);
  AppCore* core = live(t);
  if (!core) return;
  WindowEntry& w = *t->entry;
  switch (load) {
    case WEBKIT_LOAD_STARTED:
      // Its own navigation, or the start of one we began.
      return core->page_event(w, PageEvent::LoadBegun);
    case WEBKIT_LOAD_COMMITTED:
      // A new document: channels and listeners of the old one are gone.
      core->page_gone(w);
      return core->page_event(w, PageEvent::Committed);
    case WEBKIT_LOAD_FINISHED:
      return core->page_event(w, PageEvent::Loaded);
    case WEBKIT_LOAD_REDIRECTED:
      return;
  }
}

const char* ending_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended by the app";
  }
  return "ended";
}

// A later load of a page that ended: nothing loaded it meanwhile.
gboolean load_later(gpointer data) {
  std::shared_ptr<AppCore> core;
  WindowEntry* w = timer_window(data, core);
  // Armed before a quit began: once quitting, an ended page stays so.
  if (w && w->mark == static_cast<PageTimer*>(data)->mark && !core->quitting.load())
    core->load_again(*w);
  return G_SOURCE_REMOVE;
}

// A load under way past the answer wait: the window says its page does
// not respond.
gboolean load_unanswered(gpointer data) {
  std::shared_ptr<AppCore> core;
  WindowEntry* w = timer_window(data, core);
  if (!w || w->mark != static_cast<PageTimer*>(data)->mark ||
      w->machine.state().status != PageStatus::Loading || core->load_again_if_late(*w, data))
    return G_SOURCE_REMOVE;
  core->page_event(
      *w, PageEvent::Unanswered,
      "its load has brought nothing that answers within " + seconds_text(core->answer_wait));
  return G_SOURCE_REMOVE;
}

// A load that brought no document within the load wait: its web process is
// ended, so the next load gets a fresh one, and the bounded reloads (then
// the notice) follow rather than a window left blank.
gboolean load_overdue(gpointer data) {
  std::shared_ptr<AppCore> core;
  WindowEntry* w = timer_window(data, core);
  if (w && w->mark == static_cast<PageTimer*>(data)->mark && !core->load_again_if_late(*w, data))
    core->page_event(*w, PageEvent::LoadOverdue);
  return G_SOURCE_REMOVE;
}

// Nothing would start a new web process: the window would stay blank, and
// what is kept for its page would wait for good.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* t = static_cast<SignalTarget*>(data);
  AppCore* core = live(t);
  if (!core) return;
  WindowEntry& w = *t->entry;
  w.awaiting_end = false;
  core->page_gone(w);
  core->page_event(w, PageEvent::ProcessEnded, std::string("its web process ") + ending_of(reason));
}

// The engine's word that the page is stuck, a moment after it came: its own
// timer may have run out while the app itself did not run, and a page that
// answers the ping sent then is not stuck.
gboolean engine_stuck_confirmed(gpointer data) {
  std::shared_ptr<AppCore> core;
  WindowEntry* w = timer_window(data, core);
  if (!w || w->ping_out != static_cast<PageTimer*>(data)->mark ||
      webkit_web_view_get_is_web_process_responsive(w->webview) || waits_again_if_late(data))
    return G_SOURCE_REMOVE;
  core->page_event(*w, PageEvent::Unanswered, "the web engine finds it stuck");
  return G_SOURCE_REMOVE;
}

void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  constexpr std::chrono::seconds kEngineStuckConfirm{1};
  auto* t = static_cast<SignalTarget*>(data);
  AppCore* core = live(t);
  if (!core) return;
  WindowEntry& w = *t->entry;
  if (webkit_web_view_get_is_web_process_responsive(view))
    return core->page_event(w, PageEvent::Answered, "the web engine finds it responsive");
  core->ping(w, true);
  if (w.ping_out)
    start_page_timer(kEngineStuckConfirm, engine_stuck_confirmed,
                     {core->weak_from_this(), w.webview_id, w.ping_out});
}

void on_notice_response(GtkInfoBar*, gint, gpointer data) {
  auto* t = static_cast<SignalTarget*>(data);
  if (AppCore* core = live(t)) core->page_event(*t->entry, PageEvent::ReloadAsked);
}

void on_menu_reload(GSimpleAction*, GVariant*, gpointer data) {
  auto* t = static_cast<SignalTarget*>(data);
  if (AppCore* core = live(t)) core->page_event(*t->entry, PageEvent::ReloadAsked);
}

// The menu's Reload is the window's own: the engine's has nothing to reload
// before a document committed, and would load the document shown rather
// than the window's page.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
  auto* t = static_cast<SignalTarget*>(data);
  if (!live(t)) return FALSE;
  // Its history holds the requests it has left: Back would show one of them.
  if (t->entry->page_set_later) {
    std::vector<WebKitContextMenuItem*> left;
    for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
      const WebKitContextMenuAction stock = webkit_context_menu_item_get_stock_action(item);
      if (stock == WEBKIT_CONTEXT_MENU_ACTION_GO_BACK ||
          stock == WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD)
        left.push_back(item);
    }
    for (WebKitContextMenuItem* item : left) webkit_context_menu_remove(menu, item);
  }
  guint position = 0;
  for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next, ++position) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_RELOAD)
      continue;
    GSimpleAction* action = g_simple_action_new("reload-page", nullptr);
    g_signal_connect_data(
        action, "activate", G_CALLBACK(on_menu_reload), new SignalTarget(*t),
        [](gpointer target, GClosure*) { delete static_cast<SignalTarget*>(target); },
        GConnectFlags(0));
    WebKitContextMenuItem* ours =
        webkit_context_menu_item_new_from_gaction(G_ACTION(action), "_Reload", nullptr);
    g_object_unref(action);
    webkit_context_menu_remove(menu, item);
    webkit_context_menu_insert(menu, ours, gint(position));
    break;
  }
  return FALSE;
}

// Its escapes read, its fragment aside: the engine may write an address
// with escapes of its own.
std::string plain_address(std::string_view uri) {
  const std::string kept(uri.substr(0, uri.find('#')));
  GText plain(g_uri_unescape_string(kept.c_str(), nullptr));
  return plain.empty() ? kept : std::string(plain.get());
}

bool same_address(std::string_view uri, std::string_view address) {
  return plain_address(uri) == plain_address(address);
}

// Whether `uri` goes to the page of `address`, whatever its query.
bool onto_page(std::string_view uri, std::string_view address) {
  const auto page = [](std::string_view u) { return u.substr(0, u.find_first_of("?#")); };
  return page(uri) == page(address);
}

bool same_origin_prefix(std::string_view uri, std::string_view origin) {
  if (origin.empty() || !uri.starts_with(origin)) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* t = static_cast<SignalTarget*>(data);
  AppCore* core = live(t);
  if (!core || type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string_view uri = webkit_uri_request_get_uri(request);
  // The top frame stays on the app's own pages (or the window's own site).
  if (same_origin_prefix(uri, core->origin) || same_origin_prefix(uri, t->entry->home_origin) ||
      uri == "about:blank") {
    // The window's page is its latest request (Window::set_page): every
    // road onto it (a reload, its own address assigned or replaced, a link
    // to it, Back to a request it has left) loads that one, as the window's
    // Reload does, rather than an address it was loaded from.
    if (!std::exchange(t->entry->own_load, false) && t->entry->page_set_later &&
        onto_page(uri, t->entry->address) && !same_address(uri, t->entry->address)) {
      webkit_policy_decision_ignore(decision);
      start_page_timer(std::chrono::milliseconds(0), load_later,
                       {t->core, t->entry->webview_id, t->entry->mark});
      return TRUE;
    }
    return FALSE;
  }
  std::fprintf(stderr, "webview: blocked navigation of window %s to %.*s\n", t->label.c_str(),
               int(uri.size()), uri.data());
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // window.open and target=_blank open nothing.
  return nullptr;
}

// The words of the notice over a given-up page: how its ends in a row came.
std::string given_up_text(const PageState& s, std::chrono::milliseconds load_wait) {
  const std::string times = std::to_string(s.stopped_in_a_row + s.not_loaded_in_a_row);
  const std::string what =
      s.not_loaded_in_a_row == 0 ? "stopped " + times + " times in a row just after loading"
      : s.stopped_in_a_row == 0
          ? "did not load " + times + " times in a row (nothing came within " +
                seconds_text(load_wait) + ")"
          : "did not load, or stopped just after loading, " + times + " times in a row";
  return "This window's page " + what + ", so it is not loaded again on its own.";
}

}  // namespace
}  // namespace gtk

void AppCore::tell_page(gtk::WindowEntry& w) {
  const PageState told = w.machine.state();
  // A handler may add handlers: iterate over copies.
  const std::string label = w.label;
  auto handlers = w.page_handlers;
  auto watchers = page_watchers;
  for (auto& h : handlers) h(told);
  for (auto& h : watchers) h(label, told);
}

void AppCore::page_event(gtk::WindowEntry& w, PageEvent event, const std::string& what) {
  // One step at a time: what befalls a page while a step's handlers or
  // action run (a reload they ask for, the end an action brings) follows it.
  page_events.push_back({w.webview_id, event, what});
  if (stepping) return;
  stepping = true;
  while (!page_events.empty()) {
    QueuedPageEvent next = std::move(page_events.front());
    page_events.pop_front();
    if (gtk::WindowEntry* target = find_webview(next.webview_id))
      page_step(*target, next.event, next.what);
  }
  stepping = false;
}

void AppCore::page_step(gtk::WindowEntry& w, PageEvent event, const std::string& what) {
  const PageState before = w.machine.state();
  const PageStep step = w.machine.on(event, PageState::Clock::now(), quitting.load());
  const PageState& now = w.machine.state();
  const std::string page = "the page of window " + w.label;
  // A new load or document: the waits of the one before are over.
  if (event == PageEvent::LoadBegun || event == PageEvent::Committed ||
      event == PageEvent::ProcessEnded)
    ++w.mark;
  if (event == PageEvent::LoadOverdue && step.action == PageAction::EndProcess)
    log::event(log::Level::Warn, kLogTarget,
               page + " brought no document within " + seconds_text(load_wait) +
                   " of its load; its web process is ended, so that the next load gets a fresh "
                   "one");
  if (event == PageEvent::ReloadAsked)
    log::event(log::Level::Info, kLogTarget,
               page + (before.status == PageStatus::GivenUp
                           ? " is loaded again after it was given up; its ends count afresh"
                       : before.status == PageStatus::NotResponding
                           ? " is loaded again after it stopped responding: its web process is "
                             "ended first, so that a fresh one loads it; its ends count afresh"
                           : " is loaded again; its ends count afresh"));
  if (step.changed) {
    if (now.status == PageStatus::NotResponding) {
      log::event(log::Level::Warn, kLogTarget,
                 page + " does not respond" + (what.empty() ? "" : ": " + what) +
                     "; the window says so and offers to reload it");
      w.said_unresponsive = true;
    } else if (w.said_unresponsive &&
               (now.status == PageStatus::Loaded || now.status == PageStatus::Listening)) {
      // By whichever road it came back: its own answer, or a new document
      // (a load that came late, a reload) that loaded or listens.
      w.said_unresponsive = false;
      log::event(log::Level::Info, kLogTarget,
                 page + " responds again" +
                     (event == PageEvent::Loaded                      ? ": its load came"
                      : event == PageEvent::Listens                   ? ": it listens"
                      : event == PageEvent::Answered && !what.empty() ? ": " + what
                                                                      : std::string()));
    }
    if (event == PageEvent::ProcessEnded) {
      const std::string how =
          now.end == PageEnd::NotLoaded
              ? page + " did not load within " + seconds_text(load_wait)
              : page + " ended: " + (what.empty() ? std::string("its web process ended") : what);
      if (now.status == PageStatus::GivenUp)
        log::event(log::Level::Error, kLogTarget,
                   how + "; it ended soon after each of the last " +
                       std::to_string(PageReloads::kReloadsInARow) +
                       " reloads, so it is not reloaded again until asked; the window says so");
      else if (step.action == PageAction::None)
        log::event(log::Level::Info, kLogTarget,
                   how + "; the app is quitting, so it is not loaded again");
      else
        log::event(log::Level::Warn, kLogTarget,
                   how + (step.wait.count() == 0 ? std::string("; reloading it")
                                                 : "; reloading it in " + seconds_text(step.wait)));
    }
    if (now.status == PageStatus::NotResponding)
      show_notice(w, "page-not-responding",
                  "This window's page does not respond. Reload ends it and loads it again.");
    else if (now.status == PageStatus::GivenUp)
      show_notice(w, "page-given-up", gtk::given_up_text(now, load_wait));
    else
      show_notice(w, "", "");
    // A handler may close the window: find it again after.
    const std::uint64_t id = w.webview_id;
    tell_page(w);
    if (find_webview(id) != &w) return;
  }
  if (!w.webview) return;
  if (now.status == PageStatus::Loading &&
      (event == PageEvent::LoadBegun || event == PageEvent::Committed)) {
    start_page_timer(answer_wait, gtk::load_unanswered, {weak_from_this(), w.webview_id, w.mark});
    start_page_timer(load_wait, gtk::load_overdue, {weak_from_this(), w.webview_id, w.mark});
  }
  switch (step.action) {
    case PageAction::None:
      break;
    case PageAction::Load:
      load_again(w);
      break;
    case PageAction::LoadLater:
      start_page_timer(step.wait, gtk::load_later, {weak_from_this(), w.webview_id, w.mark});
      break;
    case PageAction::EndProcess:
      // Its end comes as the engine's word, and a fresh process loads it.
      // The engine tells the end before this returns, and tells none when
      // it had no process to end: then it is told here.
      w.awaiting_end = true;
      webkit_web_view_terminate_web_process(w.webview);
      if (std::exchange(w.awaiting_end, false)) {
        page_gone(w);
        page_event(w, PageEvent::ProcessEnded, "its web process was ended by the app");
      }
      break;
  }
  if (now.listening()) send_kept(w);
  if (now.status == PageStatus::Loaded) ping(w);
}

void AppCore::show_notice(gtk::WindowEntry& w, const char* name, const std::string& text) {
  if (text.empty()) {
    if (w.notice) gtk_widget_hide(w.notice);
    return;
  }
  if (!w.notice && w.box) {
    // The page may have no process to show anything: the window itself says it.
    GtkWidget* bar = gtk_info_bar_new_with_buttons("_Reload", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
    gtk_widget_show(label);
    gtk_box_pack_start(GTK_BOX(w.box), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(w.box), bar, 0);
    gtk_widget_set_no_show_all(bar, TRUE);
    auto* target = new gtk::SignalTarget{weak_from_this(), w.label, &w};
    g_signal_connect_data(
        bar, "response", G_CALLBACK(gtk::on_notice_response), target,
        [](gpointer data, GClosure*) { delete static_cast<gtk::SignalTarget*>(data); },
        GConnectFlags(0));
    w.notice = bar;
    w.notice_text = label;
  }
  if (!w.notice) return;
  gtk_widget_set_name(w.notice, name);
  gtk_label_set_text(GTK_LABEL(w.notice_text), text.c_str());
  gtk_widget_show(w.notice);
}

bool AppCore::load_again_if_late(gtk::WindowEntry& w, void* timer) {
  if (!fired_late(timer)) return false;
  // The engine may have given up a load whose page the app could not serve
  // meanwhile: one that brought no document yet begins afresh, with its
  // bounds; a document that came waits them again.
  if (w.machine.load_committed())
    waits_again_if_late(timer);
  else
    load_again(w);
  return true;
}

void AppCore::load_again(gtk::WindowEntry& w) {
  if (!w.webview) return;
  // The engine may start a web process for it, which gets every descriptor
  // left inheritable (libraries open some so).
  close_on_exec_from(3);
  // Its navigation is the window's own: nothing turns it elsewhere.
  w.own_load = true;
  if (!w.machine.has_document() || w.address_changed) {
    w.address_changed = false;
    webkit_web_view_load_uri(w.webview, w.address.c_str());
  } else {
    webkit_web_view_reload(w.webview);
  }
  // A stuck or stopped process reports no start of its load: it began here.
  page_event(w, PageEvent::LoadBegun);
}
Result<gtk::WindowEntry*> AppCore::open_window(const WindowDefinition& def) {
  if (find_window(def.label))
    return std::unexpected(Error("a window labelled " + def.label + " already exists"));
  auto entry = std::make_unique<gtk::WindowEntry>();
  entry->label = def.label;
  entry->webview_id = next_webview_id++;
  entry->machine = PageMachine(reload_first_wait);
  if (def.url.kind != WindowUrl::Kind::AppPath && def.url.url)
    entry->home_origin = def.url.url->origin();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* win = GTK_WINDOW(window);
  gtk_window_set_title(win, def.title.c_str());
  gtk_window_set_default_size(win, int(def.width), int(def.height));
  gtk_window_set_resizable(win, def.resizable);
  gtk_window_set_decorated(win, def.decorations);
  gtk_window_set_deletable(win, def.closable);
  gtk_window_set_keep_above(win, def.always_on_top);
  gtk_window_set_keep_below(win, def.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, def.skip_taskbar);
  gtk_window_set_accept_focus(win, def.focusable);
  gtk_window_set_focus_on_map(win, def.focus);
  if (def.visible_on_all_workspaces) gtk_window_stick(win);
  if (def.min_width || def.min_height || def.max_width || def.max_height) {
    GdkGeometry geometry{};
    int hints = 0;
    if (def.min_width || def.min_height) {
      geometry.min_width = int(def.min_width.value_or(0));
      geometry.min_height = int(def.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (def.max_width || def.max_height) {
      geometry.max_width = int(def.max_width.value_or(G_MAXINT16));
      geometry.max_height = int(def.max_height.value_or(G_MAXINT16));
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GdkWindowHints(hints));
  }
  if (def.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  } else if (def.x && def.y) {
    gtk_window_move(win, int(*def.x), int(*def.y));
  }
  if (def.maximized) gtk_window_maximize(win);
  if (def.fullscreen) gtk_window_fullscreen(win);
  if (context.default_window_icon.width > 0) {
    auto icon = Image::copy_of(context.default_window_icon);
    if (GdkPixbuf* pixbuf = gtk::pixbuf_from(icon)) {
      gtk_window_set_icon(win, pixbuf);
      g_object_unref(pixbuf);
    }
  }

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const SecurityPolicy& security = context.config.security;
  std::string script = gtk::bridge_script(invoke_key, origin, security.bridge_for_remote_pages,
                                          security.freeze_prototype, unheld_calls);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  gtk::attach_bridge(*this, *entry, manager);

  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(webview);
  webkit_settings_set_enable_developer_extras(settings, def.devtools.value_or(false));
  webkit_settings_set_enable_javascript(settings, !def.javascript_disabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, page_console);
  if (def.user_agent) webkit_settings_set_user_agent(settings, def.user_agent->c_str());
  if (def.background_color) {
    GdkRGBA rgba{def.background_color->r / 255.0, def.background_color->g / 255.0,
                 def.background_color->b / 255.0, def.background_color->a / 255.0};
    webkit_web_view_set_background_color(webview, &rgba);
  }
  // A box, so that the window can show a notice above its page.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(webview), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show(box);
  entry->window = win;
  entry->webview = webview;
  entry->box = box;

  auto* target = new gtk::SignalTarget{weak_from_this(), def.label, entry.get()};
  auto free_target = [](gpointer data, GClosure*) { delete static_cast<gtk::SignalTarget*>(data); };
  g_signal_connect_data(window, "delete-event", G_CALLBACK(gtk::on_delete), target, nullptr,
                        GConnectFlags(0));
  g_signal_connect_data(window, "destroy", G_CALLBACK(gtk::on_destroy), target, free_target,
                        GConnectFlags(0));
  g_signal_connect_data(window, "focus-in-event", G_CALLBACK(gtk::on_focus), target, nullptr,
                        GConnectFlags(0));
  g_signal_connect_data(window, "focus-out-event", G_CALLBACK(gtk::on_focus), target, nullptr,
                        GConnectFlags(0));
  g_signal_connect_data(window, "configure-event", G_CALLBACK(gtk::on_configure), target, nullptr,
                        GConnectFlags(0));
  g_signal_connect_data(webview, "load-changed", G_CALLBACK(gtk::on_load_changed), target, nullptr,
                        GConnectFlags(0));
  g_signal_connect_data(webview, "decide-policy", G_CALLBACK(gtk::on_decide_policy), target,
                        nullptr, GConnectFlags(0));
  g_signal_connect_data(webview, "web-process-terminated",
                        G_CALLBACK(gtk::on_web_process_terminated), target, nullptr,
                        GConnectFlags(0));
  g_signal_connect_data(webview, "create", G_CALLBACK(gtk::on_create), target, nullptr,
                        GConnectFlags(0));
  g_signal_connect_data(webview, "notify::is-web-process-responsive",
                        G_CALLBACK(gtk::on_responsive_changed), target, nullptr, GConnectFlags(0));
  g_signal_connect_data(webview, "context-menu", G_CALLBACK(gtk::on_context_menu), target, nullptr,
                        GConnectFlags(0));

  gtk::WindowEntry* raw = entry.get();
  windows.emplace(def.label, std::move(entry));
  {
    std::lock_guard lock(labels_mu);
    labels.emplace(def.label, LabelState{});
  }
  raw->address = page_url(def.url);
  close_on_exec_from(3);  // as in load_again
  webkit_web_view_load_uri(webview, raw->address.c_str());
  page_event(*raw, PageEvent::LoadBegun);
  // A window of a label seen before is a new page all the same.
  tell_page(*raw);
  gtk_widget_show(GTK_WIDGET(webview));
  if (def.visible) gtk_widget_show(window);
  return raw;
}

// ---------------------------------------------------------------- Window

namespace {

// Runs `fn` with the window's entry on the main thread; fails at once when
// no window has that label.
Result<void> with_entry(const std::weak_ptr<AppCore>& weak, const std::string& label,
                        std::function<void(AppCore&, gtk::WindowEntry&)> fn) {
  auto core = weak.lock();
  if (!core || !core->has_window(label)) return std::unexpected(gtk::window_gone(label));
  core->on_main([core, label, fn = std::move(fn)] {
    if (gtk::WindowEntry* w = core->find_window(label); w && w->window) fn(*core, *w);
  });
  return {};
}

}  // namespace

Result<void> Window::show() const {
  return with_entry(core_, label_,
                    [](AppCore&, gtk::WindowEntry& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}
Result<void> Window::hide() const {
  return with_entry(core_, label_,
                    [](AppCore&, gtk::WindowEntry& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}
Result<void> Window::focus() const {
  return with_entry(core_, label_,
                    [](AppCore&, gtk::WindowEntry& w) { gtk_window_present(w.window); });
}
Result<void> Window::unminimize() const {
  return with_entry(core_, label_,
                    [](AppCore&, gtk::WindowEntry& w) { gtk_window_deiconify(w.window); });
}
Result<void> Window::close() const {
  return with_entry(core_, label_,
                    [](AppCore&, gtk::WindowEntry& w) { gtk_window_close(w.window); });
}
Result<void> Window::destroy() const {
  return with_entry(core_, label_, [](AppCore&, gtk::WindowEntry& w) {
    gtk_widget_destroy(GTK_WIDGET(w.window));
  });
}
Result<void> Window::set_title(std::string title) const {
  return with_entry(core_, label_, [title = std::move(title)](AppCore&, gtk::WindowEntry& w) {
    gtk_window_set_title(w.window, title.c_str());
  });
}
Result<void> Window::set_min_size(double width, double height) const {
  return with_entry(core_, label_, [width, height](AppCore&, gtk::WindowEntry& w) {
    GdkGeometry geometry{};
    geometry.min_width = int(width);
    geometry.min_height = int(height);
    gtk_window_set_geometry_hints(w.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  });
}
Result<void> Window::set_size(double width, double height) const {
  return with_entry(core_, label_, [width, height](AppCore&, gtk::WindowEntry& w) {
    gtk_window_resize(w.window, int(width), int(height));
  });
}
Result<void> Window::set_icon(Image icon) const {
  return with_entry(core_, label_, [icon = std::move(icon)](AppCore&, gtk::WindowEntry& w) {
    if (GdkPixbuf* pixbuf = gtk::pixbuf_from(icon)) {
      gtk_window_set_icon(w.window, pixbuf);
      g_object_unref(pixbuf);
    }
  });
}
Result<void> Window::eval(std::string script) const {
  return with_entry(
      core_, label_,
      [script = std::move(script)](AppCore& core, gtk::WindowEntry& w) { core.eval(w, script); });
}
Result<void> Window::on_event(std::function<void(WindowEvent&)> handler) const {
  return with_entry(core_, label_, [handler = std::move(handler)](AppCore&, gtk::WindowEntry& w) {
    w.handlers.push_back(handler);
  });
}
Result<void> Window::on_page(std::function<void(const PageState&)> handler) const {
  return with_entry(core_, label_, [handler = std::move(handler)](AppCore&, gtk::WindowEntry& w) {
    w.page_handlers.push_back(handler);
    handler(w.machine.state());
  });
}
Result<void> Window::reload() const {
  return with_entry(core_, label_, [](AppCore& core, gtk::WindowEntry& w) {
    core.page_event(w, PageEvent::ReloadAsked);
  });
}
Result<void> Window::set_page(std::string app_path) const {
  return with_entry(core_, label_,
                    [path = std::move(app_path)](AppCore& core, gtk::WindowEntry& w) {
                      w.address = core.page_url({WindowUrl::Kind::AppPath, std::nullopt, path});
                      w.address_changed = w.page_set_later = true;
                    });
}
Result<void> Window::with_webview(std::function<void(void*)> fn) const {
  return with_entry(core_, label_, [fn = std::move(fn)](AppCore&, gtk::WindowEntry& w) {
    if (w.webview) fn(w.webview);
  });
}
bool Window::is_visible() const {
  auto core = core_.lock();
  if (!core) return false;
  bool visible = false;
  core->on_main_wait([&] {
    if (auto* w = core->find_window(label_); w && w->window)
      visible = gtk_widget_get_visible(GTK_WIDGET(w->window));
  });
  return visible;
}

// ---------------------------------------------------------------- App

App InvokeCall::app() const {
  return App(core.lock());
}

std::optional<Window> App::window(std::string_view label) const {
  if (!core_->has_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(core_->labels_mu);
  std::vector<Window> out;
  for (const auto& [label, listening] : core_->labels) out.emplace_back(core_, label);
  return out;
}

Result<Window> App::create_window(WindowDefinition definition) const {
  Result<gtk::WindowEntry*> opened = std::unexpected(Error("not opened"));
  core_->on_main_wait([&] { opened = core_->open_window(definition); });
  if (!opened) return std::unexpected(opened.error());
  return Window(core_, definition.label);
}

namespace {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<void> App::emit(std::string_view event, const json::Value& payload) const {
  if (!valid_event_name(event))
    return std::unexpected(Error("invalid event name: " + std::string(event)));
  core_->on_main(
      [core = core_, name = std::string(event), text = LargeText(json::to_text(payload))] {
        for (auto& [label, w] : core->windows) core->deliver_event(*w, name, text);
      });
  return {};
}

Result<void> App::emit_to(std::string_view window_label, std::string_view event,
                          const json::Value& payload) const {
  if (!valid_event_name(event))
    return std::unexpected(Error("invalid event name: " + std::string(event)));
  if (!core_->has_window(window_label)) return std::unexpected(gtk::window_gone(window_label));
  core_->on_main([core = core_, label = std::string(window_label), name = std::string(event),
                  text = LargeText(json::to_text(payload))] {
    if (auto* w = core->find_window(label)) core->deliver_event(*w, name, text);
  });
  return {};
}

Result<bool> App::emit_kept(std::string_view window_label, std::string_view event,
                            const json::Value& payload, std::function<void(KeptEnd)> done,
                            std::function<bool()> sendable, bool to_others) const {
  if (!valid_event_name(event))
    return std::unexpected(Error("invalid event name: " + std::string(event)));
  LargeText text = json::to_text(payload);
  bool over = false;
  {
    // Counted as it is emitted, from whichever thread: what a window keeps
    // is known at once to the next caller.
    std::lock_guard lock(core_->labels_mu);
    auto it = core_->labels.find(window_label);
    if (it == core_->labels.end()) return std::unexpected(gtk::window_gone(window_label));
    KeptSize& kept = it->second.kept;
    // Nothing already kept goes for it; nor does one payload take what is
    // kept past the bound.
    over = kept.events >= core_->kept_bound.events ||
           kept.bytes + text.size() > core_->kept_bound.bytes;
    if (!over) {
      ++kept.events;
      kept.bytes += text.size();
    }
  }
  core_->on_main([core = core_, label = std::string(window_label), name = std::string(event),
                  text = std::move(text), done = std::move(done), sendable = std::move(sendable),
                  over, to_others]() mutable {
    gtk::WindowEntry* w = core->find_window(label);
    if (!w || over) {
      if (done) done(over ? KeptEnd::OverBound : core->gone_end());
      return;
    }
    gtk::KeptEvent kept;
    kept.order = core->next_kept++;
    kept.event = std::move(name);
    kept.payload_json = std::move(text);
    kept.done = std::move(done);
    kept.sendable = std::move(sendable);
    kept.to_others = to_others;
    core->keep_event(*w, std::move(kept));
  });
  return !over;
}

KeptSize App::kept_for(std::string_view window_label) const {
  std::lock_guard lock(core_->labels_mu);
  auto it = core_->labels.find(window_label);
  return it == core_->labels.end() ? KeptSize{} : it->second.kept;
}

KeptSize App::kept_bound() const {
  return core_->kept_bound;
}

bool App::page_hears(std::string_view window_label, std::string_view event) const {
  return core_->hears(window_label, event);
}

void App::on_pages(std::function<void(const std::string&, const PageState&)> handler) const {
  core_->on_main([core = core_, handler = std::move(handler)] {
    core->page_watchers.push_back(handler);
    for (auto& [label, w] : core->windows)
      if (w->window) handler(label, w->machine.state());
  });
}

void App::quitting() const {
  core_->quitting.store(true);
}

const ApplicationContext& App::context() const {
  return core_->context;
}
const RgbaImage& App::default_window_icon() const {
  return core_->context.default_window_icon;
}
std::filesystem::path App::resource_dir() const {
  return core_->exe_dir;
}
AssetScope& App::asset_scope() const {
  return *core_->asset_scope;
}
StateRegistry& App::states() const {
  return core_->states;
}
std::uint64_t App::dropped_calls() const {
  return core_->dropped.load();
}
std::uint64_t App::pings_sent() const {
  return core_->pings.load();
}

std::shared_ptr<Plugin> App::plugin(std::string_view name) const {
  for (const auto& p : core_->plugins) {
    if (p->name() == name) return p;
  }
  return nullptr;
}

void App::exit(int code) const {
  core_->run_exit_hooks();
  core_->on_main([core = core_, code] {
    core->exit_code = code;
    core->exiting = true;
    if (core->loop) g_main_loop_quit(core->loop);
  });
}

namespace {

// Runs `fn` once on the main loop at `priority`, after what is ready before it.
void idle_on_main(int priority, std::function<void()> fn) {
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

namespace {

// What a page's bridge does as the restart's last round trip reaches it:
// the calls it makes from then on wait in the page, so that none is sent
// into the exec and lost; should the restart be dropped, they go.
constexpr const char* kHoldCalls =
    "window.__webview&&window.__webview._hold&&window.__webview._hold()";
constexpr const char* kReleaseCalls =
    "window.__webview&&window.__webview._release&&window.__webview._release()";

// How long the pages get to answer the last round trip. One that does not
// answer within it is busy or stuck: what it posted before it was asked has
// long reached the loop by then (a post goes out as it is made, also from
// a long task), so a stuck page holds the restart up no longer than this.
constexpr std::chrono::milliseconds kRoundTripBound{500};
// How often a restart that waits for the pages looks again.
constexpr std::chrono::milliseconds kRestartLooks{10};

// A page that can post to the app: its document's scripts run as it loads
// (one may ask for the restart and post more after it), and on once loaded.
bool posts(const PageState& state) {
  return state.status == PageStatus::Loading || state.status == PageStatus::Loaded ||
         state.status == PageStatus::Listening;
}

// The restart's last step: once the pages' answers are in (or the wait is
// over), a round trip with each page that can post, so that what it posted
// before (the page's Quit) is handled first; then the command line is
// decided and the process replaced. Should the restart find itself waiting
// again by then (a page's take came in before the round trip reached it),
// the pages' calls go again and another round trip follows. It runs from an idle of low priority,
// after what reached the loop before it, or from a timer, whichever comes
// first: a page that sends without pause keeps the loop's default priority
// busy in every turn, and would hold the idle off. A quit that overtakes
// the restart ends the wait at once.
struct RestartStep : std::enable_shared_from_this<RestartStep> {
  RestartStep(std::shared_ptr<AppCore> c, std::function<void(const std::string&)> f)
      : core(std::move(c)),
        failed(std::move(f)),
        until(std::chrono::steady_clock::now() + kRestartAnswerWait) {}

  std::shared_ptr<AppCore> core;
  std::function<void(const std::string&)> failed;
  std::chrono::steady_clock::time_point until;
  // The kept events on their way to a page as the restart began (web view,
  // order): a launch may be about to hear that a page shows its item.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> due;
  int asked = -1;  // round trips not answered yet; -1: none out
  int round = 0;   // of the last round trips sent: an answer to an earlier one counts for none
  std::chrono::steady_clock::time_point asked_until;
  bool done = false;
  // Started once the pages were asked, while they answer.
  gtk::RestartWatcher watcher;
  bool watcher_tried = false;

  ~RestartStep() { let_the_watcher_go(); }

  // The restart did not come to its exec: the watcher's socket closes, it
  // ends, and the reaper reaps it.
  void let_the_watcher_go() {
    watcher.orders.reset();
    if (watcher.pid > 0) child_reaper().adopt(std::exchange(watcher.pid, -1));
  }

  bool owes_answers() const {
    for (const auto& [id, order] : due)
      if (const gtk::WindowEntry* w = core->find_webview(id); w && w->on_its_way == order)
        return true;
    return false;
  }

  // True once it ran (the process replaced, or the restart dropped or failed).
  bool run() {
    if (done) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!(core->restart_overtaken && core->restart_overtaken())) {
      if (now < until &&
          (owes_answers() || (core->restart_waits && core->restart_waits(App(core))))) {
        // A page answered what it was asked before the round trip reached
        // it (a take): what the restart waits for now is its next call,
        // which the hold keeps back. Its calls go again, and a new round
        // trip follows once nothing is awaited.
        if (asked >= 0) release_pages();
        return false;
      }
      if (asked < 0) ask_pages(now);
      if (asked > 0 && now < asked_until) return false;
      if (asked > 0) note_unanswered_page();  // its bound passed: a page is stuck
    }
    decide();
    return true;
  }

  // One page's answer to a round trip, should it come.
  struct Asked {
    std::weak_ptr<RestartStep> step;
    int round;
  };

  void ask_pages(std::chrono::steady_clock::time_point now) {
    asked = 0;
    ++round;
    asked_until = now + kRoundTripBound;
    for (auto& [label, w] : core->windows) {
      if (!w->webview || !posts(w->machine.state())) continue;
      ++asked;
      webkit_web_view_evaluate_javascript(w->webview, kHoldCalls, -1, nullptr, nullptr, nullptr,
                                          on_answer, new Asked{weak_from_this(), round});
    }
    if (!watcher_tried) {
      watcher_tried = true;
      watcher = gtk::start_restart_watcher();
    }
  }

  // The pages' calls go again; their held ones first, in order.
  void release_pages() {
    asked = -1;
    for (auto& [label, w] : core->windows) core->eval(*w, kReleaseCalls);
  }

  // A page's answer comes after all it posted before, on the same channel.
  static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Asked> way(static_cast<Asked*>(data));
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
      g_object_unref(value);
    g_clear_error(&error);
    auto s = way->step.lock();
    if (s && !s->done && way->round == s->round && s->asked > 0 && --s->asked == 0) s->run();
  }

  void decide() {
    done = true;
    if (core->restart_replaces && !core->restart_replaces()) return dropped();
    // What the pages have not heard goes with this process.
    for (auto& [label, w] : core->windows) core->drop_kept(*w);
    for (auto& hook : core->restart_hooks) hook();
    replace();
  }

  // The app goes on (to its quit): its pages' calls go again.
  void dropped() {
    let_the_watcher_go();
    for (auto& hook : core->restart_dropped) hook();
    if (asked >= 0) release_pages();
  }

  void replace() {
    const std::vector<std::string> argv =
        core->restart_args ? core->restart_args(core->argv) : core->argv;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // What of the engine would not end by itself goes now; the rest ends as
    // the exec closes its connections, or the watcher ends it at its bound,
    // counted from now, the exec's moment the restart's form carries.
    gtk::end_stopped_engine_processes();
    const auto exec_at = std::chrono::steady_clock::now();
    if (!gtk::watch_engine_processes_across_exec(watcher, exec_at))
      gtk::end_engine_processes_before_exec(exec_at);
    // What a plug-in passes on to the new image, and the rest of ours; the
    // marks' descriptors go in the restart's form, with the exec's moment.
    const gtk::StartedImage& image = gtk::this_image();
    const std::string marks_set = std::string(gtk::kRestartMarksVar) + "=";
    std::string marks_text;
    std::vector<std::string> env_text;
    std::vector<std::string> passed_names = core->restart_env_names;
    for (const auto& pass : core->restart_passes)
      if (std::string e = pass(); e.find('=') != std::string::npos) {
        passed_names.push_back(e.substr(0, e.find('=')));
        env_text.push_back(std::move(e));
      }
    for (const std::string& e : core->restart_env)
      if (e.starts_with(marks_set))
        marks_text = e.substr(marks_set.size());
      else
        env_text.push_back(e);
    env_text.push_back(std::string(gtk::kRestartedMark) + "=" + image.name);
    env_text.push_back(marks_set + restart_form_text(exec_at, marks_text));
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const auto named = [&](std::string_view n) {
        return entry.starts_with(n) && entry.substr(n.size()).starts_with('=');
      };
      const bool replaced = named(gtk::kRestartedMark) || named(gtk::kRestartMarksVar) ||
                            std::any_of(passed_names.begin(), passed_names.end(), named);
      if (!replaced) env_text.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Nothing of this image (its sockets, the proxy's port, what libraries
    // opened) passes into the new one, but the descriptors it keeps: the
    // connection that holds the instance's name, and the marks, whose locks
    // tell later launches that the restart runs until the new image has its
    // name again. The program as it stands at the path its launch named
    // now: an update's new file, or the file a re-pointed link names.
    const int error = exec_keeping(core->restart_keeps, [&] {
      // On the thread that execs: every other thread goes with the exec,
      // the main one too, and what was sent to one of them alone with it.
      if (core->before_exec) core->before_exec();
      if (!image.program.empty()) ::execve(image.program.c_str(), args.data(), envp.data());
      if (image.program.empty() || errno == ENOENT || errno == ENOTDIR)
        ::execve("/proc/self/exe", args.data(), envp.data());
      return errno;
    });
    const std::string why = std::strerror(error);
    // The image goes on (to its end): its engine's processes are its own
    // again, the watcher's bounds no longer theirs.
    if (watcher.pid > 0) ::kill(watcher.pid, SIGKILL);
    std::fprintf(stderr, "webview: restart failed: %s\n", why.c_str());
    dropped();
    if (core->restart_failed) core->restart_failed(why);
    if (failed) failed(why);
  }
};

}  // namespace

Result<void> App::restart(std::function<void(const std::string&)> failed) const {
  if (core_->restart_gate)
    if (Result<void> ok = core_->restart_gate(); !ok) return std::unexpected(ok.error());
  // Later launches learn of the restart before the instance's name goes.
  for (auto& hook : core_->restart_begun) hook();
  core_->run_exit_hooks();
  auto step = std::make_shared<RestartStep>(core_, std::move(failed));
  // The windows go with this process. What was kept for their pages is
  // given up, but the event on its way to one: its answer may still come
  // before the restart decides (a launch hears that its item is shown).
  core_->on_main_wait([core = core_, &step] {
    for (auto& [label, w] : core->windows)
      if (const std::uint64_t order = core->drop_kept(*w, true))
        step->due.emplace_back(w->webview_id, order);
  });
  // The command line is decided once the main loop has handled what reached
  // it before: the page's answers (a take that confirms what it listed)
  // come meanwhile, and what a page has listed is left out. Where nothing is
  // to wait for, the last round trip goes at once.
  if (step->run()) return {};
  idle_on_main(G_PRIORITY_LOW, [step] { step->run(); });
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, guint(kRestartLooks.count()),
      [](gpointer data) -> gboolean {
        return (*static_cast<std::shared_ptr<RestartStep>*>(data))->run() ? G_SOURCE_REMOVE
                                                                          : G_SOURCE_CONTINUE;
      },
      new std::shared_ptr<RestartStep>(step),
      [](gpointer data) { delete static_cast<std::shared_ptr<RestartStep>*>(data); });
  return {};
}

std::optional<std::uint64_t> App::document(std::string_view label) const {
  const gtk::WindowEntry* w = core_->find_window(label);
  if (!w) return std::nullopt;
  return w->page;
}

void App::run_on_main(std::function<void()> fn) const {
  core_->on_main(std::move(fn));
}

void App::post_to_main(std::function<void()> fn) const {
  // As on_main does from other threads: an idle source of default priority,
  // so it keeps its place among the calls already posted.
  idle_on_main(G_PRIORITY_DEFAULT, std::move(fn));
}

// ---------------------------------------------------------------- Builder

struct Builder::Parts {
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

StateRegistry& Builder::registry() {
  return parts_->core->states;
}

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  parts_->core->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(std::function<Result<void>(App&)> hook) {
  parts_->core->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->core->invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_exit(std::function<void()> hook) {
  parts_->core->exit_hooks.push_back(std::move(hook));
  return *this;
}
Builder& Builder::on_restart(std::function<void()> hook) {
  parts_->core->restart_hooks.push_back(std::move(hook));
  return *this;
}
Builder& Builder::before_exec(std::function<void()> hook) {
  parts_->core->before_exec = std::move(hook);
  return *this;
}
Builder& Builder::restart_gate(std::function<Result<void>()> gate) {
  parts_->core->restart_gate = std::move(gate);
  return *this;
}
Builder& Builder::restart_waits(std::function<bool(const App&)> waits) {
  parts_->core->restart_waits = std::move(waits);
  return *this;
}
Builder& Builder::restart_overtaken(std::function<bool()> overtaken) {
  parts_->core->restart_overtaken = std::move(overtaken);
  return *this;
}
Builder& Builder::restart_replaces(std::function<bool()> replaces) {
  parts_->core->restart_replaces = std::move(replaces);
  return *this;
}
Builder& Builder::unheld_calls(std::vector<std::string> commands) {
  parts_->core->unheld_calls = std::move(commands);
  return *this;
}
Builder& Builder::on_restart_failed(std::function<void(const std::string&)> hook) {
  parts_->core->restart_failed = std::move(hook);
  return *this;
}
Builder& Builder::restart_passes(std::function<std::string()> variable) {
  parts_->core->restart_passes.push_back(std::move(variable));
  return *this;
}
Builder& Builder::restart_args(
    std::function<std::vector<std::string>(const std::vector<std::string>&)> args) {
  parts_->core->restart_args = std::move(args);
  return *this;
}
Builder& Builder::on_display_lost(std::function<void(const std::string&)> hook) {
  parts_->core->display_lost = std::move(hook);
  return *this;
}
Builder& Builder::kept_bound(KeptSize bound) {
  parts_->core->kept_bound = bound;
  return *this;
}
Builder& Builder::reload_first_wait(std::chrono::milliseconds wait) {
  parts_->core->reload_first_wait = wait;
  return *this;
}
Builder& Builder::load_wait(std::chrono::milliseconds wait) {
  parts_->core->load_wait = wait;
  return *this;
}
Builder& Builder::answer_wait(std::chrono::milliseconds wait) {
  parts_->core->answer_wait = wait;
  return *this;
}
Builder& Builder::app_scheme(std::string name) {
  parts_->core->scheme = std::move(name);
  return *this;
}
Builder& Builder::page_console(bool on) {
  parts_->core->page_console = on;
  return *this;
}

namespace {

// The plug-ins that run before the display, or the others.
Result<void> init_plugins(AppCore& core, App& app, bool before_display) {
  for (const auto& plugin : core.plugins) {
    if (plugin->init_before_display() != before_display) continue;
    if (auto ok = plugin->init(app); !ok)
      return std::unexpected(
          ok.error().context("initialise plug-in " + std::string(plugin->name())));
  }
  return {};
}

}  // namespace

Result<App> Builder::build(ApplicationContext context, int argc, char** argv) {
  std::shared_ptr<AppCore> core = parts_->core;
  core->context = std::move(context);
  core->main_thread = std::this_thread::get_id();
  for (int i = 0; i < argc; ++i) core->argv.emplace_back(argv[i]);
  if (const std::string& path = gtk::this_image().path; !path.empty())
    core->exe_dir = std::filesystem::path(path).parent_path();
  if (!core->context.assets)
    return std::unexpected(Error("the application context has no asset source"));
  if (!core->context.authority)
    return std::unexpected(Error("the application context has no access authority"));
  core->context.assets->prepare();

  const BuildTimeConfig& config = core->context.config;
  g_set_prgname(config.identifier_as_app_id ? config.identifier.c_str()
                                            : config.product_name.c_str());
  App app(core);
  // Before the display: a later launch hands over and ends here, without a
  // display of its own and without starting a web engine. One about to take
  // the instance's name from a restart past its bound opens it first.
  std::optional<bool> display;
  core->open_display = [&] {
    if (!display) display = gtk_init_check(&argc, &argv) != FALSE;
    return *display;
  };
  auto before_display = init_plugins(*core, app, true);
  const bool shown = before_display && core->open_display();
  core->open_display = nullptr;
  if (!before_display) return std::unexpected(before_display.error());
  if (!shown) {
    // A restarted image is the instance that was running: its display went
    // during the restart, and it ends as the display's loss ends it.
    if (gtk::this_image().restarted && core->display_lost) {
      core->display_lost("the restarted app could not connect to it");
      ::_exit(1);
    }
    return std::unexpected(
        Error("no display to open the window on (DISPLAY or WAYLAND_DISPLAY names none that "
              "answers), and no running instance took this launch"));
  }

  if (core->display_lost) gtk::watch_display_loss(core->display_lost);

  auto scope = AssetScope::create(config.security.asset_scope, known_directory);
  if (!scope) return std::unexpected(scope.error().context("build the asset protocol scope"));
  core->asset_scope = std::move(*scope);
  core->origin = core->scheme + "://localhost";
  core->invoke_key = new_invoke_key();
  core->loop = g_main_loop_new(nullptr, FALSE);

  // Set here, not by the user: a restarted image chooses again.
  if (gtk::choose_page_rendering()) core->restart_env_names.emplace_back(gtk::kCpuPaintingVariable);
  core->web_context = webkit_web_context_new();
  gtk::register_schemes(*core, core->web_context);

  // Core plug-ins answer the "plugin:<core namespace>|..." commands.
  auto builtin = gtk::core_plugins();
  core->plugins.insert(core->plugins.begin(), builtin.begin(), builtin.end());
  if (auto ok = init_plugins(*core, app, false); !ok) return std::unexpected(ok.error());
  for (const WindowDefinition& def : core->context.config.windows) {
    if (!def.create) continue;
    if (auto opened = core->open_window(def); !opened) return std::unexpected(opened.error());
  }
  return app;
}

int run(App& app) {
  const std::shared_ptr<AppCore>& core = app.core();
  if (core->setup) {
    // Runs once the loop is running, so the setup hook sees a ready app.
    auto* job = new std::function<void()>([core] {
      App handle(core);
      auto setup = std::move(core->setup);
      if (auto ok = setup(handle); !ok) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().chain_text().c_str());
        core->exit_code = 1;
        core->exiting = true;
        g_main_loop_quit(core->loop);
      }
    });
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  if (!core->exiting) {
    gtk::g_loop_thread = std::this_thread::get_id();
    gtk::g_loop_runs.store(true);
    g_main_loop_run(core->loop);
    gtk::g_loop_runs.store(false);
  }
  // Close what is left so no GTK callback outlives the loop's owner.
  std::vector<GtkWindow*> open;
  for (auto& [label, w] : core->windows) {
    if (w->window) open.push_back(w->window);
  }
  for (GtkWindow* w : open) gtk_widget_destroy(GTK_WIDGET(w));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return core->exit_code;
}

}  // namespace tavrin::webview
