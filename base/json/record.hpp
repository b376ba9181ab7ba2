// The record codec kit: one member table per record type derives reading
// from text, from a parsed value and from buffered members, and writing as
// text (declaration order) or as a value (key order).
//
//   template <> inline constexpr auto json::record_of<CallMessage> = json::record(
//       "CallMessage",
//       json::member("kind", &CallMessage::kind),
//       json::member("note", &CallMessage::note, json::omit_if_absent));
//
//   template <> inline constexpr auto json::words_of<Role> = json::words<Role>(
//       {{Role::Owner, "owner"}, {Role::Member, "member"}});
//
// Beyond plain members (each with its usage below): json::object_only and
// json::struct_variant record names, json::alias, json::flattened and
// json::omit_if_default members, json::catch_all and json::words_with_value
// words, json::tagged records, and json::read_content for content a tagged
// record buffered.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/content.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace tavrin::json {

// ---------------------------------------------------------------------------
// Tables

enum class WritePolicy : std::uint8_t {
  Always,
  OmitIfAbsent,
  OmitIfFalse,
  OmitIfEmpty,
  OmitIfDefault
};

struct DefaultedTag {};
// Absent member keeps the value the record default-constructs with; in the
// array form a missing trailing element does too.
inline constexpr DefaultedTag defaulted{};

struct WriteTag {
  WritePolicy policy;
};
inline constexpr WriteTag omit_if_absent{WritePolicy::OmitIfAbsent};
inline constexpr WriteTag omit_if_false{WritePolicy::OmitIfFalse};
inline constexpr WriteTag omit_if_empty{WritePolicy::OmitIfEmpty};

// Left out when it equals the value the member default-constructs with: a
// zero count, the first word of an enumeration, a tagged record's first
// shape without members.
//   json::member("purpose", &GuestLink::purpose, json::defaulted, json::omit_if_default)
struct OmitIfDefaultTag {
  template <class M>
  using Compared = M;
};
inline constexpr OmitIfDefaultTag omit_if_default{};

// A second key the member may arrive under; it is never written, and the two
// keys in one object are a duplicate named after the first.
//   json::member("ws_connected", &MessagingStatus::ws_connected, json::defaulted,
//                json::alias("mqtt_connected"))
struct AliasTag {
  std::string_view key;
};
constexpr AliasTag alias(std::string_view key) {
  return {key};
}

template <class C, class M>
struct Member {
  using Class = C;
  using Type = M;
  std::string_view key;
  M C::*ptr;
  bool is_defaulted = false;
  WritePolicy write = WritePolicy::Always;
  std::string_view alias = {};
  // Set for json::omit_if_default only, so that only those member types need ==.
  bool (*is_default)(const M&) = nullptr;

  constexpr bool named(std::string_view k) const { return k == key; }
  constexpr bool aliased(std::string_view k) const { return !alias.empty() && k == alias; }
};

template <class C, class M, class... Opts>
constexpr Member<C, M> member(std::string_view key, M C::*ptr, Opts... opts) {
  Member<C, M> m{key, ptr};
  [[maybe_unused]] auto apply = [&m](auto opt) {
    if constexpr (std::is_same_v<decltype(opt), DefaultedTag>) {
      m.is_defaulted = true;
    } else if constexpr (std::is_same_v<decltype(opt), AliasTag>) {
      m.alias = opt.key;
    } else if constexpr (std::is_same_v<decltype(opt), OmitIfDefaultTag>) {
      // Named through the option's type, so that clang checks these only for
      // members that have the option.
      using D = typename decltype(opt)::template Compared<M>;
      static_assert(std::default_initializable<D> && std::equality_comparable<D>,
                    "json::omit_if_default compares the member with M{}");
      m.write = WritePolicy::OmitIfDefault;
      m.is_default = [](const M& v) { return v == D{}; };
    } else {
      m.write = opt.policy;
    }
  };
  (apply(opts), ...);
  return m;
}

enum class RecordForm : std::uint8_t { Plain, StructVariant, ObjectOnly };

// A record's name in decode errors, with the form that decides their words.
struct RecordName {
  std::string_view text;
  RecordForm form = RecordForm::Plain;
};

// A shape of a tagged record that exists only inside it (rather than a record
// of its own carried as the payload): decode errors call it "struct variant
// <Enum>::<Variant>" and its name must be spelt that way.
//   json::record(json::struct_variant("WsMessage::Event"),
//                json::member("event", &WsEvent::event), json::member("data", &WsEvent::data))
constexpr RecordName struct_variant(std::string_view name) {
  return {name, RecordForm::StructVariant};
}

// A record read only from an object: the array form fails with the invalid
// type error ("invalid type: sequence, expected struct CalendarEventView").
//   json::record(json::object_only("CalendarEventView"), json::member(...), ...)
constexpr RecordName object_only(std::string_view name) {
  return {name, RecordForm::ObjectOnly};
}

// A record spread into its holder: its members stand in the holder's own
// object, beside the holder's members, with no nested object. The holder is
// read from an object only; its own members are read as they come, the other
// members are buffered and read as the flattened record after the holder's
// own have been checked. Writers put its members at its place in the table.
//   json::record("ResolvedName", json::flattened(&ResolvedName::verified),
//                json::member("oobi", &ResolvedName::oobi, json::defaulted))
template <class C, class M>
struct Flattened {
  using Class = C;
  using Type = M;
  M C::*ptr;
  static constexpr std::string_view key = {};
  static constexpr std::string_view alias = {};
  static constexpr bool named(std::string_view) { return false; }
  static constexpr bool aliased(std::string_view) { return false; }
};
template <class C, class M>
constexpr Flattened<C, M> flattened(M C::*ptr) {
  return {ptr};
}

namespace detail {
template <class M>
inline constexpr bool is_flattened = false;
template <class C, class M>
inline constexpr bool is_flattened<Flattened<C, M>> = true;
}  // namespace detail

template <class... Ms>
struct Record {
  // Type name used in decode errors ("struct <name>").
  std::string_view name;
  RecordForm form;
  std::tuple<Ms...> members;
  static constexpr std::size_t size = sizeof...(Ms);
  static constexpr bool spreads = (detail::is_flattened<Ms> || ...);
};

template <class... Ms>
constexpr Record<Ms...> record(std::string_view name, Ms... ms) {
  return Record<Ms...>{name, RecordForm::Plain, std::tuple<Ms...>{ms...}};
}
template <class... Ms>
constexpr Record<Ms...> record(RecordName name, Ms... ms) {
  return Record<Ms...>{name.text, name.form, std::tuple<Ms...>{ms...}};
}

// What buffered content (the members of a tagged or flattened record) may
// give for a word besides the forms every road takes, a string and a
// one-member object whose value is null. The service writes some enumerations
// of the channel and messaging records more loosely there; every other
// enumeration takes the strict forms on that road too.
enum class ContentWords : std::uint8_t {
  Strict,
  UnitMap,         // also {"word": {}}
  IndexOrUnitMap,  // also {"word": {}} and the word's index
};

template <class E, std::size_t N>
struct Words {
  std::array<std::pair<E, std::string_view>, N> items;
  std::size_t catch_all = N;  // index of the value unknown words read as; N: none
  ContentWords content = ContentWords::Strict;
};

template <class E, std::size_t N>
constexpr Words<E, N> words(const std::pair<E, std::string_view> (&items)[N]) {
  Words<E, N> w{};
  for (std::size_t i = 0; i < N; ++i) w.items[i] = items[i];
  return w;
}

// An enumeration whose unknown words all read as one of its values, itself a
// word of its own that reads and writes as usual; enumerations without one
// fail on an unknown word.
//   json::words<ChannelRole>({{ChannelRole::Owner, "owner"}, {ChannelRole::Unknown, "unknown"}},
//                            json::catch_all(ChannelRole::Unknown))
template <class E>
struct CatchAll {
  E value;
};
template <class E>
constexpr CatchAll<E> catch_all(E value) {
  return {value};
}

namespace detail {
// Never defined: calling it stops the constant evaluation of a bad table.
void the_catch_all_value_needs_a_word_of_its_own();
void the_carrier_needs_a_word_of_its_own();
}  // namespace detail

template <class E, std::size_t N>
constexpr Words<E, N> words(const std::pair<E, std::string_view> (&items)[N], CatchAll<E> other) {
  Words<E, N> w = words(items);
  while (w.catch_all > 0 && w.items[w.catch_all - 1].first != other.value) --w.catch_all;
  if (w.catch_all == 0) detail::the_catch_all_value_needs_a_word_of_its_own();
  --w.catch_all;
  return w;
}

// The same words, read from buffered content with the looser forms too:
//   json::in_content(json::words<MessageStatus>({...}), json::ContentWords::IndexOrUnitMap)
template <class E, std::size_t N>
constexpr Words<E, N> in_content(Words<E, N> w, ContentWords forms) {
  w.content = forms;
  return w;
}

// Words of which one carries a value: a struct holding the enumeration and
// that value. The carrier reads and writes as a one-member object
// ({"other":"Fridge"}), and fails as a bare word ("invalid type: unit
// variant, expected newtype variant"); the other words are as usual.
//   struct DevicePlatform { PlatformKind kind; std::string other; };
//   json::words_with_value(&DevicePlatform::kind, {{PlatformKind::Desktop, "desktop"}, ...,
//       {PlatformKind::Other, "other"}}, PlatformKind::Other, &DevicePlatform::other)
template <class T, class E, class P, std::size_t N>
struct WordsWithValue {
  using Carried = P;
  E T::*kind;
  Words<E, N> words;
  std::size_t carrier;
  P T::*value;
};

template <class T, class E, class P, std::size_t N>
constexpr WordsWithValue<T, E, P, N> words_with_value(
    E T::*kind, const std::pair<E, std::string_view> (&items)[N], E carrier, P T::*value) {
  WordsWithValue<T, E, P, N> w{kind, words(items), N, value};
  while (w.carrier > 0 && items[w.carrier - 1].first != carrier) --w.carrier;
  if (w.carrier == 0) detail::the_carrier_needs_a_word_of_its_own();
  --w.carrier;
  return w;
}

// Tagged record: a struct holding a std::variant of shapes, told apart by
// a tag member. A shape is a record carried as the payload (errors use its
// own name), a json::struct_variant record, or std::monostate for a shape
// without members. The members after the tag are buffered (json::Content)
// until the tag is known, so nested records still meet text order and
// repeated keys.
//   json::tagged("ShareFileResult", "op_status", &ShareFileResult::value, {"shared", "queued"})
template <class T, class V, std::size_t N>
struct Tagged {
  std::string_view name;  // "internally tagged enum <name>"
  std::string_view tag;
  V T::*ptr;
  std::array<std::string_view, N> words;  // one per alternative, in order
};

template <class T, class V, std::size_t N>
constexpr Tagged<T, V, N> tagged(std::string_view name, std::string_view tag, V T::*ptr,
                                 const std::string_view (&w)[N]) {
  static_assert(std::variant_size_v<V> == N, "one word per shape");
  Tagged<T, V, N> t{name, tag, ptr, {}};
  for (std::size_t i = 0; i < N; ++i) t.words[i] = w[i];
  return t;
}

// Specialise these per type.
template <class T>
inline constexpr auto record_of = nullptr;
template <class T>
inline constexpr auto words_of = nullptr;
template <class T>
inline constexpr auto tagged_of = nullptr;

template <class T>
concept IsRecord = !std::is_same_v<std::remove_cvref_t<decltype(record_of<T>)>, std::nullptr_t>;
template <class T>
concept HasWords = !std::is_same_v<std::remove_cvref_t<decltype(words_of<T>)>, std::nullptr_t>;
template <class T>
concept IsTagged = !std::is_same_v<std::remove_cvref_t<decltype(tagged_of<T>)>, std::nullptr_t>;

// ---------------------------------------------------------------------------
// Codecs. Codec<T> reads from text and from a value, and writes text or a value.
// read(TextReader&, T&) returns false after the reader recorded the error;
// read(const Value&, T&, std::string& err) returns false with the message.
// Codecs of arrays, objects and words also have read_buffered(Content&, T&,
// std::string& err) for content buffered by a tagged record; a scalar's
// buffered leaf reads as a parsed value (detail::read_buffered).

template <class T, class = void>
struct Codec;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

namespace detail {

// The words of an enumeration as the readers below see them.
struct WordList {
  const std::string_view* names;
  std::size_t n;
  std::size_t catch_all;  // the index an unknown word reads as; n: unknown words fail
  std::size_t carrier;    // the index of the word that carries a value; n: none does
  ContentWords content;   // the forms buffered content may use besides the strict ones
};
// For the carrier in object form, reading stops before the carried value
// (value_follows); the caller reads it, then close_word_text takes the "}".
bool read_words_text(TextReader& r, const WordList& list, std::size_t& index, bool& value_follows);
bool close_word_text(TextReader& r);
// For the carrier, `carried` is its value; otherwise nullptr.
bool read_words_value(const Value& v, const WordList& list, std::size_t& index,
                      const Value*& carried, std::string& err);
bool read_words_buffered(Content& c, const WordList& list, std::size_t& index, Content*& carried,
                         std::string& err);
// The tag of a tagged record: a string naming one of the words.
bool read_tag_text(TextReader& r, const std::string_view* words, std::size_t n, std::size_t& index);
bool read_tag_value(const Value& v, const std::string_view* words, std::size_t n,
                    std::size_t& index, std::string& err);
bool read_tag_buffered(const Content& c, const std::string_view* words, std::size_t n,
                       std::size_t& index, std::string& err);
bool read_u64_text(TextReader& r, std::uint64_t max, std::string_view expected, std::uint64_t& out);
bool read_i64_text(TextReader& r, std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out);
bool read_u64_value(const Value& v, std::uint64_t max, std::string_view expected,
                    std::uint64_t& out, std::string& err);
bool read_i64_value(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected,
                    std::int64_t& out, std::string& err);
bool read_f64_text(TextReader& r, std::string_view expected, double& out);
bool read_f64_value(const Value& v, std::string_view expected, double& out, std::string& err);
// "struct <name>" or "struct variant <name>".
std::string struct_text(RecordForm form, std::string_view name);
// The same with " with <n> elements".
std::string struct_length_text(RecordForm form, std::string_view name, std::size_t n);
std::string in_sequence_text(std::size_t n);

template <class T>
concept HasBufferedRead = requires(Content& c, T& out, std::string& err) {
  Codec<T>::read_buffered(c, out, err);
};

// Reads buffered content into out; see Codec above.
template <class T>
bool read_buffered(Content& c, T& out, std::string& err) {
  if constexpr (HasBufferedRead<T>) {
    return Codec<T>::read_buffered(c, out, err);
  } else {
    if (const Value* leaf = c.if_leaf()) return Codec<T>::read(*leaf, out, err);
    err = invalid_type(found_text(c), Codec<T>::expected);
    return false;
  }
}

// One member value from a parsed value or from buffered content.
template <class M>
bool read_from(const Value& v, M& out, std::string& err) {
  return Codec<M>::read(v, out, err);
}
template <class M>
bool read_from(Content& c, M& out, std::string& err) {
  return read_buffered(c, out, err);
}

}  // namespace detail

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static bool read(TextReader& r, std::string& out) { return r.read_string(out, expected); }
  static bool read(const Value& v, std::string& out, std::string& err) {
    if (const auto* s = v.if_string()) {
      out = *s;
      return true;
    }
    err = invalid_type(found_text(v), expected);
    return false;
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Value to_value(const std::string& s) { return Value(s); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static bool read(TextReader& r, bool& out) { return r.read_bool(out, expected); }
  static bool read(const Value& v, bool& out, std::string& err) {
    if (const auto* b = v.if_bool()) {
      out = *b;
      return true;
    }
    err = invalid_type(found_text(v), expected);
    return false;
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static Value to_value(bool b) { return Value(b); }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char>>> {
  static constexpr std::string_view expected = integer_name<T>();
  static bool read(TextReader& r, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t u;
      if (!detail::read_u64_text(r, std::numeric_limits<T>::max(), expected, u)) return false;
      out = static_cast<T>(u);
    } else {
      std::int64_t i;
      if (!detail::read_i64_text(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 expected, i))
        return false;
      out = static_cast<T>(i);
    }
    return true;
  }
  static bool read(const Value& v, T& out, std::string& err) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t u;
      if (!detail::read_u64_value(v, std::numeric_limits<T>::max(), expected, u, err)) return false;
      out = static_cast<T>(u);
    } else {
      std::int64_t i;
      if (!detail::read_i64_value(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                  expected, i, err))
        return false;
      out = static_cast<T>(i);
    }
    return true;
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>)
      w.u64(v);
    else
      w.i64(v);
  }
  static Value to_value(T v) {
    if constexpr (std::is_unsigned_v<T>)
      return Value(static_cast<unsigned long long>(v));
    else
      return Value(static_cast<long long>(v));
  }
};

// An unsigned size: holds and writes like a u64, but decode errors name it
// "usize" (std::size_t is the same type as std::uint64_t here).
struct Usize {
  std::uint64_t value = 0;
  constexpr Usize() = default;
  constexpr Usize(std::uint64_t v) : value(v) {}
  constexpr operator std::uint64_t() const { return value; }
};

template <>
struct Codec<Usize> {
  static constexpr std::string_view expected = "usize";
  static bool read(TextReader& r, Usize& out) {
    return detail::read_u64_text(r, std::numeric_limits<std::uint64_t>::max(), expected, out.value);
  }
  static bool read(const Value& v, Usize& out, std::string& err) {
    return detail::read_u64_value(v, std::numeric_limits<std::uint64_t>::max(), expected, out.value,
                                  err);
  }
  static void write(Writer& w, Usize v) { w.u64(v.value); }
  static Value to_value(Usize v) { return Value(static_cast<unsigned long long>(v.value)); }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  static bool read(TextReader& r, double& out) { return detail::read_f64_text(r, expected, out); }
  static bool read(const Value& v, double& out, std::string& err) {
    return detail::read_f64_value(v, expected, out, err);
  }
  static void write(Writer& w, double d) { w.f64(d); }
  static Value to_value(double d) { return d == d && d - d == 0 ? Value(d) : Value(); }
};

template <>
struct Codec<float> {
  static constexpr std::string_view expected = "f32";
  static bool read(TextReader& r, float& out) {
    double d;
    if (!detail::read_f64_text(r, expected, d)) return false;
    out = static_cast<float>(d);
    return true;
  }
  static bool read(const Value& v, float& out, std::string& err) {
    double d;
    if (!detail::read_f64_value(v, expected, d, err)) return false;
    out = static_cast<float>(d);
    return true;
  }
  static void write(Writer& w, float f) { w.f32(f); }
  static Value to_value(float f) { return f == f && f - f == 0 ? Value(f) : Value(); }
};

template <>
struct Codec<Value> {
  static bool read(TextReader& r, Value& out) { return r.read_value(out); }
  static bool read(const Value& v, Value& out, std::string&) {
    out = v;
    return true;
  }
  static bool read_buffered(Content& c, Value& out, std::string&) {
    out = c.take_value();
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expected = Codec<T>::expected;
  static bool read(TextReader& r, std::optional<T>& out) {
    bool was_null = false;
    if (!r.read_null_if_present(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static bool read(const Value& v, std::optional<T>& out, std::string& err) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::read(v, *out, err);
  }
  static bool read_buffered(Content& c, std::optional<T>& out, std::string& err) {
    if (c.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return detail::read_buffered(c, *out, err);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static bool read(TextReader& r, std::vector<T>& out) {
    int c = r.peek();
    if (c != '[') {
      if (c < 0) return r.fail_peek("EOF while parsing a value");
      return r.fail_invalid_type(expected);
    }
    if (!r.begin_array()) return false;
    out.clear();
    bool first = true, done = false;
    while (true) {
      if (!r.next_element(first, done)) return false;
      if (done) break;
      out.emplace_back();
      if (!Codec<T>::read(r, out.back())) return false;
    }
    return r.end_array();
  }
  static bool read(const Value& v, std::vector<T>& out, std::string& err) {
    const Array* a = v.if_array();
    if (!a) {
      err = invalid_type(found_text(v), expected);
      return false;
    }
    out.clear();
    out.reserve(a->size());
    for (const Value& item : *a) {
      out.emplace_back();
      if (!Codec<T>::read(item, out.back(), err)) return false;
    }
    return true;
  }
  static bool read_buffered(Content& c, std::vector<T>& out, std::string& err) {
    Content::Seq* items = c.if_seq();
    if (!items) {
      err = invalid_type(found_text(c), expected);
      return false;
    }
    out.clear();
    out.reserve(items->size());
    for (Content& item : *items) {
      out.emplace_back();
      if (!detail::read_buffered(item, out.back(), err)) return false;
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const T& item : v) a.push_back(Codec<T>::to_value(item));
    return Value(std::move(a));
  }
};

// Fixed-length array: exactly N elements ("an array of length N").
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string expected_text() { return "an array of length " + std::to_string(N); }
  static bool read(TextReader& r, std::array<T, N>& out) {
    int c = r.peek();
    if (c != '[') {
      if (c < 0) return r.fail_peek("EOF while parsing a value");
      return r.fail_invalid_type(expected_text());
    }
    if (!r.begin_array()) return false;
    bool first = true, done = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!r.next_element(first, done)) return false;
      if (done) {
        r.settle_after_error(']');
        return r.fail_here(invalid_length(i, expected_text()));
      }
      if (!Codec<T>::read(r, out[i])) return false;
    }
    return r.end_array();
  }
  static bool read(const Value& v, std::array<T, N>& out, std::string& err) {
    const Array* a = v.if_array();
    if (!a) {
      err = invalid_type(found_text(v), expected_text());
      return false;
    }
    return read_items(a->data(), a->size(), out, err, "fewer elements in array");
  }
  static bool read_buffered(Content& c, std::array<T, N>& out, std::string& err) {
    Content::Seq* items = c.if_seq();
    if (!items) {
      err = invalid_type(found_text(c), expected_text());
      return false;
    }
    return read_items(items->data(), items->size(), out, err, detail::in_sequence_text(N));
  }
  template <class Item>
  static bool read_items(Item* items, std::size_t n, std::array<T, N>& out, std::string& err,
                         std::string_view surplus) {
    for (std::size_t i = 0; i < N && i < n; ++i)
      if (!detail::read_from(items[i], out[i], err)) return false;
    if (n < N) {
      err = invalid_length(n, expected_text());
      return false;
    }
    if (n > N) {
      err = invalid_length(n, surplus);
      return false;
    }
    return true;
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const T& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
  static Value to_value(const std::array<T, N>& v) {
    Array a;
    a.reserve(N);
    for (const T& item : v) a.push_back(Codec<T>::to_value(item));
    return Value(std::move(a));
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expected = "a map";
  static bool read(TextReader& r, std::map<std::string, T>& out) {
    int c = r.peek();
    if (c != '{') {
      if (c < 0) return r.fail_peek("EOF while parsing a value");
      return r.fail_invalid_type(expected);
    }
    if (!r.begin_object()) return false;
    out.clear();
    bool first = true, done = false;
    std::string_view key;
    while (true) {
      if (!r.next_key(first, key, done)) return false;
      if (done) break;
      std::string k(key);
      if (!r.colon()) return false;
      T value{};
      if (!Codec<T>::read(r, value)) return false;
      out.insert_or_assign(std::move(k), std::move(value));
    }
    return r.end_object();
  }
  static bool read(const Value& v, std::map<std::string, T>& out, std::string& err) {
    const Object* o = v.if_object();
    if (!o) {
      err = invalid_type(found_text(v), expected);
      return false;
    }
    out.clear();
    for (const auto& [k, item] : *o) {
      T value{};
      if (!Codec<T>::read(item, value, err)) return false;
      out.emplace_hint(out.end(), k, std::move(value));
    }
    return true;
  }
  static bool read_buffered(Content& c, std::map<std::string, T>& out, std::string& err) {
    Content::Map* members = c.if_map();
    if (!members) {
      err = invalid_type(found_text(c), expected);
      return false;
    }
    out.clear();
    for (auto& [k, item] : *members) {
      T value{};
      if (!detail::read_buffered(item, value, err)) return false;
      out.insert_or_assign(std::move(k), std::move(value));
    }
    return true;
  }
  static void write(Writer& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
  static Value to_value(const std::map<std::string, T>& m) {
    std::vector<Object::Entry> entries;
    entries.reserve(m.size());
    for (const auto& [k, v] : m) entries.emplace_back(k, Codec<T>::to_value(v));
    return Value(Object::from_unsorted(std::move(entries)));
  }
};

// Enumeration words.
namespace detail {

template <class E, std::size_t N>
constexpr std::array<std::string_view, N> word_names(const Words<E, N>& w) {
  std::array<std::string_view, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = w.items[i].second;
  return a;
}

template <class E, std::size_t N>
constexpr std::string_view word_for(const Words<E, N>& w, E e) {
  for (const auto& [value, word] : w.items)
    if (value == e) return word;
  return {};
}

}  // namespace detail

template <class E>
requires HasWords<E> && std::is_enum_v<E>
struct Codec<E> {
  static constexpr std::string_view expected = "string or map";
  static constexpr auto& table = words_of<E>;
  static constexpr std::size_t N = std::tuple_size_v<decltype(table.items)>;
  static constexpr auto names = detail::word_names(table);
  static constexpr detail::WordList list{names.data(), N, table.catch_all, N, table.content};

  static bool read(TextReader& r, E& out) {
    std::size_t i;
    bool value_follows;
    if (!detail::read_words_text(r, list, i, value_follows)) return false;
    out = table.items[i].first;
    return true;
  }
  static bool read(const Value& v, E& out, std::string& err) {
    std::size_t i;
    const Value* carried;
    if (!detail::read_words_value(v, list, i, carried, err)) return false;
    out = table.items[i].first;
    return true;
  }
  static bool read_buffered(Content& c, E& out, std::string& err) {
    std::size_t i;
    Content* carried;
    if (!detail::read_words_buffered(c, list, i, carried, err)) return false;
    out = table.items[i].first;
    return true;
  }
  static std::string_view word(E e) { return detail::word_for(table, e); }
  static void write(Writer& w, E e) { w.string(word(e)); }
  static Value to_value(E e) { return Value(word(e)); }
};

template <class E>
requires HasWords<E> && std::is_enum_v<E> std::string_view word_of(E e) {
  return Codec<E>::word(e);
}

// Words of which one carries a value (see words_with_value).
template <class T>
requires HasWords<T> &&(!std::is_enum_v<T>)struct Codec<T> {
  static constexpr std::string_view expected = "string or map";
  static constexpr auto& table = words_of<T>;
  using P = typename std::remove_cvref_t<decltype(table)>::Carried;
  static constexpr std::size_t N = std::tuple_size_v<decltype(table.words.items)>;
  static constexpr auto names = detail::word_names(table.words);
  static constexpr detail::WordList list{names.data(), N, N, table.carrier, table.words.content};

  static bool read(TextReader& r, T& out) {
    std::size_t i;
    bool value_follows;
    if (!detail::read_words_text(r, list, i, value_follows)) return false;
    out.*(table.kind) = table.words.items[i].first;
    if (!value_follows) return true;
    return Codec<P>::read(r, out.*(table.value)) && detail::close_word_text(r);
  }
  static bool read(const Value& v, T& out, std::string& err) {
    std::size_t i;
    const Value* carried;
    if (!detail::read_words_value(v, list, i, carried, err)) return false;
    out.*(table.kind) = table.words.items[i].first;
    return !carried || Codec<P>::read(*carried, out.*(table.value), err);
  }
  static bool read_buffered(Content& c, T& out, std::string& err) {
    std::size_t i;
    Content* carried;
    if (!detail::read_words_buffered(c, list, i, carried, err)) return false;
    out.*(table.kind) = table.words.items[i].first;
    return !carried || detail::read_buffered(*carried, out.*(table.value), err);
  }
  static void write(Writer& w, const T& v) {
    std::string_view word = detail::word_for(table.words, v.*(table.kind));
    if (!carries(v)) return w.string(word);
    w.begin_object();
    w.key(word);
    Codec<P>::write(w, v.*(table.value));
    w.end_object();
  }
  static Value to_value(const T& v) {
    std::string_view word = detail::word_for(table.words, v.*(table.kind));
    if (!carries(v)) return Value(word);
    Object o;
    o.insert(std::string(word), Codec<P>::to_value(v.*(table.value)));
    return Value(std::move(o));
  }

 private:
  static bool carries(const T& v) {
    return v.*(table.kind) == table.words.items[table.carrier].first;
  }
};

// Records. A record's codec is a table of its members (key, place in the
// record, the codec of the member's type) read and written by the loops in
// record.cpp, so that each record adds a table rather than its own copies of
// every reader and writer.
namespace detail {

template <class T>
constexpr bool omitted(WritePolicy p, const T& v) {
  switch (p) {
    case WritePolicy::Always:
      return false;
    case WritePolicy::OmitIfAbsent:
      if constexpr (IsOptional<T>::value)
        return !v.has_value();
      else
        return false;
    case WritePolicy::OmitIfFalse:
      if constexpr (std::is_same_v<T, bool>)
        return !v;
      else if constexpr (std::is_same_v<T, std::optional<bool>>)
        return !v.has_value() || !*v;
      else
        return false;
    case WritePolicy::OmitIfEmpty:
      if constexpr (requires { v.empty(); })
        return v.empty();
      else if constexpr (IsOptional<T>::value) {
        if (!v) return true;
        if constexpr (requires { v->empty(); }) return v->empty();
        return false;
      } else
        return false;
    case WritePolicy::OmitIfDefault:
      return false;  // the member's own comparison decides
  }
  return false;
}

// The codec of one member type, behind untyped pointers.
struct MemberOps {
  bool (*read_text)(TextReader& r, void* out);
  bool (*read_value)(const Value& v, void* out, std::string& err);
  bool (*read_buffered)(Content& c, void* out, std::string& err);
  void (*write)(Writer& w, const void* v);
  Value (*to_value)(const void* v);
  bool (*omitted)(WritePolicy p, const void* v);
  void (*reset)(void* out);  // optional members only: back to empty
};

// A flattened member's record, read from and written into its holder's object.
struct SpreadOps {
  void (*write_members)(Writer& w, const void* v);
  void (*add_entries)(std::vector<Object::Entry>& entries, const void* v);
  bool (*read_pairs)(Content::Map& pairs, void* out, std::string& err);
};

template <class M>
struct OpsOf {
  static bool read_text(TextReader& r, void* out) {
    return Codec<M>::read(r, *static_cast<M*>(out));
  }
  static bool read_value(const Value& v, void* out, std::string& err) {
    return Codec<M>::read(v, *static_cast<M*>(out), err);
  }
  static bool read_buffered(Content& c, void* out, std::string& err) {
    return detail::read_buffered(c, *static_cast<M*>(out), err);
  }
  static void write(Writer& w, const void* v) { Codec<M>::write(w, *static_cast<const M*>(v)); }
  static Value to_value(const void* v) { return Codec<M>::to_value(*static_cast<const M*>(v)); }
  static bool omitted(WritePolicy p, const void* v) {
    return detail::omitted(p, *static_cast<const M*>(v));
  }
  static void reset(void* out) { *static_cast<M*>(out) = {}; }
  static void write_members(Writer& w, const void* v) {
    Codec<M>::write_members(w, *static_cast<const M*>(v));
  }
  static void add_entries(std::vector<Object::Entry>& entries, const void* v) {
    Codec<M>::add_entries(entries, *static_cast<const M*>(v));
  }
  static bool read_pairs(Content::Map& pairs, void* out, std::string& err) {
    return Codec<M>::read_pairs(pairs, *static_cast<M*>(out), err);
  }
};

// Only optional members are reset (a missing one reads as empty).
template <class M>
inline constexpr void (*reset_of)(void*) = nullptr;
template <class M>
inline constexpr void (*reset_of<std::optional<M>>)(void*) = &OpsOf<std::optional<M>>::reset;

template <class M>
inline constexpr MemberOps member_ops{
    &OpsOf<M>::read_text, &OpsOf<M>::read_value, &OpsOf<M>::read_buffered,
    &OpsOf<M>::write,     &OpsOf<M>::to_value,   &OpsOf<M>::omitted,
    reset_of<M>};

template <class M>
inline constexpr SpreadOps spread_ops{&OpsOf<M>::write_members, &OpsOf<M>::add_entries,
                                      &OpsOf<M>::read_pairs};

struct MemberEntry {
  std::string_view key;    // empty for a flattened member, which no key names
  std::string_view alias;  // empty: none
  void* (*at)(void* record);
  const MemberOps* ops;               // null for a flattened member
  const SpreadOps* spread;            // a flattened member's
  bool (*is_default)(const void* v);  // json::omit_if_default only
  bool is_defaulted;
  WritePolicy write;
};

struct RecordEntry {
  std::string_view name;
  RecordForm form;
  const MemberEntry* members;
  std::size_t size;
  bool spreads;
  bool has_array_form;
  bool aliases;
  // Every key is plain (plain_key) and no two are the same: a key's raw text
  // then names its member alone.
  bool plain_keys;
  // Of the first 64 members, those a missing key concerns: neither flattened
  // nor defaulted.
  std::uint64_t needed;
};

// Printable ASCII without a quote or a backslash: text holding these bytes
// between quotes is exactly this key, so a key can be matched on its raw text.
constexpr bool plain_key(std::string_view key) {
  for (char c : key)
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  return true;
}

template <class T, std::size_t I>
inline constexpr const auto& member_of = std::get<I>(record_of<T>.members);

template <class T, std::size_t I>
void* member_at(void* record) {
  return &(static_cast<T*>(record)->*(member_of<T, I>.ptr));
}

template <class T, std::size_t I>
bool member_is_default(const void* v) {
  using M = typename std::remove_cvref_t<decltype(member_of<T, I>)>::Type;
  return member_of<T, I>.is_default(*static_cast<const M*>(v));
}

template <class T, std::size_t I>
constexpr MemberEntry member_entry() {
  constexpr auto& m = member_of<T, I>;
  using Mem = std::remove_cvref_t<decltype(m)>;
  using M = typename Mem::Type;
  if constexpr (is_flattened<Mem>) {
    return {{}, {}, &member_at<T, I>, nullptr, &spread_ops<M>, nullptr, false, WritePolicy::Always};
  } else {
    bool (*is_default)(const void*) = nullptr;
    if constexpr (m.write == WritePolicy::OmitIfDefault) is_default = &member_is_default<T, I>;
    return {m.key,   m.alias,    &member_at<T, I>, &member_ops<M>,
            nullptr, is_default, m.is_defaulted,   m.write};
  }
}

template <class T, std::size_t... I>
constexpr std::array<MemberEntry, sizeof...(I)> member_entries(std::index_sequence<I...>) {
  return {member_entry<T, I>()...};
}

template <class T>
inline constexpr auto member_entries_of = member_entries<T>(
    std::make_index_sequence<std::remove_cvref_t<decltype(record_of<T>)>::size>{});

template <class T>
constexpr RecordEntry record_entry() {
  constexpr auto& rec = record_of<T>;
  using R = std::remove_cvref_t<decltype(rec)>;
  bool aliases = false;
  bool plain_keys = true;
  std::uint64_t needed = 0;
  const auto& members = member_entries_of<T>;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i < 64 && !members[i].spread && !members[i].is_defaulted) needed |= std::uint64_t{1} << i;
    aliases = aliases || !members[i].alias.empty();
    plain_keys = plain_keys && plain_key(members[i].key);
    for (std::size_t j = 0; j < i; ++j)
      plain_keys = plain_keys &&
                   (members[i].spread || members[j].spread || members[j].key != members[i].key);
  }
  return {rec.name, rec.form,   member_entries_of<T>.data(),
          R::size,  R::spreads, rec.form != RecordForm::ObjectOnly && !R::spreads,
          aliases,  plain_keys, needed};
}

template <class T>
inline constexpr RecordEntry record_entry_of = record_entry<T>();

// The loops over a record's members (record.cpp).
bool read_record(TextReader& r, void* out, const RecordEntry& rec);
bool read_record(const Value& v, void* out, const RecordEntry& rec, std::string& err);
bool read_record_buffered(Content& c, void* out, const RecordEntry& rec, std::string& err);
bool read_record_pairs(Content::Map& pairs, void* out, const RecordEntry& rec, std::string& err);
void write_record(Writer& w, const void* v, const RecordEntry& rec);
void write_record_members(Writer& w, const void* v, const RecordEntry& rec);
Value record_to_value(const void* v, const RecordEntry& rec);
void add_record_entries(std::vector<Object::Entry>& entries, const void* v, const RecordEntry& rec);

}  // namespace detail

template <class T>
requires IsRecord<T>
struct Codec<T> {
  static constexpr const detail::RecordEntry& rec = detail::record_entry_of<T>;

  static std::string expected_text() { return detail::struct_text(rec.form, rec.name); }

  static bool read(TextReader& r, T& out) { return detail::read_record(r, &out, rec); }
  static bool read(const Value& v, T& out, std::string& err) {
    return detail::read_record(v, &out, rec, err);
  }
  // Buffered content: a map in the order it was buffered in (a repeated key
  // fails), a sequence whose surplus is counted against the members.
  static bool read_buffered(Content& c, T& out, std::string& err) {
    return detail::read_record_buffered(c, &out, rec, err);
  }
  // The members of a buffered map, as a flattened record reads them.
  static bool read_pairs(Content::Map& pairs, T& out, std::string& err) {
    return detail::read_record_pairs(pairs, &out, rec, err);
  }
  static void write(Writer& w, const T& v) { detail::write_record(w, &v, rec); }
  static void write_members(Writer& w, const T& v) { detail::write_record_members(w, &v, rec); }
  static Value to_value(const T& v) { return detail::record_to_value(&v, rec); }
  static void add_entries(std::vector<Object::Entry>& entries, const T& v) {
    detail::add_record_entries(entries, &v, rec);
  }
};

// Tagged records.
namespace detail {

template <class S>
constexpr bool shape_is_declared_well() {
  if constexpr (IsRecord<S>) {
    bool scoped = record_of<S>.name.find("::") != std::string_view::npos;
    return scoped == (record_of<S>.form == RecordForm::StructVariant);
  } else {
    return true;
  }
}

}  // namespace detail

template <class T>
requires IsTagged<T>
struct Codec<T> {
  static constexpr auto& tag = tagged_of<T>;
  using V = std::remove_cvref_t<decltype(std::declval<T>().*(tag.ptr))>;
  static constexpr std::size_t N = std::variant_size_v<V>;
  static_assert(
      []<std::size_t... I>(std::index_sequence<I...>) {
        return (detail::shape_is_declared_well<std::variant_alternative_t<I, V>>() && ...);
      }(std::make_index_sequence<N>{}),
      "a shape named \"Enum::Variant\" is declared with json::struct_variant(...); a record "
      "carried as the payload keeps its own name");

  static std::string expected_text() { return "internally tagged enum " + std::string(tag.name); }

  // The tag is checked as soon as it is read; every other member (or element)
  // is buffered until the whole object (or array) is in, then read as the
  // tagged shape.
  static bool read(TextReader& r, T& out) {
    int c = r.peek();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    if (c != '{' && c != '[') return r.fail_invalid_type(expected_text());
    std::size_t which = N;
    Content rest;
    if (!(c == '{' ? read_object_text(r, which, rest) : read_array_text(r, which, rest)))
      return false;
    std::string err;
    if (!read_shape(which, rest, out, err)) return r.fail_here(std::move(err));
    return true;
  }

  static bool read(const Value& v, T& out, std::string& err) {
    std::size_t which = N;
    Content rest;
    if (const Object* o = v.if_object()) {
      const Value* t = o->find(tag.tag);
      if (!t) {
        err = missing_field(tag.tag);
        return false;
      }
      if (!detail::read_tag_value(*t, tag.words.data(), N, which, err)) return false;
      Content::Map members;
      members.reserve(o->size());
      for (const auto& [k, item] : *o)
        if (k != tag.tag) members.emplace_back(k, Content::of(item));
      rest = Content(std::move(members));
    } else if (const Array* a = v.if_array()) {
      if (a->empty()) {
        err = missing_field(tag.tag);
        return false;
      }
      if (!detail::read_tag_value(a->front(), tag.words.data(), N, which, err)) return false;
      Content::Seq items;
      items.reserve(a->size() - 1);
      for (std::size_t i = 1; i < a->size(); ++i) items.push_back(Content::of((*a)[i]));
      rest = Content(std::move(items));
    } else {
      err = invalid_type(found_text(v), expected_text());
      return false;
    }
    return read_shape(which, rest, out, err);
  }

  static bool read_buffered(Content& c, T& out, std::string& err) {
    std::size_t which = N;
    Content rest;
    if (Content::Map* m = c.if_map()) {
      Content::Map members;
      members.reserve(m->size());
      for (auto& [k, item] : *m) {
        if (k != tag.tag) {
          members.emplace_back(std::move(k), std::move(item));
          continue;
        }
        if (which != N) {
          err = duplicate_field(tag.tag);
          return false;
        }
        if (!detail::read_tag_buffered(item, tag.words.data(), N, which, err)) return false;
      }
      if (which == N) {
        err = missing_field(tag.tag);
        return false;
      }
      rest = Content(std::move(members));
    } else if (Content::Seq* items = c.if_seq()) {
      if (items->empty()) {
        err = missing_field(tag.tag);
        return false;
      }
      if (!detail::read_tag_buffered(items->front(), tag.words.data(), N, which, err)) return false;
      rest = Content(Content::Seq(std::make_move_iterator(items->begin() + 1),
                                  std::make_move_iterator(items->end())));
    } else {
      err = invalid_type(found_text(c), expected_text());
      return false;
    }
    return read_shape(which, rest, out, err);
  }

  static void write(Writer& w, const T& v) {
    const V& var = v.*(tag.ptr);
    w.begin_object();
    w.key(tag.tag);
    w.string(tag.words[var.index()]);
    std::visit(
        [&](const auto& shape) {
          using S = std::remove_cvref_t<decltype(shape)>;
          if constexpr (!std::is_same_v<S, std::monostate>) Codec<S>::write_members(w, shape);
        },
        var);
    w.end_object();
  }
  static Value to_value(const T& v) {
    const V& var = v.*(tag.ptr);
    std::vector<Object::Entry> entries;
    std::visit(
        [&](const auto& shape) {
          using S = std::remove_cvref_t<decltype(shape)>;
          if constexpr (!std::is_same_v<S, std::monostate>) Codec<S>::add_entries(entries, shape);
        },
        var);
    entries.emplace_back(std::string(tag.tag), Value(tag.words[var.index()]));
    return Value(Object::from_unsorted(std::move(entries)));
  }

 private:
  static bool read_object_text(TextReader& r, std::size_t& which, Content& rest) {
    if (!r.begin_object()) return false;
    Content::Map members;
    bool first = true, done = false;
    std::string_view key;
    while (true) {
      if (!r.next_key(first, key, done)) return false;
      if (done) break;
      if (key == tag.tag) {
        if (which != N) {
          r.settle_after_error('}');
          return r.fail_here(duplicate_field(tag.tag));
        }
        if (!r.colon() || !detail::read_tag_text(r, tag.words.data(), N, which)) return false;
        continue;
      }
      members.emplace_back(std::string(key), Content());
      if (!r.colon() || !r.read_content(members.back().second)) return false;
    }
    if (!r.end_object()) return false;
    if (which == N) return r.fail_here(missing_field(tag.tag));
    rest = Content(std::move(members));
    return true;
  }

  static bool read_array_text(TextReader& r, std::size_t& which, Content& rest) {
    if (!r.begin_array()) return false;
    bool first = true, done = false;
    if (!r.next_element(first, done)) return false;
    if (done) {
      if (!r.end_array()) return false;
      return r.fail_here(missing_field(tag.tag));
    }
    if (!detail::read_tag_text(r, tag.words.data(), N, which)) return false;
    Content::Seq items;
    while (true) {
      if (!r.next_element(first, done)) return false;
      if (done) break;
      items.emplace_back();
      if (!r.read_content(items.back())) return false;
    }
    if (!r.end_array()) return false;
    rest = Content(std::move(items));
    return true;
  }

  // The members (or elements) after the tag, read as the chosen shape; a
  // shape without members ignores members but takes no elements.
  template <std::size_t I = 0>
  static bool read_shape(std::size_t which, Content& rest, T& out, std::string& err) {
    if constexpr (I < N) {
      if (which != I) return read_shape<I + 1>(which, rest, out, err);
      using S = std::variant_alternative_t<I, V>;
      S shape{};
      if constexpr (std::is_same_v<S, std::monostate>) {
        const Content::Seq* items = rest.if_seq();
        if (items && !items->empty()) {
          err = invalid_length(items->size(), detail::in_sequence_text(0));
          return false;
        }
      } else if (!detail::read_buffered(rest, shape, err)) {
        return false;
      }
      (out.*(tag.ptr)).template emplace<I>(std::move(shape));
      return true;
    } else {
      return false;
    }
  }
};

// ---------------------------------------------------------------------------
// Entry points.

template <class T>
Decoded<T> read_text(std::string_view text) {
  TextReader r(text);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

template <class T>
Decoded<T> read_value(const Value& v) {
  T out{};
  std::string err;
  if (!Codec<T>::read(v, out, err)) return std::unexpected(DecodeError{std::move(err)});
  return out;
}

// Reads buffered content (taken over) as T, by the rules of a tagged record's
// members: a map keeps its order and repeated keys.
template <class T>
Decoded<T> read_content(Content& c) {
  T out{};
  std::string err;
  if (!detail::read_buffered(c, out, err)) return std::unexpected(DecodeError{std::move(err)});
  return out;
}

template <class T>
std::string write_text(const T& v) {
  Writer w;
  w.buffer().reserve(128);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string write_pretty_text(const T& v) {
  Writer w(2);
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace tavrin::json
