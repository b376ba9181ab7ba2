#include "call/webm.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "call/ogg_opus.hpp"

namespace tavrin::call {
namespace {

constexpr std::uint32_t kEbml = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kSeekHead = 0x114D9B74;
constexpr std::uint32_t kSeek = 0x4DBB;
constexpr std::uint32_t kSeekId = 0x53AB;
constexpr std::uint32_t kSeekPosition = 0x53AC;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kCues = 0x1C53BB6B;
constexpr std::uint32_t kTimecode = 0xE7;
constexpr std::uint32_t kSimpleBlock = 0xA3;

constexpr std::int64_t kClusterSpanMs = 5000;

class Ebml {
 public:
  Bytes bytes;

  void id(std::uint32_t id) {
    int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
    for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  }
  void size(std::uint64_t size) {
    int n = 1;
    while (n <= 8 && size >= (std::uint64_t{1} << (7 * n)) - 1) ++n;
    // Recordings are bounded in length: sizes here are far below 2^56.
    if (n > 8) std::abort();
    std::uint64_t v = size | (std::uint64_t{1} << (7 * n));
    for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Ebml& master(std::uint32_t id, const Ebml& content) { return raw(id, content.bytes); }
  Ebml& raw(std::uint32_t element, ByteView content) {
    id(element);
    size(content.size());
    bytes.insert(bytes.end(), content.begin(), content.end());
    return *this;
  }
  Ebml& uint(std::uint32_t element, std::uint64_t v) {
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    return fixed_uint(element, v, n);
  }
  Ebml& fixed_uint(std::uint32_t element, std::uint64_t v, int n) {
    id(element);
    size(static_cast<std::uint64_t>(n));
    for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Ebml& real(std::uint32_t element, double v) {
    return fixed_uint(element, std::bit_cast<std::uint64_t>(v), 8);
  }
  Ebml& text(std::uint32_t element, std::string_view s) {
    return raw(element, ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
};

struct Vp8Size {
  std::uint64_t width, height;
};

std::optional<Vp8Size> usable_key_frame(const RecordedFrame& f) {
  const Bytes& d = f.data;
  if (!f.key_frame || d.size() < 10 || (d[0] & 1) != 0) return std::nullopt;
  if (d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return std::nullopt;
  std::uint64_t w = d[6] | (std::uint64_t{d[7] & 0x3Fu} << 8);
  std::uint64_t h = d[8] | (std::uint64_t{d[9] & 0x3Fu} << 8);
  if (w == 0 || h == 0) return std::nullopt;
  return Vp8Size{w, h};
}

struct Cluster {
  std::int64_t start;
  Ebml content;
};

Ebml seek_head(std::uint64_t info, std::uint64_t tracks, std::uint64_t cues) {
  Ebml seeks;
  for (auto [target, pos] : {std::pair{kInfo, info}, {kTracks, tracks}, {kCues, cues}}) {
    Ebml seek;
    seek.fixed_uint(kSeekId, target, 4).fixed_uint(kSeekPosition, pos, 8);
    seeks.master(kSeek, seek);
  }
  Ebml head;
  head.master(kSeekHead, seeks);
  return head;
}

}  // namespace

void sort_webm_frames(std::vector<WebmBlock>& blocks) {
  std::stable_sort(blocks.begin(), blocks.end(), [](const WebmBlock& a, const WebmBlock& b) {
    return a.time != b.time ? a.time < b.time : a.track < b.track;
  });
}

Bytes write_webm(std::span<const RecordedFrame> video, std::span<const RecordedFrame> audio,
                 std::uint8_t channels) {
  // The file opens at the first usable VP8 key frame; earlier video is left out.
  std::optional<Vp8Size> size;
  std::size_t first_key = 0;
  for (; first_key < video.size(); ++first_key) {
    if ((size = usable_key_frame(video[first_key]))) break;
  }

  std::optional<std::int64_t> start;
  auto note = [&](std::int64_t t) { start = start ? std::min(*start, t) : t; };
  if (size) {
    for (std::size_t i = first_key; i < video.size(); ++i) note(video[i].time_ms);
  }
  for (const RecordedFrame& a : audio) note(a.time_ms);
  const std::int64_t t0 = start.value_or(0);

  std::vector<WebmBlock> blocks;
  if (size) {
    blocks.push_back({0, 1, true, video[first_key].data});
    for (std::size_t i = first_key + 1; i < video.size(); ++i) {
      blocks.push_back({video[i].time_ms - t0, 1, video[i].key_frame, video[i].data});
    }
  }
  for (const RecordedFrame& a : audio) {
    if (!a.data.empty()) blocks.push_back({a.time_ms - t0, 2, true, a.data});
  }
  sort_webm_frames(blocks);

  std::int64_t duration = blocks.empty() ? 0 : blocks.back().time;
  if (!audio.empty()) duration += opus_packet_samples(audio.back().data) / 48;

  std::vector<Cluster> clusters;
  for (const WebmBlock& b : blocks) {
    if (clusters.empty() || (b.track == 1 && b.key) ||
        b.time - clusters.back().start >= kClusterSpanMs) {
      clusters.push_back({b.time, {}});
      clusters.back().content.uint(kTimecode, static_cast<std::uint64_t>(b.time));
    }
    Cluster& c = clusters.back();
    auto relative = static_cast<std::uint16_t>(b.time - c.start);
    Ebml& e = c.content;
    e.id(kSimpleBlock);
    e.size(4 + b.data.size());
    e.bytes.push_back(static_cast<std::uint8_t>(0x80 | b.track));
    e.bytes.push_back(static_cast<std::uint8_t>(relative >> 8));
    e.bytes.push_back(static_cast<std::uint8_t>(relative));
    e.bytes.push_back(b.key ? 0x80 : 0x00);
    e.bytes.insert(e.bytes.end(), b.data.begin(), b.data.end());
  }

  Ebml header, header_content;
  header_content.uint(0x4286, 1).uint(0x42F7, 1).uint(0x42F2, 4).uint(0x42F3, 8);
  header_content.text(0x4282, "webm").uint(0x4287, 4).uint(0x4285, 2);
  header.master(kEbml, header_content);

  Ebml info, info_content;
  info_content.uint(0x2AD7B1, 1'000'000).text(0x4D80, "tavrin").text(0x5741, "tavrin");
  info_content.real(0x4489, static_cast<double>(duration));
  info.master(kInfo, info_content);

  Ebml tracks, entries;
  if (size) {
    Ebml entry, pixels;
    pixels.uint(0xB0, size->width).uint(0xBA, size->height);
    entry.uint(0xD7, 1).uint(0x73C5, 1).uint(0x83, 1).text(0x86, "V_VP8").master(0xE0, pixels);
    entries.master(0xAE, entry);
  }
  {
    Ebml entry, sound;
    auto head = opus_head(channels);
    sound.real(0xB5, 48000.0).uint(0x9F, channels);
    entry.uint(0xD7, 2).uint(0x73C5, 2).uint(0x83, 2).text(0x86, "A_OPUS").raw(0x63A2, head);
    entry.uint(0x56AA, 6'500'000).uint(0x56BB, 80'000'000).master(0xE1, sound);
    entries.master(0xAE, entry);
  }
  tracks.master(kTracks, entries);

  // Positions count from the first byte of the Segment's content; the seek
  // head has fixed-width fields, so its size is known before the positions.
  const std::uint64_t info_pos = seek_head(0, 0, 0).bytes.size();
  const std::uint64_t tracks_pos = info_pos + info.bytes.size();
  std::uint64_t pos = tracks_pos + tracks.bytes.size();
  Ebml cluster_bytes, cue_points;
  const std::uint64_t cue_track = size ? 1 : 2;
  for (const Cluster& c : clusters) {
    Ebml point, positions;
    positions.uint(0xF7, cue_track).uint(0xF1, pos);
    point.uint(0xB3, static_cast<std::uint64_t>(c.start)).master(0xB7, positions);
    cue_points.master(0xBB, point);
    std::size_t before = cluster_bytes.bytes.size();
    cluster_bytes.master(kCluster, c.content);
    pos += cluster_bytes.bytes.size() - before;
  }
  Ebml cues;
  cues.master(kCues, cue_points);

  Ebml segment_content = seek_head(info_pos, tracks_pos, pos);
  Bytes& s = segment_content.bytes;
  for (const Ebml* part : {&info, &tracks, &cluster_bytes, &cues}) {
    s.insert(s.end(), part->bytes.begin(), part->bytes.end());
  }
  header.master(kSegment, segment_content);
  return std::move(header.bytes);
}

}  // namespace tavrin::call
