// The quit signals (SIGTERM, SIGINT: Ctrl+C, SIGHUP: its terminal closed):
// blocked in every thread from before any library's initializer runs, and
// taken by one thread of the app's own, "quit-signals", which hands them to
// the way out (quit.hpp). The children the app starts get the mask and the
// ignored signals the program started with back; the web engine's own
// processes keep the terminal's signals blocked.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <functional>
#include <string>

#include "app/shell/app_port.hpp"

namespace tavrin::shell {

// The first thing the program does, from its executable's preinit array
// (before every shared object's initializer, so that a thread a library
// starts as it loads is born with them blocked too; an exec keeps the mask):
// blocks the quit signals and notes the mask and the ignored signals the
// program came with (base/start_signals.hpp), or, in an image a restart
// started, those the first image came with, which `envp` carries. One that
// comes from then on waits, pending, until "quit-signals" takes it, as one
// held across a restart's exec does. One that came ignored (nohup, a shell's
// background job) is left ignored and unblocked, so that it stays ignored, a
// restarted image's too.
void block_quit_signals(char** envp = nullptr);
// The signal mask a child of the app starts with where its own road sets
// none: for a program started for the user (one GLib launches for a link,
// say), the one the app started with; for the web engine's own processes,
// that one less the quit signals, the terminal's (SIGINT, SIGHUP) blocked,
// so that Ctrl+C does not end the page that is asked to save its work.
sigset_t child_signal_mask(bool for_the_engine);
// posix_spawn (or posix_spawnp, by `name`) through the next definition of it
// (libc's), where the caller set no mask: the engine's processes get
// child_signal_mask(true), every other child the mask and the ignored
// signals the app started with (those not ignored then at their defaults).
int spawn_with_the_apps_mask(const char* name, pid_t* pid, const char* path,
                             const posix_spawn_file_actions_t* actions,
                             const posix_spawnattr_t* attrs, char* const argv[],
                             char* const envp[]);
// From here on a child forked without an exec of its own (GLib's roads that
// fork) gets the mask and the ignored signals the app started with between
// its fork and its exec. Once, on the main thread.
void give_forked_children_the_apps_mask();
// What the image a restart starts is told of the signals the app started
// with (it comes with the quit signals blocked): the variable, in its exec's
// environment alone ("NAME=value").
std::string start_signals_for_the_restart();

// Starts "quit-signals", which takes every quit signal, those sent to the
// process and those sent to one thread of it alike, before the app takes
// its single-instance name. Until this launch is the instance
// (this_launch_is_the_instance), a quit signal ends it as a launch: it says
// it was not handed over and ends by the signal. From then on one waits
// until the app is set up, rather than ending an instance that later
// launches have already handed their arguments to.
void prepare_quit_signals();
// This launch holds the single-instance name (or runs on its own, or is a
// restarted image): a quit signal from now on quits it.
void this_launch_is_the_instance();
// A restarted image that turned out to be a later launch after all: a quit
// signal ends it as a launch again, one taken meanwhile now.
void this_launch_is_not_the_instance();
// A restarted image, whose image before's exec came at `exec_ns`
// (CLOCK_MONOTONIC): a quit signal pending as quit signals are prepared was
// held across the exec (or came right after it), and its bound counts from
// the exec. Before prepare_quit_signals.
void count_held_quits_from(std::int64_t exec_ns);
// Hands the app to "quit-signals" (preparing first when that was not done),
// which then quits on a signal, also one that came before. Without that
// thread (it could not start) a quit signal ends the app at once.
void install_quit_signals(AppPort& app);
// What ends the process should a quit signal's bound (the watchdog's delay,
// counted from the signal) pass before the app is set up: the app quits then
// without its start, once `end` (the drop lines of what this launch and
// later launches carried, the last answers to them) ran, with status 0. Set
// before prepare_quit_signals.
void on_quit_before_setup(std::function<void()> end);
// Right before a restart's exec, on the thread that execs (one of its own,
// started for it): a quit signal sent to another thread alone, the main
// one's too, which would go with that thread, is sent to the process, so
// that it crosses the exec pending, for the new image.
void carry_thread_signals_across_exec();

}  // namespace tavrin::shell
