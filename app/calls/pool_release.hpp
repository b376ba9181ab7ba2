// Where call media's heavy references go when a task is done with them.
// The last reference of a leg's media closes its peer connection, the last
// reference of an engine joins its threads; either can be the one a task
// holds when its call ended meanwhile, and neither may run on a runtime
// worker, where it would hold up every task queued behind it.
#pragma once

#include <memory>
#include <utility>

#include "base/async/runtime.hpp"

namespace tavrin::calls {

// Drops `held` on the blocking pool: whatever its last reference closes or
// joins runs there. Nothing waits for it.
template <class T>
void release_on_blocking_pool(Runtime& runtime, std::shared_ptr<T> held) {
  if (!held) return;
  auto release = [held = std::move(held)]() mutable { held.reset(); };
  runtime.spawn(runtime.blocking(std::move(release)));
}

}  // namespace tavrin::calls
