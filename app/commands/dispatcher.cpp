#include "app/commands/dispatcher.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "app/commands/bridge_table.hpp"
#include "base/async/runtime.hpp"
#include "base/error_chain.hpp"
#include "base/log/log.hpp"

namespace tavrin::app {

Reply::Reply(Sink sink) : sink_(std::move(sink)) {}

namespace {
constexpr std::string_view kUnanswered = "\"the command ended without an answer\"";
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) reject_json(std::string(kUnanswered));
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) reject_json(std::string(kUnanswered));
}

void Reply::resolve(const json::Value& value) {
  if (sink_) resolve_json(json::write_text(value));
}

void Reply::reject(const json::Value& value) {
  if (sink_) reject_json(json::write_text(value));
}

void Reply::resolve_json(std::string json_text) {
  if (!sink_) return;
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(true, std::move(json_text));
}

void Reply::reject_json(std::string json_text) {
  if (!sink_) return;
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(false, std::move(json_text));
}

void Command::fail(const Error& error) {
  fail(tavrin_error_from_foreign(error));
}

std::shared_ptr<const webview::Channel> Command::channel(std::string_view key) {
  Result<webview::Channel> made = webview::channel_from_args(args(), name(), key, make_channel_);
  if (!made) {
    reject_text(made.error().chain_text());
    return nullptr;
  }
  return std::make_shared<const webview::Channel>(std::move(*made));
}

std::string Command::missing_state_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before "
      "using this command",
      field, command);
}

std::size_t CommandRegistry::index_of(std::string_view name, CommandKind kind) const {
  std::optional<std::size_t> index = find_command(name);
  if (!index) throw std::logic_error(fmt::format("no command {} in the table", name));
  if (kCommands[*index].kind != kind) {
    throw std::logic_error(fmt::format("command {} registered with the wrong kind", name));
  }
  if (has_handler(*index)) {
    throw std::logic_error(fmt::format("command {} registered twice", name));
  }
  return *index;
}

void CommandRegistry::add_inline(std::string_view name, InlineHandler handler) {
  entries_[index_of(name, CommandKind::Inline)].inline_handler = handler;
}

void CommandRegistry::add_task(std::string_view name, TaskHandler handler) {
  entries_[index_of(name, CommandKind::Task)].task_handler = handler;
}

void CommandRegistry::add_bridge(const BridgeRow& row, const BridgeField* fields) {
  Entry& entry = entries_[index_of(row.command, CommandKind::Task)];
  entry.bridge_row = &row;
  entry.bridge_fields = fields;
}

bool CommandRegistry::has_handler(std::size_t index) const {
  const Entry& entry = entries_[index];
  return entry.inline_handler || entry.task_handler || entry.bridge_row;
}

std::size_t CommandRegistry::handler_count() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kCommandCount; ++i) n += has_handler(i) ? 1 : 0;
  return n;
}

TavrinError command_unavailable_error(std::string_view command) {
  // Pages poll some of these; one debug line each keeps the log readable.
  TavrinError error{std::string(error_code_name(ErrorCode::FeatureUnavailable)),
                    fmt::format("{} is not available in this build", command), new_trace_id(),
                    std::nullopt, std::nullopt};
  log::event(log::Level::Debug, "tavrin_lib", error.message, {{"trace_id", error.trace_id}});
  return error;
}

namespace {

Task<void> run_task(TaskHandler handler, Command command) {
  co_await handler(std::move(command));
}

Task<void> run_on_pool(InlineHandler work, Command command) {
  Runtime* runtime = command.env().runtime;
  co_await runtime->blocking([work, &command] { work(command); });
}

}  // namespace

void continue_off_gui_thread(Command& command, InlineHandler work) {
  Runtime* runtime = command.env().runtime;
  runtime->spawn(run_on_pool(work, std::move(command)));
}

bool Dispatcher::dispatch(CommandCall call) const {
  std::optional<std::size_t> index = find_command(call.command);
  if (!index) {
    call.reply.release();
    return false;
  }
  const CommandRegistry::Entry& entry = registry_->entries_[*index];
  Command command(std::move(call), *env_);
  if (kCommands[*index].kind == CommandKind::Inline) {
    if (entry.inline_handler) {
      entry.inline_handler(command);
    } else {
      command.fail(command_unavailable_error(command.name()));
    }
    return true;
  }
  if (entry.bridge_row) {
    env_->runtime->spawn(run_bridge(entry.bridge_row, entry.bridge_fields, std::move(command)));
    return true;
  }
  if (!entry.task_handler) {
    command.fail(command_unavailable_error(command.name()));
    return true;
  }
  env_->runtime->spawn(run_task(entry.task_handler, std::move(command)));
  return true;
}

std::string Dispatcher::not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace tavrin::app
