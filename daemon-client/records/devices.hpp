// Device records. A contact's peer-to-peer devices arrive only inside the
// contact ("p2p_devices") and go to the page with it, unchanged.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace tavrin {

// How the service came to know a contact's device.
enum class LanDeviceSource { Bundle, Advert, Handshake };

struct LanDevice {
  std::string node_id;
  std::optional<std::string> device_aid;
  LanDeviceSource source = LanDeviceSource::Bundle;
  std::string seen_at;

  friend bool operator==(const LanDevice&, const LanDevice&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::LanDeviceSource> =
    json::words<LanDeviceSource>({{LanDeviceSource::Bundle, "bundle"},
                                  {LanDeviceSource::Advert, "advert"},
                                  {LanDeviceSource::Handshake, "handshake"}});

// The device's own AID may also be cut off the end of the array form; the
// later members may not.
template <>
inline constexpr auto tavrin::json::record_of<tavrin::LanDevice> = json::record(
    "LanDevice", json::member("node_id", &LanDevice::node_id),
    json::member("device_aid", &LanDevice::device_aid, json::defaulted, json::omit_if_absent),
    json::member("source", &LanDevice::source), json::member("seen_at", &LanDevice::seen_at));
