#include "daemon-client/ws_message.hpp"

namespace tavrin::daemon {

std::string write_ws_message(const WsMessage& message) {
  return json::write_text(message);
}

json::Decoded<WsMessage> read_ws_message(std::string_view text) {
  return json::read_text<WsMessage>(text);
}

}  // namespace tavrin::daemon
