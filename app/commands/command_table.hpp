// The fixed table of every command the page can call: its name, whether it
// runs inline on the GUI thread or as a task on the runtime, and the area
// whose file registers its handler.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::app {

enum class CommandKind : std::uint8_t { Inline, Task };

enum class CommandArea : std::uint8_t {
  Rooms,
  Identifiers,
  Shell,
  Files,
  Tasks,
  Calls,
  Mail,
  Calendar,
  TextTools,
  Admin,
  Devices,
  Contacts,
  Channels,
  Vault,
  Messaging,
  Governance,
  Dispatch,
};

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
  CommandArea area;
};

inline constexpr std::size_t kCommandCount = 659;

// Ordered by name length, then by name.
extern const std::array<CommandInfo, kCommandCount> kCommands;

// Index in kCommands of the command whose name has exactly these bytes.
std::optional<std::size_t> find_command(std::string_view name);

std::string_view area_name(CommandArea area);

}  // namespace tavrin::app
