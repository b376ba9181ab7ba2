// Contact desks: the desks themselves, their visitors' conversations, their
// handlers and the invitations to handle one. The service owns all of it;
// these commands carry the page's values to it and its answers back.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_contact_desk_commands(CommandRegistry& registry);

}  // namespace tavrin::app
