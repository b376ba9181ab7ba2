// What a proxy request may do: the bearer token's class, the extension
// route allow-list, the plugin-page test, the accepted Host values, and the
// two values the proxy publishes for the page (its port and its token).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "proxy/pairing.hpp"

namespace tavrin::proxy {

// Header name and value as received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TokenClass {
  enum class Kind : std::uint8_t { ProxyToken, Extension, Invalid };
  Kind kind = Kind::Invalid;
  TokenScope scope;  // Extension only
};

// The first Authorization header must be visible ASCII (or tab) and read
// "Bearer <token>" exactly. The proxy's own token is compared in constant time.
TokenClass classify_proxy_token(const HeaderList& headers, std::string_view proxy_token,
                                const PairingManager& pairing);

// The request path as the route check sees it: percent-decoded, and refused
// (none) when it holds a dot segment, an encoded "/" or "\", a raw "\",
// a bad escape or a control byte. Without the query.
std::optional<std::string> normalized_access_path(std::string_view raw_path);

// Whether an extension token with `scope` may reach `raw_path`. The check is
// made on the normalised path, and each prefix matches whole segments, so
// "/verify-said/../keeper/items" and "/verify-certificates" are refused.
bool extension_route_allowed(std::string_view raw_path, const TokenScope& scope);

// A service plugin's user interface: "plugins/<any>/ui[/...]" after leading
// slashes, query ignored.
bool is_plugin_ui_path(std::string_view target);

// The names the proxy answers to: 127.0.0.1 at the port it holds, and
// "localhost" only while it holds that port on [::1] as well. A client of
// "localhost" tries ::1 first, so whatever program held [::1] at the port
// would be sent what was meant for the proxy, tokens included.
struct ProxyNames {
  std::uint16_t port = 0;
  bool localhost = false;
};

// The Host header of a request to the proxy must be one of those names with
// the port; anything else is a page of another site reached through DNS
// rebinding.
bool is_allowed_host(std::string_view host, const ProxyNames& names);

// The origin the app's own pages have in the web view: its scheme's. No
// http(s) origin is the app's: whoever holds a port of the loopback could
// serve a page under it.
inline constexpr std::array<std::string_view, 1> kAppPageOrigins = {"app://localhost"};

// The origins that get CORS answers: the app page's, and the loopback
// origins of the names above (not those of a port the proxy does not hold,
// which another program's page may have).
bool is_allowed_origin(std::string_view origin, const ProxyNames& names);

// TAVRIN_PROXY_PORT: a whole decimal number 0..65535, one optional leading
// "+"; anything else (absent included) gives 58210.
inline constexpr std::uint16_t kDefaultProxyPort = 58210;
std::uint16_t parse_proxy_port(std::optional<std::string_view> text);

// The proxy's own token: 43 characters from 32 random bytes. Fails with
// "Failed to generate proxy token".
Result<std::string> mint_proxy_token();

// A value set at most once, read from any thread without a lock.
template <class T>
class SetOnce {
 public:
  // False (and the first value kept) when already set.
  bool set(T value) {
    auto fresh = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> empty;
    return cell_.compare_exchange_strong(empty, std::move(fresh));
  }
  std::optional<T> get() const {
    auto v = cell_.load();
    if (!v) return std::nullopt;
    return *v;
  }

 private:
  std::atomic<std::shared_ptr<const T>> cell_;
};

// The process-wide published values.
SetOnce<std::string>& minted_proxy_token();
SetOnce<std::uint16_t>& bound_proxy_port();
std::optional<std::uint16_t> get_proxy_bound_port();
std::optional<std::string> get_proxy_minted_token();

}  // namespace tavrin::proxy
