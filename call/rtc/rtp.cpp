#include "call/rtc/rtp.hpp"

#include <algorithm>

namespace tavrin::call::rtc {
namespace {

// Network byte order, for RTP and RTCP alike.
std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

}  // namespace
}  // namespace tavrin::call::rtc

namespace tavrin::call::rtc::rtp {
namespace {

struct Element {
  int id;
  std::span<const std::uint8_t> data;
};

std::vector<Element> elements_of(const Packet& p, const ExtensionMap& map,
                                 std::uint8_t (&scratch)[2]) {
  std::vector<Element> out;
  if (map.mid != 0 && !p.mid.empty()) {
    out.push_back(
        {map.mid, std::span(reinterpret_cast<const std::uint8_t*>(p.mid.data()), p.mid.size())});
  }
  if (map.transport_cc != 0 && p.transport_sequence) {
    scratch[0] = static_cast<std::uint8_t>(*p.transport_sequence >> 8);
    scratch[1] = static_cast<std::uint8_t>(*p.transport_sequence);
    out.push_back({map.transport_cc, std::span(scratch, 2)});
  }
  if (map.dependency_descriptor != 0 && !p.dependency_descriptor.empty()) {
    out.push_back({map.dependency_descriptor, p.dependency_descriptor});
  }
  return out;
}

bool one_byte_form(const std::vector<Element>& elements) {
  return std::all_of(elements.begin(), elements.end(), [](const Element& e) {
    return e.id >= 1 && e.id <= 14 && !e.data.empty() && e.data.size() <= 16;
  });
}

std::size_t extension_size(const std::vector<Element>& elements) {
  if (elements.empty()) return 0;
  const bool one = one_byte_form(elements);
  std::size_t body = 0;
  for (const auto& e : elements) body += (one ? 1 : 2) + e.data.size();
  return 4 + ((body + 3) & ~std::size_t{3});
}

}  // namespace

bool looks_like_rtcp(std::span<const std::uint8_t> b) {
  return b.size() >= 8 && (b[0] & 0xC0) == 0x80 && b[1] >= 192 && b[1] <= 223;
}

bool newer(std::uint16_t a, std::uint16_t b) {
  return a != b && static_cast<std::uint16_t>(a - b) < 0x8000;
}

std::int64_t SequenceUnwrapper::unwrap(std::uint16_t value) {
  if (!last_) {
    last_ = value;
    return *last_;
  }
  const std::uint16_t previous = static_cast<std::uint16_t>(*last_ & 0xFFFF);
  const std::int16_t step = static_cast<std::int16_t>(static_cast<std::uint16_t>(value - previous));
  const std::int64_t result = *last_ + step;
  if (result > *last_) last_ = result;
  return result;
}

std::optional<Packet> parse(std::span<const std::uint8_t> b, const ExtensionMap& map) {
  if (b.size() < 12 || (b[0] & 0xC0) != 0x80) return std::nullopt;
  Packet p;
  const bool padding = (b[0] & 0x20) != 0;
  const bool extension = (b[0] & 0x10) != 0;
  const std::size_t csrcs = b[0] & 0x0F;
  p.marker = (b[1] & 0x80) != 0;
  p.payload_type = b[1] & 0x7F;
  p.sequence = u16(&b[2]);
  p.timestamp = u32(&b[4]);
  p.ssrc = u32(&b[8]);
  std::size_t at = 12 + 4 * csrcs;
  if (at > b.size()) return std::nullopt;
  if (extension) {
    if (b.size() - at < 4) return std::nullopt;
    const std::uint16_t profile = u16(&b[at]);
    const std::size_t length = std::size_t{u16(&b[at + 2])} * 4;
    at += 4;
    if (b.size() - at < length) return std::nullopt;
    const std::uint8_t* e = &b[at];
    const std::size_t end = length;
    std::size_t i = 0;
    const auto take = [&](int id, const std::uint8_t* data, std::size_t size) {
      if (id == map.mid && map.mid != 0) {
        p.mid.assign(reinterpret_cast<const char*>(data), size);
      } else if (id == map.transport_cc && map.transport_cc != 0 && size == 2) {
        p.transport_sequence = u16(data);
      } else if (id == map.dependency_descriptor && map.dependency_descriptor != 0) {
        p.dependency_descriptor.assign(data, data + size);
      }
    };
    if (profile == 0xBEDE) {
      while (i < end) {
        const int id = e[i] >> 4;
        if (id == 0) {
          ++i;  // padding
          continue;
        }
        if (id == 15) break;
        const std::size_t size = (e[i] & 0x0F) + 1u;
        if (end - i - 1 < size) return std::nullopt;
        take(id, &e[i + 1], size);
        i += 1 + size;
      }
    } else if ((profile & 0xFFF0) == 0x1000) {
      while (i < end) {
        const int id = e[i];
        if (id == 0) {
          ++i;
          continue;
        }
        if (end - i < 2) return std::nullopt;
        const std::size_t size = e[i + 1];
        if (end - i - 2 < size) return std::nullopt;
        take(id, &e[i + 2], size);
        i += 2 + size;
      }
    }
    at += length;
  }
  std::size_t payload_end = b.size();
  if (padding) {
    if (payload_end == at) return std::nullopt;
    const std::size_t pad = b[payload_end - 1];
    if (pad == 0 || pad > payload_end - at) return std::nullopt;
    payload_end -= pad;
  }
  p.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                   b.begin() + static_cast<std::ptrdiff_t>(payload_end));
  return p;
}

std::size_t header_size(const Packet& packet, const ExtensionMap& map) {
  std::uint8_t scratch[2];
  return 12 + extension_size(elements_of(packet, map, scratch));
}

std::vector<std::uint8_t> write(const Packet& p, const ExtensionMap& map) {
  std::uint8_t scratch[2];
  const auto elements = elements_of(p, map, scratch);
  std::vector<std::uint8_t> out;
  out.reserve(12 + extension_size(elements) + p.payload.size() + 32);
  out.push_back(static_cast<std::uint8_t>(0x80 | (elements.empty() ? 0 : 0x10)));
  out.push_back(static_cast<std::uint8_t>((p.marker ? 0x80 : 0) | (p.payload_type & 0x7F)));
  put16(out, p.sequence);
  put32(out, p.timestamp);
  put32(out, p.ssrc);
  if (!elements.empty()) {
    const bool one = one_byte_form(elements);
    const std::size_t start = out.size();
    put16(out, one ? 0xBEDE : 0x1000);
    put16(out, 0);
    for (const auto& e : elements) {
      if (one) {
        out.push_back(static_cast<std::uint8_t>(e.id << 4 | (e.data.size() - 1)));
      } else {
        out.push_back(static_cast<std::uint8_t>(e.id));
        out.push_back(static_cast<std::uint8_t>(e.data.size()));
      }
      out.insert(out.end(), e.data.begin(), e.data.end());
    }
    while ((out.size() - start) % 4 != 0) out.push_back(0);
    const std::size_t words = (out.size() - start - 4) / 4;
    out[start + 2] = static_cast<std::uint8_t>(words >> 8);
    out[start + 3] = static_cast<std::uint8_t>(words);
  }
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

}  // namespace tavrin::call::rtc::rtp

namespace tavrin::call::rtc::rtcp {
namespace {

constexpr std::uint8_t kSr = 200;
constexpr std::uint8_t kRr = 201;
constexpr std::uint8_t kSdes = 202;
constexpr std::uint8_t kBye = 203;
constexpr std::uint8_t kRtpfb = 205;
constexpr std::uint8_t kPsfb = 206;

// Starts a packet; `finish` fills in the length and pads to 32 bits.
std::size_t begin(std::vector<std::uint8_t>& out, std::uint8_t count, std::uint8_t type) {
  const std::size_t start = out.size();
  out.push_back(static_cast<std::uint8_t>(0x80 | (count & 0x1F)));
  out.push_back(type);
  put16(out, 0);
  return start;
}

void finish(std::vector<std::uint8_t>& out, std::size_t start, bool pad_with_count = false) {
  std::size_t pad = (4 - (out.size() - start) % 4) % 4;
  if (pad != 0 && pad_with_count) {
    for (std::size_t i = 1; i < pad; ++i) out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(pad));
    out[start] |= 0x20;
  } else {
    for (std::size_t i = 0; i < pad; ++i) out.push_back(0);
  }
  const std::size_t words = (out.size() - start) / 4 - 1;
  out[start + 2] = static_cast<std::uint8_t>(words >> 8);
  out[start + 3] = static_cast<std::uint8_t>(words);
}

ReportBlock read_block(const std::uint8_t* p) {
  ReportBlock b;
  b.ssrc = u32(p);
  b.fraction_lost = p[4];
  std::int32_t lost = static_cast<std::int32_t>(p[5]) << 16 | p[6] << 8 | p[7];
  if ((lost & 0x800000) != 0) lost -= 0x1000000;
  b.cumulative_lost = lost;
  b.extended_highest_sequence = u32(p + 8);
  b.jitter = u32(p + 12);
  b.last_sender_report = u32(p + 16);
  b.delay_since_last_sender_report = u32(p + 20);
  return b;
}

void write_block(const ReportBlock& b, std::vector<std::uint8_t>& out) {
  put32(out, b.ssrc);
  out.push_back(b.fraction_lost);
  const std::int32_t lost = std::clamp(b.cumulative_lost, -0x800000, 0x7FFFFF);
  const std::uint32_t bits = static_cast<std::uint32_t>(lost) & 0xFFFFFF;
  out.push_back(static_cast<std::uint8_t>(bits >> 16));
  out.push_back(static_cast<std::uint8_t>(bits >> 8));
  out.push_back(static_cast<std::uint8_t>(bits));
  put32(out, b.extended_highest_sequence);
  put32(out, b.jitter);
  put32(out, b.last_sender_report);
  put32(out, b.delay_since_last_sender_report);
}

std::optional<TransportFeedback> read_transport_feedback(const std::uint8_t* p, std::size_t n) {
  if (n < 16) return std::nullopt;
  TransportFeedback f;
  f.sender_ssrc = u32(p);
  f.media_ssrc = u32(p + 4);
  f.base_sequence = u16(p + 8);
  const std::size_t count = u16(p + 10);
  const std::uint32_t reference = static_cast<std::uint32_t>(p[12]) << 16 | p[13] << 8 | p[14];
  f.reference_time_us = static_cast<std::int64_t>(reference) * 64000;
  f.feedback_count = p[15];
  std::size_t at = 16;
  std::vector<std::uint8_t> symbols;
  symbols.reserve(count);
  while (symbols.size() < count) {
    if (n - at < 2) return std::nullopt;
    const std::uint16_t chunk = u16(p + at);
    at += 2;
    if ((chunk & 0x8000) == 0) {
      const std::uint8_t symbol = (chunk >> 13) & 0x03;
      const std::size_t run = chunk & 0x1FFF;
      for (std::size_t i = 0; i < run && symbols.size() < count; ++i) symbols.push_back(symbol);
    } else if ((chunk & 0x4000) == 0) {
      for (int i = 13; i >= 0 && symbols.size() < count; --i) {
        symbols.push_back(static_cast<std::uint8_t>((chunk >> i) & 0x01));
      }
    } else {
      for (int i = 6; i >= 0 && symbols.size() < count; --i) {
        symbols.push_back(static_cast<std::uint8_t>((chunk >> (2 * i)) & 0x03));
      }
    }
  }
  std::int64_t time = f.reference_time_us;
  f.packets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    TransportFeedback::Status s;
    s.sequence = static_cast<std::uint16_t>(f.base_sequence + i);
    if (symbols[i] == 1) {
      if (n - at < 1) return std::nullopt;
      time += std::int64_t{p[at]} * 250;
      at += 1;
      s.arrival_us = time;
    } else if (symbols[i] == 2) {
      if (n - at < 2) return std::nullopt;
      time += std::int64_t{static_cast<std::int16_t>(u16(p + at))} * 250;
      at += 2;
      s.arrival_us = time;
    } else if (symbols[i] == 3) {
      return std::nullopt;
    }
    f.packets.push_back(s);
  }
  return f;
}

}  // namespace

std::vector<Message> parse(std::span<const std::uint8_t> b) {
  std::vector<Message> out;
  std::size_t at = 0;
  while (b.size() - at >= 4) {
    const std::uint8_t* h = &b[at];
    if ((h[0] & 0xC0) != 0x80) break;
    const std::size_t size = (std::size_t{u16(h + 2)} + 1) * 4;
    if (size > b.size() - at) break;
    std::size_t body = size - 4;
    if ((h[0] & 0x20) != 0) {
      const std::size_t pad = h[size - 1];
      if (pad == 0 || pad > body) break;
      body -= pad;
    }
    const std::uint8_t count = h[0] & 0x1F;
    const std::uint8_t type = h[1];
    const std::uint8_t* p = h + 4;
    bool ok = true;
    switch (type) {
      case kSr: {
        if (body < 24 + std::size_t{count} * 24) {
          ok = false;
          break;
        }
        SenderReport sr;
        sr.ssrc = u32(p);
        sr.ntp = static_cast<std::uint64_t>(u32(p + 4)) << 32 | u32(p + 8);
        sr.rtp_timestamp = u32(p + 12);
        sr.packet_count = u32(p + 16);
        sr.octet_count = u32(p + 20);
        for (int i = 0; i < count; ++i) sr.blocks.push_back(read_block(p + 24 + 24 * i));
        out.emplace_back(std::move(sr));
        break;
      }
      case kRr: {
        if (body < 4 + std::size_t{count} * 24) {
          ok = false;
          break;
        }
        ReceiverReport rr;
        rr.ssrc = u32(p);
        for (int i = 0; i < count; ++i) rr.blocks.push_back(read_block(p + 4 + 24 * i));
        out.emplace_back(std::move(rr));
        break;
      }
      case kSdes: {
        std::size_t i = 0;
        for (int chunk = 0; chunk < count && ok; ++chunk) {
          if (body - i < 4) {
            ok = false;
            break;
          }
          Sdes s;
          s.ssrc = u32(p + i);
          i += 4;
          while (true) {
            if (i >= body) {
              ok = false;
              break;
            }
            const std::uint8_t item = p[i];
            if (item == 0) {
              i = (i + 4) & ~std::size_t{3};  // to the next 32-bit boundary
              break;
            }
            if (body - i < 2 || body - i - 2 < p[i + 1]) {
              ok = false;
              break;
            }
            if (item == 1) s.cname.assign(reinterpret_cast<const char*>(p + i + 2), p[i + 1]);
            i += 2 + p[i + 1];
          }
          if (ok) out.emplace_back(std::move(s));
        }
        break;
      }
      case kBye: {
        if (body < std::size_t{count} * 4) {
          ok = false;
          break;
        }
        Bye bye;
        for (int i = 0; i < count; ++i) bye.ssrcs.push_back(u32(p + 4 * i));
        out.emplace_back(std::move(bye));
        break;
      }
      case kRtpfb: {
        if (body < 8) {
          ok = false;
          break;
        }
        if (count == 1) {
          Nack nack;
          nack.sender_ssrc = u32(p);
          nack.media_ssrc = u32(p + 4);
          for (std::size_t i = 8; i + 4 <= body; i += 4) {
            const std::uint16_t pid = u16(p + i);
            const std::uint16_t blp = u16(p + i + 2);
            nack.sequences.push_back(pid);
            for (int bit = 0; bit < 16; ++bit) {
              if ((blp >> bit) & 1)
                nack.sequences.push_back(static_cast<std::uint16_t>(pid + bit + 1));
            }
          }
          out.emplace_back(std::move(nack));
        } else if (count == 15) {
          auto f = read_transport_feedback(p, body);
          if (!f) {
            ok = false;
            break;
          }
          out.emplace_back(std::move(*f));
        }
        break;
      }
      case kPsfb: {
        if (body < 8) {
          ok = false;
          break;
        }
        if (count == 1) {
          out.emplace_back(Pli{u32(p), u32(p + 4)});
        } else if (count == 4) {
          Fir fir;
          fir.sender_ssrc = u32(p);
          for (std::size_t i = 8; i + 8 <= body; i += 8) {
            fir.entries.push_back(Fir::Entry{u32(p + i), p[i + 4]});
          }
          out.emplace_back(std::move(fir));
        }
        break;
      }
      default:
        break;  // not ours to read; skipped
    }
    if (!ok) break;
    at += size;
  }
  return out;
}

void write(const SenderReport& m, std::vector<std::uint8_t>& out) {
  const std::size_t start = begin(out, static_cast<std::uint8_t>(m.blocks.size()), kSr);
  put32(out, m.ssrc);
  put32(out, static_cast<std::uint32_t>(m.ntp >> 32));
  put32(out, static_cast<std::uint32_t>(m.ntp));
  put32(out, m.rtp_timestamp);
  put32(out, m.packet_count);
  put32(out, m.octet_count);
  for (const auto& b : m.blocks) write_block(b, out);
  finish(out, start);
}

void write(const ReceiverReport& m, std::vector<std::uint8_t>& out) {
  const std::size_t start = begin(out, static_cast<std::uint8_t>(m.blocks.size()), kRr);
  put32(out, m.ssrc);
  for (const auto& b : m.blocks) write_block(b, out);
  finish(out, start);
}

void write(const Sdes& m, std::vector<std::uint8_t>& out) {
  const std::size_t start = begin(out, 1, kSdes);
  put32(out, m.ssrc);
  const std::size_t length = std::min<std::size_t>(m.cname.size(), 255);
  out.push_back(1);
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), m.cname.begin(), m.cname.begin() + static_cast<std::ptrdiff_t>(length));
  out.push_back(0);  // end of items
  finish(out, start);
}

void write(const Bye& m, std::vector<std::uint8_t>& out) {
  const std::size_t start = begin(out, static_cast<std::uint8_t>(m.ssrcs.size()), kBye);
  for (auto s : m.ssrcs) put32(out, s);
  finish(out, start);
}

void write(const Nack& m, std::vector<std::uint8_t>& out) {
  const std::size_t start = begin(out, 1, kRtpfb);
  put32(out, m.sender_ssrc);
  put32(out, m.media_ssrc);
  std::vector<std::uint16_t> sorted = m.sequences;
  std::sort(sorted.begin(), sorted.end(),
            [](std::uint16_t a, std::uint16_t b) { return rtp::newer(b, a); });
  std::size_t i = 0;
  while (i < sorted.size()) {
    const std::uint16_t pid = sorted[i];
    std::uint16_t blp = 0;
    std::size_t j = i + 1;
    while (j < sorted.size()) {
      const std::uint16_t diff = static_cast<std::uint16_t>(sorted[j] - pid);
      if (diff == 0) {
        ++j;
        continue;
      }
      if (diff > 16) break;
      blp |= static_cast<std::uint16_t>(1u << (diff - 1));
      ++j;
    }
    put16(out, pid);
    put16(out, blp);
    i = j;
  }
  finish(out, start);
}

void write(const Pli& m, std::vector<std::uint8_t>& out) {
  const std::size_t start = begin(out, 1, kPsfb);
  put32(out, m.sender_ssrc);
  put32(out, m.media_ssrc);
  finish(out, start);
}

void write(const Fir& m, std::vector<std::uint8_t>& out) {
  const std::size_t start = begin(out, 4, kPsfb);
  put32(out, m.sender_ssrc);
  put32(out, 0);
  for (const auto& e : m.entries) {
    put32(out, e.ssrc);
    out.push_back(e.sequence);
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
  }
  finish(out, start);
}

void write(const TransportFeedback& m, std::vector<std::uint8_t>& out) {
  const std::size_t start = begin(out, 15, kRtpfb);
  put32(out, m.sender_ssrc);
  put32(out, m.media_ssrc);
  put16(out, m.base_sequence);
  const std::size_t count = std::min<std::size_t>(m.packets.size(), 0xFFFF);
  put16(out, static_cast<std::uint16_t>(count));
  const std::uint32_t reference = static_cast<std::uint32_t>(m.reference_time_us / 64000);
  out.push_back(static_cast<std::uint8_t>(reference >> 16));
  out.push_back(static_cast<std::uint8_t>(reference >> 8));
  out.push_back(static_cast<std::uint8_t>(reference));
  out.push_back(m.feedback_count);
  // Symbols and deltas: 0 lost, 1 small delta (one byte), 2 large (two).
  std::vector<std::uint8_t> symbols(count, 0);
  std::vector<std::int64_t> deltas;
  std::int64_t previous = static_cast<std::int64_t>(reference) * 64000;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& s = m.packets[i];
    if (!s.arrival_us) continue;
    std::int64_t delta =
        (*s.arrival_us - previous + (*s.arrival_us >= previous ? 125 : -125)) / 250;
    delta = std::clamp<std::int64_t>(delta, -32768, 32767);
    previous += delta * 250;
    symbols[i] = delta >= 0 && delta <= 255 ? 1 : 2;
    deltas.push_back(delta);
  }
  std::size_t i = 0;
  while (i < count) {
    // A run of one symbol, as long as it is worth a chunk of its own.
    std::size_t run = 1;
    while (i + run < count && symbols[i + run] == symbols[i] && run < 0x1FFF) ++run;
    if (run >= 14) {
      put16(out, static_cast<std::uint16_t>(symbols[i] << 13 | run));
      i += run;
      continue;
    }
    const std::size_t take14 = std::min<std::size_t>(14, count - i);
    const bool small = std::all_of(symbols.begin() + static_cast<std::ptrdiff_t>(i),
                                   symbols.begin() + static_cast<std::ptrdiff_t>(i + take14),
                                   [](std::uint8_t s) { return s <= 1; });
    if (small) {
      std::uint16_t chunk = 0x8000;
      for (std::size_t k = 0; k < take14; ++k) {
        chunk |= static_cast<std::uint16_t>(symbols[i + k] << (13 - k));
      }
      put16(out, chunk);
      i += take14;
    } else {
      const std::size_t take7 = std::min<std::size_t>(7, count - i);
      std::uint16_t chunk = 0xC000;
      for (std::size_t k = 0; k < take7; ++k) {
        chunk |= static_cast<std::uint16_t>(symbols[i + k] << (2 * (6 - k)));
      }
      put16(out, chunk);
      i += take7;
    }
  }
  std::size_t d = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (symbols[k] == 1) {
      out.push_back(static_cast<std::uint8_t>(deltas[d++]));
    } else if (symbols[k] == 2) {
      put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(deltas[d++])));
    }
  }
  finish(out, start, true);
}

std::uint64_t ntp_from_unix_us(std::int64_t unix_us) {
  const std::uint64_t seconds = static_cast<std::uint64_t>(unix_us / 1000000) + 2208988800ull;
  const std::uint64_t fraction = (static_cast<std::uint64_t>(unix_us % 1000000) << 32) / 1000000ull;
  return seconds << 32 | fraction;
}

std::uint32_t compact_ntp(std::uint64_t ntp) {
  return static_cast<std::uint32_t>(ntp >> 16);
}

}  // namespace tavrin::call::rtc::rtcp
