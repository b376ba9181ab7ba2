#include "base/process_settings.hpp"

#include <malloc.h>

namespace tavrin {

void apply_process_settings() {}

void give_back_freed_memory() {
  ::malloc_trim(0);
}

}  // namespace tavrin
