#include "base/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/value.hpp"

namespace tavrin::json {

namespace {

// Lays out the shortest scientific text from to_chars ("d.ddde+XX") in the
// wire form: plain notation for exponents -5..15, else "1.5e-7" style.
void layout_scientific(std::string& out, const char* first, const char* last) {
  const char* p = first;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  int n = 0;
  for (; p != last && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  if (p != last) std::from_chars(p + 1 + (p[1] == '+'), last, exp);

  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      if (n <= exp + 1) {
        out.append(digits, n);
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out += ".0";
      } else {
        out.append(digits, exp + 1);
        out += '.';
        out.append(digits + exp + 1, n - exp - 1);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += 'e';
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, r.ptr);
}

template <class F>
void append_float(std::string& out, F v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_scientific(out, buf, r.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

inline bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

}  // namespace

void append_f64(std::string& out, double v) {
  append_float(out, v);
}
void append_f32(std::string& out, float v) {
  append_float(out, v);
}

std::string f64_text(double v) {
  if (!std::isfinite(v)) return "null";
  std::string s;
  append_f64(s, v);
  return s;
}

std::size_t escaped_size(std::string_view s) {
  std::size_t size = s.size() + 2;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!needs_escape(c)) continue;
    const bool short_form =
        c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    size += short_form ? 1 : 5;
  }
  return size;
}

void append_escaped(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    const char* run = p;
    while (p != end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
    out.append(run, p);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, 6);
      }
    }
  }
  out += '"';
}

Writer::Writer(int indent) : indent_(indent) {}

void Writer::newline() {
  if (indent_ == 0) return;
  out_ += '\n';
  out_.append(first_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  newline();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  before_value();
  if (std::isfinite(v))
    append_f64(out_, v);
  else
    out_ += "null";
}

void Writer::f32(float v) {
  before_value();
  if (std::isfinite(v))
    append_f32(out_, v);
  else
    out_ += "null";
}

void Writer::string(std::string_view s) {
  before_value();
  // Room for a large string is made once, with some to spare for what
  // follows: growing by doubling would leave a block of half the text
  // behind at each step, which the allocator keeps.
  constexpr std::size_t kLarge = std::size_t{1} << 20, kToSpare = std::size_t{64} << 10;
  if (s.size() >= kLarge) out_.reserve(out_.size() + escaped_size(s) + kToSpare);
  append_escaped(out_, s);
}

void Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}

void Writer::key(std::string_view k) {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  newline();
  append_escaped(out_, k);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  bool empty = first_.back();
  first_.pop_back();
  if (!empty) newline();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  bool empty = first_.back();
  first_.pop_back();
  if (!empty) newline();
  out_ += ']';
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      null();
      break;
    case Kind::Bool:
      boolean(*v.if_bool());
      break;
    case Kind::U64:
      u64(*v.if_u64());
      break;
    case Kind::I64:
      i64(*v.if_i64());
      break;
    case Kind::F64:
      f64(*v.if_f64());
      break;
    case Kind::String:
      string(*v.if_string());
      break;
    case Kind::Array:
      begin_array();
      for (const Value& item : *v.if_array()) value(item);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const auto& [k, item] : *v.if_object()) {
        key(k);
        value(item);
      }
      end_object();
      break;
  }
}

}  // namespace tavrin::json
