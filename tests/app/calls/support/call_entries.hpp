// Calls and legs put straight into a CallMedia, without engines, for tests
// of the bookkeeping around them.
#pragma once

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/calls/call_media.hpp"

namespace tavrin::calls {

// The call's entry, made when missing (an engine-less stand-in for the
// leg start's), then the leg stored in it as the leg start stores it.
inline void add_test_leg(CallMedia& media, const std::string& call_id, const std::string& peer_id,
                         CallLeg leg = {}) {
  {
    std::lock_guard lock(media.calls.mutex);
    media.calls.value.try_emplace(call_id);
  }
  std::optional<RefusedLeg> back = media.insert_call_leg(call_id, peer_id, std::move(leg));
  if (back) throw std::logic_error("the leg came back");
}

}  // namespace tavrin::calls
