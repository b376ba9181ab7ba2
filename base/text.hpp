// Small text helpers shared across the libraries.
#pragma once

#include <string_view>

namespace tavrin {

// Removes characters with the Unicode White_Space property from both ends;
// bytes that are not well-formed UTF-8 stop the trimming.
std::string_view trim_unicode_white_space(std::string_view text);

// Equal ignoring ASCII case (other bytes compare exactly).
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace tavrin
