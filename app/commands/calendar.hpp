// The calendar, planner and poll commands: calendars, events, shares,
// subscriptions, change proposals, reminders, holidays, external sync,
// invitations, free/busy and booking, the planner and polls. Each sends one
// request to the local service; nothing is kept between calls.
#pragma once

#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "base/result.hpp"

namespace tavrin::app {

// "/calendars/reminders/<id>/<action>" for a reminder id of 32 lower-case
// hexadecimal digits and one of "presented", "snooze", "dismiss"; otherwise
// "not a reminder id" or "unknown reminder action <action>"
// ("validation_failed"). The id is checked first.
Result<std::string> parse_reminder_id(std::string_view id, std::string_view action);

void register_calendar_commands(CommandRegistry& registry);

}  // namespace tavrin::app
