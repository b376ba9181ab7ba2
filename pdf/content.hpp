// Page content streams as a list of operations: our own tokenizer, parser and
// writer, so the redaction walk sees every operand in a small value model and
// untouched operations can be written back byte for byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavrin::pdf {

struct Operand {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Real, Name, String, Array, Dictionary };

  Kind kind = Kind::Null;
  bool flag = false;  // Boolean: the value; String: written in hexadecimal form
  std::int64_t integer = 0;
  float real = 0;
  // Name and String: the decoded bytes. Real: the number as the stream wrote
  // it, so an untouched value keeps its precision; empty for new values.
  std::string bytes;
  // Array: the elements. Dictionary: key (a Name), value, key, value, ...
  std::vector<Operand> items;

  static Operand name(std::string bytes);
  static Operand string(std::string bytes, bool hex = false);
  static Operand integer_value(std::int64_t value);
  static Operand real_value(float value);
  static Operand array(std::vector<Operand> items);

  bool is_number() const { return kind == Kind::Integer || kind == Kind::Real; }
  // Integer converted to the nearest float, Real unchanged, anything else 0.
  float number() const;
  // Dictionary lookup by key bytes; nullptr when absent or not a dictionary.
  const Operand* find(std::string_view key) const;
};

struct Operation {
  std::string op;
  std::vector<Operand> operands;
  // The operation's bytes in the decoded stream, written back unchanged;
  // empty for new or changed operations (and for ones holding comments, so
  // that no comment text is carried over).
  std::string_view source;

  Operation() = default;
  Operation(std::string op, std::vector<Operand> operands = {})
      : op(std::move(op)), operands(std::move(operands)) {}
};

// An operation as a reader yields it: the operands live in storage that the
// reader reuses for the next operation, so whoever keeps them copies them.
struct OperationView {
  std::string_view op;
  std::span<const Operand> operands;
  // As Operation::source.
  std::string_view source;
};

// Reads content bytes one operation at a time, without allocating per
// operation once its operand storage has grown to the largest operation.
class ContentReader {
 public:
  explicit ContentReader(std::string_view bytes);
  ~ContentReader();
  ContentReader(const ContentReader&) = delete;
  ContentReader& operator=(const ContentReader&) = delete;

  // True with the next operation in `out`, false at the end, or the error.
  // The operands of `out` stay valid until the call after the next one.
  Result<bool> next(OperationView& out);

 private:
  class Impl;
  Impl* impl_;
};

// Parses content bytes. Inline images become one "BI" operation whose source
// spans "BI" to "EI" and whose operands are the image dictionary's keys and
// values. The operations' sources point into `bytes`, which must outlive them.
Result<std::vector<Operation>> parse_content(std::string_view bytes);

// The data of an inline image, from the source of its "BI" operation: the
// bytes after "ID" and the one white-space character that follows it, up to
// "EI" (its /Length where that ends at "EI"). Empty for another operation.
std::string_view inline_image_data(std::string_view source);

// Writes one operand in PDF syntax.
void write_operand(std::string& out, const Operand& operand);
// Writes string bytes as they stand between a string's delimiters: two
// hexadecimal digits a byte, or the bytes with the literal form's specials
// escaped.
void append_string_body(std::string& out, std::string_view bytes, bool hex);
// Writes operations: each operand followed by one space, then the operator;
// operations separated by one line feed.
std::string write_content(const std::vector<Operation>& operations);
// The same, appended to `out`.
void append_content(std::string& out, const std::vector<Operation>& operations);

// Shortest decimal text (never an exponent) that reads back as the same float.
void append_pdf_real(std::string& out, float value);

}  // namespace tavrin::pdf
