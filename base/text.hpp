// Small text helpers shared across the libraries.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrin {

// Length in bytes of the character with the Unicode White_Space property
// that starts `text`, or 0. Bytes that are not well-formed UTF-8 are never
// white space.
std::size_t unicode_white_space_at(std::string_view text);

// Remove characters with the Unicode White_Space property from the start,
// the end, or both ends; bytes that are not well-formed UTF-8 stop the
// trimming.
std::string_view trim_unicode_white_space_start(std::string_view text);
std::string_view trim_unicode_white_space_end(std::string_view text);
std::string_view trim_unicode_white_space(std::string_view text);

// Equal ignoring ASCII case (other bytes compare exactly).
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace tavrin
