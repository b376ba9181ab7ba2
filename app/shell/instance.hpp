// The single-instance identity: which running instance a later launch hands
// its arguments to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::shell {

inline constexpr std::string_view kAppIdentifier = "global.brantel.tavrin";
inline constexpr std::string_view kDefaultHttpEndpoint = "http://127.0.0.1:58211";
// The default socket is "tavrin-serviced.sock".
inline constexpr std::string_view kDefaultSocketStem = "tavrin-serviced";

// The label of a non-default service endpoint, from TAVRIN_SOCKET
// ("tavrin-dev.sock" -> "dev"; the default socket gives none) or TAVRIN_HTTP
// (":58300").
std::optional<std::string> instance_label();
std::optional<std::string> instance_label_from(const std::optional<std::string>& socket,
                                               const std::optional<std::string>& http);

// "global.brantel.tavrin.dev_" and the label, every character other than an
// ASCII letter or digit replaced by "_".
std::string instance_bus_identity(std::string_view label);

// The identity the single-instance guard runs under; none: no guard.
std::optional<std::string> single_instance_identity(bool multi_instance,
                                                    const std::optional<std::string>& label);

}  // namespace tavrin::shell
