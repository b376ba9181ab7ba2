// The start of one leg of a call: the call's engine on its first leg (with
// the service's call key and ICE servers), the leg's peer connection, and
// on the caller's side the offer posted through the service.
#pragma once

#include <memory>
#include <string>

#include "app/calls/call_media.hpp"
#include "base/async/channels.hpp"
#include "base/async/runtime.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "call/leg.hpp"
#include "daemon-client/client.hpp"

namespace tavrin::calls {

struct LegStartRequest {
  std::string call_id;
  std::string peer;  // empty when the page named none
  std::string role;  // exactly "caller" makes this side the offerer
  bool video = true;
  bool relay = true;
  PageChannel on_frame;  // the peer's camera video of this leg
};

// {"started": true} for a new leg, {"started": false} when the leg exists
// or is being started. A hang-up or stop of the leg while it starts makes
// it fail with "no media for this call": it goes no further, what it built
// is closed, nothing is stored and no offer goes out. From that end on it
// no longer counts as starting, so a new start of the leg goes ahead.
Task<Result<json::Value>> start_call_leg(CallMedia& media, Runtime& runtime,
                                         daemon::DaemonClient client, LegStartRequest request);

// For tests: called by a start that finds the starting list held by another
// thread, just before it waits for it; none is set in the app.
void set_starting_list_wait_hook(void (*hook)());

// The leg's connection-state callback: logs each state, keeps its text in
// `state_text`, and wakes the leg event task when the leg is disconnected
// or failed. Candidates are ignored (the description carries them).
call::LegEventCallback report_leg_state(std::string call_id, std::string peer_id,
                                        std::shared_ptr<Guarded<std::string_view>> state_text,
                                        QueueSender<call::LegEvent> wake);

}  // namespace tavrin::calls
