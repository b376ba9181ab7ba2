#include "app/args.hpp"

namespace tavrin {

std::expected<const json::Value*, std::string> CommandArgs::find_required_command_arg(
    std::string_view key) const {
  // No command declares an unnamed argument; this only guards the table.
  if (key.empty())
    return std::unexpected("command " + std::string(command_) +
                           " has an argument with no name with a non-optional value");
  const auto* value = std::get_if<json::Value>(payload_);
  if (!value)
    return std::unexpected("command " + std::string(command_) + " expected a value for key " +
                           std::string(key) + " but the IPC call used a bytes payload");
  if (const json::Value* member = value->find(key)) return member;
  return std::unexpected("command " + std::string(command_) + " missing required key " +
                         std::string(key));
}

std::expected<const json::Value*, std::string> CommandArgs::find_optional_command_arg(
    std::string_view key) const {
  const auto* value = std::get_if<json::Value>(payload_);
  if (!value)
    return std::unexpected("command " + std::string(command_) + " expected a value for key " +
                           std::string(key) + " but the IPC call used a bytes payload");
  const json::Value* member = value->find(key);
  if (member && member->is_null()) member = nullptr;
  return member;
}

ArgError CommandArgs::reject(std::string_view key, std::string_view reason) const {
  return ArgError{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                  "`: " + std::string(reason)};
}

}  // namespace tavrin
