// Strict one-pass JSON reader: text -> Value, and the low-level cursor that
// record codecs use to read text straight into their members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tavrin::json {

class Content;

// A decode failure. Errors found in JSON text carry a line and column.
struct DecodeError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  bool has_position = false;

  // The message, then " at line L column C" for errors found in text.
  std::string text() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Text of a value's kind as decode errors name it ("null", "boolean `true`",
// "integer `5`", "floating point `2.0`", "string \"x\"", "sequence", "map").
std::string found_text(const Value& v);
std::string found_string_text(std::string_view s);
std::string found_float_text(double d);

// Error message builders.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// words: the type's words in declaration order.
std::string unknown_variant(std::string_view word, const std::string_view* words, std::size_t n);

// A parsed number as the reader holds it.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Cursor over JSON text. Every read function returns false after recording
// the first error; the codec then unwinds and the error is reported once.
class TextReader {
 public:
  explicit TextReader(std::string_view text)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  // Skips whitespace; returns the next byte without taking it, or -1 at the end.
  // Compact text has no blank before most tokens: that case stays inline.
  int peek() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return static_cast<unsigned char>(*p_);
    return peek_past_blanks();
  }
  void eat() { ++p_; }
  bool at_end() const { return p_ == end_; }

  // Error at the next byte (counted as taken), or at the end. Errors are
  // cold: the paths that read valid text stay free of their set-up.
  [[gnu::cold]] bool fail_peek(std::string message);
  [[gnu::cold]] bool fail_peek(const char* message);
  // Error after the last byte taken.
  [[gnu::cold]] bool fail_here(std::string message);
  [[gnu::cold]] bool fail_here(const char* message);
  bool failed() const { return failed_; }
  DecodeError take_error() { return std::move(error_); }

  // Value readers: each expects the value to start at peek().
  // Reads a string value; on a non-string, records "invalid type" against `expected`.
  bool read_string(std::string& out, std::string_view expected);
  bool read_bool(bool& out, std::string_view expected);
  // Reads an integer value into out; non-numbers record "invalid type".
  bool read_number(Number& out, std::string_view expected);
  // Reads "null" if present: returns true and sets was_null.
  bool read_null_if_present(bool& was_null);
  bool read_value(Value& out);
  // The same, keeping every object member in text order (repeats included).
  bool read_content(Content& out);
  bool skip_value();

  // For non-matching kinds: consumes a scalar (or nothing for [ and {) and
  // records the invalid-type error the way a typed read would.
  bool fail_invalid_type(std::string_view expected);

  // Container walking. begin_* take the bracket and one unit of depth.
  bool begin_object();
  // Next key of an object: true with key set, or false with done=true at "}".
  // The key view stays valid until the next read.
  bool next_key(bool& first, std::string_view& key, bool& done);
  // The same, trying `guess` first: when the key's text is the guess as it
  // stands, it is taken without a scan, key is the guess and guessed is set.
  // A guess is empty (none) or printable ASCII without quote or backslash.
  bool next_key(bool& first, std::string_view& key, bool& done, std::string_view guess,
                bool& guessed);
  bool colon() {
    if (p_ != end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    return colon_past_blanks();
  }
  bool end_object();  // takes "}" (after next_key reported done)
  bool begin_array();
  // true if an element follows, false with done=true at "]".
  bool next_element(bool& first, bool& done);
  // At the end of an array-form record: takes "]", or reports what follows.
  bool end_array();
  // After an error inside a record: skip blanks and a closing bracket the way
  // the record reader does before the error gets its position.
  void settle_after_error(char close);
  // The whole text must be consumed (only whitespace may follow).
  bool finish();

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Reads "{" or "[" of a container the caller walks itself.
  bool enter();
  void leave() { ++depth_; }
  // Reads a string whose opening quote was taken; the view lives until the next read.
  bool scan_string(std::string_view& out);
  bool parse_ident(const char* rest);

 private:
  int peek_past_blanks();
  bool colon_past_blanks();
  [[gnu::cold]] bool fail_at(const char* pos, std::string message);
  template <class Node>
  bool read_tree(Node& out);
  bool read_scalar(Value& out);
  bool parse_number_raw(Number* out);
  // The float from start up to the cursor; "number out of range" on overflow.
  bool parse_float_text(const char* start, bool neg, Number& out);
  bool parse_escape(std::string& out, bool keep);
  bool decode_hex4(unsigned& out);

  const char* p_;
  const char* begin_;
  const char* end_;
  int depth_ = 128;
  bool failed_ = false;
  DecodeError error_;
  std::string scratch_;
};

// Parses exactly one value from text.
Decoded<Value> parse(std::string_view text);

}  // namespace tavrin::json
