// SipHash-1-3 with 128-bit output, and the perfect-hash slot rule built on it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::webview {

struct Hash128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
};

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// The three numbers a perfect-hash lookup takes from one key hash.
struct KeyHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

// Hashes a key with the keys (0, hash_key).
KeyHashes key_hashes(std::uint64_t hash_key, std::string_view key);

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// The slot of a key: (d2 + f1 * d1 + f2) mod N with 32-bit wrapping, where
// (d1, d2) is the displacement pair at g mod D. N and D must not be 0.
std::uint32_t slot_of(const KeyHashes& h, std::span<const Displacement> displacements,
                      std::uint32_t entry_count);

}  // namespace tavrin::webview
