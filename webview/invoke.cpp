// The display-free half of the invoke bridge: answering a call exactly once,
// and page channels.
#include <atomic>

#include "webview/app.hpp"
#include "webview/ipc.hpp"

namespace tavrin::webview {

struct Responder::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!answered.exchange(true) && sink)
      sink(false, json::Value("the command ended without an answer"));
  }
  bool answer(bool ok, json::Value value) {
    if (answered.exchange(true)) return false;
    if (sink) sink(ok, std::move(value));
    return true;
  }

  Sink sink;
  std::atomic<bool> answered{false};
};

Responder Responder::to(Sink sink) {
  return Responder(std::make_shared<State>(std::move(sink)));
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

Result<Channel> InvokeCall::channel(std::string_view key) const {
  auto invalid = [&](std::string why) {
    return std::unexpected(
        Error("invalid args `" + std::string(key) + "` for command `" + command + "`: " + why));
  };
  const json::Value* value = args.find(key);
  if (!value) return invalid("command " + command + " missing required key " + std::string(key));
  const std::string* text = value->if_string();
  std::optional<std::uint32_t> id = text ? parse_channel_ref(*text) : std::nullopt;
  if (!id) return invalid("expected a channel reference \"" + std::string(kChannelPrefix) + "N\"");
  if (!make_channel) return invalid("the call has no page to send to");
  return make_channel(*id);
}

}  // namespace tavrin::webview
