// What the way out (quit.cpp) and the quit signals' taker (quit_signals.cpp)
// ask of each other; nothing else calls these but the app's orderly end,
// which begins the end (begin_ending) as the main loop returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "app/shell/app_port.hpp"

namespace tavrin::shell::way {

// Quit signals taken at once, a bit a signal number (1u << SIGTERM). The
// kernel hands those pending together over in number order, so no order
// among them is known.
using Signals = std::uint32_t;

// "SIGTERM", "SIGINT and SIGTERM", "SIGHUP, SIGINT and SIGTERM".
std::string names_of(Signals signals);
int count_of(Signals signals);

// quit.cpp: the steps of the way out a take makes.

// Quit signals were taken: true when their quit is to run, false when a
// restart under way holds them (before its decision they overtake it, and
// its drop quits on them).
bool signals_taken(Signals signals);
// Their quit, as one reason to quit from outside per signal.
void quit_on_signals(AppPort& app, Signals signals);
// The end at once begins: false when another road is ending the process
// already (it exits it).
bool begin_ending();
// Ends the process (the tests' hook instead, where set).
void immediate_exit(int status = 0);
std::chrono::milliseconds watchdog_delay();
// When the quit that overtook a restart, or came as the app started, came
// (CLOCK_MONOTONIC, ns): its watchdog counts from then. The first one holds.
void quit_came_at(std::int64_t ns);
std::int64_t monotonic_ns();

// quit_signals.cpp: the taker, as the restart decides.

// Takes what is pending now (a restart under way holds it), then nothing
// more until resume_taking or give_back_held: what comes from then on stays
// pending. Returns once that round is over.
void pause_taking();
void resume_taking();
// The takes a restart held go back to the taker, which takes them again in
// the order they came, each through its quit; it takes as ever from then
// on. Whether there were any.
bool give_back_held();
// Ends the taker and joins it.
void stop_taking();
void reset_signals_for_tests();

}  // namespace tavrin::shell::way
