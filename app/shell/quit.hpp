// Quitting: the page's quit_app, the tray's Quit and the signals that ask a
// program to end (SIGTERM, SIGINT: Ctrl+C, SIGHUP: its terminal closed).
// The tray, a signal and the session bus closing first ask the page to save
// its work ("app:quit-requested", kept for the main window's page until one
// of its documents heard it) and a watchdog quits anyway after 3.5 s.
// While a quit from outside (a signal, the bus) runs, every exit is
// immediate (status 0), after the end's lines and the log's flush; the
// display going away ends the app so at once, with status 1.
//
// The instance's way out is one state (running, quitting, restarting,
// ending) that every road steps, a quit signal's handler too: once a quit
// has begun a restart is refused; a quit (a signal, the page's, the tray's,
// the bus closing) that comes while a restart runs and before it is decided
// drops it, at once: the app quits. Once the restart is decided, a quit
// signal is held for the new image, which quits on it once set up. One
// thread alone takes the quit signals (quit_signals.hpp), blocked in every
// thread: no timing can lose one.
#pragma once

#include <chrono>
#include <vector>

#include "app/shell/app_port.hpp"
#include "webview/page_state.hpp"

namespace tavrin::shell {

inline constexpr std::string_view kQuitLogTarget = "tavrin_lib::graceful_quit";
inline constexpr std::string_view kQuitRequested = "app:quit-requested";

// Once per process, before any exit of any kind (AppPort::quitting): later
// launches go elsewhere from here on.
void begin_quitting(AppPort& app);
// The exit of the moment: immediate while a SIGTERM is handled, else the
// application's orderly exit with 0.
void perform_exit(AppPort& app);
// The page command: performs the exit.
void quit_app(AppPort& app);
// Tray "Quit" and SIGTERM: asks the page first; a second request exits.
void request_graceful_quit(AppPort& app);
// The main window's page is in `state` now: one that ended, was given up
// or does not respond is not waited for by a quit, nor is a new document
// that listens but not for the quit's request.
void main_page_changed(AppPort& app, const webview::PageState& state);

// A reason to quit from outside the app, `what` (a quit signal's name):
// the first starts the quit that asks the page to save its work first, the
// next cuts that wait short; either way the end says what it drops. Every
// exit is immediate from then on.
void quit_from_outside(AppPort& app, const std::string& what);
// The session bus closed under the app (the session ended): the quit a
// signal starts, said as what it is.
void quit_on_bus_closed(AppPort& app);
// The display went away under the app (its X server ended): nothing of the
// toolkit can run any more, so the end runs at once, as a second signal's
// does (the drop lines, the bounded flushes), and the process ends with 1.
void end_on_display_lost(AppPort& app, const std::string& why);

// The restart's step, on the main thread: done once the instance
// restarts. A quit under way, another restart or the end refuses it
// (logged; the error says what refused it, for the page). A quit signal
// from then on overtakes the restart, until it is decided.
Result<void> restart_may_begin();
// Whether a quit has overtaken the restart under way: it waits no more.
bool restart_quit_held();
// Whether a restart runs (the refusals of later launches say so).
bool restart_under_way();
// The restart's last step, as it would replace the process (main thread):
// true decides it, and from then on no quit signal is taken here: one that
// comes stays pending across the exec, for the new image, which quits on it
// once set up. False when a quit came since it began (also one just
// pending): the restart is dropped then and the app quits (status 0), or
// goes through the quit of a signal that came meanwhile, whose watchdog
// counts from its coming.
bool restart_may_replace(AppPort& app);
// The restart could not replace the process (`why`): the app ends in
// order with 1, and a signal that came meanwhile goes through its quit.
void restart_failed(AppPort& app, const std::string& why);

// The app's orderly end: the watchdog is called off and "quit-signals"
// ends, each joined.
void end_quit_threads();

// For tests: the immediate exit, the watchdog delay and a fresh state.
struct QuitTestHooks {
  void (*immediate_exit)() = nullptr;
  std::chrono::milliseconds watchdog_delay{3500};
};
void set_quit_hooks_for_tests(const QuitTestHooks& hooks);
void reset_quit_state_for_tests();
// The quit signals whose quit runs, in number order (none: empty).
std::vector<int> quit_signals_for_tests();

}  // namespace tavrin::shell
