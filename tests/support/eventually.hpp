// The tests' one wait for a condition that nothing announces: counters,
// log lines, a page's list, a process gone.
#pragma once

#include <chrono>
#include <thread>

namespace tavrin::test {

// Checks `done` every `poll` until it holds; false once `limit` has passed
// and a last check still fails. The limit only bounds a failing test, so it
// is generous enough for a busy two-core machine.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace tavrin::test
