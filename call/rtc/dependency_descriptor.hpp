// The dependency descriptor RTP header extension (as AV1's RTP payload format
// defines it, appendix A): what frame a packet belongs to, whether it starts or ends it,
// and which earlier frames it depends on, readable without the payload. Raw
// packetisation carries opaque (encrypted) frames, so this is where frame
// ids and dependencies travel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::call::rtc::dd {

struct FrameTemplate {
  int spatial_id = 0;
  int temporal_id = 0;
  std::vector<std::uint8_t> dtis;  // one per decode target, 0..3
  std::vector<int> fdiffs;         // frame-number distances of dependencies
  std::vector<int> chain_fdiffs;
};

struct Structure {
  int template_id_offset = 0;
  int decode_targets = 1;
  int chains = 0;
  std::vector<FrameTemplate> templates;
  std::vector<int> protected_by;                 // per decode target, when chains > 0
  std::vector<std::pair<int, int>> resolutions;  // per spatial layer
};

struct Descriptor {
  bool start_of_frame = false;
  bool end_of_frame = false;
  int template_id = 0;
  std::uint16_t frame_number = 0;
  std::optional<Structure> structure;  // attached to key frames
  std::optional<std::vector<int>> custom_fdiffs;
};

// The one-layer structure our senders use: template 0 for key frames (no
// dependencies), template 1 for delta frames on the frame before.
Structure single_layer_structure(int width, int height);

std::vector<std::uint8_t> write(const Descriptor& d);
// `structure` is the latest one received; a descriptor carrying its own is
// read with that. None when malformed or when it names an unknown template.
std::optional<Descriptor> read(std::span<const std::uint8_t> bytes, const Structure* structure);

// The dependencies of a frame as frame-number distances.
std::vector<int> fdiffs_of(const Descriptor& d, const Structure& structure);

}  // namespace tavrin::call::rtc::dd
