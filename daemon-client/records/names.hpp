// Words of the name registry.
#pragma once

#include "base/json/record.hpp"

namespace tavrin {

// How far a name's credential was confirmed.
enum class NameVerification {
  Verified,
  Revoked,
  Unconfirmed,
  Invalid,
  RegistrarConflict,
  RegistrarUnknown,
  RegistrarChanged
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::NameVerification> =
    json::words<NameVerification>({{NameVerification::Verified, "verified"},
                                   {NameVerification::Revoked, "revoked"},
                                   {NameVerification::Unconfirmed, "unconfirmed"},
                                   {NameVerification::Invalid, "invalid"},
                                   {NameVerification::RegistrarConflict, "registrar_conflict"},
                                   {NameVerification::RegistrarUnknown, "registrar_unknown"},
                                   {NameVerification::RegistrarChanged, "registrar_changed"}});
