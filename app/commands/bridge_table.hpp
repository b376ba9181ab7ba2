// The bridge table: a command that only forwards one request to the local
// service is a row of constant data, not a function. One task (bridge_table.cpp)
// runs every row: it takes the DaemonClient ("client"), reads the page
// arguments in row order, builds the path, query and body, sends the request
// along the request family's roads and answers the page.
//
// A row:
//
//   bridge<Answer>("command", "VERB", "/path/{pageArg}", field, field, ...)
//
// and an area's rows, registered from app/commands/<area>.cpp:
//
//   constexpr auto kRoomRows = bridge_table(
//       bridge<std::vector<DataRoom>>("list_rooms", "GET", "/rooms"),
//       bridge<DataRoom>("get_room", "GET", "/rooms/{roomId}"),
//       bridge<json::Value>("delete_room", "DELETE", "/rooms/{roomId}", flag("purge")));
//
//   void register_room_commands(CommandRegistry& r) {
//     add_bridges(r, kRoomRows);
//     r.add_task("get_room_capability", get_room_capability);  // a rule no field states
//   }
//
// The table must be static (namespace scope or `static constexpr`): the
// registry keeps pointers into it. Registration checks every row and throws
// std::logic_error on a bad one (unknown or inline command, verb, body on a
// verb without one, malformed, repeated or partial-segment placeholders,
// conflicting body fields, repeated body keys).
//
// Answer (the template argument): what the accepted answer is read as, and
// what the page gets: the record's to_page_text() where it has one, else its
// JSON text (records in declaration order, json::Value in key order).
//   bridge<DataRoom>(...)                a record
//   bridge<std::vector<Contact>>(...)    a list (only a JSON array; [] is empty)
//   bridge<json::Value>(...)             any JSON value; an empty HTTP body is null
//   bridge<daemon::NoContent>(...)       the body must be null or empty; page gets null
//   bridge<void>(...)                    the answer is dropped unread; page gets null
//
// Verb: "GET", "POST", "PUT", "PATCH" or "DELETE", as the method text.
//
// Path: fixed text with {pageArg} placeholders, each a whole segment. Each is
// a required string argument, percent-encoded by the path builder; an empty,
// "." or ".." value is refused ("validation_failed") and nothing is sent. A
// fixed query may follow: "/calendars/mail-invites?state=all".
//   bridge<Contact>("get_contact", "GET", "/contacts/{id}")
//
// Fields, read in row order after the placeholders. A field reads the page
// argument `arg` (camelCase) as type T (default std::string) and sends it
// under `key` (default: the argument's name). Every field is required unless
// it says otherwise: a missing or mistyped argument rejects the call with the
// argument text and nothing is sent.
//   Query members, "?key=value&..." in row order (numbers in decimal,
//   booleans as true or false), keys and values percent-encoded:
//     query("ownerAid", "owner_aid")                 required
//     query<std::uint32_t>("limit").optional()       absent or null: left out
//     query("asAid", "as_aid").nonempty()            absent, null or "": left out
//                                                    (the acting-identifier suffix)
//     flag("purge")                                  "purge=true" only when true
//   Body, POST, PUT and PATCH only; without one nothing is sent (envelope body
//   null, no HTTP body):
//     member("aid")                                  {"aid": <aid>}
//     member("deviceAid", "device_aid")              a renamed key
//     member<json::Value>("capabilities").or_null()  absent or null: written null
//     member<bool>("register").optional()            absent or null: left out
//     member<bool>("force").or_default("false")      absent or null: this JSON text
//     in_order                                       HTTP text in row order; else
//                                                    the keys go sorted on both roads
//     body_arg<NewLink>("request")                   the body is one argument read as
//                                                    the record (json::Value: unchanged)
//     record_args<AppSettingsUpdate>                 the body is the record, each member
//                                                    read from an argument of its own,
//                                                    named by its key in camelCase
//                                                    ("backup_data": "backupData"), in
//                                                    declaration order; an optional member
//                                                    may be absent or null. Written as the
//                                                    record writes itself on both roads.
//     empty_body                                     {}
//   The path's last part chosen by a boolean argument (required), read in its
//   row place and put after the template; no fixed query may follow then:
//     choose("approve", "/approve", "/reject")       true: "/approve", false: "/reject"
//     choose(...).body_if_true()                     the body only when true
//   Time-out of both roads, from the timing table (default request_timeout):
//     timeout(&Timings::long_request_timeout)
//   Failure: every failure after the arguments rejects with the command error
//   payload, unless
//     text_failure                                   the error's text as a JSON string
//
// Each answer and body type instantiates its readers once; a row itself is
// only data.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/args.hpp"
#include "base/async/timing.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "daemon-client/request_types.hpp"

namespace tavrin::app {

class CommandRegistry;

// A page argument read as a field's type, as the value it sends; none when an
// optional argument is absent or null.
using ArgValue = ArgResult<std::optional<json::Value>>;
using ArgReader = ArgValue (*)(const CommandArgs& args, std::string_view name, bool required);

// A whole body read from one argument: the envelope's value, and the HTTP
// text, written only when the request goes over HTTP.
struct ErasedBody {
  json::Value value;
  std::move_only_function<std::string()> text;
};
using BodyReader = ArgResult<ErasedBody> (*)(const CommandArgs& args, std::string_view name);

template <class T>
ArgValue read_arg_value(const CommandArgs& args, std::string_view name, bool required) {
  if (required) {
    ArgResult<T> value = args.required<T>(name);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<json::Value>(json::to_value(*value));
  }
  ArgResult<std::optional<T>> value = args.optional<T>(name);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<json::Value>();
  return std::optional<json::Value>(json::to_value(**value));
}
extern template ArgValue read_arg_value<std::string>(const CommandArgs&, std::string_view, bool);
extern template ArgValue read_arg_value<bool>(const CommandArgs&, std::string_view, bool);
extern template ArgValue read_arg_value<std::uint32_t>(const CommandArgs&, std::string_view, bool);
extern template ArgValue read_arg_value<std::uint64_t>(const CommandArgs&, std::string_view, bool);
extern template ArgValue read_arg_value<json::Usize>(const CommandArgs&, std::string_view, bool);
extern template ArgValue read_arg_value<json::Value>(const CommandArgs&, std::string_view, bool);

template <class B>
ArgResult<ErasedBody> read_body_arg(const CommandArgs& args, std::string_view name) {
  ArgResult<B> body = args.required<B>(name);
  if (!body) return std::unexpected(std::move(body.error()));
  json::Value value = daemon::BodyWriter<B>::to_value(*body);
  return ErasedBody{std::move(value),
                    [kept = std::move(*body)] { return daemon::BodyWriter<B>::to_text(kept); }};
}
extern template ArgResult<ErasedBody> read_body_arg<json::Value>(const CommandArgs&,
                                                                 std::string_view);

// A record key as the page names its argument: "backup_data" is "backupData".
std::string camel_case_arg(std::string_view key);

template <class B, std::size_t I>
bool read_member_arg(const CommandArgs& args, B& out, std::optional<ArgError>& error) {
  constexpr auto& m = std::get<I>(json::record_of<B>.members);
  using Mem = std::remove_cvref_t<decltype(m)>;
  static_assert(!json::detail::is_flattened<Mem>, "record_args reads plain members only");
  using M = typename Mem::Type;
  const std::string name = camel_case_arg(m.key);
  ArgResult<M> value;
  if constexpr (json::IsOptional<M>::value)
    value = args.optional<typename M::value_type>(name);
  else
    value = args.required<M>(name);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  out.*(m.ptr) = std::move(*value);
  return true;
}

template <class B, std::size_t... I>
std::optional<ArgError> read_member_args(const CommandArgs& args, B& out,
                                         std::index_sequence<I...>) {
  std::optional<ArgError> error;
  (read_member_arg<B, I>(args, out, error) && ...);
  return error;
}

template <class B>
ArgResult<ErasedBody> read_record_args(const CommandArgs& args, std::string_view) {
  constexpr std::size_t kMembers = std::remove_cvref_t<decltype(json::record_of<B>)>::size;
  B body{};
  if (std::optional<ArgError> error =
          read_member_args(args, body, std::make_index_sequence<kMembers>{}))
    return std::unexpected(std::move(*error));
  json::Value value = daemon::BodyWriter<B>::to_value(body);
  return ErasedBody{std::move(value),
                    [kept = std::move(body)] { return daemon::BodyWriter<B>::to_text(kept); }};
}

// What the page gets of an answer.
template <class T>
std::string page_text(const T& answer) {
  if constexpr (std::is_same_v<T, daemon::NoContent>) {
    return "null";
  } else if constexpr (requires { to_page_text(answer); }) {
    return to_page_text(answer);
  } else {
    return json::write_text(answer);
  }
}

template <class T>
json::Decoded<std::string> page_text_from_value(const json::Value& v) {
  json::Decoded<T> answer = daemon::AnswerReader<T>::from_value(v);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return page_text(*answer);
}

template <class T>
json::Decoded<std::string> page_text_from_text(std::string_view text) {
  json::Decoded<T> answer = daemon::AnswerReader<T>::from_text(text);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return page_text(*answer);
}

template <class T>
inline constexpr daemon::ErasedAnswer answer_ops{&page_text_from_value<T>, &page_text_from_text<T>};
template <>
inline constexpr daemon::ErasedAnswer answer_ops<void>{};
extern template json::Decoded<std::string> page_text_from_value<json::Value>(const json::Value&);
extern template json::Decoded<std::string> page_text_from_text<json::Value>(std::string_view);

// One part of a row: a field the call reads, or an option of the row.
struct BridgeField {
  enum class Role : std::uint8_t {
    Query,
    Member,
    BodyArg,
    EmptyBody,
    InOrder,
    Timeout,
    TextFailure,
    Choice
  };
  enum class Absent : std::uint8_t { Required, LeftOut, Null, LeftOutIfEmpty, OnlyTrue, Default };

  Role role = Role::Query;
  Absent absent = Absent::Required;
  bool text = false;  // read as a string
  std::string_view arg{};
  std::string_view key{};
  std::string_view otherwise{};  // Choice: the path part when false (`key` when true)
  bool body_if_chosen = false;   // Choice: the body goes only when true
  ArgReader read = nullptr;
  BodyReader read_body = nullptr;
  Timings::Duration Timings::*timeout = nullptr;
  std::string_view fallback{};  // Default: the JSON text sent in place of nothing

  // A field that reads the argument `arg` with `read` and sends it under
  // `key` (the argument's name when empty); an option of the row.
  static constexpr BridgeField reading(Role role, Absent absent, std::string_view arg,
                                       std::string_view key, ArgReader read, bool text) {
    BridgeField f;
    f.role = role;
    f.absent = absent;
    f.text = text;
    f.arg = arg;
    f.key = key.empty() ? arg : key;
    f.read = read;
    return f;
  }
  static constexpr BridgeField option(Role role) {
    BridgeField f;
    f.role = role;
    return f;
  }

  constexpr BridgeField optional() const { return with(Absent::LeftOut); }
  constexpr BridgeField or_null() const { return with(Absent::Null); }
  constexpr BridgeField nonempty() const { return with(Absent::LeftOutIfEmpty); }
  constexpr BridgeField or_default(std::string_view json_text) const {
    BridgeField f = with(Absent::Default);
    f.fallback = json_text;
    return f;
  }
  constexpr bool is_required() const { return absent == Absent::Required; }
  constexpr BridgeField body_if_true() const {
    BridgeField f = *this;
    f.body_if_chosen = true;
    return f;
  }

 private:
  constexpr BridgeField with(Absent a) const {
    BridgeField f = *this;
    f.absent = a;
    return f;
  }
};

template <class T = std::string>
constexpr BridgeField query(std::string_view arg, std::string_view key = {}) {
  static_assert(
      std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, json::Usize>,
      "a query value is a string, a number or a boolean");
  return BridgeField::reading(BridgeField::Role::Query, BridgeField::Absent::Required, arg, key,
                              &read_arg_value<T>, std::is_same_v<T, std::string>);
}

constexpr BridgeField flag(std::string_view arg, std::string_view key = {}) {
  return BridgeField::reading(BridgeField::Role::Query, BridgeField::Absent::OnlyTrue, arg, key,
                              &read_arg_value<bool>, false);
}

template <class T = std::string>
constexpr BridgeField member(std::string_view arg, std::string_view key = {}) {
  return BridgeField::reading(BridgeField::Role::Member, BridgeField::Absent::Required, arg, key,
                              &read_arg_value<T>, std::is_same_v<T, std::string>);
}

template <class B = json::Value>
constexpr BridgeField body_arg(std::string_view arg) {
  BridgeField f = BridgeField::option(BridgeField::Role::BodyArg);
  f.arg = arg;
  f.read_body = &read_body_arg<B>;
  return f;
}

template <class B>
requires json::IsRecord<B>
inline constexpr BridgeField record_args = [] {
  BridgeField f = BridgeField::option(BridgeField::Role::BodyArg);
  f.arg = json::record_of<B>.name;  // names the body in registration errors
  f.read_body = &read_record_args<B>;
  return f;
}();

constexpr BridgeField choose(std::string_view arg, std::string_view if_true,
                             std::string_view if_false) {
  BridgeField f = BridgeField::reading(BridgeField::Role::Choice, BridgeField::Absent::Required,
                                       arg, if_true, &read_arg_value<bool>, false);
  f.otherwise = if_false;
  return f;
}

inline constexpr BridgeField empty_body = BridgeField::option(BridgeField::Role::EmptyBody);
inline constexpr BridgeField in_order = BridgeField::option(BridgeField::Role::InOrder);
inline constexpr BridgeField text_failure = BridgeField::option(BridgeField::Role::TextFailure);

constexpr BridgeField timeout(Timings::Duration Timings::*entry) {
  BridgeField f = BridgeField::option(BridgeField::Role::Timeout);
  f.timeout = entry;
  return f;
}

// A row as the registry keeps it; its fields are the table's
// fields[first_field, first_field + field_count), in row order.
struct BridgeRow {
  std::string_view command;
  std::string_view verb;
  std::string_view path;
  const daemon::ErasedAnswer* answer = nullptr;
  Timings::Duration Timings::*timeout = &Timings::request_timeout;
  bool empty_body = false;
  bool in_order = false;
  bool text_failure = false;
  std::uint8_t body_parts = 0;  // empty_body and body_arg fields, to refuse two bodies
  std::uint16_t first_field = 0;
  std::uint16_t field_count = 0;
};

template <std::size_t N>
struct BridgeRowSpec {
  BridgeRow row;
  std::array<BridgeField, N> fields;
};

template <class T, std::same_as<BridgeField>... Parts>
constexpr BridgeRowSpec<sizeof...(Parts)> bridge(std::string_view command, std::string_view verb,
                                                 std::string_view path, Parts... parts) {
  BridgeRowSpec<sizeof...(Parts)> spec{};
  spec.row.command = command;
  spec.row.verb = verb;
  spec.row.path = path;
  spec.row.answer = &answer_ops<T>;
  std::size_t n = 0;
  [[maybe_unused]] auto take = [&](const BridgeField& part) {
    switch (part.role) {
      case BridgeField::Role::EmptyBody:
        spec.row.empty_body = true;
        ++spec.row.body_parts;
        return;
      case BridgeField::Role::InOrder:
        spec.row.in_order = true;
        return;
      case BridgeField::Role::Timeout:
        spec.row.timeout = part.timeout;
        return;
      case BridgeField::Role::TextFailure:
        spec.row.text_failure = true;
        return;
      case BridgeField::Role::BodyArg:
        ++spec.row.body_parts;
        break;
      default:
        break;
    }
    spec.fields[n++] = part;
  };
  (take(parts), ...);
  spec.row.field_count = static_cast<std::uint16_t>(n);
  return spec;
}

template <std::size_t R, std::size_t F>
struct BridgeTable {
  std::array<BridgeRow, R> rows;
  std::array<BridgeField, F> fields;
};

template <std::size_t... N>
constexpr BridgeTable<sizeof...(N), (N + ... + 0)> bridge_table(const BridgeRowSpec<N>&... specs) {
  BridgeTable<sizeof...(N), (N + ... + 0)> table{};
  std::size_t r = 0;
  std::size_t f = 0;
  auto add = [&](const auto& spec) {
    BridgeRow row = spec.row;
    row.first_field = static_cast<std::uint16_t>(f);
    for (std::size_t i = 0; i < row.field_count; ++i) table.fields[f++] = spec.fields[i];
    table.rows[r++] = row;
  };
  (add(specs), ...);
  return table;
}

// Checks and registers each row; `fields` is the table's field array.
void register_bridge_rows(CommandRegistry& registry, std::span<const BridgeRow> rows,
                          const BridgeField* fields);

template <std::size_t R, std::size_t F>
void add_bridges(CommandRegistry& registry, const BridgeTable<R, F>& table) {
  register_bridge_rows(registry, table.rows, table.fields.data());
}
// The registry keeps pointers into the table, so a temporary will not do.
template <std::size_t R, std::size_t F>
void add_bridges(CommandRegistry& registry, const BridgeTable<R, F>&& table) = delete;

}  // namespace tavrin::app
