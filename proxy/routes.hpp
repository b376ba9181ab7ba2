// The proxy's route handlers, free of the HTTP server: the two pairing
// routes, the JSON body reader they share, the access check and forwarding
// of every other path, and the plain HTTP relay.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/task.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "proxy/access.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/pairing.hpp"

namespace tavrin::proxy {

inline constexpr std::string_view kPairRequestEvent = "extension-pair-request";
// A claim whose grant could not be saved: {"id", "reason"}.
inline constexpr std::string_view kPairFailedEvent = "extension-pair-failed";
// The grants file refused at the start: {"path", "reason", "kept_as"}.
inline constexpr std::string_view kGrantsRefusedEvent = "extension-grants-refused";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::size_t kPairBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kForwardBodyLimit = 16 * 1024 * 1024;

// Emits events to the page; the web-view layer implements it.
class PageEventEmitter {
 public:
  virtual ~PageEventEmitter() = default;
  virtual Result<void> emit(std::string_view event, const json::Value& payload) = 0;
  // Kept for the main window's page until it has heard it, for what is
  // known before the page listens.
  virtual Result<void> emit_kept(std::string_view event, const json::Value& payload) {
    return emit(event, payload);
  }
};

// At most `limit` admissions per window of `window`; counts restart with
// each window. Keeps one local page from flooding the user with prompts.
class RateLimiter {
 public:
  RateLimiter(std::size_t limit, Duration window, std::function<TimePoint()> now = Clock::now)
      : limit_(limit), window_(window), now_(std::move(now)) {}
  bool admit();

 private:
  std::mutex mutex_;
  std::size_t limit_;
  Duration window_;
  std::function<TimePoint()> now_;
  std::optional<TimePoint> window_start_;
  std::size_t used_ = 0;
};

inline constexpr std::size_t kPairRequestsPerWindow = 10;
inline constexpr std::chrono::seconds kPairRequestWindow{60};

// Shared by every handler; never changed after the server is built.
struct ProxyState {
  std::shared_ptr<PageEventEmitter> events;
  std::shared_ptr<ServiceForwarder> service;
  std::shared_ptr<const std::string> token;
  std::shared_ptr<PairingManager> pairing;
  std::shared_ptr<RateLimiter> pair_limiter =
      std::make_shared<RateLimiter>(kPairRequestsPerWindow, kPairRequestWindow);
};

struct ProxyAnswer {
  unsigned status = 200;
  HeaderList headers;
  std::string body;

  const std::string* header(std::string_view name) const;
};

ProxyAnswer text_answer(unsigned status, std::string_view text);
ProxyAnswer json_answer(unsigned status, const json::Value& body);

struct PairRequestBody {
  std::string verifier;
  std::string code;
  std::vector<std::string> scopes;
};

struct PairClaimBody {
  std::string id;
  std::string secret;
};

// "application/json", "application/<x>+json", parameters allowed.
bool is_json_content_type(std::string_view value);

// The body reader of the pairing routes: 415 without a JSON content type,
// 413 past 2 MiB, 400 for text that is no JSON, 422 for JSON of the wrong
// shape.
template <class T>
std::expected<T, ProxyAnswer> read_json_body(const std::string* content_type, std::string_view body,
                                             bool too_large);

// Code normalisation: ASCII letters and digits only, at most 12.
std::string normalize_pair_code(std::string_view code);

ProxyAnswer pair_request(ProxyState& state, const PairRequestBody& body);
// A claim whose grant could not be saved is answered 500 with the reason,
// and the page is told.
ProxyAnswer pair_claim(ProxyState& state, const PairClaimBody& body);

// Tells the page, kept until heard, of a grants file refused at the start.
void announce_refused_grants(const ProxyState& state);

// The token and route check of a forwarded request, made before its body is
// read: 401 or 403, or none when it may go on.
std::optional<ProxyAnswer> check_forward_access(const ProxyState& state, std::string_view target,
                                                const HeaderList& headers);

// Passes an admitted request on: plugin pages over HTTP, the rest over the
// WebSocket and, when that road cannot take it, over HTTP.
Task<ProxyAnswer> forward_proxy_request_to_service(ProxyState& state, std::string method,
                                                   std::string target, std::string body);

// The plain HTTP relay: the service's status, content type and body; a
// body that could not be read whole is a failed forward (502, or 504 when
// its read timed out).
Task<ProxyAnswer> forward_over_http(ServiceForwarder& service, std::string method, std::string path,
                                    std::string body);

}  // namespace tavrin::proxy

template <>
inline constexpr auto tavrin::json::record_of<tavrin::proxy::PairRequestBody> =
    json::record("PairRequestBody", json::member("verifier", &proxy::PairRequestBody::verifier),
                 json::member("code", &proxy::PairRequestBody::code),
                 json::member("scopes", &proxy::PairRequestBody::scopes, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::proxy::PairClaimBody> =
    json::record("PairClaimBody", json::member("id", &proxy::PairClaimBody::id),
                 json::member("secret", &proxy::PairClaimBody::secret));

namespace tavrin::proxy {

template <class T>
std::expected<T, ProxyAnswer> read_json_body(const std::string* content_type, std::string_view body,
                                             bool too_large) {
  if (!content_type || !is_json_content_type(*content_type))
    return std::unexpected(
        text_answer(415, "Expected request with `Content-Type: application/json`"));
  if (too_large)
    return std::unexpected(
        text_answer(413, "Failed to buffer the request body: length limit exceeded"));
  if (auto parsed = json::parse(body); !parsed)
    return std::unexpected(
        text_answer(400, "Failed to parse the request body as JSON: " + parsed.error().text()));
  auto decoded = json::read_text<T>(body);
  if (!decoded)
    return std::unexpected(text_answer(
        422,
        "Failed to deserialize the JSON body into the target type: " + decoded.error().text()));
  return std::move(*decoded);
}

}  // namespace tavrin::proxy
