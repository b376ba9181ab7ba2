// Shared spaces and the views around them: the space presets and the
// roster of a channel as the service vouches for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "daemon-client/records/area_words.hpp"
#include "daemon-client/records/channels.hpp"

namespace tavrin {

enum class SpacePreset { Collaborate, ReadOnly, DataRoom };

struct RosterMemberView {
  std::string aid;
  ChannelRole role = ChannelRole::Creator;
  bool is_signed = false;

  friend bool operator==(const RosterMemberView&, const RosterMemberView&) = default;
};

// "/messaging/channels/{said}/roster".
struct ChannelRosterView {
  RosterTrust trust = RosterTrust::Signed;
  std::vector<RosterMemberView> members;
  std::optional<std::string> head;
  std::optional<std::uint64_t> seq;

  friend bool operator==(const ChannelRosterView&, const ChannelRosterView&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::SpacePreset> =
    json::words<SpacePreset>({{SpacePreset::Collaborate, "collaborate"},
                              {SpacePreset::ReadOnly, "read_only"},
                              {SpacePreset::DataRoom, "data_room"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::RosterMemberView> =
    json::record("RosterMemberView", json::member("aid", &RosterMemberView::aid),
                 json::member("role", &RosterMemberView::role),
                 json::member("signed", &RosterMemberView::is_signed));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::ChannelRosterView> = json::record(
    "ChannelRosterView", json::member("trust", &ChannelRosterView::trust),
    json::member("members", &ChannelRosterView::members),
    json::member("head", &ChannelRosterView::head, json::defaulted, json::omit_if_absent),
    json::member("seq", &ChannelRosterView::seq, json::defaulted, json::omit_if_absent));
