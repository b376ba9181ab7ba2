#include "app/calls/call_tasks.hpp"

namespace tavrin::calls {

// Interim forms until ICE restarts land.
Task<bool> restart_leg_ice(Runtime&, std::string, std::string, daemon::DaemonClient, LegMediaHandle,
                           std::shared_ptr<IceRestartCell>) {
  co_return false;
}

void spawn_leg_event_task(Runtime&, daemon::DaemonClient, std::string, std::string, const CallLeg&,
                          QueueReceiver<call::LegEvent>) {}

}  // namespace tavrin::calls
