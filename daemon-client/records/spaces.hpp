// Words of shared spaces.
#pragma once

#include "base/json/record.hpp"

namespace tavrin {

enum class SpacePreset { Collaborate, ReadOnly, DataRoom };

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::SpacePreset> =
    json::words<SpacePreset>({{SpacePreset::Collaborate, "collaborate"},
                              {SpacePreset::ReadOnly, "read_only"},
                              {SpacePreset::DataRoom, "data_room"}});
