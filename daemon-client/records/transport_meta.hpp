// By which road a widget came: a channel or a mail thread, and the message it
// answers. Widgets carry it in mail messages, mail drafts of the page and the
// bodies of service requests; the client passes it on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace tavrin {

enum class TransportOrigin { Channel, Mail, External };

struct TransportMeta {
  std::optional<std::string> channel_said;
  std::optional<std::string> mail_thread_id;
  TransportOrigin origin = TransportOrigin::Channel;
  std::optional<std::uint64_t> reply_to_sn;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> reply_to_sender;

  friend bool operator==(const TransportMeta&, const TransportMeta&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::TransportOrigin> =
    json::words<TransportOrigin>({{TransportOrigin::Channel, "channel"},
                                  {TransportOrigin::Mail, "mail"},
                                  {TransportOrigin::External, "external"}});

// The array form needs its first three elements; only the reply may run out.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::TransportMeta> = json::record(
    "TransportMeta",
    json::member("channel_said", &TransportMeta::channel_said, json::omit_if_absent),
    json::member("mail_thread_id", &TransportMeta::mail_thread_id, json::omit_if_absent),
    json::member("origin", &TransportMeta::origin),
    json::member("reply_to_sn", &TransportMeta::reply_to_sn, json::defaulted, json::omit_if_absent),
    json::member("reply_to_id", &TransportMeta::reply_to_id, json::defaulted, json::omit_if_absent),
    json::member("reply_to_sender", &TransportMeta::reply_to_sender, json::defaulted,
                 json::omit_if_absent));
