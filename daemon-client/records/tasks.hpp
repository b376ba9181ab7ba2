// Tasks of the task manager as the local service keeps them, its counters,
// and the widgets formal messages carry. Texts (SAIDs, AIDs, times, status,
// priority, widget kinds) are opaque here: they reach the page as they came.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "daemon-client/records/counts.hpp"
#include "daemon-client/records/transport_meta.hpp"

namespace tavrin {

struct TaskItem {
  std::string said;
  std::string description;
  std::string status;  // free text, not a word
  std::optional<std::string> priority;
  std::optional<std::string> project;
  std::vector<std::string> tags;
  std::optional<std::string> due;
  std::optional<std::string> wait;
  std::optional<std::string> scheduled;
  std::optional<json::Value> recur;  // null reads as absent
  std::vector<std::string> depends;
  std::optional<std::string> parent_task;
  std::string owner_aid;
  std::vector<std::string> assignee_aids;
  std::vector<json::Value> annotations;
  std::optional<json::Value> source_ref;  // null reads as absent
  json::Value udas;                       // null is a value here
  std::string created_at;
  std::string modified_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> active_since;
  double urgency = 0;  // not finite: written as null
  std::uint64_t event_count = 0;
  std::string last_event_said;
  std::uint64_t description_version = 0;

  friend bool operator==(const TaskItem&, const TaskItem&) = default;
};

// "/tasks/stats": taken as sent, never checked against each other; tasks per
// project and per tag are count maps.

struct TaskStats {
  std::uint64_t total;
  std::uint64_t pending;
  std::uint64_t active;
  std::uint64_t waiting;
  std::uint64_t completed;
  std::uint64_t deleted;
  std::uint64_t recurring;
  std::uint64_t overdue;
  std::uint64_t blocked;
  CountMap projects;
  CountMap tags;

  friend bool operator==(const TaskStats&, const TaskStats&) = default;
};

enum class WidgetStatus { Pending, Accepted, Declined, Expired, Updated };
enum class WidgetAction { Share, Update, Accept, Decline, Cancel };

// One interactive widget a formal message carries (tasks offered to others
// among them). Every key is always written; `data` is passed through as read.
struct WidgetPayload {
  std::string widget_id;
  std::string widget_type;  // any text, not a word
  std::uint64_t version = 0;
  std::string title;
  std::string summary;
  WidgetStatus status = WidgetStatus::Pending;
  WidgetAction action = WidgetAction::Share;
  std::string sender_aid;
  std::vector<std::string> recipient_aids;
  json::Value data;  // required key; null is a value here
  TransportMeta transport_meta;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const WidgetPayload&, const WidgetPayload&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::TaskItem> = json::record(
    "TaskItem", json::member("said", &TaskItem::said),
    json::member("description", &TaskItem::description), json::member("status", &TaskItem::status),
    json::member("priority", &TaskItem::priority, json::omit_if_absent),
    json::member("project", &TaskItem::project, json::omit_if_absent),
    json::member("tags", &TaskItem::tags, json::defaulted),
    json::member("due", &TaskItem::due, json::omit_if_absent),
    json::member("wait", &TaskItem::wait, json::omit_if_absent),
    json::member("scheduled", &TaskItem::scheduled, json::omit_if_absent),
    json::member("recur", &TaskItem::recur, json::omit_if_absent),
    json::member("depends", &TaskItem::depends, json::defaulted),
    json::member("parent_task", &TaskItem::parent_task, json::omit_if_absent),
    json::member("owner_aid", &TaskItem::owner_aid),
    json::member("assignee_aids", &TaskItem::assignee_aids, json::defaulted),
    json::member("annotations", &TaskItem::annotations, json::defaulted),
    json::member("source_ref", &TaskItem::source_ref, json::omit_if_absent),
    json::member("udas", &TaskItem::udas, json::defaulted),
    json::member("created_at", &TaskItem::created_at),
    json::member("modified_at", &TaskItem::modified_at),
    json::member("completed_at", &TaskItem::completed_at, json::omit_if_absent),
    json::member("active_since", &TaskItem::active_since, json::omit_if_absent),
    json::member("urgency", &TaskItem::urgency),
    json::member("event_count", &TaskItem::event_count),
    json::member("last_event_said", &TaskItem::last_event_said),
    json::member("description_version", &TaskItem::description_version, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::TaskStats> = json::record(
    "TaskStats", json::member("total", &TaskStats::total),
    json::member("pending", &TaskStats::pending), json::member("active", &TaskStats::active),
    json::member("waiting", &TaskStats::waiting), json::member("completed", &TaskStats::completed),
    json::member("deleted", &TaskStats::deleted), json::member("recurring", &TaskStats::recurring),
    json::member("overdue", &TaskStats::overdue), json::member("blocked", &TaskStats::blocked),
    json::member("projects", &TaskStats::projects), json::member("tags", &TaskStats::tags));

template <>
inline constexpr auto tavrin::json::words_of<tavrin::WidgetStatus> =
    json::words<WidgetStatus>({{WidgetStatus::Pending, "pending"},
                               {WidgetStatus::Accepted, "accepted"},
                               {WidgetStatus::Declined, "declined"},
                               {WidgetStatus::Expired, "expired"},
                               {WidgetStatus::Updated, "updated"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::WidgetAction> =
    json::words<WidgetAction>({{WidgetAction::Share, "share"},
                               {WidgetAction::Update, "update"},
                               {WidgetAction::Accept, "accept"},
                               {WidgetAction::Decline, "decline"},
                               {WidgetAction::Cancel, "cancel"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::WidgetPayload> = json::record(
    "WidgetPayload", json::member("widget_id", &WidgetPayload::widget_id),
    json::member("widget_type", &WidgetPayload::widget_type),
    json::member("version", &WidgetPayload::version), json::member("title", &WidgetPayload::title),
    json::member("summary", &WidgetPayload::summary),
    json::member("status", &WidgetPayload::status), json::member("action", &WidgetPayload::action),
    json::member("sender_aid", &WidgetPayload::sender_aid),
    json::member("recipient_aids", &WidgetPayload::recipient_aids, json::defaulted),
    json::member("data", &WidgetPayload::data),
    json::member("transport_meta", &WidgetPayload::transport_meta),
    json::member("created_at", &WidgetPayload::created_at),
    json::member("updated_at", &WidgetPayload::updated_at));
