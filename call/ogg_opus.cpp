#include "call/ogg_opus.hpp"

#include <string_view>

namespace tavrin::call {
namespace {

constexpr std::uint8_t kFirstPage = 2;
constexpr std::uint8_t kLastPage = 4;
constexpr std::size_t kMaxPacketsPerPage = 50;
constexpr std::size_t kMaxSegments = 255;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    t[i] = r;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

void put_le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::size_t lacing_count(std::size_t len) {
  return len / 255 + 1;
}

void write_page(Bytes& out, std::uint8_t type, std::uint64_t granule, std::uint32_t serial,
                std::uint32_t sequence, std::span<const ByteView> packets) {
  const std::size_t start = out.size();
  const std::string_view capture = "OggS";
  out.insert(out.end(), capture.begin(), capture.end());
  out.push_back(0);
  out.push_back(type);
  put_le(out, granule, 8);
  put_le(out, serial, 4);
  put_le(out, sequence, 4);
  put_le(out, 0, 4);  // CRC, filled in below
  std::size_t segments = 0;
  for (ByteView p : packets) segments += lacing_count(p.size());
  out.push_back(static_cast<std::uint8_t>(segments));
  for (ByteView p : packets) {
    out.insert(out.end(), p.size() / 255, 255);
    out.push_back(static_cast<std::uint8_t>(p.size() % 255));
  }
  for (ByteView p : packets) out.insert(out.end(), p.begin(), p.end());
  std::uint32_t crc = ogg_crc32(ByteView(out).subspan(start));
  for (int i = 0; i < 4; ++i) out[start + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, 19> opus_head(std::uint8_t channels) {
  std::array<std::uint8_t, 19> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  head[8] = 1;  // version
  head[9] = channels;
  head[10] = kOpusPreSkip & 0xFF;
  head[11] = kOpusPreSkip >> 8;
  const std::uint32_t rate = 48000;
  for (int i = 0; i < 4; ++i) head[12 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
  // Output gain 0 and mapping family 0 stay zero.
  return head;
}

std::uint32_t opus_packet_samples(ByteView packet) {
  if (packet.empty()) return 0;
  const std::uint8_t toc = packet[0];
  const unsigned config = toc >> 3;
  std::uint32_t per_frame;
  if (config < 12) {
    static constexpr std::uint32_t kSilk[] = {480, 960, 1920, 2880};
    per_frame = kSilk[config & 3];
  } else if (config < 16) {
    per_frame = (config & 1) ? 960 : 480;
  } else {
    static constexpr std::uint32_t kCelt[] = {120, 240, 480, 960};
    per_frame = kCelt[config & 3];
  }
  std::uint32_t frames;
  switch (toc & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      frames = packet.size() > 1 ? (packet[1] & 0x3F) : 0;
      break;
  }
  return per_frame * frames;
}

std::uint32_t ogg_crc32(ByteView bytes) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

Bytes write_ogg_opus(std::span<const Bytes> packets, std::uint8_t channels, std::uint32_t serial) {
  Bytes out;
  std::size_t total = 0;
  for (const Bytes& p : packets) total += p.size() + 2;
  out.reserve(total + 200);

  auto head = opus_head(channels);
  ByteView head_packet[] = {head};
  write_page(out, kFirstPage, 0, serial, 0, head_packet);
  // "OpusTags", vendor length 6, vendor "tavrin", no user comments.
  static constexpr std::uint8_t kTags[] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 6, 0, 0,
                                           0,   't', 'a', 'v', 'r', 'i', 'n', 0,   0, 0, 0};
  ByteView tags_packet[] = {kTags};
  write_page(out, 0, 0, serial, 1, tags_packet);

  std::uint32_t sequence = 2;
  std::uint64_t granule = kOpusPreSkip;
  std::vector<ByteView> page;
  std::size_t segments = 0;
  for (const Bytes& p : packets) {
    if (p.empty()) continue;
    std::size_t lacing = lacing_count(p.size());
    if (!page.empty() && (page.size() == kMaxPacketsPerPage || segments + lacing > kMaxSegments)) {
      write_page(out, 0, granule, serial, sequence++, page);
      page.clear();
      segments = 0;
    }
    page.push_back(p);
    segments += lacing;
    granule += opus_packet_samples(p);
  }
  // Also the empty case: one end-of-stream page without segments.
  write_page(out, kLastPage, granule, serial, sequence, page);
  return out;
}

}  // namespace tavrin::call
