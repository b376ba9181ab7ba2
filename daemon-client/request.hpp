// The request family: every request to the local service goes over the
// WebSocket first and, only when that road cannot take it, once over HTTP.
// The verbs are generic over the answer reader and the body writer, so a
// command's request is one line:
//
//   co_await client.get<DataRoom>(service_path("/rooms", room_id));
//
// A WebSocket answer below 400 is accepted; over HTTP only 200 to 299.
// Both roads are bounded by the same deadline (timings().request_timeout,
// or the caller's for post_with_timeout). A request whose envelope was
// already written to the socket is not repeated over HTTP when the
// connection drops, unless it is a GET: it fails with "network_unavailable".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/task.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "daemon-client/http.hpp"

namespace tavrin::daemon {

class DaemonClient;

// The answer type of requests whose answer carries nothing: the WebSocket
// body must be null; the HTTP body empty or the JSON text null.
struct NoContent {
  friend bool operator==(NoContent, NoContent) = default;
};

// A finished path, or the path builder's result (whose failure becomes the
// request's failure without anything being sent).
struct PathArg {
  PathArg(std::string p) : value(std::move(p)) {}
  PathArg(const char* p) : value(std::string(p)) {}
  PathArg(std::string_view p) : value(std::string(p)) {}
  PathArg(Result<std::string> r) : value(std::move(r)) {}
  Result<std::string> value;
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

namespace detail {

enum class Road : std::uint8_t { WebSocket, Http };

// An accepted answer before decoding.
struct RawAnswer {
  Road road = Road::Http;
  json::Value ws_body;  // WebSocket
  HttpResponse http;    // HTTP
};

struct RequestSpec {
  RequestSpec(std::string_view m, std::string p) : method(m), path(std::move(p)) {}

  std::string_view method;
  std::string path;
  std::optional<json::Value> ws_body;
  std::move_only_function<std::string()> http_body;  // empty: no body
  std::string_view content_type = "application/json";
  Duration timeout{};
  bool try_ws = true;
  bool check_status = true;
};

Duration request_timeout();
Duration long_request_timeout();

// Runs the roads: the WebSocket when `try_ws` and it can take the request,
// else HTTP with the status check when `check_status`.
Task<Result<RawAnswer>> run_request(DaemonClient& client, RequestSpec spec);

Error decode_error(std::string_view context, const json::DecodeError& failure);
Error request_failed_error(const HttpResponse& response);

template <class T>
Result<T> decode_answer(Result<RawAnswer> raw) {
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (raw->road == Road::WebSocket) {
    auto v = AnswerReader<T>::from_value(raw->ws_body);
    if (!v) return std::unexpected(decode_error("decode WS response payload", v.error()));
    return std::move(*v);
  }
  HttpResponse& response = raw->http;
  if (response.body_error)
    return std::unexpected(response.body_error->context("read daemon payload"));
  if (response.body.empty()) {
    auto v = AnswerReader<T>::from_value(json::Value());
    if (!v) return std::unexpected(decode_error("decode empty daemon payload", v.error()));
    return std::move(*v);
  }
  auto v = AnswerReader<T>::from_text(response.body);
  if (!v) return std::unexpected(decode_error("decode daemon payload", v.error()));
  return std::move(*v);
}

template <class T>
Task<Result<T>> send_decoded(DaemonClient& client, RequestSpec spec) {
  co_return decode_answer<T>(co_await run_request(client, std::move(spec)));
}

template <class T, class B>
Task<Result<T>> send_with_body(DaemonClient& client, std::string_view method, PathArg path, B body,
                               Duration timeout) {
  if (!path.value) co_return std::unexpected(std::move(path.value.error()));
  RequestSpec spec(method, std::move(*path.value));
  spec.ws_body = BodyWriter<B>::to_value(body);
  spec.http_body = [&body] { return BodyWriter<B>::to_text(body); };
  spec.timeout = timeout;
  co_return co_await send_decoded<T>(client, std::move(spec));
}

template <class T>
Task<Result<T>> send_without_body(DaemonClient& client, std::string_view method, PathArg path) {
  if (!path.value) co_return std::unexpected(std::move(path.value.error()));
  RequestSpec spec(method, std::move(*path.value));
  spec.timeout = request_timeout();
  co_return co_await send_decoded<T>(client, std::move(spec));
}

}  // namespace detail

template <class T>
Task<Result<T>> get(DaemonClient& client, PathArg path) {
  return detail::send_without_body<T>(client, "GET", std::move(path));
}

template <class T, class B>
Task<Result<T>> post(DaemonClient& client, PathArg path, B body) {
  return detail::send_with_body<T, B>(client, "POST", std::move(path), std::move(body),
                                      detail::request_timeout());
}

template <class T>
Task<Result<T>> post_empty(DaemonClient& client, PathArg path) {
  return detail::send_without_body<T>(client, "POST", std::move(path));
}

template <class T, class B>
Task<Result<T>> put(DaemonClient& client, PathArg path, B body) {
  return detail::send_with_body<T, B>(client, "PUT", std::move(path), std::move(body),
                                      detail::request_timeout());
}

template <class T, class B>
Task<Result<T>> patch(DaemonClient& client, PathArg path, B body) {
  return detail::send_with_body<T, B>(client, "PATCH", std::move(path), std::move(body),
                                      detail::request_timeout());
}

template <class T>
Task<Result<T>> del(DaemonClient& client, PathArg path) {
  return detail::send_without_body<T>(client, "DELETE", std::move(path));
}

// POST whose two roads are each bounded by `timeout` (long uploads, imports).
template <class T, class B>
Task<Result<T>> post_with_timeout(DaemonClient& client, PathArg path, B body, Duration timeout) {
  return detail::send_with_body<T, B>(client, "POST", std::move(path), std::move(body), timeout);
}

// The body text of a failed answer as a value: empty gives null, JSON gives
// itself, anything else {"raw": text}.
json::Value parse_service_error_body(std::string_view text);

// Non-template members of the family.
Task<Result<json::Value>> get_json(DaemonClient& client, PathArg path);
// DELETE whose accepted answer is dropped unread.
Task<Result<void>> delete_no_content(DaemonClient& client, PathArg path);
// HTTP only: the body as text, invalid UTF-8 replaced.
Task<Result<std::string>> get_text(DaemonClient& client, PathArg path);
// HTTP only: the answer that passed the status check.
Task<Result<HttpResponse>> get_response(DaemonClient& client, PathArg path);
// HTTP only: a text body ("text/plain; charset=utf-8"), the answer decoded.
Task<Result<detail::RawAnswer>> post_text_raw(DaemonClient& client, PathArg path, std::string text);
template <class T>
Task<Result<T>> post_text(DaemonClient& client, PathArg path, std::string text) {
  co_return detail::decode_answer<T>(
      co_await post_text_raw(client, std::move(path), std::move(text)));
}
// HTTP only, JSON body, no status check of the family: the body's bytes for
// 200 to 299, else "Request failed (<status> <reason>): <body>".
Task<Result<std::string>> post_raw_text(DaemonClient& client, PathArg path, std::string json_text);
template <class B>
Task<Result<std::string>> post_raw(DaemonClient& client, PathArg path, B body) {
  return post_raw_text(client, std::move(path), BodyWriter<B>::to_text(body));
}

}  // namespace tavrin::daemon
