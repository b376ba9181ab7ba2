#include "pdf/flate.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tavrin::pdf {

namespace {

// Fast enough that the new content stream costs little more than copying
// it, while page content (repetitive operators) still packs tightly.
constexpr int kLevel = 1;

// ---------------------------------------------------------------------------
// Our own encoder for streams up to this size. A page's content is a few
// kilobytes, and the library's compressor prepares tables of a fixed size for
// every call, which then costs about as much as compressing the data itself.
// Larger streams go to the library, which also splits them into blocks.
constexpr std::size_t kSmallLimit = std::size_t{1} << 16;
constexpr int kHashBits = 14;
constexpr std::size_t kWindow = 32768;
constexpr std::size_t kMinMatch = 4;
constexpr std::size_t kMaxMatch = 258;
constexpr int kMaxBits = 15;
constexpr int kMaxCodeLengthBits = 7;

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                         4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Length (3..258) to its code's index in the tables above.
constexpr std::array<std::uint8_t, 259> kLengthCode = [] {
  std::array<std::uint8_t, 259> t{};
  for (std::size_t code = 0; code < kLengthBase.size(); ++code) {
    const std::size_t last =
        code + 1 < kLengthBase.size() ? kLengthBase[code + 1] - 1u : kLengthBase[code];
    for (std::size_t len = kLengthBase[code]; len <= last && len < t.size(); ++len)
      t[len] = static_cast<std::uint8_t>(code);
  }
  t[258] = 28;
  return t;
}();

unsigned distance_code(unsigned distance) {
  if (distance <= 4) return distance - 1;
  const unsigned d = distance - 1;
  const unsigned log = static_cast<unsigned>(std::bit_width(d)) - 1;
  return 2 * log + ((d >> (log - 1)) & 1);
}

std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// How many bytes from `a` on equal those from `b` on, at least kMinMatch
// (known equal) and at most `most`; eight bytes at a time where the first
// differing byte is the lowest one of a word.
std::size_t match_length(const unsigned char* a, const unsigned char* b, std::size_t most) {
  std::size_t len = kMinMatch;
  if constexpr (std::endian::native == std::endian::little) {
    while (len + 8 <= most) {
      const std::uint64_t diff = load64(a + len) ^ load64(b + len);
      if (diff) return len + static_cast<std::size_t>(std::countr_zero(diff)) / 8;
      len += 8;
    }
  }
  while (len < most && a[len] == b[len]) ++len;
  return len;
}

// Code lengths of at most `limit` bits for symbols of the given frequencies
// (zero for unused symbols). The code is complete: with only one symbol in
// use, a second one gets a length too.
void huffman_lengths(const std::uint32_t* freq, int count, int limit, std::uint8_t* lengths) {
  constexpr int kMost = 286;
  std::fill(lengths, lengths + count, std::uint8_t{0});
  // Frequency in the high bits, symbol in the low ones: one sort key.
  std::array<std::uint64_t, kMost> leaves;
  std::size_t m = 0;
  for (int s = 0; s < count && s < kMost; ++s)
    if (freq[s]) leaves[m++] = std::uint64_t{freq[s]} << 16 | static_cast<std::uint64_t>(s);
  if (m < 2) {
    const int used = m == 0 ? 0 : static_cast<int>(leaves[0] & 0xffff);
    lengths[used] = 1;
    lengths[used == 0 ? 1 : 0] = 1;
    return;
  }
  std::sort(leaves.begin(), leaves.begin() + m);
  // Leaves and inner nodes each come in order of weight, so the two
  // lightest nodes are always at the front of one of the two queues.
  std::array<std::uint64_t, 2 * kMost> weight;
  std::array<std::uint16_t, 2 * kMost> parent;
  for (std::size_t i = 0; i < m; ++i) weight[i] = leaves[i] >> 16;
  std::size_t leaf = 0, inner = m;
  for (std::size_t next = m; next < 2 * m - 1; ++next) {
    std::size_t pick[2];
    for (std::size_t& p : pick) {
      if (leaf < m && (inner >= next || weight[leaf] <= weight[inner]))
        p = leaf++;
      else
        p = inner++;
    }
    weight[next] = weight[pick[0]] + weight[pick[1]];
    parent[pick[0]] = parent[pick[1]] = static_cast<std::uint16_t>(next);
  }
  // Depths, reusing `weight`; then how many leaves have each depth.
  std::array<std::uint32_t, kMost + 1> per_length{};
  weight[2 * m - 2] = 0;
  for (std::size_t i = 2 * m - 2; i-- > 0;) {
    weight[i] = weight[parent[i]] + 1;
    if (i < m) ++per_length[weight[i]];
  }
  // Deeper leaves move up to the limit; then codes are lengthened, one at a
  // time, until the lengths fit a complete code again.
  std::array<std::uint32_t, kMaxBits + 1> n{};
  for (std::size_t len = 1; len <= m; ++len)
    n[std::min<std::size_t>(len, static_cast<std::size_t>(limit))] += per_length[len];
  std::uint64_t total = 0;
  for (int len = 1; len <= limit; ++len) total += std::uint64_t{n[len]} << (limit - len);
  while (total > (std::uint64_t{1} << limit)) {
    --n[limit];
    for (int len = limit - 1; len > 0; --len) {
      if (n[len]) {
        --n[len];
        n[len + 1] += 2;
        break;
      }
    }
    --total;
  }
  // The rarest symbols get the longest codes.
  std::size_t next_leaf = 0;
  for (int len = limit; len >= 1; --len)
    for (std::uint32_t k = 0; k < n[len]; ++k)
      lengths[leaves[next_leaf++] & 0xffff] = static_cast<std::uint8_t>(len);
}

// Canonical codes for the lengths, bit-reversed for writing least
// significant bit first.
void canonical_codes(const std::uint8_t* lengths, int count, std::uint16_t* codes) {
  std::array<std::uint16_t, kMaxBits + 2> per_length{}, next{};
  for (int s = 0; s < count; ++s) ++per_length[lengths[s]];
  per_length[0] = 0;
  std::uint32_t code = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    code = (code + per_length[len - 1]) << 1;
    next[len] = static_cast<std::uint16_t>(code);
  }
  for (int s = 0; s < count; ++s) {
    const int len = lengths[s];
    if (!len) {
      codes[s] = 0;
      continue;
    }
    std::uint32_t c = next[len]++, reversed = 0;
    for (int b = 0; b < len; ++b) reversed |= ((c >> b) & 1u) << (len - 1 - b);
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
}

// Writes into room the caller has made, with eight bytes to spare.
class BitWriter {
 public:
  explicit BitWriter(char* out) : out_(out) {}
  void put(std::uint32_t bits, int count) {
    acc_ |= std::uint64_t{bits} << filled_;
    filled_ += count;
    if (filled_ >= 32) {
      const std::uint32_t low = static_cast<std::uint32_t>(acc_);
      for (int i = 0; i < 4; ++i) out_[i] = static_cast<char>(low >> (8 * i));
      out_ += 4;
      acc_ >>= 32;
      filled_ -= 32;
    }
  }
  // The end of what was written.
  char* finish() {
    for (; filled_ > 0; filled_ -= 8, acc_ >>= 8) *out_++ = static_cast<char>(acc_);
    return out_;
  }

 private:
  char* out_;
  std::uint64_t acc_ = 0;
  int filled_ = 0;
};

}  // namespace

struct Flate::State {
  libdeflate_decompressor* in = nullptr;
  libdeflate_compressor* out = nullptr;
  // Our encoder: positions by hash of their next four bytes, offset by
  // `base` so that entries of earlier calls never match and the table is
  // never cleared between calls.
  std::vector<std::uint32_t> table;
  std::uint32_t base = 1;
  // Literals (below 256) and matches (length << 16 | distance) of one call.
  std::vector<std::uint32_t> symbols;

  std::optional<std::string> small_deflate(std::string_view data);
};

std::optional<std::string> Flate::State::small_deflate(std::string_view data) {
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  if (table.empty()) table.assign(std::size_t{1} << kHashBits, 0);
  if (base > UINT32_MAX - n - kWindow - 1) {
    std::fill(table.begin(), table.end(), 0);
    base = 1;
  }
  std::array<std::uint32_t, 286> lit_freq{};
  std::array<std::uint32_t, 30> dist_freq{};
  // One symbol at most per byte.
  if (symbols.size() < n) symbols.resize(n);
  std::uint32_t* const sym = symbols.data();
  std::size_t count = 0;
  std::size_t i = 0;
  while (i + kMinMatch <= n) {
    const std::uint32_t v = load32(in + i);
    const std::uint32_t h = (v * 0x9E3779B1u) >> (32 - kHashBits);
    const std::uint32_t candidate = table[h];
    table[h] = base + static_cast<std::uint32_t>(i);
    if (candidate >= base) {
      const std::size_t from = candidate - base;
      const std::size_t distance = i - from;
      if (distance <= kWindow && load32(in + from) == v) {
        const std::size_t len = match_length(in + from, in + i, std::min(kMaxMatch, n - i));
        sym[count++] = static_cast<std::uint32_t>(len << 16 | distance);
        ++lit_freq[257 + kLengthCode[len]];
        ++dist_freq[distance_code(static_cast<unsigned>(distance))];
        // The match's last position, so that the next repeat can start there.
        if (len > kMinMatch && i + len + kMinMatch <= n) {
          const std::size_t at = i + len - 1;
          table[(load32(in + at) * 0x9E3779B1u) >> (32 - kHashBits)] =
              base + static_cast<std::uint32_t>(at);
        }
        i += len;
        continue;
      }
    }
    sym[count++] = in[i];
    ++lit_freq[in[i]];
    ++i;
  }
  for (; i < n; ++i) {
    sym[count++] = in[i];
    ++lit_freq[in[i]];
  }
  lit_freq[256] = 1;
  base += static_cast<std::uint32_t>(n + kWindow + 1);

  std::array<std::uint8_t, 286> lit_len{};
  std::array<std::uint8_t, 30> dist_len{};
  huffman_lengths(lit_freq.data(), 286, kMaxBits, lit_len.data());
  huffman_lengths(dist_freq.data(), 30, kMaxBits, dist_len.data());
  int lit_count = 286, dist_count = 30;
  while (lit_count > 257 && !lit_len[lit_count - 1]) --lit_count;
  while (dist_count > 1 && !dist_len[dist_count - 1]) --dist_count;

  // The code lengths of both codes as one run-length coded sequence.
  std::array<std::uint8_t, 286 + 30> seq{};
  std::copy_n(lit_len.begin(), lit_count, seq.begin());
  std::copy_n(dist_len.begin(), dist_count, seq.begin() + lit_count);
  const int seq_count = lit_count + dist_count;
  // Symbol | extra bits value << 8; at most one per code length.
  std::array<std::uint16_t, 286 + 30> runs;
  std::size_t run_count = 0;
  std::array<std::uint32_t, 19> cl_freq{};
  auto emit = [&](unsigned symbol, unsigned extra) {
    runs[run_count++] = static_cast<std::uint16_t>(symbol | extra << 8);
    ++cl_freq[symbol];
  };
  for (int k = 0; k < seq_count;) {
    const std::uint8_t value = seq[k];
    int run = 1;
    while (k + run < seq_count && seq[k + run] == value) ++run;
    k += run;
    if (value == 0) {
      while (run >= 11) {
        const int r = std::min(run, 138);
        emit(18, static_cast<unsigned>(r - 11));
        run -= r;
      }
      if (run >= 3) {
        emit(17, static_cast<unsigned>(run - 3));
        run = 0;
      }
      for (; run > 0; --run) emit(0, 0);
    } else {
      emit(value, 0);
      --run;
      while (run >= 3) {
        const int r = std::min(run, 6);
        emit(16, static_cast<unsigned>(r - 3));
        run -= r;
      }
      for (; run > 0; --run) emit(value, 0);
    }
  }
  std::array<std::uint8_t, 19> cl_len{};
  huffman_lengths(cl_freq.data(), 19, kMaxCodeLengthBits, cl_len.data());
  int cl_count = 19;
  while (cl_count > 4 && !cl_len[kCodeLengthOrder[cl_count - 1]]) --cl_count;

  // The size in bits, to leave incompressible data to the library.
  std::uint64_t bits = 3 + 5 + 5 + 4 + 3 * static_cast<std::uint64_t>(cl_count);
  for (std::size_t k = 0; k < run_count; ++k) {
    const unsigned s = runs[k] & 0xff;
    bits += cl_len[s] + (s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0);
  }
  for (int s = 0; s < 286; ++s) {
    bits += std::uint64_t{lit_freq[s]} * lit_len[s];
    if (s >= 257) bits += std::uint64_t{lit_freq[s]} * kLengthExtra[s - 257];
  }
  for (int s = 0; s < 30; ++s)
    bits += std::uint64_t{dist_freq[s]} * (dist_len[s] + kDistanceExtra[s]);
  if (bits / 8 + 6 >= n) return std::nullopt;

  std::array<std::uint16_t, 286> lit_code{};
  std::array<std::uint16_t, 30> dist_code{};
  std::array<std::uint16_t, 19> cl_code{};
  canonical_codes(lit_len.data(), 286, lit_code.data());
  canonical_codes(dist_len.data(), 30, dist_code.data());
  canonical_codes(cl_len.data(), 19, cl_code.data());

  std::string out;
  // Header, the bits, the checksum and eight bytes for the writer to spare.
  const std::size_t room = 2 + (bits + 7) / 8 + 4 + 8;
  char* end = nullptr;
  out.resize_and_overwrite(room, [&](char* p, std::size_t) {
    // zlib header: deflate with a 32 KiB window, fastest level, no dictionary.
    p[0] = static_cast<char>(0x78);
    p[1] = static_cast<char>(0x01);
    BitWriter w(p + 2);
    w.put(1, 1);  // the last block
    w.put(2, 2);  // dynamic codes
    w.put(static_cast<std::uint32_t>(lit_count - 257), 5);
    w.put(static_cast<std::uint32_t>(dist_count - 1), 5);
    w.put(static_cast<std::uint32_t>(cl_count - 4), 4);
    for (int k = 0; k < cl_count; ++k) w.put(cl_len[kCodeLengthOrder[k]], 3);
    for (std::size_t k = 0; k < run_count; ++k) {
      const unsigned s = runs[k] & 0xff, extra = runs[k] >> 8;
      w.put(cl_code[s], cl_len[s]);
      if (s == 16) w.put(extra, 2);
      if (s == 17) w.put(extra, 3);
      if (s == 18) w.put(extra, 7);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t v = sym[k];
      if (v < 256) {
        w.put(lit_code[v], lit_len[v]);
        continue;
      }
      // Each code with its extra bits in one put: at most 20 and 28 bits.
      const unsigned len = v >> 16, distance = v & 0xffff;
      const unsigned lc = kLengthCode[len];
      w.put(lit_code[257 + lc] | (len - kLengthBase[lc]) << lit_len[257 + lc],
            lit_len[257 + lc] + kLengthExtra[lc]);
      const unsigned dc = distance_code(distance);
      w.put(dist_code[dc] | (distance - kDistanceBase[dc]) << dist_len[dc],
            dist_len[dc] + kDistanceExtra[dc]);
    }
    w.put(lit_code[256], lit_len[256]);
    end = w.finish();
    const std::uint32_t adler = libdeflate_adler32(1, data.data(), n);
    for (int shift = 24; shift >= 0; shift -= 8) *end++ = static_cast<char>(adler >> shift);
    return static_cast<std::size_t>(end - p);
  });
  return out;
}

Flate::Flate() : state_(new State) {}

Flate::~Flate() {
  if (state_->in) libdeflate_free_decompressor(state_->in);
  if (state_->out) libdeflate_free_compressor(state_->out);
  delete state_;
}

bool Flate::inflate(std::string_view data, std::string& out,
                    const std::function<void(std::size_t)>& before_growth) {
  if (data.size() > UINT_MAX) return false;
  if (!state_->in && !(state_->in = libdeflate_alloc_decompressor())) return false;
  const std::size_t start = out.size();
  // The whole stream is inflated in one call; the room doubles until it fits.
  // Page content packs well, so the first try leaves plenty.
  std::size_t room = std::max<std::size_t>(std::size_t{1} << 16, data.size() * 8);
  while (true) {
    if (before_growth) before_growth(room);
    libdeflate_result result = LIBDEFLATE_BAD_DATA;
    out.resize_and_overwrite(start + room, [&](char* p, std::size_t) {
      std::size_t in_used = 0, produced = 0;
      result = libdeflate_zlib_decompress_ex(state_->in, data.data(), data.size(), p + start, room,
                                             &in_used, &produced);
      return result == LIBDEFLATE_SUCCESS ? start + produced : start;
    });
    if (result == LIBDEFLATE_SUCCESS) return true;
    if (result != LIBDEFLATE_INSUFFICIENT_SPACE || room >= UINT_MAX) return false;
    room = std::min<std::size_t>(room * 2, UINT_MAX);
  }
}

std::optional<std::string> Flate::deflate(std::string_view data) {
  if (data.size() <= kSmallLimit)
    if (std::optional<std::string> packed = state_->small_deflate(data)) return packed;
  if (data.size() > UINT_MAX / 2) return std::nullopt;
  if (!state_->out && !(state_->out = libdeflate_alloc_compressor(kLevel))) return std::nullopt;
  const std::size_t bound = libdeflate_zlib_compress_bound(state_->out, data.size());
  std::string out;
  out.resize_and_overwrite(bound, [&](char* p, std::size_t n) {
    return libdeflate_zlib_compress(state_->out, data.data(), data.size(), p, n);
  });
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tavrin::pdf
