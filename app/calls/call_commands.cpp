#include "app/calls/call_commands.hpp"

#include "app/calls/call_device_commands.hpp"
#include "app/calls/call_media_commands.hpp"
#include "app/calls/call_stats.hpp"
#include "app/calls/call_window_commands.hpp"
#include "app/calls/message_commands.hpp"
#include "app/calls/ringtone_commands.hpp"

namespace tavrin::calls {

void register_call_commands(app::CommandRegistry& registry) {
  register_call_window_commands(registry);
  register_ringtone_commands(registry);
  register_call_media_commands(registry);
  register_message_commands(registry);
  register_call_device_commands(registry);
  register_call_stats_commands(registry);
}

}  // namespace tavrin::calls
