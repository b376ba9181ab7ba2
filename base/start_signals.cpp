#include "base/start_signals.hpp"

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>

namespace tavrin {
namespace {

// A bit a signal, as /proc shows them: signal n is bit n - 1. Set before any
// thread runs, or in a test's own process: constant-initialised only.
std::atomic<bool> g_start_noted{false};
std::atomic<std::uint64_t> g_start_blocked{0};
std::atomic<std::uint64_t> g_start_ignored{0};
// What a restart carried, until it is believed.
std::atomic<bool> g_carried{false};
std::atomic<std::uint64_t> g_carried_blocked{0};
std::atomic<std::uint64_t> g_carried_ignored{0};

constexpr std::uint64_t bit_of(int signal) {
  return std::uint64_t(1) << (signal - 1);
}

// What a child may have at its default: every signal but the two no one sets.
bool settable(int signal) {
  return signal != SIGKILL && signal != SIGSTOP;
}

sigset_t set_of(std::uint64_t bits) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal = 1; signal < NSIG && signal <= 64; ++signal)
    if (bits & bit_of(signal)) sigaddset(&set, signal);
  return set;
}

bool take_hex(std::string_view& text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(std::size_t(end - text.data()));
  return true;
}

}  // namespace

void note_start_signals() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  std::uint64_t blocked = 0, ignored = 0;
  for (int signal = 1; signal < NSIG && signal <= 64; ++signal) {
    if (sigismember(&mask, signal) == 1) blocked |= bit_of(signal);
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_IGN)
      ignored |= bit_of(signal);
  }
  g_start_blocked.store(blocked);
  g_start_ignored.store(ignored);
  g_start_noted.store(true);
}

bool note_start_signals_from(std::string_view text) {
  if (!carry_start_signals(text)) return false;
  return note_carried_start_signals();
}

bool carry_start_signals(std::string_view text) {
  std::uint64_t blocked = 0, ignored = 0;
  if (!take_hex(text, blocked) || !text.starts_with(':')) return false;
  text.remove_prefix(1);
  if (!take_hex(text, ignored) || !text.empty()) return false;
  g_carried_blocked.store(blocked);
  g_carried_ignored.store(ignored);
  g_carried.store(true);
  return true;
}

bool note_carried_start_signals() {
  if (!g_carried.exchange(false)) return false;
  g_start_blocked.store(g_carried_blocked.load());
  g_start_ignored.store(g_carried_ignored.load());
  g_start_noted.store(true);
  return true;
}

bool start_signals_noted() {
  return g_start_noted.load();
}

sigset_t start_signal_mask() {
  return set_of(g_start_noted.load() ? g_start_blocked.load() : 0);
}

bool ignored_at_start(int signal) {
  return g_start_noted.load() && signal >= 1 && signal <= 64 &&
         (g_start_ignored.load() & bit_of(signal)) != 0;
}

std::string start_signals_text() {
  char text[48];
  std::snprintf(text, sizeof text, "%016llx:%016llx",
                static_cast<unsigned long long>(g_start_blocked.load()),
                static_cast<unsigned long long>(g_start_ignored.load()));
  return text;
}

bool spawn_with_the_start_signals(posix_spawnattr_t* attrs, short* flags) {
  if (!g_start_noted.load()) return false;
  sigset_t defaults;
  if (posix_spawnattr_getsigdefault(attrs, &defaults) != 0) sigemptyset(&defaults);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (!settable(signal)) continue;
    if (ignored_at_start(signal))
      sigdelset(&defaults, signal);
    else
      sigaddset(&defaults, signal);
  }
  const sigset_t mask = start_signal_mask();
  posix_spawnattr_setsigdefault(attrs, &defaults);
  posix_spawnattr_setsigmask(attrs, &mask);
  *flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  return true;
}

void restore_start_signals_here() {
  if (!g_start_noted.load()) return;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction now {};
    if (!settable(signal) || ::sigaction(signal, nullptr, &now) != 0) continue;
    const bool ignored = !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
    if (ignored == ignored_at_start(signal)) continue;
    struct sigaction want {};
    want.sa_handler = ignored_at_start(signal) ? SIG_IGN : SIG_DFL;
    sigemptyset(&want.sa_mask);
    ::sigaction(signal, &want, nullptr);
  }
  const sigset_t mask = start_signal_mask();
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

}  // namespace tavrin
