// The single entry of page calls: matches the name in the command table and
// runs the command's handler, inline on the calling (GUI) thread or as its
// own task on the runtime. Knows nothing of GTK: the shell adapts the
// framework's invoke call into a CommandCall.
//
// Each area registers its handlers from its own file:
//
//   void register_config_commands(CommandRegistry& r) {
//     r.add_inline("get_app_config", get_app_config);
//     r.add_task("get_room_capability", get_room_capability);
//   }
//
// Commands that only forward one request to the service are rows of the
// bridge table instead (app/commands/bridge_table.hpp).
//
// A handler takes its parameters through Command (state, page values), does
// its work and answers once. Commands nobody registered answer the
// "feature_unavailable" error payload naming the command.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/args.hpp"
#include "app/commands/command_table.hpp"
#include "base/async/task.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "webview/app.hpp"
#include "webview/state.hpp"

namespace tavrin {
class Runtime;
}

namespace tavrin::app {

// Answers one page call exactly once. The first answer wins; a reply dropped
// unanswered rejects the call so no page promise waits forever.
class Reply {
 public:
  // ok: resolve with the JSON text; otherwise reject with it.
  using Sink = std::function<void(bool ok, std::string json_text)>;

  Reply() = default;
  explicit Reply(Sink sink);
  Reply(Reply&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(const json::Value& value);
  void reject(const json::Value& value);
  // Answers with JSON text written already (records keep their member order).
  void resolve_json(std::string json_text);
  void reject_json(std::string json_text);
  bool answered() const { return !sink_; }
  // Lets go of the call without answering: whoever delivered it answers.
  void release() { sink_ = nullptr; }

 private:
  Sink sink_;
};

// One page call as the dispatcher owns it.
struct CommandCall {
  std::string command;
  json::Value args;  // an object
  std::string window_label;
  Reply reply;
  // Makes the calling page's channels; empty for calls without a page.
  webview::ChannelMaker make_channel = {};
  // Which document of its window the call came from (InvokeCall::page),
  // and whether it has gone since (InvokeCall::page_ended).
  std::uint64_t page = 0;
  bool page_ended = false;
};

// What every handler may reach besides its call.
struct CommandEnv {
  webview::StateRegistry* states = nullptr;
  Runtime* runtime = nullptr;
};

// A call being handled. Parameter helpers reject the call themselves and
// give nothing back, so a handler just returns when one fails.
class Command {
 public:
  Command(CommandCall call, const CommandEnv& env)
      : name_(std::move(call.command)),
        payload_(std::move(call.args)),
        window_label_(std::move(call.window_label)),
        page_(call.page),
        page_ended_(call.page_ended),
        reply_(std::move(call.reply)),
        make_channel_(std::move(call.make_channel)),
        env_(&env) {}

  std::string_view name() const { return name_; }
  const json::Value& args() const { return std::get<json::Value>(payload_); }
  const InvokePayload& payload() const { return payload_; }
  const std::string& window_label() const { return window_label_; }
  std::uint64_t page() const { return page_; }
  bool page_ended() const { return page_ended_; }
  const CommandEnv& env() const { return *env_; }
  bool answered() const { return reply_.answered(); }

  // The registered state of type T, or none after rejecting with the
  // missing-state text naming `field`.
  template <class T>
  std::shared_ptr<T> state(std::string_view field) {
    std::shared_ptr<T> value = env_->states ? env_->states->get<T>() : nullptr;
    if (!value) reject_text(missing_state_text(field, name()));
    return value;
  }

  // A required page value, or none after rejecting with the argument text.
  template <class T>
  std::optional<T> arg(std::string_view key) {
    ArgResult<T> value = arg_reader().required<T>(key);
    if (!value) {
      reject_text(std::move(value.error().text));
      return std::nullopt;
    }
    return std::move(*value);
  }

  // An optional page value: absent and null give an empty inner optional;
  // the outer one is empty only when the call was rejected.
  template <class T>
  std::optional<std::optional<T>> optional_arg(std::string_view key) {
    ArgResult<std::optional<T>> value = arg_reader().optional<T>(key);
    if (!value) {
      reject_text(std::move(value.error().text));
      return std::nullopt;
    }
    return std::move(*value);
  }

  // The page channel named by a "__CHANNEL__:N" value, or none after
  // rejecting with the argument text.
  std::shared_ptr<const webview::Channel> channel(std::string_view key);

  void resolve(const json::Value& value) { reply_.resolve(value); }
  // Resolves with a record (members in declaration order) or any other type
  // the record kit writes.
  template <class T>
  void resolve_with(const T& value) {
    reply_.resolve_json(json::write_text(value));
  }
  // Resolves with JSON text written already.
  void reply_json(std::string json_text) { reply_.resolve_json(std::move(json_text)); }
  // A rejection the page receives as a JSON string.
  void reject_text(std::string text) { reply_.reject(json::Value(std::move(text))); }
  // A rejection with the command error payload.
  void fail(const TavrinError& error) { reply_.reject(to_json_value(error)); }
  // The error payload of a failed operation, converted through the chain.
  void fail(const Error& error);

  // Success written by the record kit, failure as the error payload.
  template <class T>
  void answer(const Result<T>& result) {
    if (!result) return fail(result.error());
    if constexpr (std::is_void_v<T>) {
      resolve(json::Value());
    } else {
      resolve_with(*result);
    }
  }

  // Answers with a reply already shaped for the page: the result, or the
  // rejection value exactly as the page gets it.
  void answer_reply(const std::expected<json::Value, json::Value>& reply) {
    if (reply) {
      resolve(*reply);
    } else {
      reply_.reject(reply.error());
    }
  }

  static std::string missing_state_text(std::string_view field, std::string_view command);

  // The page values, for code that reads them generically (the bridge
  // table); it borrows this command.
  CommandArgs arg_reader() const { return CommandArgs(name_, payload_); }

 private:
  std::string name_;
  InvokePayload payload_;  // always the arguments object
  std::string window_label_;
  std::uint64_t page_;
  bool page_ended_;
  Reply reply_;
  webview::ChannelMaker make_channel_;
  const CommandEnv* env_;
};

using InlineHandler = void (*)(Command& command);
using TaskHandler = Task<void> (*)(Command command);

struct BridgeRow;
struct BridgeField;
// Runs one row of the bridge table as the call's task (bridge_table.cpp).
Task<void> run_bridge(const BridgeRow* row, const BridgeField* fields, Command command);

// For inline commands whose work touches files or decodes images: takes
// the call over to the blocking pool, which runs `work` and answers, so the
// GUI thread never waits for it.
void continue_off_gui_thread(Command& command, InlineHandler work);

// The handlers of the table, by table index. Registration happens once at
// start-up; a name outside the table or a kind that differs from the table
// is a programming error and throws std::logic_error.
class CommandRegistry {
 public:
  void add_inline(std::string_view name, InlineHandler handler);
  void add_task(std::string_view name, TaskHandler handler);
  // A row of the bridge table, checked already; both must outlive the
  // registry. Use add_bridges() (bridge_table.hpp).
  void add_bridge(const BridgeRow& row, const BridgeField* fields);

  bool has_handler(std::size_t index) const;
  std::size_t handler_count() const;

 private:
  std::size_t index_of(std::string_view name, CommandKind kind) const;
  friend class Dispatcher;
  struct Entry {
    InlineHandler inline_handler = nullptr;
    TaskHandler task_handler = nullptr;
    const BridgeRow* bridge_row = nullptr;
    const BridgeField* bridge_fields = nullptr;
  };
  std::array<Entry, kCommandCount> entries_{};
};

class Dispatcher {
 public:
  // `env` must outlive the dispatcher and every task it starts.
  Dispatcher(const CommandRegistry& registry, const CommandEnv& env)
      : registry_(&registry), env_(&env) {}

  // False when the name is not in the table: the call is released
  // unanswered and the caller answers not_found_text().
  bool dispatch(CommandCall call) const;

  // "Command {} not found"
  static std::string not_found_text(std::string_view name);

 private:
  const CommandRegistry* registry_;
  const CommandEnv* env_;
};

// The "feature_unavailable" error of a command this build does not serve.
TavrinError command_unavailable_error(std::string_view command);

}  // namespace tavrin::app
