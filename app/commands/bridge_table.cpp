#include "app/commands/bridge_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/request.hpp"
#include "daemon-client/service_path.hpp"

namespace tavrin::app {

template ArgValue read_arg_value<std::string>(const CommandArgs&, std::string_view, bool);
template ArgValue read_arg_value<bool>(const CommandArgs&, std::string_view, bool);
template ArgValue read_arg_value<std::uint32_t>(const CommandArgs&, std::string_view, bool);
template ArgValue read_arg_value<std::uint64_t>(const CommandArgs&, std::string_view, bool);
template ArgValue read_arg_value<json::Usize>(const CommandArgs&, std::string_view, bool);
template ArgValue read_arg_value<json::Value>(const CommandArgs&, std::string_view, bool);
template ArgResult<ErasedBody> read_body_arg<json::Value>(const CommandArgs&, std::string_view);
template json::Decoded<std::string> page_text_from_value<json::Value>(const json::Value&);
template json::Decoded<std::string> page_text_from_text<json::Value>(std::string_view);

std::string camel_case_arg(std::string_view key) {
  std::string name;
  name.reserve(key.size());
  bool upper = false;
  for (char c : key) {
    if (c == '_') {
      upper = true;
      continue;
    }
    name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return name;
}

namespace {

using Role = BridgeField::Role;
using Absent = BridgeField::Absent;

bool has_body(std::string_view verb) {
  return verb == "POST" || verb == "PUT" || verb == "PATCH";
}

bool is_verb(std::string_view verb) {
  return verb == "GET" || verb == "DELETE" || has_body(verb);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One placeholder of a path template: the fixed text before it (without the
// "/" that opens its segment) and its argument's name.
struct Placeholder {
  std::string_view before;
  std::string_view name;
};

// Walks a template already checked: calls `f` for each placeholder and
// returns the fixed text after the last one.
template <class F>
std::string_view each_placeholder(std::string_view path, F&& f) {
  std::size_t from = 0;
  for (std::size_t open = path.find('{'); open != std::string_view::npos;
       open = path.find('{', from)) {
    const std::size_t close = path.find('}', open);
    f(Placeholder{path.substr(from, open - 1 - from), path.substr(open + 1, close - open - 1)});
    from = close + 1;
  }
  return path.substr(from);
}

[[noreturn]] void bad_row(const BridgeRow& row, std::string_view why) {
  throw std::logic_error(fmt::format("bridge row {}: {}", row.command, why));
}

void check_path(const BridgeRow& row) {
  const std::string_view path = row.path;
  if (!path.starts_with('/')) bad_row(row, "the path must begin with \"/\"");
  const std::size_t query = std::min(path.find('?'), path.size());
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '}') bad_row(row, "a \"}\" without its \"{\"");
    if (path[i] != '{') continue;
    const std::size_t close = path.find('}', i);
    if (close == std::string_view::npos) bad_row(row, "a \"{\" without its \"}\"");
    const std::string_view name = path.substr(i + 1, close - i - 1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char))
      bad_row(row, fmt::format("placeholder \"{{{}}}\" is not an argument name", name));
    if (close > query) bad_row(row, "a placeholder in the fixed query");
    const bool whole = path[i - 1] == '/' && (close + 1 == path.size() || path[close + 1] == '/' ||
                                              path[close + 1] == '?');
    if (!whole) bad_row(row, fmt::format("placeholder {{{}}} is not a whole segment", name));
    if (std::find(names.begin(), names.end(), name) != names.end())
      bad_row(row, fmt::format("placeholder {{{}}} appears twice", name));
    names.push_back(name);
    i = close;
  }
}

void check_row(const BridgeRow& row, std::span<const BridgeField> fields) {
  if (!is_verb(row.verb)) bad_row(row, fmt::format("unknown verb \"{}\"", row.verb));
  if (!row.answer) bad_row(row, "no answer type");
  if (!row.timeout) bad_row(row, "no time-out");
  check_path(row);
  bool members = false;
  const BridgeField* choice = nullptr;
  std::vector<std::string_view> keys;
  for (const BridgeField& f : fields) {
    if (f.arg.empty()) bad_row(row, "a field without its argument's name");
    if (f.role == Role::Choice) {
      if (choice) bad_row(row, "more than one choice");
      if (!f.key.starts_with('/') || !f.otherwise.starts_with('/'))
        bad_row(row, fmt::format("{}: a chosen part must begin with \"/\"", f.arg));
      if (row.path.find('?') != std::string_view::npos)
        bad_row(row, fmt::format("{}: a chosen part after the fixed query", f.arg));
      if (!f.is_required()) bad_row(row, fmt::format("{}: a choice is always read", f.arg));
      choice = &f;
    } else if (f.body_if_chosen) {
      bad_row(row, fmt::format("{}: body_if_true belongs to a choice", f.arg));
    }
    if (f.absent == Absent::LeftOutIfEmpty && !f.text)
      bad_row(row, fmt::format("{}: only a string can be left out when empty", f.arg));
    if (f.role == Role::Query && f.absent == Absent::Null)
      bad_row(row, fmt::format("{}: a query value cannot be null", f.arg));
    if (f.absent == Absent::Default && !json::parse(f.fallback))
      bad_row(row, fmt::format("{}: the default is not JSON text", f.arg));
    if (f.role == Role::BodyArg && !f.is_required())
      bad_row(row, fmt::format("{}: a whole body is always read", f.arg));
    if (f.role != Role::Member) continue;
    members = true;
    if (std::find(keys.begin(), keys.end(), f.key) != keys.end())
      bad_row(row, fmt::format("body key \"{}\" given twice", f.key));
    keys.push_back(f.key);
  }
  if ((members || row.body_parts > 0) && !has_body(row.verb))
    bad_row(row, fmt::format("{} sends no body", row.verb));
  if (row.body_parts + (members ? 1 : 0) > 1) bad_row(row, "more than one body");
  if (row.in_order && !members) bad_row(row, "in_order without body members");
  if (choice && choice->body_if_chosen && !members && row.body_parts == 0)
    bad_row(row, fmt::format("{}: body_if_true without a body", choice->arg));
}

// Where a call stops before anything is sent.
struct Stop {
  std::optional<ArgError> rejected;  // an argument
  std::optional<Error> failed;       // the path builder
};

// The page values of one call, in row order.
struct CallValues {
  std::vector<std::string> segments;               // one per placeholder
  std::vector<std::optional<json::Value>> fields;  // one per field; none when left out
  std::optional<ErasedBody> whole_body;
};

std::optional<ArgError> read_values(const BridgeRow& row, std::span<const BridgeField> fields,
                                    const CommandArgs& args, CallValues& out) {
  std::optional<ArgError> rejected;
  each_placeholder(row.path, [&](const Placeholder& p) {
    if (rejected) return;
    ArgResult<std::string> value = args.required<std::string>(p.name);
    if (!value) {
      rejected = std::move(value.error());
      return;
    }
    out.segments.push_back(std::move(*value));
  });
  if (rejected) return rejected;
  out.fields.reserve(fields.size());
  for (const BridgeField& f : fields) {
    if (f.role == Role::BodyArg) {
      ArgResult<ErasedBody> body = f.read_body(args, f.arg);
      if (!body) return std::move(body.error());
      out.whole_body = std::move(*body);
      out.fields.emplace_back();
      continue;
    }
    ArgValue value = f.read(args, f.arg, f.is_required());
    if (!value) return std::move(value.error());
    if (!*value && f.absent == Absent::Default) *value = *json::parse(f.fallback);
    out.fields.push_back(std::move(*value));
  }
  return std::nullopt;
}

// The template with each placeholder's value put in by the path builder.
Result<std::string> fill_path(std::string_view path_template,
                              const std::vector<std::string>& segments) {
  std::string path;
  path.reserve(path_template.size() + 32);
  std::optional<Error> refused;
  std::size_t next = 0;
  const std::string_view rest = each_placeholder(path_template, [&](const Placeholder& p) {
    if (refused) return;
    Result<std::string> piece = daemon::service_path_parts({p.before, segments[next++]});
    if (!piece) {
      refused = std::move(piece.error());
      return;
    }
    path += *piece;
  });
  if (refused) return std::unexpected(std::move(*refused));
  path += rest;
  return path;
}

std::string query_text(const json::Value& value) {
  if (const std::string* s = value.if_string()) return *s;
  if (const bool* b = value.if_bool()) return *b ? "true" : "false";
  return json::to_text(value);
}

bool is_empty_text(const json::Value& value) {
  const std::string* s = value.if_string();
  return s && s->empty();
}

// Appends the query members that are sent, each "key=value" encoded by the
// query builder, after any fixed query of the template.
void append_queries(std::string& path, std::span<const BridgeField> fields,
                    const std::vector<std::optional<json::Value>>& values) {
  bool has_query = path.find('?') != std::string::npos;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const BridgeField& f = fields[i];
    const std::optional<json::Value>& value = values[i];
    if (f.role != Role::Query || !value) continue;
    if (f.absent == Absent::OnlyTrue && *value != json::Value(true)) continue;
    if (f.absent == Absent::LeftOutIfEmpty && is_empty_text(*value)) continue;
    std::string pair = daemon::query_suffix({{f.key, query_text(*value)}});
    pair[0] = has_query ? '&' : '?';
    has_query = true;
    path += pair;
  }
}

// The body members that are sent, in row order.
std::vector<json::Object::Entry> body_members(std::span<const BridgeField> fields,
                                              std::vector<std::optional<json::Value>>& values) {
  std::vector<json::Object::Entry> members;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const BridgeField& f = fields[i];
    std::optional<json::Value>& value = values[i];
    if (f.role != Role::Member) continue;
    if (!value && f.absent == Absent::Null) value.emplace();
    if (!value || (f.absent == Absent::LeftOutIfEmpty && is_empty_text(*value))) continue;
    members.emplace_back(std::string(f.key), std::move(*value));
  }
  return members;
}

// Writes body members in row order (records' rule) or by key (JSON values').
std::string members_text(std::vector<json::Object::Entry>& members, bool in_order) {
  if (!in_order) return json::to_text(json::Value(json::Object::from_unsorted(std::move(members))));
  json::Writer w;
  w.buffer().reserve(128);
  w.begin_object();
  for (const auto& [key, value] : members) {
    w.key(key);
    w.value(value);
  }
  w.end_object();
  return w.take();
}

void set_body(daemon::RequestSpec& spec, const BridgeRow& row, std::span<const BridgeField> fields,
              CallValues& values) {
  if (values.whole_body) {
    spec.ws_body = std::move(values.whole_body->value);
    spec.http_body = std::move(values.whole_body->text);
    return;
  }
  if (row.empty_body) {
    spec.ws_body = json::Value(json::Object{});
    spec.http_body = [] { return std::string("{}"); };
    return;
  }
  if (std::none_of(fields.begin(), fields.end(),
                   [](const BridgeField& f) { return f.role == Role::Member; }))
    return;
  std::vector<json::Object::Entry> members = body_members(fields, values.fields);
  spec.ws_body = json::Value(json::Object::from_unsorted(members));
  spec.http_body = [kept = std::move(members), in_order = row.in_order]() mutable {
    return members_text(kept, in_order);
  };
}

// Reads the call's arguments in row order and builds its request.
std::expected<daemon::RequestSpec, Stop> build_request(const BridgeRow& row,
                                                       std::span<const BridgeField> fields,
                                                       const CommandArgs& args) {
  CallValues values;
  if (std::optional<ArgError> rejected = read_values(row, fields, args, values))
    return std::unexpected(Stop{std::move(rejected), std::nullopt});
  Result<std::string> path = fill_path(row.path, values.segments);
  if (!path) return std::unexpected(Stop{std::nullopt, std::move(path.error())});
  bool body = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].role != Role::Choice) continue;
    const bool chosen = *values.fields[i] == json::Value(true);
    *path += chosen ? fields[i].key : fields[i].otherwise;
    body = chosen || !fields[i].body_if_chosen;
  }
  append_queries(*path, fields, values.fields);
  daemon::RequestSpec spec(row.verb, std::move(*path));
  spec.timeout = std::chrono::duration_cast<Duration>(timings().*row.timeout);
  if (body) set_body(spec, row, fields, values);
  return spec;
}

void answer_failure(const BridgeRow& row, Command& command, const Error& error) {
  if (row.text_failure) return command.reject_text(error.text());
  command.fail(error);
}

}  // namespace

void register_bridge_rows(CommandRegistry& registry, std::span<const BridgeRow> rows,
                          const BridgeField* fields) {
  for (const BridgeRow& row : rows) {
    check_row(row, std::span(fields + row.first_field, row.field_count));
    registry.add_bridge(row, fields + row.first_field);
  }
}

Task<void> run_bridge(const BridgeRow* row, const BridgeField* fields, Command command) {
  auto client = command.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  std::expected<daemon::RequestSpec, Stop> spec =
      build_request(*row, std::span(fields, row->field_count), command.arg_reader());
  if (!spec) {
    if (spec.error().rejected) co_return command.reject_text(spec.error().rejected->text);
    co_return answer_failure(*row, command, *spec.error().failed);
  }
  Result<std::string> answer =
      co_await daemon::send_erased(*client, std::move(*spec), *row->answer);
  if (answer) co_return command.reply_json(std::move(*answer));
  answer_failure(*row, command, answer.error());
}

}  // namespace tavrin::app
