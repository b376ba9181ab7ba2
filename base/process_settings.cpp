#include "base/process_settings.hpp"

#include <malloc.h>

namespace tavrin {

void apply_process_settings() {
  // One arena for every thread. The trim below leaves the top of each
  // thread arena alone, where the blocking pool's arenas kept up to twice
  // the largest calendar file each; in the one arena it reaches every freed
  // page. The growing mmap threshold stays, so frame-sized blocks keep
  // coming from the heap; a call costs no more CPU in one arena (rtc_call).
  ::mallopt(M_ARENA_MAX, 1);
}

void give_back_freed_memory() {
  ::malloc_trim(0);
}

}  // namespace tavrin
