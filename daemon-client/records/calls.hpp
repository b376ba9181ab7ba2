// Two small records carried inside others: the recorded call message of a
// file share (its optional "voicemail"), and the body of a queued operation
// result (op_status "queued"). The client passes both on unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/record.hpp"

namespace tavrin {

struct CallMessage {
  std::string call_id;
  std::uint64_t duration_ms = 0;
  bool video = false;

  friend bool operator==(const CallMessage&, const CallMessage&) = default;
};

// Read from what remains of a tagged result once "op_status" is taken off.
struct QueuedOp {
  std::string outbox_id;
  std::string message;

  friend bool operator==(const QueuedOp&, const QueuedOp&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CallMessage> =
    json::record("CallMessage", json::member("call_id", &CallMessage::call_id),
                 json::member("duration_ms", &CallMessage::duration_ms),
                 json::member("video", &CallMessage::video));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::QueuedOp> =
    json::record("QueuedOp", json::member("outbox_id", &QueuedOp::outbox_id),
                 json::member("message", &QueuedOp::message));
