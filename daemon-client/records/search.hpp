// Words of global search: the kind of a hit.
#pragma once

#include "base/json/record.hpp"

namespace tavrin {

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
