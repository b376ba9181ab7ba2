#include "proxy/routes.hpp"

#include "base/async/timing.hpp"
#include "base/base64.hpp"
#include "base/error_chain.hpp"

#include "base/text.hpp"

namespace tavrin::proxy {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool visible_ascii(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

bool RateLimiter::admit() {
  const TimePoint now = now_();
  std::lock_guard lock(mutex_);
  if (!window_start_ || now - *window_start_ >= window_) {
    window_start_ = now;
    used_ = 0;
  }
  if (used_ >= limit_) return false;
  ++used_;
  return true;
}

const std::string* ProxyAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return &v;
  return nullptr;
}

ProxyAnswer text_answer(unsigned status, std::string_view text) {
  return ProxyAnswer{status, {{"content-type", std::string(kTextContentType)}}, std::string(text)};
}

ProxyAnswer json_answer(unsigned status, const json::Value& body) {
  return ProxyAnswer{
      status, {{"content-type", std::string(kJsonContentType)}}, json::to_text(body)};
}

bool is_json_content_type(std::string_view value) {
  std::string_view mime = trim_blanks(value.substr(0, value.find(';')));
  const std::size_t slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = mime.substr(0, slash);
  const std::string_view subtype = mime.substr(slash + 1);
  if (!ascii_iequal(type, "application")) return false;
  if (ascii_iequal(subtype, "json")) return true;
  return subtype.size() > 5 && ascii_iequal(subtype.substr(subtype.size() - 5), "+json");
}

std::string normalize_pair_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (out.size() == 12) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

ProxyAnswer pair_request(ProxyState& state, const PairRequestBody& body) {
  auto verifier = base64_decode(body.verifier);
  if (!verifier || verifier->size() != 32)
    return text_answer(400, "verifier must be 32 bytes base64");
  std::string code = normalize_pair_code(body.code);
  if (code.empty()) return text_answer(400, "code required");
  bool wants_vault = false;
  for (const std::string& scope : body.scopes)
    if (scope == "vault") wants_vault = true;

  if (!state.pair_limiter->admit()) return text_answer(429, "too many pairing requests");
  Digest digest{};
  std::copy(verifier->begin(), verifier->end(), digest.begin());
  auto id = state.pairing->request_pairing(digest, code, wants_vault);
  if (!id) return text_answer(429, id.error().text());

  if (state.events) {
    // A page that cannot be told leaves the pairing registered all the same.
    (void)state.events->emit(
        kPairRequestEvent,
        json::Value::object(
            {{"id", *id}, {"code", std::move(code)}, {"wants_vault", wants_vault}}));
  }
  return json_answer(200, json::Value::object({{"id", *id}}));
}

ProxyAnswer pair_claim(ProxyState& state, const PairClaimBody& body) {
  auto secret = base64_decode(body.secret);
  if (!secret) return text_answer(400, "secret must be base64");
  ClaimOutcome outcome = state.pairing->claim_pairing(body.id, *secret);
  switch (outcome.kind) {
    case ClaimOutcome::Kind::Token:
      return json_answer(200, json::Value::object({{"token", std::move(outcome.token)}}));
    case ClaimOutcome::Kind::Pending:
      return json_answer(202, json::Value::object({{"status", "pending"}}));
    case ClaimOutcome::Kind::NotSaved:
      // The user approved it on the page, which now hears why it did not
      // take; the extension may claim again.
      if (state.events)
        (void)state.events->emit(
            kPairFailedEvent, json::Value::object({{"id", body.id}, {"reason", outcome.reason}}));
      return text_answer(500, outcome.reason);
    case ClaimOutcome::Kind::Denied:
      break;
  }
  return text_answer(403, "denied");
}

void announce_refused_grants(const ProxyState& state) {
  if (!state.events || !state.pairing) return;
  const RefusedGrantFile* refused = state.pairing->refused_at_start();
  if (!refused) return;
  (void)state.events->emit_kept(
      kGrantsRefusedEvent,
      json::Value::object({{"path", refused->path.string()},
                           {"reason", refused->reason},
                           {"kept_as", refused->kept_as ? json::Value(refused->kept_as->string())
                                                        : json::Value()}}));
}

std::optional<ProxyAnswer> check_forward_access(const ProxyState& state, std::string_view target,
                                                const HeaderList& headers) {
  const TokenClass token = classify_proxy_token(headers, *state.token, *state.pairing);
  switch (token.kind) {
    case TokenClass::Kind::ProxyToken:
      return std::nullopt;
    case TokenClass::Kind::Extension:
      if (extension_route_allowed(path_of(target), token.scope)) return std::nullopt;
      return text_answer(403, "Extension token not permitted for this route");
    case TokenClass::Kind::Invalid:
      break;
  }
  return text_answer(401, "Invalid or missing proxy token");
}

Task<ProxyAnswer> forward_proxy_request_to_service(ProxyState& state, std::string method,
                                                   std::string target, std::string body) {
  if (target.empty()) target = "/";
  if (is_plugin_ui_path(target))
    co_return co_await forward_over_http(*state.service, std::move(method), std::move(target),
                                         std::move(body));

  json::Value json_body;
  if (!body.empty()) {
    if (auto parsed = json::parse(body)) json_body = std::move(*parsed);
  }
  const Duration timeout = std::chrono::duration_cast<Duration>(timings().request_timeout);
  WsForward ws = co_await state.service->over_ws(method, target, std::move(json_body), timeout);
  switch (ws.kind) {
    case WsForward::Kind::Answered: {
      const unsigned status = ws.status >= 100 && ws.status <= 999 ? ws.status : 502;
      co_return json_answer(status, ws.body);
    }
    case WsForward::Kind::NotSent:
      break;
    case WsForward::Kind::TimedOut:
      // The service may have acted on it already: only a GET is sent again.
      if (method != "GET") co_return text_answer(504, "The Tavrin service did not answer in time");
      break;
    case WsForward::Kind::LostAfterSend:
      if (method != "GET")
        co_return text_answer(
            502, "The connection to the Tavrin service was lost after the request was sent");
      break;
  }
  co_return co_await forward_over_http(*state.service, std::move(method), std::move(target),
                                       std::move(body));
}

Task<ProxyAnswer> forward_over_http(ServiceForwarder& service, std::string method, std::string path,
                                    std::string body) {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH"};
  bool known = false;
  for (std::string_view m : kMethods) known = known || m == method;
  if (!known) co_return text_answer(405, "Unsupported method");

  daemon::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(path);
  request.timeout = std::chrono::duration_cast<Duration>(timings().request_timeout);
  if (!body.empty()) {
    request.headers.push_back({"content-type", std::string(kJsonContentType)});
    request.body = std::move(body);
  }
  auto sent = co_await service.over_http(std::move(request));
  if (!sent) co_return text_answer(502, "Proxy error: " + sent.error().chain_text());
  // The service's head came but not its whole body: passing the status on
  // with part of the body, or none, would report a failure as an answer.
  if (sent->body_error) {
    const HttpClientFailure* failure = root_link(*sent->body_error).http_failure();
    co_return text_answer(failure && failure->is_timeout ? 504 : 502,
                          "Proxy error: " + sent->body_error->chain_text());
  }

  ProxyAnswer answer;
  answer.status = sent->status >= 100 && sent->status <= 999 ? sent->status : 500;
  const std::string* type = sent->header("content-type");
  answer.headers.push_back(
      {"content-type", type && visible_ascii(*type) ? *type : std::string(kJsonContentType)});
  answer.body = std::move(sent->body);
  co_return answer;
}

}  // namespace tavrin::proxy
