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
#include "daemon-client/request_types.hpp"

namespace tavrin::daemon {

class DaemonClient;

// A finished path, or the path builder's result (whose failure becomes the
// request's failure without anything being sent).
struct PathArg {
  PathArg(std::string p) : value(std::move(p)) {}
  PathArg(const char* p) : value(std::string(p)) {}
  PathArg(std::string_view p) : value(std::string(p)) {}
  PathArg(Result<std::string> r) : value(std::move(r)) {}
  Result<std::string> value;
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

// What an accepted answer hands its type's reader: the parsed WebSocket
// body, JSON null for an empty HTTP body, or the HTTP body text; with the
// context a decode failure of it carries. Fails when the body was not read.
struct AnswerInput {
  const json::Value* value = nullptr;  // none: read `text`
  std::string_view text;
  std::string_view context;
};
Result<AnswerInput> answer_input(const RawAnswer& raw);

template <class T>
Result<T> decode_answer(Result<RawAnswer> raw) {
  if (!raw) return std::unexpected(std::move(raw.error()));
  Result<AnswerInput> input = answer_input(*raw);
  if (!input) return std::unexpected(std::move(input.error()));
  auto v = input->value ? AnswerReader<T>::from_value(*input->value)
                        : AnswerReader<T>::from_text(input->text);
  if (!v) return std::unexpected(decode_error(input->context, v.error()));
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
// 200 to 299, else "Request failed (<status> <reason>): <body>". A large answer
// (a backup) may take the long deadline.
Task<Result<std::string>> post_raw_text(DaemonClient& client, PathArg path, std::string json_text,
                                        Duration timeout = detail::request_timeout());
template <class B>
Task<Result<std::string>> post_raw(DaemonClient& client, PathArg path, B body) {
  return post_raw_text(client, std::move(path), BodyWriter<B>::to_text(body));
}

// For callers that pick the answer type at run time (the bridge table): the
// request as data, sent along the family's roads, its accepted answer read by
// `answer`'s readers ("null" when it drops the answer unread).
using detail::RequestSpec;
Task<Result<std::string>> send_erased(DaemonClient& client, RequestSpec spec,
                                      const ErasedAnswer& answer);
Result<std::string> decode_erased(Result<detail::RawAnswer> raw, const ErasedAnswer& answer);

}  // namespace tavrin::daemon
