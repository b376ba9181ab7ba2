// Words of the channel and messaging records.
#pragma once

#include "base/json/record.hpp"

namespace tavrin {

// Outgoing: a message of this user; Incoming: someone else's.
enum class MessageDirection { Outgoing, Incoming };

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::MessageDirection> =
    json::words<MessageDirection>({{MessageDirection::Outgoing, "Outgoing"},
                                   {MessageDirection::Incoming, "Incoming"}});
