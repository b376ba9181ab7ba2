#include "call/controls.hpp"

namespace tavrin::call {

// Interim form until the layered unmute lands: the call layer only.
UnmuteResult unmute_call_mic(LegMedia& leg) {
  if (leg.engine) set_engine_mic(*leg.engine, true);
  return UnmuteResult{};
}

}  // namespace tavrin::call
