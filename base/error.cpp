#include "base/error.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include "base/error_chain.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

namespace tavrin {

// Only this file reads ApiError; the tables move to a header once another
// record carries an ErrorCode.
template <>
inline constexpr auto json::words_of<ErrorCode> = [] {
  json::Words<ErrorCode, kErrorCodeCount> w{};
  for (std::size_t i = 0; i < kErrorCodeCount; ++i)
    w.items[i] = {static_cast<ErrorCode>(i), kErrorCodeNames[i]};
  return w;
}();

template <>
inline constexpr auto json::record_of<ApiError> = json::record(
    "ApiError", json::member("code", &ApiError::code), json::member("error", &ApiError::error),
    json::member("trace_id", &ApiError::trace_id), json::member("source", &ApiError::source),
    json::member("details", &ApiError::details));

std::string_view error_code_name(ErrorCode code) {
  auto i = static_cast<std::size_t>(code);
  return i < kErrorCodeCount ? kErrorCodeNames[i] : "internal_error";
}

std::optional<ErrorCode> parse_error_code(std::string_view name) {
  for (std::size_t i = 0; i < kErrorCodeCount; ++i)
    if (kErrorCodeNames[i] == name) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

std::string TavrinError::diagnostic() const {
  std::string out = "TavrinError { code: ";
  json::append_escaped(out, code);
  out += ", message: ";
  json::append_escaped(out, message);
  out += ", trace_id: ";
  json::append_escaped(out, trace_id);
  out += ", source: ";
  if (source)
    json::append_escaped(out, *source);
  else
    out += "none";
  out += ", details: ";
  out += details ? json::to_text(*details) : "none";
  out += " }";
  return out;
}

std::string new_trace_id() {
  return new_uuid_v4();
}

namespace {

// One line per new error (debug for transient transport codes, error
// otherwise), with `logged` for its message.
void log_error_line(const TavrinError& error, std::string_view logged, std::string_view origin) {
  // Transport hiccups are expected while the service starts or reconnects.
  const bool transient = error.code == "timeout" || error.code == "bad_gateway" ||
                         error.code == "network_unavailable" || error.code == "service_unavailable";
  const log::Level level = transient ? log::Level::Debug : log::Level::Error;
  if (log::enabled(level, kErrorLogTarget)) {
    const std::string message = "TavrinError: " + std::string(logged);
    log::event(level, kErrorLogTarget, message,
               {{"trace_id", error.trace_id},
                {"code", error.code},
                {"source", error.source ? std::string_view(*error.source) : "-"},
                {"origin", origin}});
  }
}

}  // namespace

TavrinError log_tavrin_error(TavrinError error, std::string_view origin) {
  log_error_line(error, error.message, origin);
  return error;
}

TavrinError log_tavrin_error_as(TavrinError error, std::string_view logged,
                                std::string_view origin) {
  log_error_line(error, logged, origin);
  return error;
}

TavrinError make_tavrin_error(ErrorCode code, std::string message) {
  return log_tavrin_error(
      TavrinError{std::string(error_code_name(code)), std::move(message), new_trace_id(), {}, {}},
      kOriginInternal);
}

TavrinError tavrin_error_not_found(std::string message) {
  return make_tavrin_error(ErrorCode::NotFound, std::move(message));
}

json::Value to_json_value(const TavrinError& error) {
  // Building a value cannot fail here, so the page always gets the object.
  json::Object payload;
  payload.reserve(5);
  payload.insert("code", error.code);
  if (error.details) payload.insert("details", *error.details);
  payload.insert("message", error.message);
  payload.insert("source", json::text_or_null(error.source));
  payload.insert("trace_id", error.trace_id);
  return json::Value(std::move(payload));
}

// ---------------------------------------------------------------------------
// Service error answers.

TavrinError tavrin_error_from_api_error(ApiError answer) {
  TavrinError error{std::string(error_code_name(answer.code)), std::move(answer.error),
                    answer.trace_id ? std::move(*answer.trace_id) : new_trace_id(),
                    std::move(answer.source), std::move(answer.details)};
  return log_tavrin_error(std::move(error), kOriginDaemon);
}

std::expected<TavrinError, json::DecodeError> read_api_error(std::string_view body) {
  auto answer = json::read_text<ApiError>(body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return tavrin_error_from_api_error(std::move(*answer));
}

namespace {

// The message names the request as the caller gave it; the log line names it
// with its secrets masked.
template <class Message>
TavrinError incompatible_request(std::string_view path, const Message& message) {
  return log_tavrin_error_as(
      TavrinError{std::string(kIncompatibleResponse), message(path), new_trace_id(), {}, {}},
      message(loggable_service_path(path)), kOriginInternal);
}

// Routes whose own segments are secrets: "*" stands for any one segment, "#"
// for a secret one (a room guest link's token, an introduction's nonce).
constexpr std::string_view kSecretSegmentRoutes[] = {
    "/rooms/*/links/#",        "/messaging/introduce/#/accept", "/messaging/introduce/#/reject",
    "/p2p/introduce/#/accept", "/p2p/introduce/#/reject",
};

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

std::string status_digits(std::uint16_t status) {
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, status);
  return std::string(buf, end);
}

}  // namespace

std::string loggable_service_path(std::string_view path) {
  const std::size_t query = path.find_first_of("?#");
  const std::vector<std::string_view> segments = path_segments(path.substr(0, query));
  for (std::string_view route : kSecretSegmentRoutes) {
    const std::vector<std::string_view> pattern = path_segments(route);
    if (pattern.size() != segments.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; matches && i < pattern.size(); ++i)
      matches = pattern[i] == "*" || pattern[i] == "#" || pattern[i] == segments[i];
    if (!matches) continue;
    std::string masked;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (i > 0) masked += '/';
      masked += pattern[i] == "#" ? std::string_view(kMaskedSegment) : segments[i];
    }
    if (query != std::string_view::npos) masked += path.substr(query);
    return masked;
  }
  return std::string(path);
}

TavrinError describe_request_rejected(std::string_view method, std::string_view path,
                                      std::uint16_t status) {
  return incompatible_request(path, [&](std::string_view shown) {
    std::string message;
    if (status == 405) {
      message = "The Tavrin service does not accept ";
      message += method;
      message += ' ';
      message += shown;
      message += " (HTTP 405). It is older than this app; restart or update tavrin-serviced.";
    } else {
      message = "The Tavrin service answered ";
      message += method;
      message += ' ';
      message += shown;
      message += " with HTTP ";
      message += status_digits(status);
      message +=
          " and no explanation. It is probably older than this app and does not offer this "
          "request; restart or update tavrin-serviced.";
    }
    return message;
  });
}

TavrinError describe_request_unreadable(std::string_view method, std::string_view path,
                                        std::string_view detail) {
  return incompatible_request(path, [&](std::string_view shown) {
    std::string message = "The Tavrin service could not read ";
    message += method;
    message += ' ';
    message += shown;
    message += " (";
    message += detail;
    message +=
        "). It is probably a different version from this app; restart or update "
        "tavrin-serviced.";
    return message;
  });
}

Error service_error_from_answer(std::string_view method, std::string_view path,
                                std::uint16_t status, const json::Value& body) {
  if (auto answer = json::read_value<ApiError>(body))
    return Error(tavrin_error_from_api_error(std::move(*answer)));

  if (const json::Value* error = body.find("error"))
    if (const std::string* text = error->if_string()) return Error(*text);

  if (const json::Value* raw = body.find("raw")) {
    if (const std::string* text = raw->if_string()) {
      std::string_view trimmed = trim_unicode_white_space(*text);
      if (status == 422 && trimmed.starts_with("Failed to deserialize the JSON body")) {
        constexpr std::string_view kTarget = "target type: ";
        std::size_t at = trimmed.find(kTarget);
        std::string_view detail =
            at == std::string_view::npos ? trimmed : trimmed.substr(at + kTarget.size());
        return Error(describe_request_unreadable(method, path, detail));
      }
      if (!trimmed.empty()) return Error(std::string(trimmed));
    }
  }

  if (body.is_null() && (status == 404 || status == 405))
    return Error(describe_request_rejected(method, path, status));

  // The bare status: a reason phrase would make the classifier read a
  // refusal such as 502 as a transport failure of this client.
  std::string text = status_digits(status);
  text += ' ';
  text += json::to_text(body);
  return Error(std::move(text));
}

}  // namespace tavrin
