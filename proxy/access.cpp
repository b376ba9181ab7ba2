#include "proxy/access.hpp"

#include <array>
#include <charconv>

#include "base/text.hpp"

namespace tavrin::proxy {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whole segments: the path equals the prefix or continues with "/".
bool has_segment_prefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

constexpr std::array<std::string_view, 3> kVerifyRoutes = {"/verify-cert", "/verify-content",
                                                           "/verify-said"};
constexpr std::array<std::string_view, 4> kVaultRoutes = {"/keeper/logins", "/keeper/fill",
                                                          "/keeper/capture", "/keeper/status"};

// Whether `text` is the port in decimal, without sign or leading zero.
bool names_port(std::string_view text, std::uint16_t port) {
  return text == std::to_string(port);
}

}  // namespace

TokenClass classify_proxy_token(const HeaderList& headers, std::string_view proxy_token,
                                const PairingManager& pairing) {
  const std::string* value = nullptr;
  for (const auto& [name, v] : headers) {
    if (ascii_iequal(name, "authorization")) {
      value = &v;
      break;
    }
  }
  if (!value) return {};
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return {};
  }
  constexpr std::string_view kBearer = "Bearer ";
  if (!std::string_view(*value).starts_with(kBearer)) return {};
  const std::string_view token = std::string_view(*value).substr(kBearer.size());
  if (constant_time_equal(token, proxy_token)) return {TokenClass::Kind::ProxyToken, {}};
  if (auto scope = pairing.scope_for_token(token)) return {TokenClass::Kind::Extension, *scope};
  return {};
}

std::optional<std::string> normalized_access_path(std::string_view raw_path) {
  if (raw_path.empty()) return std::string("/");
  if (raw_path.front() != '/') return std::nullopt;
  std::string decoded;
  decoded.reserve(raw_path.size());
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    char c = raw_path[i];
    if (c == '%') {
      if (i + 2 >= raw_path.size()) return std::nullopt;
      const int hi = hex_value(raw_path[i + 1]);
      const int lo = hex_value(raw_path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      // An encoded separator would let one segment read as two downstream.
      if (c == '/' || c == '\\') return std::nullopt;
      i += 2;
    } else if (c == '\\') {
      return std::nullopt;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return std::nullopt;
    decoded += c;
  }
  std::size_t start = 1;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view segment(decoded.data() + start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return decoded;
}

bool extension_route_allowed(std::string_view raw_path, const TokenScope& scope) {
  const auto path = normalized_access_path(raw_path);
  if (!path) return false;
  for (std::string_view prefix : kVerifyRoutes)
    if (has_segment_prefix(*path, prefix)) return true;
  if (!scope.vault) return false;
  for (std::string_view prefix : kVaultRoutes)
    if (has_segment_prefix(*path, prefix)) return true;
  return false;
}

bool is_plugin_ui_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  std::array<std::string_view, 3> segments;
  std::size_t count = 0;
  while (count < 3) {
    const std::size_t slash = target.find('/');
    segments[count++] = target.substr(0, slash);
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return count == 3 && segments[0] == "plugins" && segments[2] == "ui";
}

bool is_allowed_host(std::string_view host, const ProxyNames& names) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  const std::string_view port_text = host.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value != names.port)
    return false;
  return name == "127.0.0.1" || (names.localhost && ascii_iequal(name, "localhost"));
}

bool is_allowed_origin(std::string_view origin, const ProxyNames& names) {
  for (std::string_view page : kAppPageOrigins)
    if (origin == page) return true;
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  constexpr std::string_view kLocalhost = "http://localhost:";
  if (origin.starts_with(kLoopback)) return names_port(origin.substr(kLoopback.size()), names.port);
  if (names.localhost && origin.starts_with(kLocalhost))
    return names_port(origin.substr(kLocalhost.size()), names.port);
  return false;
}

std::uint16_t parse_proxy_port(std::optional<std::string_view> text) {
  if (!text) return kDefaultProxyPort;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultProxyPort;
  for (char c : digits)
    if (c < '0' || c > '9') return kDefaultProxyPort;
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535)
    return kDefaultProxyPort;
  return static_cast<std::uint16_t>(value);
}

Result<std::string> mint_proxy_token() {
  auto token = new_random_token();
  if (!token) return std::unexpected(Error("Failed to generate proxy token"));
  return token;
}

SetOnce<std::string>& minted_proxy_token() {
  static SetOnce<std::string> cell;
  return cell;
}

SetOnce<std::uint16_t>& bound_proxy_port() {
  static SetOnce<std::uint16_t> cell;
  return cell;
}

std::optional<std::uint16_t> get_proxy_bound_port() {
  return bound_proxy_port().get();
}
std::optional<std::string> get_proxy_minted_token() {
  return minted_proxy_token().get();
}

}  // namespace tavrin::proxy
