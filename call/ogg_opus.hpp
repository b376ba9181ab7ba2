// Ogg Opus files (RFC 7845) built in memory from recorded Opus packets, and
// the two Opus facts the WebM writer shares: the OpusHead and packet lengths.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "call/sframe.hpp"

namespace tavrin::call {

inline constexpr std::uint16_t kOpusPreSkip = 312;

// The 19-byte OpusHead: version 1, pre-skip 312, 48 kHz, gain 0, mapping family 0.
std::array<std::uint8_t, 19> opus_head(std::uint8_t channels);

// Samples at 48 kHz in one Opus packet (RFC 6716 section 3.1); 0 when empty.
std::uint32_t opus_packet_samples(ByteView packet);

// The Ogg page checksum: polynomial 0x04C11DB7, initial 0, no reflection, no final xor.
std::uint32_t ogg_crc32(ByteView bytes);

// OpusHead page, OpusTags page, then the audio pages (at most 50 packets and
// 255 segments each, no packet split across pages), the last one marked end of stream.
Bytes write_ogg_opus(std::span<const Bytes> packets, std::uint8_t channels, std::uint32_t serial);

}  // namespace tavrin::call
