// The signal mask and the ignored signals a process started with, noted
// before it changes either (the app does so first thing, from its preinit
// array): a program it starts for the user (a browser, a script, the
// service) gets them back, not what the process blocks or ignores for
// itself.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <string_view>

namespace tavrin {

// Notes the calling thread's mask and the signals the process ignores now.
void note_start_signals();
// Notes those `text` gives instead (start_signals_text's form), where it is
// of that form: an image a restart started came with what the image before
// blocks and ignores, and passes on what that one started with. Allocates
// nothing, so a preinit function may call it.
bool note_start_signals_from(std::string_view text);
// Keeps what `text` gives (that form), where it is of that form, without
// noting it: what a restart says the first image started with counts only
// once that restart is believed, never in a start no restart made.
// Allocates nothing.
bool carry_start_signals(std::string_view text);
// The restart that started this image is believed: what it carried is
// noted in place of what this image found. Whether it carried any.
bool note_carried_start_signals();
bool start_signals_noted();
// The mask noted, empty where none was.
sigset_t start_signal_mask();
bool ignored_at_start(int signal);
// "<blocked>:<ignored>", each in hex as /proc's SigBlk and SigIgn show it.
std::string start_signals_text();

// Sets `attrs` so that the child a posix_spawn starts has the noted mask and
// every signal at its default but those ignored at start (which stay as this
// process has them), adding POSIX_SPAWN_SETSIGMASK and POSIX_SPAWN_SETSIGDEF
// to `flags`, which the caller sets. Signals already in `attrs`' default set
// stay there unless they came ignored. False, with nothing set, where none
// was noted.
bool spawn_with_the_start_signals(posix_spawnattr_t* attrs, short* flags);
// In a child between fork and exec: the noted mask and ignored set back,
// through async-signal-safe calls alone. Nothing where none was noted.
void restore_start_signals_here();

}  // namespace tavrin
