// Shared spaces and the views around them: presets, members and their
// roles, and the roster of a channel as the service vouches for it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "daemon-client/records/area_words.hpp"
#include "daemon-client/records/channels.hpp"
#include "daemon-client/records/files.hpp"
#include "daemon-client/records/filesync.hpp"

namespace tavrin {

enum class SpacePreset { Collaborate, ReadOnly, DataRoom };
enum class SpaceRole { Owner, Editor, Viewer };

// A member as the service reports it inside a space.
struct SpaceMember {
  std::string aid;
  std::optional<std::string> name;
  SpaceRole role = SpaceRole::Owner;
  std::string added_at;
  std::optional<std::string> role_at;
  std::optional<std::string> removed_at;
  std::optional<std::string> left_at;

  friend bool operator==(const SpaceMember&, const SpaceMember&) = default;
};

// A member the client asks the service to add; absent texts go out as null.
struct NewSpaceMember {
  std::string aid;
  std::optional<std::string> name;
  std::optional<SpaceRole> role;

  friend bool operator==(const NewSpaceMember&, const NewSpaceMember&) = default;
};

struct RosterMemberView {
  std::string aid;
  ChannelRole role = ChannelRole::Creator;
  bool is_signed = false;

  friend bool operator==(const RosterMemberView&, const RosterMemberView&) = default;
};

// One space as the service reports it. Absent preset, folder and room go to
// the page as null; the source members are left out when there is nothing.
struct SpaceView {
  std::string id;
  std::string name;
  std::string description;
  std::string owner_aid;
  std::string alias;
  SpaceRole my_role = SpaceRole::Owner;
  std::optional<SpacePreset> preset;
  std::vector<SpaceMember> members;
  std::vector<PathPolicy> protected_paths;
  std::optional<SpaceFolderState> folder;
  std::optional<std::string> room_id;
  std::uint64_t protected_documents = 0;
  std::uint64_t pending_contributions = 0;
  bool closed = false;
  std::string created_at;
  std::map<std::string, std::string> source_failures;
  std::optional<std::string> source_root;  // the folder this device reads, if any
  std::optional<std::string> source_note;

  friend bool operator==(const SpaceView&, const SpaceView&) = default;
};

// "/messaging/channels/{said}/roster".
struct ChannelRosterView {
  RosterTrust trust = RosterTrust::Signed;
  std::vector<RosterMemberView> members;
  std::optional<std::string> head;
  std::optional<std::uint64_t> seq;

  friend bool operator==(const ChannelRosterView&, const ChannelRosterView&) = default;
};

// "/spaces/{id}/import": what the import added, and why each entry it could
// not take failed. An entry may stand in both; neither is checked.
struct SpaceImport {
  std::vector<std::string> added;
  std::map<std::string, std::string> failed;

  friend bool operator==(const SpaceImport&, const SpaceImport&) = default;
};

// POST "/spaces": a space to create. All nine members are always written;
// the folder and the protection rules as null when there are none.
struct NewSpace {
  std::string alias;
  std::string name;
  std::string description;
  SpacePreset preset = SpacePreset::Collaborate;
  std::optional<std::string> local_root;
  std::vector<NewSpaceMember> members;
  std::optional<std::vector<PathPolicy>> protected_paths;
  bool lan_only = false;
  std::vector<std::string> exclude;

  friend bool operator==(const NewSpace&, const NewSpace&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::SpacePreset> =
    json::words<SpacePreset>({{SpacePreset::Collaborate, "collaborate"},
                              {SpacePreset::ReadOnly, "read_only"},
                              {SpacePreset::DataRoom, "data_room"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::SpaceRole> = json::words<SpaceRole>(
    {{SpaceRole::Owner, "owner"}, {SpaceRole::Editor, "editor"}, {SpaceRole::Viewer, "viewer"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SpaceMember> = json::record(
    "SpaceMember", json::member("aid", &SpaceMember::aid),
    json::member("name", &SpaceMember::name, json::omit_if_absent),
    json::member("role", &SpaceMember::role), json::member("added_at", &SpaceMember::added_at),
    json::member("role_at", &SpaceMember::role_at, json::defaulted, json::omit_if_absent),
    json::member("removed_at", &SpaceMember::removed_at, json::defaulted, json::omit_if_absent),
    json::member("left_at", &SpaceMember::left_at, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::NewSpaceMember> =
    json::record("NewSpaceMember", json::member("aid", &NewSpaceMember::aid),
                 json::member("name", &NewSpaceMember::name, json::defaulted),
                 json::member("role", &NewSpaceMember::role, json::defaulted));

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

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SpaceView> = json::record(
    "SpaceView", json::member("id", &SpaceView::id), json::member("name", &SpaceView::name),
    json::member("description", &SpaceView::description, json::defaulted),
    json::member("owner_aid", &SpaceView::owner_aid), json::member("alias", &SpaceView::alias),
    json::member("my_role", &SpaceView::my_role),
    json::member("preset", &SpaceView::preset, json::defaulted),
    json::member("members", &SpaceView::members, json::defaulted),
    json::member("protected", &SpaceView::protected_paths, json::defaulted),
    json::member("folder", &SpaceView::folder, json::defaulted),
    json::member("room_id", &SpaceView::room_id, json::defaulted),
    json::member("protected_documents", &SpaceView::protected_documents, json::defaulted),
    json::member("pending_contributions", &SpaceView::pending_contributions, json::defaulted),
    json::member("closed", &SpaceView::closed, json::defaulted),
    json::member("created_at", &SpaceView::created_at),
    json::member("source_failures", &SpaceView::source_failures, json::defaulted,
                 json::omit_if_empty),
    json::member("source_root", &SpaceView::source_root, json::defaulted, json::omit_if_absent),
    json::member("source_note", &SpaceView::source_note, json::defaulted, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SpaceImport> =
    json::record("SpaceImport", json::member("added", &SpaceImport::added),
                 json::member("failed", &SpaceImport::failed, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::NewSpace> = json::record(
    "NewSpace", json::member("alias", &NewSpace::alias), json::member("name", &NewSpace::name),
    json::member("description", &NewSpace::description, json::defaulted),
    json::member("preset", &NewSpace::preset, json::defaulted),
    json::member("local_root", &NewSpace::local_root, json::defaulted),
    json::member("members", &NewSpace::members, json::defaulted),
    json::member("protected", &NewSpace::protected_paths, json::defaulted),
    json::member("lan_only", &NewSpace::lan_only, json::defaulted),
    json::member("exclude", &NewSpace::exclude, json::defaulted));
