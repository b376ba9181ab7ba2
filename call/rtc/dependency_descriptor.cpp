#include "call/rtc/dependency_descriptor.hpp"

namespace tavrin::call::rtc::dd {
namespace {

constexpr int kMaxTemplates = 64;
constexpr int kMaxDecodeTargets = 32;
constexpr int kMaxSpatialLayers = 4;

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Reads `n` bits (n <= 32); sets the failure flag past the end.
  std::uint32_t f(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (at_ >= bytes_.size() * 8) {
        failed_ = true;
        return 0;
      }
      v = v << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
      ++at_;
    }
    return v;
  }
  std::uint32_t ns(std::uint32_t n) {
    int w = 0;
    for (std::uint32_t x = n; x != 0; x >>= 1) ++w;
    const std::uint32_t m = (1u << w) - n;
    const std::uint32_t v = f(w - 1);
    if (v < m) return v;
    return (v << 1) - m + f(1);
  }
  bool failed() const { return failed_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

class BitWriter {
 public:
  void f(int n, std::uint32_t v) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits_ % 8 == 0) out_.push_back(0);
      if ((v >> i) & 1u) out_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
      ++bits_;
    }
  }
  void ns(std::uint32_t n, std::uint32_t v) {
    int w = 0;
    for (std::uint32_t x = n; x != 0; x >>= 1) ++w;
    const std::uint32_t m = (1u << w) - n;
    if (v < m) {
      f(w - 1, v);
    } else {
      f(w - 1, (v + m) >> 1);
      f(1, (v + m) & 1u);
    }
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  std::size_t bits_ = 0;
};

void write_structure(BitWriter& w, const Structure& s) {
  w.f(6, static_cast<std::uint32_t>(s.template_id_offset));
  w.f(5, static_cast<std::uint32_t>(s.decode_targets - 1));
  for (std::size_t t = 0; t < s.templates.size(); ++t) {
    std::uint32_t next = 3;
    if (t + 1 < s.templates.size()) {
      const auto& a = s.templates[t];
      const auto& b = s.templates[t + 1];
      next = b.spatial_id == a.spatial_id ? (b.temporal_id == a.temporal_id ? 0 : 1) : 2;
    }
    w.f(2, next);
  }
  for (const auto& t : s.templates) {
    for (int dt = 0; dt < s.decode_targets; ++dt) {
      w.f(2, dt < static_cast<int>(t.dtis.size()) ? t.dtis[dt] : 0);
    }
  }
  for (const auto& t : s.templates) {
    for (int fdiff : t.fdiffs) {
      w.f(1, 1);
      w.f(4, static_cast<std::uint32_t>(fdiff - 1));
    }
    w.f(1, 0);
  }
  w.ns(static_cast<std::uint32_t>(s.decode_targets + 1), static_cast<std::uint32_t>(s.chains));
  if (s.chains > 0) {
    for (int dt = 0; dt < s.decode_targets; ++dt) {
      w.ns(static_cast<std::uint32_t>(s.chains), static_cast<std::uint32_t>(s.protected_by[dt]));
    }
    for (const auto& t : s.templates) {
      for (int c = 0; c < s.chains; ++c) w.f(4, static_cast<std::uint32_t>(t.chain_fdiffs[c]));
    }
  }
  w.f(1, s.resolutions.empty() ? 0 : 1);
  for (const auto& [width, height] : s.resolutions) {
    w.f(16, static_cast<std::uint32_t>(width - 1));
    w.f(16, static_cast<std::uint32_t>(height - 1));
  }
}

std::optional<Structure> read_structure(BitReader& r) {
  Structure s;
  s.template_id_offset = static_cast<int>(r.f(6));
  s.decode_targets = static_cast<int>(r.f(5)) + 1;
  int spatial = 0;
  int temporal = 0;
  std::uint32_t next = 0;
  do {
    if (static_cast<int>(s.templates.size()) >= kMaxTemplates) return std::nullopt;
    FrameTemplate t;
    t.spatial_id = spatial;
    t.temporal_id = temporal;
    s.templates.push_back(std::move(t));
    next = r.f(2);
    if (next == 1) {
      ++temporal;
    } else if (next == 2) {
      temporal = 0;
      ++spatial;
      if (spatial >= kMaxSpatialLayers) return std::nullopt;
    }
    if (r.failed()) return std::nullopt;
  } while (next != 3);
  for (auto& t : s.templates) {
    for (int dt = 0; dt < s.decode_targets; ++dt)
      t.dtis.push_back(static_cast<std::uint8_t>(r.f(2)));
  }
  for (auto& t : s.templates) {
    while (r.f(1) == 1) {
      if (r.failed() || t.fdiffs.size() >= 16) return std::nullopt;
      t.fdiffs.push_back(static_cast<int>(r.f(4)) + 1);
    }
  }
  s.chains = static_cast<int>(r.ns(static_cast<std::uint32_t>(s.decode_targets + 1)));
  if (s.chains > 0) {
    for (int dt = 0; dt < s.decode_targets; ++dt) {
      s.protected_by.push_back(static_cast<int>(r.ns(static_cast<std::uint32_t>(s.chains))));
    }
    for (auto& t : s.templates) {
      for (int c = 0; c < s.chains; ++c) t.chain_fdiffs.push_back(static_cast<int>(r.f(4)));
    }
  }
  if (r.f(1) == 1) {
    for (int layer = 0; layer <= spatial; ++layer) {
      const int width = static_cast<int>(r.f(16)) + 1;
      const int height = static_cast<int>(r.f(16)) + 1;
      s.resolutions.emplace_back(width, height);
    }
  }
  if (r.failed() || s.decode_targets > kMaxDecodeTargets) return std::nullopt;
  return s;
}

}  // namespace

Structure single_layer_structure(int width, int height) {
  Structure s;
  s.decode_targets = 1;
  s.chains = 0;
  FrameTemplate key;
  key.dtis = {2};  // switch
  FrameTemplate delta;
  delta.dtis = {2};
  delta.fdiffs = {1};
  s.templates = {key, delta};
  if (width > 0 && height > 0) s.resolutions = {{width, height}};
  return s;
}

std::vector<std::uint8_t> write(const Descriptor& d) {
  BitWriter w;
  w.f(1, d.start_of_frame ? 1 : 0);
  w.f(1, d.end_of_frame ? 1 : 0);
  w.f(6, static_cast<std::uint32_t>(d.template_id) & 0x3F);
  w.f(16, d.frame_number);
  const bool extended = d.structure || d.custom_fdiffs;
  if (extended) {
    w.f(1, d.structure ? 1 : 0);
    w.f(1, 0);  // active decode targets
    w.f(1, 0);  // custom dtis
    w.f(1, d.custom_fdiffs ? 1 : 0);
    w.f(1, 0);  // custom chains
    if (d.structure) write_structure(w, *d.structure);
    if (d.custom_fdiffs) {
      for (int fdiff : *d.custom_fdiffs) {
        const std::uint32_t v = static_cast<std::uint32_t>(fdiff - 1);
        const int size = v < 16 ? 1 : v < 256 ? 2 : 3;
        w.f(2, static_cast<std::uint32_t>(size));
        w.f(4 * size, v);
      }
      w.f(2, 0);
    }
  }
  return w.take();
}

std::optional<Descriptor> read(std::span<const std::uint8_t> bytes, const Structure* structure) {
  if (bytes.size() < 3) return std::nullopt;
  BitReader r(bytes);
  Descriptor d;
  d.start_of_frame = r.f(1) == 1;
  d.end_of_frame = r.f(1) == 1;
  d.template_id = static_cast<int>(r.f(6));
  d.frame_number = static_cast<std::uint16_t>(r.f(16));
  if (bytes.size() == 3) return d;
  const bool has_structure = r.f(1) == 1;
  const bool active_targets = r.f(1) == 1;
  const bool custom_dtis = r.f(1) == 1;
  const bool custom_fdiffs = r.f(1) == 1;
  const bool custom_chains = r.f(1) == 1;
  if (has_structure) {
    d.structure = read_structure(r);
    if (!d.structure) return std::nullopt;
    structure = &*d.structure;
  }
  if (structure == nullptr) return std::nullopt;
  if (active_targets) r.f(structure->decode_targets);
  const int index = (d.template_id + 64 - structure->template_id_offset) % 64;
  if (index >= static_cast<int>(structure->templates.size())) return std::nullopt;
  if (custom_dtis) r.f(2 * structure->decode_targets);
  if (custom_fdiffs) {
    std::vector<int> fdiffs;
    while (true) {
      const std::uint32_t size = r.f(2);
      if (size == 0 || r.failed()) break;
      fdiffs.push_back(static_cast<int>(r.f(4 * static_cast<int>(size))) + 1);
      if (fdiffs.size() > 16) return std::nullopt;
    }
    d.custom_fdiffs = std::move(fdiffs);
  }
  if (custom_chains) r.f(8 * structure->chains);
  if (r.failed()) return std::nullopt;
  return d;
}

std::vector<int> fdiffs_of(const Descriptor& d, const Structure& structure) {
  if (d.custom_fdiffs) return *d.custom_fdiffs;
  const int index = (d.template_id + 64 - structure.template_id_offset) % 64;
  if (index < 0 || index >= static_cast<int>(structure.templates.size())) return {};
  return structure.templates[index].fdiffs;
}

}  // namespace tavrin::call::rtc::dd
