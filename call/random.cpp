#include "call/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tavrin::call {

// Straight from the kernel each time: the values become keys, so nothing a
// clock or a counter could predict goes into them.
std::uint64_t random_u64() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const auto got = ::getrandom(bytes + filled, sizeof value - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No kernel source at all: handing out a guessable key would be worse.
      std::fputs("tavrin: the system's random source failed\n", stderr);
      std::abort();
    }
  }
  return value;
}

}  // namespace tavrin::call
