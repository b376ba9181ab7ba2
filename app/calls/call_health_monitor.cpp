#include "app/calls/call_tasks.hpp"

namespace tavrin::calls {

// Interim form until the health monitor lands.
void start_call_health_monitor(std::string, std::weak_ptr<LegTable>,
                               std::shared_ptr<call::FrameCounters>,
                               std::shared_ptr<Guarded<std::optional<json::Value>>>) {}

}  // namespace tavrin::calls
