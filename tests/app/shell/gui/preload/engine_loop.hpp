// The signals on which a thread of the web engine's processes loops, or
// parks, for good, once the tests' preloaded library (engine_loop.cpp) is
// in them.
#pragma once

#include <signal.h>

namespace tavrin::test {

// A real-time one from the top: the engine and its JavaScript threads take
// none of those.
inline int engine_loop_signal() {
  return SIGRTMAX - 3;
}
// Parked: blocked in pause(), a call that never returns.
inline int engine_park_signal() {
  return SIGRTMAX - 4;
}

}  // namespace tavrin::test
