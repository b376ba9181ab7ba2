// Tasks of the task manager as the local service keeps them, and its
// counters. Texts (SAIDs, AIDs, times, status, priority) are opaque here:
// they reach the page as they came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "daemon-client/records/governance.hpp"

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

// "/tasks/stats": taken as sent, never checked against each other.
struct TaskStats {
  json::Usize total;
  json::Usize pending;
  json::Usize active;
  json::Usize waiting;
  json::Usize completed;
  json::Usize deleted;
  json::Usize recurring;
  json::Usize overdue;
  json::Usize blocked;
  CountMap projects;
  CountMap tags;

  friend bool operator==(const TaskStats&, const TaskStats&) = default;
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
