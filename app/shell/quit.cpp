#include "app/shell/quit.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/quit_way.hpp"
#include "base/log/log.hpp"
#include "webview/app.hpp"

namespace tavrin::shell {
namespace {

// ---------------------------------------------------------------- the way out

enum class Stage : std::uint32_t {
  Running,
  Quitting,    // a quit has begun: nothing restarts the app any more
  Restarting,  // a restart runs: quit signals are held for the new image
  Ending,      // the immediate end runs: one road ends the process
};

struct Way {
  Stage stage = Stage::Running;
  bool began = false;      // the first step out ran (AppPort::quitting)
  bool outside = false;    // a quit from outside (a signal, the bus): every exit is immediate
  bool told = false;       // the first quit from outside was said and acted on
  bool asked = false;      // the page was asked to save its work: a second ask exits
  bool waiting = false;    // the quit waits for the main page's answer
  bool page_gone = false;  // the main page cannot answer now
  bool quit_held = false;  // a quit came during a restart, before it was decided
  bool decided = false;    // the restart replaces the process: a quit signal is held for it

  // The quit signals whose quit runs (way_bit each; none: 0).
  std::uint32_t signals = 0;
};

// A quit signal's bit in Way::signals.
constexpr std::uint32_t way_bit(int signal) {
  return signal == SIGHUP ? 1u : signal == SIGINT ? 2u : 4u;
}

constexpr std::uint32_t pack(const Way& w) {
  return std::uint32_t(w.stage) | std::uint32_t(w.began) << 2 | std::uint32_t(w.outside) << 3 |
         std::uint32_t(w.told) << 4 | std::uint32_t(w.asked) << 5 | std::uint32_t(w.waiting) << 6 |
         std::uint32_t(w.page_gone) << 7 | (w.signals & 7u) << 8 |
         std::uint32_t(w.quit_held) << 16 | std::uint32_t(w.decided) << 17;
}

constexpr Way unpack(std::uint32_t v) {
  Way w;
  w.stage = Stage(v & 3u);
  w.began = v >> 2 & 1u;
  w.outside = v >> 3 & 1u;
  w.told = v >> 4 & 1u;
  w.asked = v >> 5 & 1u;
  w.waiting = v >> 6 & 1u;
  w.page_gone = v >> 7 & 1u;
  w.signals = v >> 8 & 7u;
  w.quit_held = v >> 16 & 1u;
  w.decided = v >> 17 & 1u;
  return w;
}

// One word that every road steps, from whichever thread it runs on, without
// a lock.
std::atomic<std::uint32_t> g_way{pack(Way{})};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

struct Stepped {
  Way was, now;
};

// The one road by which the way out changes: `next` (pure) gives the state
// after the one it is handed; what it was and what it is now.
template <class Next>
Stepped step(Next next) {
  std::uint32_t was = g_way.load();
  Way now;
  do {
    now = next(unpack(was));
  } while (!g_way.compare_exchange_weak(was, pack(now)));
  return {unpack(was), now};
}

// The quit's request is kept for the main page and no document heard it yet.
std::atomic<bool> g_quit_kept{false};
// When the quit that overtook a restart came (CLOCK_MONOTONIC, ns; 0: none):
// its watchdog counts from then, not from the restart's drop.
std::atomic<std::int64_t> g_quit_came_ns{0};

// The first quit that comes during a restart, before it is decided, drops it.
Way overtake_restart(Way w) {
  if (w.stage == Stage::Restarting && !w.decided && !w.quit_held) {
    w.quit_held = true;
    way::quit_came_at(way::monotonic_ns());
  }
  return w;
}

std::atomic<void (*)()> g_immediate_exit{nullptr};
std::atomic<std::int64_t> g_watchdog_ms{3500};
// A thread refused for a moment is asked for again, briefly.
constexpr int kWatchdogTries = 3;
constexpr std::chrono::milliseconds kWatchdogTryAgain{5};

// ---------------------------------------------------------------- the watchdog

// Waits for the page's answer to the quit's request, at most the watchdog's
// delay; called off (and joined) by a fresh state and by the app's end.
struct Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t round = 0;  // a new round calls off the one that waits
  std::thread thread;
};
Watchdog& watchdog() {
  static auto* w = new Watchdog();  // never freed: the process may end while it waits
  return *w;
}

// False when no thread could be made for it (the machine short of memory
// or tasks for longer than the tries): then nothing would bound the wait.
bool start_quit_watchdog(AppPort& app) {
  Watchdog& w = watchdog();
  std::lock_guard lock(w.mu);
  if (w.thread.joinable()) return true;  // one quit, one wait
  const std::uint64_t round = w.round;
  std::chrono::milliseconds wait(g_watchdog_ms.load());
  if (const std::int64_t came = g_quit_came_ns.load(); came != 0)
    wait = std::max(std::chrono::milliseconds(0),
                    wait - std::chrono::milliseconds((way::monotonic_ns() - came) / 1'000'000));
  std::string why;
  for (int tries = 0; tries < kWatchdogTries; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(kWatchdogTryAgain);
    try {
      w.thread = std::thread([&app, &w, round, wait] {
        {
          std::unique_lock lock(w.mu);
          if (w.cv.wait_for(lock, wait, [&] { return w.round != round; })) return;
        }
        log::event(log::Level::Warn, kQuitLogTarget,
                   "the webview did not answer a quit request; quitting anyway");
        webview::note_unanswered_page();
        perform_exit(app);
      });
      return true;
    } catch (const std::system_error& e) {
      why = e.what();
    }
  }
  log::event(log::Level::Warn, kQuitLogTarget,
             "the quit's wait for the page's answer could not start (" + why +
                 "): quitting now, without waiting for the page's answer");
  return false;
}

void call_off_watchdog() {
  Watchdog& w = watchdog();
  std::thread waiting;
  {
    std::lock_guard lock(w.mu);
    ++w.round;
    w.cv.notify_all();
    waiting = std::move(w.thread);
  }
  if (waiting.joinable()) waiting.join();
}

// A reason to quit from outside, or `reasons` at once (quit signals taken
// together): the first starts the quit, the next cuts its wait short.
void quit_from_outside(AppPort& app, const std::string& what, int reasons) {
  const Stepped s = step([](Way w) {
    if (w.stage == Stage::Restarting) return overtake_restart(w);
    if (w.stage == Stage::Running) w.stage = Stage::Quitting;
    w.outside = w.told = true;
    return w;
  });
  if (s.was.stage == Stage::Restarting) {
    if (s.now.quit_held && !s.was.quit_held) {
      log::event(log::Level::Info, kQuitLogTarget,
                 what + " while the app restarts: it quits instead of restarting");
      return;
    }
    // Decided already: the restarted image finds no bus, and ends as it
    // would at its start.
    if (s.was.decided)
      log::event(log::Level::Info, kQuitLogTarget,
                 what + " while the app restarts: the restarted app ends on it");
    return;
  }
  if (!s.was.told && reasons == 1) {
    // Later launches let go before the line says so: from the line on, a
    // window that closes refuses its launch, as the quit does.
    begin_quitting(app);
    log::event(log::Level::Info, kQuitLogTarget, what + ": saving open work before quitting");
    request_graceful_quit(app);
    return;
  }
  // Again, or more than one at once: the wait for the page is cut short,
  // but the end still says what it drops and flushes what it wrote.
  begin_quitting(app);
  log::event(log::Level::Info, kQuitLogTarget,
             what + (s.was.told ? " while quitting" : "") +
                 ": quitting now, without waiting for the page's answer");
  perform_exit(app);
}

}  // namespace

void quit_from_outside(AppPort& app, const std::string& what) {
  quit_from_outside(app, what, 1);
}

void quit_on_bus_closed(AppPort& app) {
  quit_from_outside(app, "the session bus closed");
}

void end_on_display_lost(AppPort& app, const std::string& why) {
  log::event(log::Level::Warn, kQuitLogTarget,
             "the display went away (" + why +
                 "): quitting now, "
                 "without waiting for the page's answer");
  begin_quitting(app);
  const Stepped s = step([](Way w) {
    w.stage = Stage::Ending;
    w.outside = true;
    return w;
  });
  if (s.was.stage == Stage::Ending) {
    // Another road is ending the process already, and exits it.
    for (;;) ::pause();
  }
  app.ends_at_once();
  way::immediate_exit(1);
}

void begin_quitting(AppPort& app) {
  const Stepped s = step([](Way w) {
    w.began = true;
    if (w.stage == Stage::Running) w.stage = Stage::Quitting;
    return w;
  });
  if (!s.was.began) app.quitting();
}

namespace {

// The page's or the tray's quit during a restart: the restart's last step,
// on the main thread as they are, finds it and quits instead.
void hold_quit_for_restart() {
  const Stepped s = step(overtake_restart);
  if (s.now.quit_held && !s.was.quit_held)
    log::event(log::Level::Info, kQuitLogTarget,
               "a quit was asked while the app restarts: it quits instead of restarting");
}

}  // namespace

void perform_exit(AppPort& app) {
  begin_quitting(app);
  const Stepped s = step([](Way w) {
    if (w.stage == Stage::Quitting && w.outside) w.stage = Stage::Ending;
    return w;
  });
  if (s.was.stage == Stage::Restarting) return hold_quit_for_restart();
  // An end under way exits the process.
  if (s.was.stage == Stage::Ending) return;
  if (s.now.stage == Stage::Ending) {
    app.ends_at_once();
    return way::immediate_exit();
  }
  app.exit(0);
}

void quit_app(AppPort& app) {
  perform_exit(app);
}

namespace {

// The quit's request is kept for the main window's page until a document
// of it heard it: one replaced before that (a reload of its own) leaves it
// to the next. False when it could not be kept.
bool keep_quit_request(AppPort& app) {
  g_quit_kept.store(true);
  const Result<bool> kept = app.emit_until_heard(kMainWindow, kQuitRequested, json::Value(),
                                                 [] { g_quit_kept.store(false); });
  if (kept && *kept) return true;
  g_quit_kept.store(false);
  return false;
}

}  // namespace

void request_graceful_quit(AppPort& app) {
  const Stepped s = step([](Way w) {
    if (w.stage == Stage::Running) w.stage = Stage::Quitting;
    if (w.stage == Stage::Quitting) w.asked = true;
    return w;
  });
  // The page that would be asked goes with the restart.
  if (s.was.stage == Stage::Restarting) return hold_quit_for_restart();
  if (s.was.stage == Stage::Ending) return;
  if (s.was.asked) return perform_exit(app);
  begin_quitting(app);
  // A page that does not listen (its process ended, or it has not loaded)
  // or cannot answer has nothing to save, or would never answer.
  if (!app.page_hears(kMainWindow, kQuitRequested) || s.now.page_gone) return perform_exit(app);
  if (!keep_quit_request(app)) return perform_exit(app);
  // The page may have gone meanwhile: then nothing waits.
  const Stepped waits = step([](Way w) {
    w.waiting = !w.page_gone;
    return w;
  });
  if (!waits.now.waiting || !start_quit_watchdog(app)) return perform_exit(app);
}

void main_page_changed(AppPort& app, const webview::PageState& state) {
  using webview::PageStatus;
  const bool gone = state.status == PageStatus::Ended || state.status == PageStatus::GivenUp ||
                    state.status == PageStatus::Closed || state.status == PageStatus::NotResponding;
  // A new document that listens, but not for the quit's request, would never answer it.
  const bool deaf = state.listening() && !app.page_hears(kMainWindow, kQuitRequested);
  const Stepped s = step([&](Way w) {
    w.page_gone = gone;
    if (gone || deaf) w.waiting = false;
    return w;
  });
  // A new document of a page that heard the request and went without
  // answering it (its listener's answer lost with it) is asked again.
  if (s.now.waiting && state.listening() && !g_quit_kept.load() && !keep_quit_request(app))
    return perform_exit(app);
  if (!s.was.waiting || s.now.waiting) return;
  log::event(log::Level::Info, kQuitLogTarget,
             std::string("the main window's page ") +
                 (state.status == PageStatus::NotResponding ? "does not respond"
                  : deaf                                    ? "does not listen for the quit request"
                                                            : "ended") +
                 " while the app quits: quitting without its answer");
  perform_exit(app);
}

Result<void> restart_may_begin() {
  const Stepped s = step([](Way w) {
    if (w.stage == Stage::Running) w.stage = Stage::Restarting;
    return w;
  });
  if (s.was.stage == Stage::Running) {
    log::event(log::Level::Info, kQuitLogTarget,
               "the app restarts: a quit before it replaces the process drops the restart");
    return {};
  }
  // Said as what refused it.
  struct Refusal {
    const char* log;
    const char* page;
  };
  const Refusal refusal =
      s.was.stage == Stage::Restarting
          ? Refusal{"a restart was asked while the app restarts already: it restarts once",
                    "the app is restarting already"}
      : s.was.stage == Stage::Ending
          ? Refusal{"a restart was asked while the app ends: it is not restarted",
                    "the app is ending, so it does not restart"}
          : Refusal{"a restart was asked while the app quits: it is not restarted",
                    "the app is quitting, so it does not restart"};
  log::event(log::Level::Info, kQuitLogTarget, refusal.log);
  return std::unexpected(Error(refusal.page));
}

namespace {

// The restart will not replace the process: the way out is a quit's from
// here. The quit signals that overtook it go back to the taker, which takes
// them again in the order they came, each through its quit. Whether any did.
bool give_up_the_restart() {
  step([](Way w) {
    if (w.stage == Stage::Restarting) w.stage = Stage::Quitting;
    return w;
  });
  return way::give_back_held();
}

}  // namespace

bool restart_quit_held() {
  return unpack(g_way.load()).quit_held;
}

bool restart_under_way() {
  return unpack(g_way.load()).stage == Stage::Restarting;
}

bool restart_may_replace(AppPort& app) {
  // A quit signal pending now came before the decision, and overtakes the
  // restart as one taken before did.
  way::pause_taking();
  // One decision with the quits that may overtake it.
  const Stepped s = step([](Way w) {
    if (w.stage == Stage::Restarting && !w.quit_held) w.decided = true;
    return w;
  });
  if (s.now.decided) {
    log::event(log::Level::Info, kQuitLogTarget,
               "the restart replaces the process: a quit signal from now on is held for the "
               "restarted app");
    return true;
  }
  // The end under way (the display went) exits the process itself.
  if (!s.now.quit_held) {
    way::resume_taking();
    return false;
  }
  log::event(log::Level::Info, kQuitLogTarget,
             "the restart is dropped: the app quits, as was asked while it restarted");
  // A quit signal came meanwhile: its quit, its lines.
  if (!give_up_the_restart()) app.exit(0);
  return false;
}

void restart_failed(AppPort& app, const std::string& why) {
  log::event(log::Level::Error, kQuitLogTarget, "the restart failed (" + why + "): the app ends");
  // What came since the decision, held for the new image, is this one's.
  way::pause_taking();
  if (!give_up_the_restart()) app.exit(1);
}

void end_quit_threads() {
  call_off_watchdog();
  way::stop_taking();
}

void set_quit_hooks_for_tests(const QuitTestHooks& hooks) {
  g_immediate_exit.store(hooks.immediate_exit);
  g_watchdog_ms.store(hooks.watchdog_delay.count());
}

void reset_quit_state_for_tests() {
  call_off_watchdog();
  way::reset_signals_for_tests();
  g_way.store(pack(Way{}));
  g_quit_came_ns.store(0);
  g_quit_kept.store(false);
}

std::vector<int> quit_signals_for_tests() {
  const std::uint32_t signals = unpack(g_way.load()).signals;
  std::vector<int> out;
  for (int signal : {SIGHUP, SIGINT, SIGTERM})
    if (signals & way_bit(signal)) out.push_back(signal);
  return out;
}

namespace way {

bool signals_taken(Signals signals) {
  const Stepped s = step([signals](Way w) {
    if (w.stage == Stage::Restarting) return overtake_restart(w);
    if (w.stage == Stage::Running) w.stage = Stage::Quitting;
    w.outside = true;
    if (w.signals == 0)
      for (int signal : {SIGHUP, SIGINT, SIGTERM})
        if (signals >> signal & 1u) w.signals |= way_bit(signal);
    return w;
  });
  return s.was.stage != Stage::Restarting;
}

void quit_on_signals(AppPort& app, Signals signals) {
  quit_from_outside(app, names_of(signals), count_of(signals));
}

bool begin_ending() {
  const Stepped s = step([](Way w) {
    w.began = true;
    w.stage = Stage::Ending;
    w.outside = true;
    return w;
  });
  return s.was.stage != Stage::Ending;
}

void immediate_exit(int status) {
  if (auto hook = g_immediate_exit.load()) {
    log::flush();
    return hook();
  }
  // Nothing written so far is lost.
  webview::exit_with_engine_end(status, log::flush);
}

std::chrono::milliseconds watchdog_delay() {
  return std::chrono::milliseconds(g_watchdog_ms.load());
}

void quit_came_at(std::int64_t ns) {
  std::int64_t none = 0;
  g_quit_came_ns.compare_exchange_strong(none, ns);
}

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace way

}  // namespace tavrin::shell
