// Compact (or indented) JSON text writer. Commas and colons are placed by the
// writer; callers only say what comes next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::json {

class Value;

class Writer {
 public:
  // indent = 0 writes compact text; otherwise that many spaces per level.
  explicit Writer(int indent = 0);

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // not finite: null
  void f32(float v);   // shortest text that reads back to the same float
  void string(std::string_view s);
  void value(const Value& v);
  // Appends already-encoded JSON text as one value.
  void raw(std::string_view json_text);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  std::string& buffer() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline();

  std::string out_;
  // One entry per open container: true while it has no element yet.
  std::vector<bool> first_;
  bool after_key_ = false;
  int indent_;
};

// Text forms shared with error messages.
void append_escaped(std::string& out, std::string_view s);  // with quotes
std::size_t escaped_size(std::string_view s);               // of append_escaped's text
void append_f64(std::string& out, double v);                // finite values only
void append_f32(std::string& out, float v);                 // finite values only
std::string f64_text(double v);                             // "null" when not finite

}  // namespace tavrin::json
