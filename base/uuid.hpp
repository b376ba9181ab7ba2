// Random version-4 UUIDs (RFC 9562) as 36-character lowercase text.
#pragma once

#include <string>

namespace tavrin {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with y one of 8, 9, a, b.
std::string new_uuid_v4();

}  // namespace tavrin
