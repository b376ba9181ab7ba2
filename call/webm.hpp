// WebM files (Matroska, DocType "webm") built in memory from recorded frames:
// one VP8 video track and one Opus audio track, no re-encoding, every element
// with its exact size, with a seek head and cues.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "call/sframe.hpp"

namespace tavrin::call {

// One recorded encoded frame, before SFrame protection.
struct RecordedFrame {
  Bytes data;
  std::int64_t time_ms = 0;  // WebRTC's millisecond clock when the frame was sent
  bool key_frame = false;    // always true for audio
};

// One block of the file: time from the start of the file in ms, track 1 video
// or 2 audio.
struct WebmBlock {
  std::int64_t time = 0;
  std::uint64_t track = 0;
  bool key = false;
  ByteView data;
};

// Stable sort by (time, track): at equal times video comes before audio.
void sort_webm_frames(std::vector<WebmBlock>& blocks);

Bytes write_webm(std::span<const RecordedFrame> video, std::span<const RecordedFrame> audio,
                 std::uint8_t channels);

}  // namespace tavrin::call
