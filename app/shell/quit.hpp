// Quitting: the page's quit_app, the tray's Quit and SIGTERM. The tray and
// SIGTERM first ask the page to save its work ("app:quit-requested") and a
// watchdog quits anyway after 3.5 s. While a SIGTERM is handled every exit
// is immediate (status 0), after the log has been flushed.
#pragma once

#include <chrono>

#include "app/shell/app_port.hpp"

namespace tavrin::shell {

inline constexpr std::string_view kQuitLogTarget = "tavrin_lib::graceful_quit";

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

// Creates the self-pipe and installs the handler, before the app takes its
// single-instance name: a SIGTERM from then on waits in the pipe until
// "sigterm-quit" reads it, rather than ending an instance that later
// launches have already handed their arguments to.
void prepare_sigterm_handling();
// Starts "sigterm-quit" (preparing first when that was not done), which
// also reads a SIGTERM that came before it. Failures only fall back to an
// immediate exit on SIGTERM (logged).
void install_sigterm_handling(AppPort& app);

// The signal handler: writes one byte to the pipe once; otherwise exits.
extern "C" void on_sigterm(int signal);

// For tests: the immediate exit, the watchdog delay and a fresh state.
struct QuitTestHooks {
  void (*immediate_exit)() = nullptr;
  std::chrono::milliseconds watchdog_delay{3500};
};
void set_quit_hooks_for_tests(const QuitTestHooks& hooks);
void reset_quit_state_for_tests();
bool sigterm_flag_for_tests();

}  // namespace tavrin::shell
