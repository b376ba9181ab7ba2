#include "pdf/flate.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tavrin::pdf {

struct Flate::State {
  z_stream in{};
  z_stream out{};
  bool in_ready = false;
  bool out_ready = false;
};

Flate::Flate() : state_(new State) {}

Flate::~Flate() {
  if (state_->in_ready) inflateEnd(&state_->in);
  if (state_->out_ready) deflateEnd(&state_->out);
  delete state_;
}

bool Flate::inflate(std::string_view data, std::string& out) {
  z_stream& z = state_->in;
  if (data.size() > UINT_MAX) return false;
  if (!state_->in_ready) {
    if (inflateInit(&z) != Z_OK) return false;
    state_->in_ready = true;
  } else if (inflateReset(&z) != Z_OK) {
    return false;
  }
  const std::size_t start = out.size();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::size_t room = std::max<std::size_t>(4096, data.size() * 6);
  int status = Z_OK;
  while (status == Z_OK) {
    const std::size_t used = out.size();
    out.resize(used + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(room);
    status = ::inflate(&z, Z_NO_FLUSH);
    out.resize(used + room - z.avail_out);
    if (status == Z_BUF_ERROR && z.avail_out == 0) status = Z_OK;  // only out of room
    room = std::min<std::size_t>(room * 2, UINT_MAX);
  }
  if (status != Z_STREAM_END) {
    out.resize(start);
    return false;
  }
  return true;
}

std::optional<std::string> Flate::deflate(std::string_view data) {
  z_stream& z = state_->out;
  if (data.size() > UINT_MAX / 2) return std::nullopt;
  if (!state_->out_ready) {
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return std::nullopt;
    state_->out_ready = true;
  } else if (deflateReset(&z) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (::deflate(&z, Z_FINISH) != Z_STREAM_END) return std::nullopt;
  out.resize(out.size() - z.avail_out);
  return out;
}

}  // namespace tavrin::pdf
