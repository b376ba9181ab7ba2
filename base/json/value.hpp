// The untyped JSON value: null, bool, u64, i64, f64, string, array, object.
// Objects keep one value per key in ascending byte order of the keys, so a
// value written as text always lists its members in key order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::json {

class Value;
using Array = std::vector<Value>;

// Sorted flat map from key to value. Keys compare byte for byte (unsigned).
class Object {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Entry> entries);

  // Inserts or replaces; returns the stored value.
  Value& insert(std::string key, Value value);
  Value& operator[](std::string_view key);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key);

  // Builds from entries in any order; a repeated key keeps its last value.
  static Object from_unsorted(std::vector<Entry> entries);

  // Defined below Value: clang instantiates these bodies where they stand,
  // and an entry's size needs the whole Value.
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  void reserve(std::size_t n);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Entry> entries_;
};

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : Value(static_cast<long long>(i)) {}
  Value(long i) : Value(static_cast<long long>(i)) {}
  Value(long long i);
  Value(unsigned u) : v_(std::uint64_t{u}) {}
  Value(unsigned long u) : v_(std::uint64_t{u}) {}
  Value(unsigned long long u) : v_(std::uint64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Builders: json::Value::object({{"a", 1}, {"b", "x"}}), json::Value::array({1, 2}).
  static Value object(std::initializer_list<Object::Entry> entries = {});
  static Value array(std::initializer_list<Value> items = {});

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const {
    return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64;
  }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* if_u64() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* if_i64() const { return std::get_if<std::int64_t>(&v_); }
  const double* if_f64() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Any number as a double (nullopt for other kinds).
  std::optional<double> as_f64() const;

  // Member of an object, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;
  // RFC 6901 lookup; "" is the value itself.
  const Value* pointer(std::string_view ptr) const;

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

inline bool operator==(const Object& a, const Object& b) {
  return a.entries_ == b.entries_;
}

inline std::size_t Object::size() const {
  return entries_.size();
}
inline bool Object::empty() const {
  return entries_.empty();
}
inline Object::const_iterator Object::begin() const {
  return entries_.begin();
}
inline Object::const_iterator Object::end() const {
  return entries_.end();
}
inline Object::iterator Object::begin() {
  return entries_.begin();
}
inline Object::iterator Object::end() {
  return entries_.end();
}
inline void Object::reserve(std::size_t n) {
  entries_.reserve(n);
}

// Compact text, object members in key order.
std::string to_text(const Value& v);
// The length of to_text(v), found without writing it (a payload too large
// to keep is never built).
std::size_t text_size(const Value& v);
// Indented by two spaces per level, one member or element per line.
std::string to_pretty_text(const Value& v);

// The text, or null when there is none.
inline Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

}  // namespace tavrin::json
