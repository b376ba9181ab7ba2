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
// signal is held for the new image, which quits on it once set up.
#pragma once

#include <chrono>
#include <functional>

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

// The restart's step, on the thread that will replace the process: done
// once the instance restarts. A quit under way, another restart or the end
// refuses it (logged; the error says what refused it, for the page). From
// then on the quit signals are blocked on the calling thread, which the
// handler hands each one to: pending, they are taken by the restart's drop
// should they come before it is decided, or cross the exec and the new
// image takes them once set up. One that came ignored stays ignored:
// neither held nor taken.
Result<void> restart_may_begin();
// Whether a quit has overtaken the restart under way: it waits no more.
bool restart_quit_held();
// Whether a restart runs (the refusals of later launches say so).
bool restart_under_way();
// The restart's last step, as it would replace the process (main thread):
// true decides it; false when a quit came since it began. The restart is
// dropped then and the app quits (status 0), or goes through the quit of a
// signal that came meanwhile, whose watchdog counts from its coming.
bool restart_may_replace(AppPort& app);
// The restart could not replace the process (`why`): the app ends in
// order with 1, and what was held goes through the quit as it came.
void restart_failed(AppPort& app, const std::string& why);

// Creates the self-pipe, installs the handler of SIGTERM, SIGINT and
// SIGHUP and starts "quit-signals", before the app takes its
// single-instance name: such a signal from then on waits until the app is
// set up, rather than ending an instance that later launches have already
// handed their arguments to. The calling thread (the main one, which starts
// the web engine's processes) blocks SIGINT and SIGHUP from then on, so the
// engine's processes do not end on the terminal's signals. Signals held
// pending for this image (a restart's) are taken here, as if they came now.
void prepare_quit_signals();
// Hands the app to "quit-signals" (preparing first when that was not done),
// which then quits on a signal, also one that came before. Failures only
// fall back to an immediate exit on such a signal (logged).
void install_quit_signals(AppPort& app);
// What ends the process should a quit signal's bound (the watchdog's delay,
// counted from the signal) pass before the app is set up: the app quits then
// without its start, once `end` (the drop lines of what later launches were
// told, the last answers to them) ran, with status 0. Set before
// prepare_quit_signals.
void on_quit_before_setup(std::function<void()> end);
// While this launch hands its arguments over (`on`), it is no instance: a
// signal ends it at once, as the signal does by default (one that came
// already does so now). Off again once it may become the instance.
void end_on_quit_signals(bool on);
// The app's orderly end: the watchdog is called off and "quit-signals"
// ends, each joined; a quit signal from here on exits at once.
void end_quit_threads();

// The signal handler: steps the way out and passes the signal on to
// "quit-signals" (or, while a restart runs, holds it for the new image).
extern "C" void on_quit_signal(int signal);

// For tests: the immediate exit, the watchdog delay and a fresh state.
struct QuitTestHooks {
  void (*immediate_exit)() = nullptr;
  std::chrono::milliseconds watchdog_delay{3500};
};
void set_quit_hooks_for_tests(const QuitTestHooks& hooks);
void reset_quit_state_for_tests();
// The signal whose quit runs (0: none).
int quit_signal_for_tests();

}  // namespace tavrin::shell
