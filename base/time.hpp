// Date-time texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin {

// Reads an RFC 3339 date-time ("2024-05-01T10:00:00.250+02:00"; "T", "t" or
// a blank between date and time; "Z", "z" or an offset up to 23:59) as
// milliseconds since 1970-01-01T00:00:00Z. Digits past the millisecond are
// dropped. A leap second (:60) counts as one second past :59. None when the
// text is not such a date-time or names a day that does not exist.
std::optional<std::int64_t> rfc3339_to_unix_millis(std::string_view text);

}  // namespace tavrin
