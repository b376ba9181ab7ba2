// The display-free half of the invoke bridge: answering a call exactly once,
// and page channels.
#include <atomic>

#include "base/json/reader.hpp"
#include "webview/app.hpp"
#include "webview/ipc.hpp"

namespace tavrin::webview {

struct Responder::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  explicit State(TextSink s) : text_sink(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!answered.exchange(true))
      deliver(false, json::Value("the command ended without an answer"));
  }
  bool answer(bool ok, json::Value value) {
    if (answered.exchange(true)) return false;
    deliver(ok, std::move(value));
    return true;
  }
  bool answer_text(bool ok, std::string text) {
    if (answered.exchange(true)) return false;
    if (text_sink) {
      text_sink(ok, std::move(text));
    } else if (sink) {
      json::Decoded<json::Value> parsed = json::parse(text);
      sink(ok, parsed ? std::move(*parsed) : json::Value(std::move(text)));
    }
    return true;
  }
  void deliver(bool ok, json::Value value) {
    if (text_sink) {
      text_sink(ok, json::to_text(value));
    } else if (sink) {
      sink(ok, std::move(value));
    }
  }

  Sink sink;
  TextSink text_sink;
  std::atomic<bool> answered{false};
};

Responder Responder::to(Sink sink) {
  return Responder(std::make_shared<State>(std::move(sink)));
}

Responder Responder::to_text(TextSink sink) {
  return Responder(std::make_shared<State>(std::move(sink)));
}

void Responder::resolve_json(std::string json_text) const {
  if (state_) state_->answer_text(true, std::move(json_text));
}

void Responder::reject_json(std::string json_text) const {
  if (state_) state_->answer_text(false, std::move(json_text));
}

void Responder::resolve(json::Value value) const {
  if (state_) state_->answer(true, std::move(value));
}

void Responder::reject(json::Value error) const {
  if (state_) state_->answer(false, std::move(error));
}

bool Responder::answered() const {
  return state_ && state_->answered.load();
}

void Channel::send(const json::Value& message) const {
  if (sink_) sink_->send_json(json::to_text(message));
}

void Channel::send_bytes(std::span<const std::uint8_t> bytes) const {
  if (sink_) sink_->send_bytes({bytes.begin(), bytes.end()});
}

Result<Channel> channel_from_args(const json::Value& args, std::string_view command,
                                  std::string_view key, const ChannelMaker& make_channel) {
  auto invalid = [&](std::string why) {
    return std::unexpected(Error("invalid args `" + std::string(key) + "` for command `" +
                                 std::string(command) + "`: " + why));
  };
  const json::Value* value = args.find(key);
  if (!value) {
    return invalid("command " + std::string(command) + " missing required key " + std::string(key));
  }
  const std::string* text = value->if_string();
  std::optional<std::uint32_t> id = text ? parse_channel_ref(*text) : std::nullopt;
  if (!id) return invalid("expected a channel reference \"" + std::string(kChannelPrefix) + "N\"");
  if (!make_channel) return invalid("the call has no page to send to");
  return make_channel(*id);
}

Result<Channel> InvokeCall::channel(std::string_view key) const {
  return channel_from_args(args, command, key, make_channel);
}

}  // namespace tavrin::webview
