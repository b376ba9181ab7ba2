// Repairing the link to the local service: make sure it runs, restart it,
// or only reopen the WebSocket.
#pragma once

#include <optional>

#include "app/commands/dispatcher.hpp"
#include "base/json/value.hpp"

namespace tavrin::app {

void register_service_commands(CommandRegistry& registry);

// The process id in a "/version" answer: a non-negative integer that fits
// 32 bits, or none.
std::optional<std::uint32_t> service_pid_of(const json::Value& version_answer);

}  // namespace tavrin::app
