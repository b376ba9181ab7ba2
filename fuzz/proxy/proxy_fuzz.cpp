// Raw bytes from a peer through the proxy's request decision, whole and fed
// in two pieces. Besides no crash: both feeds decide alike, and a request
// passed on to the service carries the target exactly as sent; with an
// extension's token that target's path decodes cleanly, holds no dot
// segment and no escaped "/" or "\", and lies under an allowed route by
// whole segments; no head with a folded line is passed on; and no request
// framed by a coding other than a lone chunked keeps the connection open.
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "proxy/request.hpp"
#include "proxy/secrets.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::proxy;
using fuzz::check;

constexpr ProxyNames kNames{58210, true};
constexpr std::string_view kPlainToken = "extension-plain-token";
constexpr std::string_view kVaultToken = "extension-vault-token";

class NoEvents : public PageEventEmitter {
 public:
  Result<void> emit(std::string_view, const json::Value&) override { return {}; }
};

// Never called: deciding passes nothing on.
class NoService : public ServiceForwarder {
 public:
  Task<WsForward> over_ws(std::string, std::string, json::Value, Duration) override {
    co_return WsForward{};
  }
  Task<Result<daemon::HttpResponse>> over_http(daemon::HttpRequest) override {
    co_return std::unexpected(Error("no service"));
  }
};

const ProxyState& state() {
  static const ProxyState s = [] {
    ProxyState st{std::make_shared<NoEvents>(), std::make_shared<NoService>(),
                  std::make_shared<const std::string>("own-token"), new_pairing_manager()};
    st.pairing->set_grants({{grant_id_for_token(kPlainToken), TokenScope{false}, 1},
                            {grant_id_for_token(kVaultToken), TokenScope{true}, 2}});
    return st;
  }();
  return s;
}

std::string describe(const std::optional<RequestDecision>& d) {
  if (!d) return "none";
  std::string out = std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ProxyAnswer>) {
          std::string s = "answer " + std::to_string(a.status) + " " + a.body;
          for (const auto& [k, v] : a.headers) s += " [" + k + ": " + v + "]";
          return s;
        } else if constexpr (std::is_same_v<A, ForwardRequest>) {
          return "forward " + a.method + " " + a.target + " body=" + a.body;
        } else if constexpr (std::is_same_v<A, PairRequestBody>) {
          return "pair request " + a.verifier + " " + a.code;
        } else {
          return "pair claim " + a.id + " " + a.secret;
        }
      },
      d->action);
  out += " v" + std::to_string(d->version) + (d->head_method ? " head" : "") +
         (d->preflight ? " preflight" : "") + (d->origin ? " origin=" + *d->origin : "") +
         (d->read_whole ? " whole" : " part") + (d->keep_alive ? " keep" : " close");
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path an extension may reach, checked here on its own terms: decoded
// strictly, then by whole segments against the allowed routes.
void check_extension_path(std::string_view target, bool vault) {
  std::string_view raw = target.substr(0, target.find('?'));
  check(raw.find('\\') == std::string_view::npos, "a raw \\ was passed on", target);
  std::string path;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path += raw[i];
      continue;
    }
    check(i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0,
          "a bad escape was passed on", target);
    char c = static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
    check(c != '/' && c != '\\', "an escaped / or \\ was passed on", target);
    check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
          "an escaped control byte was passed on", target);
    path += c;
    i += 2;
  }
  if (path.empty()) path = "/";
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start + 1);
    std::string_view seg = std::string_view(path).substr(
        start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    check(seg != "." && seg != "..", "a dot segment was passed on", target);
    if (end == std::string::npos) break;
    start = end;
  }
  static constexpr std::array<std::string_view, 3> kVerify = {"/verify-cert", "/verify-content",
                                                              "/verify-said"};
  static constexpr std::array<std::string_view, 4> kVault = {"/keeper/logins", "/keeper/fill",
                                                             "/keeper/capture", "/keeper/status"};
  auto under = [&path](std::string_view prefix) {
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
  };
  bool allowed = false;
  for (auto p : kVerify) allowed = allowed || under(p);
  if (vault)
    for (auto p : kVault) allowed = allowed || under(p);
  check(allowed, "an extension reached a path outside its routes", target);
}

// The request line's target and the first Authorization value, read plainly,
// whether a header line begins with a blank (a folded line), and the values
// of the Transfer-Encoding lines.
struct Sent {
  std::string target;
  std::string authorization;
  bool folded = false;
  bool http10 = false;
  std::vector<std::string> codings;
};

std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}
Sent sent_head(std::string_view bytes) {
  Sent s;
  auto line_end = bytes.find("\r\n");
  std::string_view line = bytes.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 != std::string_view::npos && sp2 > sp1) s.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto end = bytes.find("\r\n\r\n");
  std::string_view head = bytes.substr(0, end == std::string_view::npos ? end : end + 2);
  for (auto at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2))
    s.folded = s.folded || (at + 2 < head.size() && (head[at + 2] == ' ' || head[at + 2] == '\t'));
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto auth = lower.find("\r\nauthorization:");
  if (auth != std::string::npos) {
    auto value = head.substr(auth + 16);
    s.authorization = trimmed(value.substr(0, value.find("\r\n")));
  }
  constexpr std::string_view kCoding = "\r\ntransfer-encoding:";
  for (auto at = lower.find(kCoding); at != std::string::npos; at = lower.find(kCoding, at + 2)) {
    auto value = std::string_view(lower).substr(at + kCoding.size());
    s.codings.emplace_back(trimmed(value.substr(0, value.find("\r\n"))));
  }
  s.http10 = line.ends_with(" HTTP/1.0");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks where the bytes are cut for the two-piece feed.
  std::size_t cut = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  cut = bytes.empty() ? 0 : cut % (bytes.size() + 1);

  auto whole = decide_request(bytes, state(), kNames);

  RequestReader reader(state(), kNames);
  auto piecewise = reader.feed(bytes.substr(0, cut));
  if (!piecewise) piecewise = reader.feed(bytes.substr(cut));
  if (!piecewise) piecewise = reader.finish();
  std::string a = describe(whole), b = describe(piecewise);
  // A head that never ends is refused either way, but the parser names the
  // fault by where its scan stopped, which the cut moves.
  if (bytes.find("\r\n\r\n") == std::string_view::npos) {
    for (std::string* d : {&a, &b})
      if (auto at = d->find("Invalid request target"); at != std::string::npos)
        d->replace(at, 22, "Malformed request");
  }
  check(a == b, "whole and piecewise feeds decide differently", a + "\n" + b);

  if (whole && whole->keep_alive) {
    // What follows on the connection is read as the next request: this
    // one's end must have been sure, so any transfer coding a lone chunked.
    Sent s = sent_head(bytes);
    check(s.codings.empty() || (s.codings.size() == 1 && s.codings[0] == "chunked" && !s.http10),
          "a request with a transfer coding it cannot frame left the connection open",
          std::string(bytes));
  }
  if (whole) {
    if (const auto* fwd = std::get_if<ForwardRequest>(&whole->action)) {
      Sent s = sent_head(bytes);
      // Its parser would join the lines; what reads the raw bytes might not.
      check(!s.folded, "a head with a folded line was passed on", std::string(bytes));
      check(fwd->target == s.target, "the forwarded target is not the one sent",
            fwd->target + "\n" + s.target);
      if (s.authorization == "Bearer " + std::string(kPlainToken))
        check_extension_path(fwd->target, false);
      else if (s.authorization == "Bearer " + std::string(kVaultToken))
        check_extension_path(fwd->target, true);
      else
        check(s.authorization == "Bearer own-token", "a request without a token was passed on",
              s.authorization);
    }
  }
  return 0;
}
