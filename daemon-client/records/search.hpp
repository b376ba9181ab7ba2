// Global search: the page's request, the service's answer with its result
// items, the query as the service read it (chips) and the people a name in
// the query may mean. The client checks types and fills defaults; it gives
// none of the values a meaning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace tavrin {

// The kind of a search filter and of a hit.
enum class GlobalSearchKind {
  Message,
  File,
  Task,
  Person,
  Mail,
  Calendar,
  Note,
  Channel,
  Place,
  Link
};

struct GlobalSearchFilters {
  std::optional<std::string> from;
  std::optional<std::string> in_channel;
  std::optional<bool> has_file;
  std::optional<bool> is_signed;  // key "signed"
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<GlobalSearchKind> kind;

  friend bool operator==(const GlobalSearchFilters&, const GlobalSearchFilters&) = default;
};

struct GlobalSearchRequest {
  std::string query;
  std::optional<std::string> scope;
  std::uint64_t limit = 50;
  bool semantic = true;
  GlobalSearchFilters filters;
  std::optional<std::string> owner_aid;
  std::optional<std::string> tz;
  bool ask_ai = false;

  friend bool operator==(const GlobalSearchRequest&, const GlobalSearchRequest&) = default;
};

enum class QueryChipKind { Kind, Person, Time, Channel, Phrase, Filter };

enum class QueryChipSource { Grammar, Ai, Provider };

// One recognised piece of the query.
struct QueryChip {
  QueryChipKind kind = QueryChipKind::Kind;
  std::string label;
  std::string text;
  std::optional<std::string> value;
  std::vector<std::string> aids;
  std::optional<std::string> start;
  std::optional<std::string> end;
  QueryChipSource source = QueryChipSource::Grammar;

  friend bool operator==(const QueryChip&, const QueryChip&) = default;
};

// Where a hit opens in the page.
struct GlobalSearchDeepLink {
  std::string view;
  std::optional<std::string> channel_said;
  std::optional<std::string> target_id;

  friend bool operator==(const GlobalSearchDeepLink&, const GlobalSearchDeepLink&) = default;
};

// One person an ambiguous name in the query may mean.
struct GlobalSearchPersonOption {
  std::string text;
  std::string aid;
  std::string name;

  friend bool operator==(const GlobalSearchPersonOption&,
                         const GlobalSearchPersonOption&) = default;
};

struct GlobalSearchResultItem {
  std::string id;
  GlobalSearchKind kind = GlobalSearchKind::Message;
  std::string title;
  std::string snippet;
  std::optional<std::string> from_aid;
  std::optional<std::string> from_name;
  std::optional<std::string> from_handle;
  std::optional<std::string> channel_said;
  std::optional<std::string> channel_name;
  bool is_signed = false;  // key "signed"
  bool has_file = false;
  std::string when_label;
  std::int64_t when_days = 0;
  float score = 0;  // written as null when not finite
  std::uint32_t rel = 0;
  GlobalSearchDeepLink deep_link;
  json::Value meta;  // any JSON, passed through unread

  friend bool operator==(const GlobalSearchResultItem&, const GlobalSearchResultItem&) = default;
};

struct GlobalSearchResponse {
  std::vector<GlobalSearchResultItem> items;
  std::map<std::string, std::uint32_t> by_type;  // keys are the service's, not checked
  std::uint32_t total = 0;
  std::vector<std::string> terms;
  std::uint64_t query_time_ms = 0;
  std::vector<QueryChip> interpreted;
  bool relaxed = false;
  bool semantic_available = false;
  bool intent_available = false;
  std::vector<GlobalSearchPersonOption> people_ambiguous;

  friend bool operator==(const GlobalSearchResponse&, const GlobalSearchResponse&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::GlobalSearchKind> =
    json::words<GlobalSearchKind>({{GlobalSearchKind::Message, "message"},
                                   {GlobalSearchKind::File, "file"},
                                   {GlobalSearchKind::Task, "task"},
                                   {GlobalSearchKind::Person, "person"},
                                   {GlobalSearchKind::Mail, "mail"},
                                   {GlobalSearchKind::Calendar, "calendar"},
                                   {GlobalSearchKind::Note, "note"},
                                   {GlobalSearchKind::Channel, "channel"},
                                   {GlobalSearchKind::Place, "place"},
                                   {GlobalSearchKind::Link, "link"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GlobalSearchFilters> = json::record(
    "GlobalSearchFilters",
    json::member("from", &GlobalSearchFilters::from, json::defaulted, json::omit_if_absent),
    json::member("in_channel", &GlobalSearchFilters::in_channel, json::defaulted,
                 json::omit_if_absent),
    json::member("has_file", &GlobalSearchFilters::has_file, json::defaulted, json::omit_if_absent),
    json::member("signed", &GlobalSearchFilters::is_signed, json::defaulted, json::omit_if_absent),
    json::member("before", &GlobalSearchFilters::before, json::defaulted, json::omit_if_absent),
    json::member("after", &GlobalSearchFilters::after, json::defaulted, json::omit_if_absent),
    json::member("kind", &GlobalSearchFilters::kind, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GlobalSearchRequest> = json::record(
    "GlobalSearchRequest", json::member("query", &GlobalSearchRequest::query),
    json::member("scope", &GlobalSearchRequest::scope, json::defaulted, json::omit_if_absent),
    json::member("limit", &GlobalSearchRequest::limit, json::defaulted),
    json::member("semantic", &GlobalSearchRequest::semantic, json::defaulted),
    json::member("filters", &GlobalSearchRequest::filters, json::defaulted),
    json::member("owner_aid", &GlobalSearchRequest::owner_aid, json::defaulted,
                 json::omit_if_absent),
    json::member("tz", &GlobalSearchRequest::tz, json::defaulted, json::omit_if_absent),
    json::member("ask_ai", &GlobalSearchRequest::ask_ai, json::defaulted));

template <>
inline constexpr auto tavrin::json::words_of<tavrin::QueryChipKind> =
    json::words<QueryChipKind>({{QueryChipKind::Kind, "kind"},
                                {QueryChipKind::Person, "person"},
                                {QueryChipKind::Time, "time"},
                                {QueryChipKind::Channel, "channel"},
                                {QueryChipKind::Phrase, "phrase"},
                                {QueryChipKind::Filter, "filter"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::QueryChipSource> =
    json::words<QueryChipSource>({{QueryChipSource::Grammar, "grammar"},
                                  {QueryChipSource::Ai, "ai"},
                                  {QueryChipSource::Provider, "provider"}});

// Absent span members and value go to the page as null.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::QueryChip> =
    json::record("QueryChip", json::member("kind", &QueryChip::kind),
                 json::member("label", &QueryChip::label), json::member("text", &QueryChip::text),
                 json::member("value", &QueryChip::value, json::defaulted),
                 json::member("aids", &QueryChip::aids, json::defaulted),
                 json::member("start", &QueryChip::start, json::defaulted),
                 json::member("end", &QueryChip::end, json::defaulted),
                 json::member("source", &QueryChip::source));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GlobalSearchDeepLink> =
    json::record("GlobalSearchDeepLink", json::member("view", &GlobalSearchDeepLink::view),
                 json::member("channel_said", &GlobalSearchDeepLink::channel_said, json::defaulted,
                              json::omit_if_absent),
                 json::member("target_id", &GlobalSearchDeepLink::target_id, json::defaulted,
                              json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GlobalSearchPersonOption> =
    json::record("GlobalSearchPersonOption", json::member("text", &GlobalSearchPersonOption::text),
                 json::member("aid", &GlobalSearchPersonOption::aid),
                 json::member("name", &GlobalSearchPersonOption::name));

// The optional texts stand before required members, so the array form may
// leave off only `meta`; they may be null in place.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::GlobalSearchResultItem> =
    json::record("GlobalSearchResultItem", json::member("id", &GlobalSearchResultItem::id),
                 json::member("kind", &GlobalSearchResultItem::kind),
                 json::member("title", &GlobalSearchResultItem::title),
                 json::member("snippet", &GlobalSearchResultItem::snippet),
                 json::member("from_aid", &GlobalSearchResultItem::from_aid, json::defaulted,
                              json::omit_if_absent),
                 json::member("from_name", &GlobalSearchResultItem::from_name, json::defaulted,
                              json::omit_if_absent),
                 json::member("from_handle", &GlobalSearchResultItem::from_handle, json::defaulted,
                              json::omit_if_absent),
                 json::member("channel_said", &GlobalSearchResultItem::channel_said,
                              json::defaulted, json::omit_if_absent),
                 json::member("channel_name", &GlobalSearchResultItem::channel_name,
                              json::defaulted, json::omit_if_absent),
                 json::member("signed", &GlobalSearchResultItem::is_signed),
                 json::member("has_file", &GlobalSearchResultItem::has_file, json::defaulted),
                 json::member("when_label", &GlobalSearchResultItem::when_label),
                 json::member("when_days", &GlobalSearchResultItem::when_days),
                 json::member("score", &GlobalSearchResultItem::score),
                 json::member("rel", &GlobalSearchResultItem::rel),
                 json::member("deep_link", &GlobalSearchResultItem::deep_link),
                 json::member("meta", &GlobalSearchResultItem::meta, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::GlobalSearchResponse> = json::record(
    "GlobalSearchResponse", json::member("items", &GlobalSearchResponse::items),
    json::member("by_type", &GlobalSearchResponse::by_type),
    json::member("total", &GlobalSearchResponse::total),
    json::member("terms", &GlobalSearchResponse::terms),
    json::member("query_time_ms", &GlobalSearchResponse::query_time_ms),
    json::member("interpreted", &GlobalSearchResponse::interpreted, json::defaulted),
    json::member("relaxed", &GlobalSearchResponse::relaxed, json::defaulted),
    json::member("semantic_available", &GlobalSearchResponse::semantic_available, json::defaulted),
    json::member("intent_available", &GlobalSearchResponse::intent_available, json::defaulted),
    json::member("people_ambiguous", &GlobalSearchResponse::people_ambiguous, json::defaulted));
