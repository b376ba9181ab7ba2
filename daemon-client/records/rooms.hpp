// Words of data rooms: agreements, guest links and capability reasons.
#pragma once

#include "base/json/record.hpp"
#include "daemon-client/records/room_policy.hpp"

namespace tavrin {

enum class AgreementKind { Sign, Acknowledge };
enum class GuestLinkPurpose { Document, Invitation };
// Why a room capability, or its guest links, are unavailable.
enum class CapabilityReason {
  ServerTooOld,
  DisabledByOperator,
  NotInTier,
  LinkCapReached,
  Offline
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::AgreementKind> = json::words<AgreementKind>(
    {{AgreementKind::Sign, "sign"}, {AgreementKind::Acknowledge, "acknowledge"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::GuestLinkPurpose> =
    json::words<GuestLinkPurpose>({{GuestLinkPurpose::Document, "document"},
                                   {GuestLinkPurpose::Invitation, "invitation"}});

template <>
inline constexpr auto tavrin::json::words_of<tavrin::CapabilityReason> =
    json::words<CapabilityReason>({{CapabilityReason::ServerTooOld, "server_too_old"},
                                   {CapabilityReason::DisabledByOperator, "disabled_by_operator"},
                                   {CapabilityReason::NotInTier, "not_in_tier"},
                                   {CapabilityReason::LinkCapReached, "link_cap_reached"},
                                   {CapabilityReason::Offline, "offline"}});
