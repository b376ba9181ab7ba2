#include "daemon-client/request.hpp"

#include <array>
#include <cstring>
#include <random>

#include "base/async/timing.hpp"
#include "base/error.hpp"
#include "base/error_chain.hpp"
#include "base/paths.hpp"
#include "daemon-client/transport.hpp"
#include "daemon-client/ws_message.hpp"

namespace tavrin::daemon {

json::Decoded<NoContent> AnswerReader<NoContent>::from_value(const json::Value& v) {
  if (v.is_null()) return NoContent{};
  return std::unexpected(json::DecodeError{json::invalid_type(json::found_text(v), "unit")});
}

json::Decoded<NoContent> AnswerReader<NoContent>::from_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return from_value(*value);
}

json::Value parse_service_error_body(std::string_view text) {
  if (text.empty()) return json::Value();
  if (auto value = json::parse(text)) return std::move(*value);
  return json::Value::object({{"raw", std::string(text)}});
}

namespace detail {
namespace {

// What the WebSocket road made of a request.
struct WsOutcome {
  enum class Kind : std::uint8_t { NotHandled, Answered, Failed } kind = Kind::NotHandled;
  WsReply reply;
  std::optional<Error> error;
};

// The log line names the path with its secrets masked.
Error connection_lost_after_write(std::string_view method, std::string_view path) {
  auto message = [method](std::string_view shown) {
    return "The connection to the Tavrin service was lost after " + std::string(method) + " " +
           std::string(shown) +
           " was sent, before its answer came. It was not sent again, so that it cannot "
           "take effect twice; check its result before trying again.";
  };
  TavrinError error{std::string(error_code_name(ErrorCode::NetworkUnavailable)), message(path),
                    new_trace_id(), std::nullopt, std::nullopt};
  return Error(
      log_tavrin_error_as(std::move(error), message(loggable_service_path(path)), kOriginInternal));
}

// A fresh version-4 UUID for a request envelope. The id only has to be
// unique among requests in flight, so a per-thread generator seeded from
// the system's random source stands in for a system call per request.
std::string new_request_id() {
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::array<unsigned char, 16> bytes{};
  const std::uint64_t high = engine();
  const std::uint64_t low = engine();
  std::memcpy(bytes.data(), &high, 8);
  std::memcpy(bytes.data() + 8, &low, 8);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kHex[bytes[i] >> 4];
    out[at++] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

Task<WsOutcome> ws_attempt(DaemonClient& client, const RequestSpec& spec,
                           std::optional<json::Value> body) {
  std::shared_ptr<WsConnection> connection = client.shared().connection();
  if (!connection) co_return WsOutcome{};

  std::string id = new_request_id();
  std::pair<OneShotSender<WsReply>, OneShotReceiver<WsReply>> reply_channel = oneshot<WsReply>();
  OneShotReceiver<WsReply>& reply_rx = reply_channel.second;
  if (!connection->pending->insert(id, std::move(reply_channel.first))) co_return WsOutcome{};

  auto claim = std::make_shared<std::atomic<FrameClaim>>(FrameClaim::Queued);
  OutgoingFrame frame{OutgoingFrame::Kind::Text,
                      write_ws_message(WsMessage{WsRequest{id, std::string(spec.method), spec.path,
                                                           std::move(body), std::nullopt}}),
                      claim};
  if (!co_await connection->outgoing.send(std::move(frame))) {
    connection->pending->remove(id);
    co_return WsOutcome{};
  }
  std::weak_ptr<PendingMap> pending = connection->pending;
  connection.reset();

  Received<WsReply> reply = co_await reply_rx.recv(Clock::now() + spec.timeout);
  switch (reply.status) {
    case RecvStatus::Ok:
      co_return WsOutcome{WsOutcome::Kind::Answered, std::move(*reply.value), std::nullopt};
    case RecvStatus::Closed: {
      // The connection went away. A request still in the queue is withdrawn
      // and goes over HTTP; one already written may have reached the service.
      FrameClaim queued = FrameClaim::Queued;
      if (claim->compare_exchange_strong(queued, FrameClaim::Withdrawn) || spec.method == "GET")
        co_return WsOutcome{};
      co_return WsOutcome{
          WsOutcome::Kind::Failed, {}, connection_lost_after_write(spec.method, spec.path)};
    }
    case RecvStatus::TimedOut:
      if (auto map = pending.lock()) map->remove(id);
      co_return WsOutcome{WsOutcome::Kind::Failed, {}, Error("WS request timed out")};
  }
  co_return WsOutcome{};
}

}  // namespace

Duration request_timeout() {
  return std::chrono::duration_cast<Duration>(timings().request_timeout);
}

Duration long_request_timeout() {
  return std::chrono::duration_cast<Duration>(timings().long_request_timeout);
}

Error decode_error(std::string_view context, const json::DecodeError& failure) {
  return service_decode_error(context, failure);
}

Result<AnswerInput> answer_input(const RawAnswer& raw) {
  static const json::Value kNull;
  if (raw.road == Road::WebSocket)
    return AnswerInput{&raw.ws_body, {}, "decode WS response payload"};
  const HttpResponse& response = raw.http;
  if (response.body_error)
    return std::unexpected(response.body_error->context("read daemon payload"));
  if (response.body.empty()) return AnswerInput{&kNull, {}, "decode empty daemon payload"};
  return AnswerInput{nullptr, response.body, "decode daemon payload"};
}

Error check_status_failure(std::string_view method, const HttpResponse& response) {
  const std::string text = response.body_error ? std::string() : utf8_lossy(response.body);
  return service_error_from_answer(method, response.url_path, response.status,
                                   parse_service_error_body(text));
}

Error request_failed_error(const HttpResponse& response) {
  const std::string text = response.body_error ? std::string() : utf8_lossy(response.body);
  return Error("Request failed (" + std::to_string(response.status) + " " +
               std::string(reason_phrase(response.status)) + "): " + text);
}

Task<Result<RawAnswer>> run_request(DaemonClient& client, RequestSpec spec) {
  if (spec.try_ws) {
    WsOutcome ws = co_await ws_attempt(client, spec, std::move(spec.ws_body));
    if (ws.kind == WsOutcome::Kind::Failed) co_return std::unexpected(std::move(*ws.error));
    if (ws.kind == WsOutcome::Kind::Answered) {
      if (ws.reply.status >= 400)
        co_return std::unexpected(
            service_error_from_answer(spec.method, spec.path, ws.reply.status, ws.reply.body));
      RawAnswer answer;
      answer.road = Road::WebSocket;
      answer.ws_body = std::move(ws.reply.body);
      co_return answer;
    }
  }

  std::shared_ptr<const Transport> transport = client.transport();
  HttpRequest request{
      std::string(spec.method), transport->base_url + spec.path, {}, std::nullopt, spec.timeout};
  if (spec.http_body) {
    request.headers.push_back({"content-type", std::string(spec.content_type)});
    request.body = spec.http_body();
  }
  auto sent = co_await transport->http->send(std::move(request));
  if (!sent) co_return std::unexpected(sent.error().context("send daemon request"));
  // The service is there (a gateway's 5xx would not say so): a reconnect
  // waiting out its delay need not wait longer.
  if (sent->status < 500) client.shared().service_answered.notify_all();
  if (spec.check_status && (sent->status < 200 || sent->status > 299))
    co_return std::unexpected(check_status_failure(spec.method, *sent));
  RawAnswer answer;
  answer.road = Road::Http;
  answer.http = std::move(*sent);
  co_return answer;
}

}  // namespace detail

namespace {

Result<std::string> take_path(PathArg& path) {
  return std::move(path.value);
}

}  // namespace

Task<Result<json::Value>> get_json(DaemonClient& client, PathArg path) {
  return get<json::Value>(client, std::move(path));
}

Task<Result<void>> delete_no_content(DaemonClient& client, PathArg path) {
  auto p = take_path(path);
  if (!p) co_return std::unexpected(std::move(p.error()));
  detail::RequestSpec spec("DELETE", std::move(*p));
  spec.timeout = detail::request_timeout();
  auto raw = co_await detail::run_request(client, std::move(spec));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return Result<void>{};
}

Task<Result<std::string>> get_text(DaemonClient& client, PathArg path) {
  auto p = take_path(path);
  if (!p) co_return std::unexpected(std::move(p.error()));
  detail::RequestSpec spec("GET", std::move(*p));
  spec.timeout = detail::request_timeout();
  spec.try_ws = false;
  auto raw = co_await detail::run_request(client, std::move(spec));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (raw->http.body_error)
    co_return std::unexpected(raw->http.body_error->context("read daemon text response"));
  co_return utf8_lossy(raw->http.body);
}

Task<Result<HttpResponse>> get_response(DaemonClient& client, PathArg path) {
  auto p = take_path(path);
  if (!p) co_return std::unexpected(std::move(p.error()));
  detail::RequestSpec spec("GET", std::move(*p));
  spec.timeout = detail::request_timeout();
  spec.try_ws = false;
  auto raw = co_await detail::run_request(client, std::move(spec));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return std::move(raw->http);
}

Task<Result<detail::RawAnswer>> post_text_raw(DaemonClient& client, PathArg path,
                                              std::string text) {
  auto p = take_path(path);
  if (!p) co_return std::unexpected(std::move(p.error()));
  detail::RequestSpec spec("POST", std::move(*p));
  spec.http_body = [&text] { return std::move(text); };
  spec.content_type = "text/plain; charset=utf-8";
  spec.timeout = detail::request_timeout();
  spec.try_ws = false;
  co_return co_await detail::run_request(client, std::move(spec));
}

Task<Result<std::string>> post_raw_text(DaemonClient& client, PathArg path, std::string json_text,
                                        Duration timeout) {
  auto p = take_path(path);
  if (!p) co_return std::unexpected(std::move(p.error()));
  detail::RequestSpec spec("POST", std::move(*p));
  spec.http_body = [&json_text] { return std::move(json_text); };
  spec.timeout = timeout;
  spec.try_ws = false;
  spec.check_status = false;
  auto raw = co_await detail::run_request(client, std::move(spec));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  const HttpResponse& response = raw->http;
  if (response.status < 200 || response.status > 299)
    co_return std::unexpected(detail::request_failed_error(response));
  if (response.body_error)
    co_return std::unexpected(response.body_error->context("read response body"));
  co_return std::move(raw->http.body);
}

Result<std::string> decode_erased(Result<detail::RawAnswer> raw, const ErasedAnswer& answer) {
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Dropped answers are not read at all, so an unreadable body does not fail them.
  if (answer.drops_answer()) return std::string("null");
  Result<detail::AnswerInput> input = detail::answer_input(*raw);
  if (!input) return std::unexpected(std::move(input.error()));
  json::Decoded<std::string> text =
      input->value ? answer.from_value(*input->value) : answer.from_text(input->text);
  if (!text) return std::unexpected(detail::decode_error(input->context, text.error()));
  return std::move(*text);
}

Task<Result<std::string>> send_erased(DaemonClient& client, RequestSpec spec,
                                      const ErasedAnswer& answer) {
  Result<detail::RawAnswer> raw = co_await detail::run_request(client, std::move(spec));
  co_return decode_erased(std::move(raw), answer);
}

}  // namespace tavrin::daemon
