// Reading a record through both roads, JSON text (HTTP answers) and a parsed
// value (WebSocket answers), and comparing each outcome with one table row.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"

namespace json_roads {

// "ok " + the record written back as text, or the decode error text.
template <class T>
std::string via_text(std::string_view input) {
  auto r = tavrin::json::read_text<T>(input);
  return r ? "ok " + tavrin::json::write_text(*r) : r.error().text();
}

template <class T>
std::string via_value(std::string_view input) {
  auto v = tavrin::json::parse(input);
  if (!v) return "unparsable: " + v.error().text();
  auto r = tavrin::json::read_value<T>(*v);
  return r ? "ok " + tavrin::json::write_text(*r) : r.error().text();
}

// The road of a tagged record's members: the text is buffered first (maps
// keep text order and repeated keys), then read; errors carry no position.
template <class T>
std::string via_buffered(std::string_view input) {
  tavrin::json::TextReader reader(input);
  tavrin::json::Content content;
  if (!reader.read_content(content) || !reader.finish())
    return "unparsable: " + reader.take_error().text();
  auto r = tavrin::json::read_content<T>(content);
  return r ? "ok " + tavrin::json::write_text(*r) : r.error().text();
}

struct Case {
  std::string input;
  std::string text_road;
  // Empty: the text road's outcome without its position suffix.
  std::string value_road = {};
};

inline std::string strip_position(const std::string& s) {
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

template <class T>
void expect_roads(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(via_text<T>(c.input), c.text_road);
    EXPECT_EQ(via_value<T>(c.input),
              c.value_road.empty() ? strip_position(c.text_road) : c.value_road);
  }
}

// The position suffix of an error found at the last byte of the first
// `token` in a one-line `input`: " at line 1 column N".
inline std::string at_end_of(std::string_view input, std::string_view token) {
  auto at = input.find(token);
  EXPECT_NE(at, std::string_view::npos) << token;
  return " at line 1 column " + std::to_string(at + token.size());
}

// The same for an error found at the last byte of `input`.
inline std::string at_end(std::string_view input) {
  return at_end_of(input, input);
}

// `base` with its one occurrence of `from` replaced by `to`.
inline std::string with(std::string base, std::string_view from, std::string_view to) {
  auto at = base.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) base.replace(at, from.size(), to);
  return base;
}

// `record`, an object's text, with `more` members after its own.
inline std::string with_more(std::string_view record, std::string_view more) {
  std::string out(record);
  out.insert(out.size() - 1, more);
  return out;
}

}  // namespace json_roads
