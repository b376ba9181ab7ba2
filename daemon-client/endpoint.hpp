// Where the local service is: the connectivity choice, its JSON form, the
// endpoint file the service writes, and the order in which the environment,
// that file, the user configuration and the default socket are consulted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace tavrin::daemon {

struct UnixConnectivity {
  std::string socket;
  std::optional<std::string> token;
  friend bool operator==(const UnixConnectivity&, const UnixConnectivity&) = default;
};

struct HttpConnectivity {
  std::string endpoint;
  std::optional<std::string> token;
  friend bool operator==(const HttpConnectivity&, const HttpConnectivity&) = default;
};

// Compared by variant, address text and token, byte for byte.
struct ConnectivityConfig {
  std::variant<UnixConnectivity, HttpConnectivity> mode;

  const std::optional<std::string>& token() const;
  friend bool operator==(const ConnectivityConfig&, const ConnectivityConfig&) = default;
};

// The content of an endpoint file.
struct EndpointRecord {
  std::string url;  // "http://...", "https://..." or "unix://<socket path>"
  std::optional<std::string> token;
};

inline constexpr std::string_view kDefaultHttpBaseUrl = "http://127.0.0.1:58211";
// The base URL of requests over the Unix socket. Its host is never looked
// up: the connection always goes to the socket.
inline constexpr std::string_view kUnixBaseUrl = "http://localhost";
inline constexpr std::string_view kEndpointFileName = "endpoint.json";

inline constexpr std::string_view kDaemonLogTarget = "tavrin_desktop_daemon";
inline constexpr std::string_view kTransportLogTarget = "tavrin_desktop_daemon::transport";

// An environment variable; unset or not valid UTF-8 reads as absent, an
// empty value as present.
std::optional<std::string> env_var(const char* name);

// The service socket in force for this process: the last one applied at run
// time, else TAVRIN_SOCKET. Child processes get it in their explicit
// environment; the process environment itself is only written at start-up.
std::optional<std::string> service_socket_choice();
void set_service_socket_choice(std::string socket);
// Forgets the run-time choice (tests start each case from the environment).
void clear_service_socket_choice();
// Writes TAVRIN_SOCKET; only during start-up, before other threads exist.
void export_service_socket_at_startup(const std::string& socket);

// Trims Unicode white space and every trailing "/"; empty gives the default
// HTTP base URL.
std::string normalize_service_base_url(std::string_view url);

// The first usable endpoint file: TAVRIN_ENDPOINT_FILE, then
// ~/.tavrin/endpoint.json, then <data>/Tavrin/endpoint.json.
std::optional<ConnectivityConfig> read_endpoint_record();

// TAVRIN_HTTP, then the socket choice, then the endpoint file, then the
// default socket path. Never fails.
ConnectivityConfig resolve_service_connectivity();

// The longest socket path a socket address holds: one byte of it is kept
// for the closing NUL.
inline constexpr std::size_t kMaxSocketPathBytes = 107;

// Why nothing can be connected at `socket` when it is longer than that:
// "the socket path <path> is <n> bytes long, and a socket address holds at
// most 107".
std::optional<std::string> socket_path_too_long(std::string_view socket);
// The socket of a socket choice no connection can be made at, or null.
const std::string* too_long_socket(const ConnectivityConfig& config);

}  // namespace tavrin::daemon

template <>
inline constexpr auto tavrin::json::record_of<tavrin::daemon::UnixConnectivity> =
    json::record(json::struct_variant("ConnectivityConfig::Unix"),
                 json::member("socket", &daemon::UnixConnectivity::socket),
                 json::member("token", &daemon::UnixConnectivity::token, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::daemon::HttpConnectivity> =
    json::record(json::struct_variant("ConnectivityConfig::Http"),
                 json::member("endpoint", &daemon::HttpConnectivity::endpoint),
                 json::member("token", &daemon::HttpConnectivity::token, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::tagged_of<tavrin::daemon::ConnectivityConfig> =
    json::tagged("ConnectivityConfig", "mode", &daemon::ConnectivityConfig::mode, {"unix", "http"});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::daemon::EndpointRecord> =
    json::record("EndpointRecord", json::member("url", &daemon::EndpointRecord::url),
                 json::member("token", &daemon::EndpointRecord::token));
