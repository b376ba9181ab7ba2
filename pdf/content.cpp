#include "pdf/content.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace tavrin::pdf {

Operand Operand::name(std::string bytes) {
  Operand o;
  o.kind = Kind::Name;
  o.bytes = std::move(bytes);
  return o;
}

Operand Operand::string(std::string bytes, bool hex) {
  Operand o;
  o.kind = Kind::String;
  o.bytes = std::move(bytes);
  o.flag = hex;
  return o;
}

Operand Operand::integer_value(std::int64_t value) {
  Operand o;
  o.kind = Kind::Integer;
  o.integer = value;
  return o;
}

Operand Operand::real_value(float value) {
  Operand o;
  o.kind = Kind::Real;
  o.real = value;
  return o;
}

Operand Operand::array(std::vector<Operand> items) {
  Operand o;
  o.kind = Kind::Array;
  o.items = std::move(items);
  return o;
}

float Operand::number() const {
  if (kind == Kind::Integer) return static_cast<float>(integer);
  if (kind == Kind::Real) return real;
  return 0.0f;
}

const Operand* Operand::find(std::string_view key) const {
  if (kind != Kind::Dictionary) return nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2)
    if (items[i].bytes == key) return &items[i + 1];
  return nullptr;
}

namespace {

bool is_space(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_delimiter(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}

bool is_regular(unsigned char c) {
  return !is_space(c) && !is_delimiter(c);
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a numeric token; false when the word is no number (it is then an
// operator, as lenient readers treat such words).
bool read_number_word(std::string_view word, Operand& out) {
  std::string_view digits = word;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  bool has_digit = false, has_dot = false;
  for (char c : digits) {
    if (c >= '0' && c <= '9') {
      has_digit = true;
    } else if (c == '.' && !has_dot) {
      has_dot = true;
    } else {
      return false;
    }
  }
  if (!has_digit) return false;
  if (!has_dot) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      out.kind = Operand::Kind::Integer;
      out.integer = negative ? -value : value;
      return true;
    }
    // Too large for an integer: keep it as a real.
  }
  float value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                   std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    value = has_dot && digits.find_first_not_of("0.") == std::string_view::npos
                ? 0.0f
                : std::numeric_limits<float>::infinity();
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return false;
  }
  out.kind = Operand::Kind::Real;
  out.real = negative ? -value : value;
  out.bytes.assign(word);
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<std::vector<Operation>> run() {
    std::vector<Operation> ops;
    ops.reserve(s_.size() / 12 + 1);
    std::vector<Operand> pending;
    std::size_t op_start = std::string_view::npos;
    bool had_comment = false;
    while (true) {
      if (skip_blanks()) had_comment |= op_start != std::string_view::npos;
      if (p_ >= s_.size()) break;
      if (op_start == std::string_view::npos) op_start = p_;
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (!is_regular(c)) {
        Operand o;
        if (!read_object(o, 0)) return fail();
        pending.push_back(std::move(o));
        continue;
      }
      std::size_t word_start = p_;
      std::string_view word = read_word();
      Operand o;
      if (keyword_operand(word, o) || read_number_word(word, o)) {
        pending.push_back(std::move(o));
        continue;
      }
      if (word == "BI") {
        Operation image("BI");
        if (!read_inline_image(image, word_start)) return fail();
        ops.push_back(std::move(image));
      } else {
        Operation op(std::string(word), std::move(pending));
        if (!had_comment) op.source = s_.substr(op_start, p_ - op_start);
        ops.push_back(std::move(op));
      }
      pending.clear();
      op_start = std::string_view::npos;
      had_comment = false;
    }
    // Operands without an operator show nothing; they are left out.
    return ops;
  }

 private:
  static constexpr int kMaxDepth = 64;

  std::unexpected<Error> fail() const {
    return std::unexpected(Error(error_ + " at offset " + std::to_string(error_at_)));
  }

  bool error(std::string message) {
    error_ = std::move(message);
    error_at_ = p_;
    return false;
  }

  // Skips white space and comments; true when a comment was skipped.
  bool skip_blanks() {
    bool comment = false;
    while (p_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (is_space(c)) {
        ++p_;
      } else if (c == '%') {
        comment = true;
        while (p_ < s_.size() && s_[p_] != '\n' && s_[p_] != '\r') ++p_;
      } else {
        break;
      }
    }
    return comment;
  }

  std::string_view read_word() {
    std::size_t start = p_;
    while (p_ < s_.size() && is_regular(static_cast<unsigned char>(s_[p_]))) ++p_;
    return s_.substr(start, p_ - start);
  }

  static bool keyword_operand(std::string_view word, Operand& o) {
    if (word == "true" || word == "false") {
      o.kind = Operand::Kind::Boolean;
      o.flag = word == "true";
      return true;
    }
    if (word == "null") {
      o.kind = Operand::Kind::Null;
      return true;
    }
    return false;
  }

  bool read_object(Operand& o, int depth) {
    if (depth > kMaxDepth) return error("objects nested too deeply");
    skip_blanks();
    if (p_ >= s_.size()) return error("unexpected end of content");
    unsigned char c = static_cast<unsigned char>(s_[p_]);
    switch (c) {
      case '/':
        ++p_;
        return read_name(o);
      case '(':
        ++p_;
        return read_literal(o);
      case '<':
        if (p_ + 1 < s_.size() && s_[p_ + 1] == '<') {
          p_ += 2;
          return read_dictionary(o, depth);
        }
        ++p_;
        return read_hex(o);
      case '[':
        ++p_;
        return read_array(o, depth);
      default:
        break;
    }
    if (!is_regular(c)) return error(std::string("unexpected '") + static_cast<char>(c) + "'");
    std::string_view word = read_word();
    if (keyword_operand(word, o) || read_number_word(word, o)) return true;
    p_ -= word.size();
    return error("unexpected word '" + std::string(word) + "' inside an object");
  }

  bool read_name(Operand& o) {
    o.kind = Operand::Kind::Name;
    while (p_ < s_.size() && is_regular(static_cast<unsigned char>(s_[p_]))) {
      char c = s_[p_++];
      if (c == '#' && p_ + 1 < s_.size()) {
        int hi = hex_value(static_cast<unsigned char>(s_[p_]));
        int lo = hex_value(static_cast<unsigned char>(s_[p_ + 1]));
        if (hi >= 0 && lo >= 0) {
          o.bytes.push_back(static_cast<char>(hi * 16 + lo));
          p_ += 2;
          continue;
        }
      }
      o.bytes.push_back(c);
    }
    return true;
  }

  bool read_literal(Operand& o) {
    o.kind = Operand::Kind::String;
    int nesting = 1;
    std::string& out = o.bytes;
    while (p_ < s_.size()) {
      char c = s_[p_++];
      if (c == '(') {
        ++nesting;
      } else if (c == ')') {
        if (--nesting == 0) return true;
      } else if (c == '\r') {
        // An unescaped end of line reads as one line feed.
        if (p_ < s_.size() && s_[p_] == '\n') ++p_;
        c = '\n';
      } else if (c == '\\') {
        if (p_ >= s_.size()) break;
        char e = s_[p_++];
        switch (e) {
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case '\r':
            if (p_ < s_.size() && s_[p_] == '\n') ++p_;
            continue;
          case '\n':
            continue;
          default:
            if (e >= '0' && e <= '7') {
              int value = e - '0';
              for (int i = 0; i < 2 && p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '7'; ++i)
                value = value * 8 + (s_[p_++] - '0');
              c = static_cast<char>(value & 0xff);
            } else {
              c = e;  // \( \) \\ and unknown escapes: the character itself
            }
        }
      }
      out.push_back(c);
    }
    return error("unterminated string");
  }

  bool read_hex(Operand& o) {
    o.kind = Operand::Kind::String;
    o.flag = true;
    int high = -1;
    while (p_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[p_++]);
      if (c == '>') {
        if (high >= 0) o.bytes.push_back(static_cast<char>(high << 4));
        return true;
      }
      if (is_space(c)) continue;
      int v = hex_value(c);
      if (v < 0) {
        --p_;
        return error("bad character in hexadecimal string");
      }
      if (high < 0) {
        high = v;
      } else {
        o.bytes.push_back(static_cast<char>(high * 16 + v));
        high = -1;
      }
    }
    return error("unterminated hexadecimal string");
  }

  bool read_array(Operand& o, int depth) {
    o.kind = Operand::Kind::Array;
    while (true) {
      skip_blanks();
      if (p_ >= s_.size()) return error("unterminated array");
      if (s_[p_] == ']') {
        ++p_;
        return true;
      }
      Operand item;
      if (!read_object(item, depth + 1)) return false;
      o.items.push_back(std::move(item));
    }
  }

  bool read_dictionary(Operand& o, int depth) {
    o.kind = Operand::Kind::Dictionary;
    while (true) {
      skip_blanks();
      if (p_ >= s_.size()) return error("unterminated dictionary");
      if (s_[p_] == '>') {
        if (p_ + 1 < s_.size() && s_[p_ + 1] == '>') {
          p_ += 2;
          return true;
        }
        return error("unexpected '>'");
      }
      if (s_[p_] != '/') return error("dictionary key is not a name");
      ++p_;
      Operand key;
      if (!read_name(key)) return false;
      Operand value;
      if (!read_object(value, depth + 1)) return false;
      o.items.push_back(std::move(key));
      o.items.push_back(std::move(value));
    }
  }

  // The byte count of unfiltered image data, or 0 when it cannot be known.
  static std::size_t inline_image_size(const Operation& image) {
    auto get = [&image](std::string_view shortk, std::string_view longk) -> const Operand* {
      for (std::size_t i = 0; i + 1 < image.operands.size(); i += 2)
        if (image.operands[i].bytes == shortk || image.operands[i].bytes == longk)
          return &image.operands[i + 1];
      return nullptr;
    };
    if (get("F", "Filter")) return 0;
    const Operand* w = get("W", "Width");
    const Operand* h = get("H", "Height");
    if (!w || !h || w->kind != Operand::Kind::Integer || h->kind != Operand::Kind::Integer ||
        w->integer <= 0 || h->integer <= 0 || w->integer > (1 << 20) || h->integer > (1 << 20))
      return 0;
    const Operand* mask = get("IM", "ImageMask");
    std::int64_t bpc = 1, comps = 1;
    if (!mask || mask->kind != Operand::Kind::Boolean || !mask->flag) {
      const Operand* b = get("BPC", "BitsPerComponent");
      const Operand* cs = get("CS", "ColorSpace");
      if (!b || b->kind != Operand::Kind::Integer || !cs) return 0;
      bpc = b->integer;
      if (cs->kind == Operand::Kind::Array) {
        if (cs->items.empty() || (cs->items[0].bytes != "I" && cs->items[0].bytes != "Indexed"))
          return 0;
      } else if (cs->bytes == "G" || cs->bytes == "DeviceGray") {
        comps = 1;
      } else if (cs->bytes == "RGB" || cs->bytes == "DeviceRGB") {
        comps = 3;
      } else if (cs->bytes == "CMYK" || cs->bytes == "DeviceCMYK") {
        comps = 4;
      } else {
        return 0;
      }
      if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) return 0;
    }
    std::int64_t stride = (w->integer * comps * bpc + 7) / 8;
    return static_cast<std::size_t>(stride * h->integer);
  }

  // True when "EI" stands at `at` as a word of its own.
  bool ei_at(std::size_t at) const {
    if (at + 2 > s_.size() || s_[at] != 'E' || s_[at + 1] != 'I') return false;
    return at + 2 == s_.size() || !is_regular(static_cast<unsigned char>(s_[at + 2]));
  }

  bool read_inline_image(Operation& image, std::size_t start) {
    while (true) {
      skip_blanks();
      if (p_ >= s_.size()) return error("inline image without ID");
      if (is_regular(static_cast<unsigned char>(s_[p_]))) {
        std::size_t at = p_;
        std::string_view word = read_word();
        if (word == "ID") break;
        p_ = at;
      }
      Operand key, value;
      if (!read_object(key, 1)) return false;
      if (key.kind != Operand::Kind::Name) return error("inline image key is not a name");
      if (!read_object(value, 1)) return false;
      image.operands.push_back(std::move(key));
      image.operands.push_back(std::move(value));
    }
    if (p_ < s_.size() && is_space(static_cast<unsigned char>(s_[p_]))) ++p_;
    std::size_t data = p_;
    std::size_t end = std::string_view::npos;
    std::size_t known = inline_image_size(image);
    for (std::size_t i = 0; i < image.operands.size() && !known; i += 2) {
      const Operand& key = image.operands[i];
      const Operand& value = image.operands[i + 1];
      if ((key.bytes == "L" || key.bytes == "Length") && value.kind == Operand::Kind::Integer &&
          value.integer > 0)
        known = static_cast<std::size_t>(value.integer);
    }
    if (known && data + known <= s_.size()) {
      std::size_t q = data + known;
      while (q < s_.size() && is_space(static_cast<unsigned char>(s_[q]))) ++q;
      if (ei_at(q)) end = q + 2;
    }
    if (end == std::string_view::npos) {
      // Data of unknown length ends at the first "EI" that follows white space.
      for (std::size_t q = data; q + 2 <= s_.size(); ++q) {
        if ((q == data || is_space(static_cast<unsigned char>(s_[q - 1]))) && ei_at(q)) {
          end = q + 2;
          break;
        }
      }
    }
    if (end == std::string_view::npos) return error("inline image without EI");
    p_ = end;
    image.source = s_.substr(start, end - start);
    return true;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::string error_;
  std::size_t error_at_ = 0;
};

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Result<std::vector<Operation>> parse_content(std::string_view bytes) {
  return Parser(bytes).run();
}

void append_pdf_real(std::string& out, float value) {
  if (!std::isfinite(value) || value == 0.0f) {
    out += '0';
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    out += '0';
    return;
  }
  out.append(buf, end);
}

void write_operand(std::string& out, const Operand& o) {
  switch (o.kind) {
    case Operand::Kind::Null:
      out += "null";
      return;
    case Operand::Kind::Boolean:
      out += o.flag ? "true" : "false";
      return;
    case Operand::Kind::Integer: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, o.integer);
      out.append(buf, end);
      return;
    }
    case Operand::Kind::Real:
      if (!o.bytes.empty())
        out += o.bytes;
      else
        append_pdf_real(out, o.real);
      return;
    case Operand::Kind::Name:
      out += '/';
      for (unsigned char c : o.bytes) {
        if (c > 0x20 && c < 0x7f && c != '#' && !is_delimiter(c)) {
          out += static_cast<char>(c);
        } else {
          out += '#';
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
      return;
    case Operand::Kind::String:
      if (o.flag) {
        out += '<';
        for (unsigned char c : o.bytes) {
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
        out += '>';
      } else {
        out += '(';
        for (char c : o.bytes) {
          if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += c;
          } else if (c == '\r') {
            out += "\\r";  // a bare carriage return would read back as a line feed
          } else {
            out += c;
          }
        }
        out += ')';
      }
      return;
    case Operand::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < o.items.size(); ++i) {
        if (i) out += ' ';
        write_operand(out, o.items[i]);
      }
      out += ']';
      return;
    case Operand::Kind::Dictionary:
      out += "<<";
      for (std::size_t i = 0; i < o.items.size(); ++i) {
        if (i) out += ' ';
        write_operand(out, o.items[i]);
      }
      out += ">>";
      return;
  }
}

std::string write_content(const std::vector<Operation>& operations) {
  std::string out;
  std::size_t estimate = 0;
  for (const Operation& op : operations) estimate += op.source.empty() ? 32 : op.source.size() + 1;
  out.reserve(estimate);
  bool first = true;
  for (const Operation& op : operations) {
    if (!first) out += '\n';
    first = false;
    if (!op.source.empty()) {
      out += op.source;
      continue;
    }
    for (const Operand& operand : op.operands) {
      write_operand(out, operand);
      out += ' ';
    }
    out += op.op;
  }
  return out;
}

}  // namespace tavrin::pdf
