// Random tokens, digests and comparisons for the proxy's secrets. None of
// these values may reach a log line.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavrin::proxy {

using Digest = std::array<std::uint8_t, 32>;

// Bytes from the operating system (getrandom, else /dev/urandom).
Result<void> fill_random(std::span<std::uint8_t> out);

// URL-safe Base64 without padding: 32 bytes give 43 characters.
std::string encode_token(std::span<const std::uint8_t> bytes);

// A fresh 43-character token from 32 random bytes.
Result<std::string> new_random_token();

Digest sha256(std::span<const std::uint8_t> bytes);
Digest sha256(std::string_view text);

// The grant id of a token: its SHA-256 digest as 64 lower-case hex digits.
std::string grant_id_for_token(std::string_view token);

// Equality whose time depends only on the two lengths.
bool constant_time_equal(std::string_view a, std::string_view b);
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace tavrin::proxy
