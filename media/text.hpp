// Small text helpers shared by the media entry points.
#pragma once

#include <string_view>

namespace tavrin::media {

// Removes characters with the Unicode White_Space property from both ends;
// bytes that are not well-formed UTF-8 stop the trimming.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace tavrin::media
