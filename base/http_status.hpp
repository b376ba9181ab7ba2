// HTTP status texts shared by the service client and the web view.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin {

// The standard reason phrase of an HTTP status ("Not Found" for 404), or
// empty for a status that has none.
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace tavrin
