// Words shared by the settings records and their update body.
#pragma once

#include "base/json/record.hpp"

namespace tavrin {

enum class MeasurementSystem { Metric, Imperial, UsCustomary };

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::words_of<tavrin::MeasurementSystem> =
    json::words<MeasurementSystem>({{MeasurementSystem::Metric, "metric"},
                                    {MeasurementSystem::Imperial, "imperial"},
                                    {MeasurementSystem::UsCustomary, "us_customary"}});
