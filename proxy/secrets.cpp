#include "proxy/secrets.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "base/error_chain.hpp"

namespace tavrin::proxy {
namespace {

Result<void> fill_from_urandom(std::span<std::uint8_t> out) {
  std::FILE* f = std::fopen("/dev/urandom", "rbe");
  if (!f) return std::unexpected(io_error_from_errno(errno));
  const std::size_t n = std::fread(out.data(), 1, out.size(), f);
  std::fclose(f);
  if (n != out.size()) return std::unexpected(Error("short read from /dev/urandom"));
  return {};
}

template <class Bytes>
bool ct_equal(const Bytes& a, const Bytes& b) {
  const std::size_t longer = a.size() > b.size() ? a.size() : b.size();
  std::size_t acc = a.size() ^ b.size();
  for (std::size_t i = 0; i < longer; ++i) {
    const auto x = i < a.size() ? static_cast<std::uint8_t>(a[i]) : std::uint8_t{0};
    const auto y = i < b.size() ? static_cast<std::uint8_t>(b[i]) : std::uint8_t{0};
    acc |= static_cast<std::size_t>(x ^ y);
  }
  // Keep the compiler from turning the loop into an early exit.
  volatile std::size_t sink = acc;
  return sink == 0;
}

}  // namespace

Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return fill_from_urandom(out);
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) return std::unexpected(Error("random source returned no bytes"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string encode_token(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> new_random_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ok = fill_random(bytes); !ok) return std::unexpected(std::move(ok.error()));
  std::string token = encode_token(bytes);
  bytes.fill(0);
  return token;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string grant_id_for_token(std::string_view token) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Digest d = sha256(token);
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return ct_equal(a, b);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return ct_equal(a, b);
}

}  // namespace tavrin::proxy
