#include "pdf/flate.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <climits>

namespace tavrin::pdf {

namespace {

// Fast enough that the new content stream costs little more than copying
// it, while page content (repetitive operators) still packs tightly.
constexpr int kLevel = 1;

}  // namespace

struct Flate::State {
  libdeflate_decompressor* in = nullptr;
  libdeflate_compressor* out = nullptr;
};

Flate::Flate() : state_(new State) {}

Flate::~Flate() {
  if (state_->in) libdeflate_free_decompressor(state_->in);
  if (state_->out) libdeflate_free_compressor(state_->out);
  delete state_;
}

bool Flate::inflate(std::string_view data, std::string& out) {
  if (data.size() > UINT_MAX) return false;
  if (!state_->in && !(state_->in = libdeflate_alloc_decompressor())) return false;
  const std::size_t start = out.size();
  // The whole stream is inflated in one call; the room doubles until it fits.
  // Page content packs well, so the first try leaves plenty.
  std::size_t room = std::max<std::size_t>(std::size_t{1} << 16, data.size() * 8);
  while (true) {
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
