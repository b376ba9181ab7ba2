// The contact commands: the address book (listing, reading, creating,
// updating, linking, importing and exporting contacts, their claims, key
// state, trust and profiles), the user's identifier profiles, introductions
// with their challenges and short authentication strings, and sign-in
// connections to service providers. The service does all of the work; each
// command sends it one request and hands the answer back.
#pragma once

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

void register_contact_commands(CommandRegistry& registry);

}  // namespace tavrin::app
