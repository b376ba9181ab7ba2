// The activity wall: recent channel messages, plug-in posts and newspaper
// articles, each with the source it came from, a page at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tavrin {

enum class WallEntryKind { ChannelMessage, PluginPost, NewspaperArticle };

struct WallSource {
  std::string kind;  // free text, not a WallEntryKind
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> icon;
  std::string deeplink;

  friend bool operator==(const WallSource&, const WallSource&) = default;
};

struct WallEntry {
  std::string id;
  WallEntryKind kind = WallEntryKind::ChannelMessage;
  WallSource source;
  std::optional<std::string> author_aid;
  std::optional<std::string> author_label;
  std::optional<std::string> title;
  std::string snippet;
  std::string ts;
  std::optional<std::string> ref_id;
  // Whatever the service sent; none stands for null. Its objects are held
  // sorted by key, a repeated key keeping its last value.
  std::optional<json::Value> extra;

  friend bool operator==(const WallEntry&, const WallEntry&) = default;
};

// GET "/wall/entries": one page, and the `before` of the next.
struct WallListResponse {
  std::vector<WallEntry> entries;
  std::optional<std::string> next_before;

  friend bool operator==(const WallListResponse&, const WallListResponse&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::WallEntryKind> =
    json::words<WallEntryKind>({{WallEntryKind::ChannelMessage, "channel_message"},
                                {WallEntryKind::PluginPost, "plugin_post"},
                                {WallEntryKind::NewspaperArticle, "newspaper_article"}});

// "label" and "icon" may run out of the array form, but "deeplink" after them
// may not.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::WallSource> = json::record(
    "WallSource", json::member("kind", &WallSource::kind), json::member("id", &WallSource::id),
    json::member("label", &WallSource::label, json::defaulted, json::omit_if_absent),
    json::member("icon", &WallSource::icon, json::defaulted, json::omit_if_absent),
    json::member("deeplink", &WallSource::deeplink));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::WallEntry> = json::record(
    "WallEntry", json::member("id", &WallEntry::id), json::member("kind", &WallEntry::kind),
    json::member("source", &WallEntry::source),
    json::member("author_aid", &WallEntry::author_aid, json::defaulted, json::omit_if_absent),
    json::member("author_label", &WallEntry::author_label, json::defaulted, json::omit_if_absent),
    json::member("title", &WallEntry::title, json::defaulted, json::omit_if_absent),
    json::member("snippet", &WallEntry::snippet), json::member("ts", &WallEntry::ts),
    json::member("ref_id", &WallEntry::ref_id, json::defaulted, json::omit_if_absent),
    json::member("extra", &WallEntry::extra, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::WallListResponse> =
    json::record("WallListResponse", json::member("entries", &WallListResponse::entries),
                 json::member("next_before", &WallListResponse::next_before, json::defaulted,
                              json::omit_if_absent));
