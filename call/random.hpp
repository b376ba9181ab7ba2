// Random values for throwaway identifiers and local keys.
#pragma once

#include <cstdint>

namespace tavrin::call {

// 64 bits from the system's random source; fit for key material.
std::uint64_t random_u64();

}  // namespace tavrin::call
