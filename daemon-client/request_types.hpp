// The answer and body types of the request family: how an answer is read
// and how a body is written. Kept free of the transport so that code which
// only names types (the bridge table's rows) stays light to compile.
#pragma once

#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tavrin::daemon {

// The answer type of requests whose answer carries nothing: the WebSocket
// body must be null; the HTTP body empty or the JSON text null.
struct NoContent {
  friend bool operator==(NoContent, NoContent) = default;
};

// How an answer type is read: from a parsed WebSocket body (and from null
// for an empty HTTP body), and from HTTP body text. Records use their member
// table; a type that reads differently specialises this.
template <class T>
struct AnswerReader {
  static json::Decoded<T> from_value(const json::Value& v) { return json::read_value<T>(v); }
  static json::Decoded<T> from_text(std::string_view text) { return json::read_text<T>(text); }
};

template <>
struct AnswerReader<json::Value> {
  static json::Decoded<json::Value> from_value(const json::Value& v) { return v; }
  static json::Decoded<json::Value> from_text(std::string_view text) { return json::parse(text); }
};

template <>
struct AnswerReader<NoContent> {
  static json::Decoded<NoContent> from_value(const json::Value& v);
  static json::Decoded<NoContent> from_text(std::string_view text);
};

// How a body type is written: as a value for the envelope, as text for HTTP.
template <class B>
struct BodyWriter {
  static json::Value to_value(const B& body) { return json::to_value(body); }
  static std::string to_text(const B& body) { return json::write_text(body); }
};

template <>
struct BodyWriter<json::Value> {
  static json::Value to_value(const json::Value& body) { return body; }
  static std::string to_text(const json::Value& body) { return json::to_text(body); }
};

// An answer type's two readers as plain functions, for callers that pick the
// type at run time (the bridge table). Each gives the text the caller keeps
// of the answer; with no readers the answer is dropped unread.
struct ErasedAnswer {
  json::Decoded<std::string> (*from_value)(const json::Value&) = nullptr;
  json::Decoded<std::string> (*from_text)(std::string_view) = nullptr;

  bool drops_answer() const { return from_value == nullptr; }
};

}  // namespace tavrin::daemon
