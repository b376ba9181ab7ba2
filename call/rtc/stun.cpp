#include "call/rtc/stun.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tavrin::call::rtc::stun {
namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554e;
constexpr std::size_t kIntegritySize = 20;

std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v));
}

void set_length(std::vector<std::uint8_t>& bytes, std::size_t body) {
  bytes[2] = static_cast<std::uint8_t>(body >> 8);
  bytes[3] = static_cast<std::uint8_t>(body);
}

std::array<std::uint8_t, kIntegritySize> hmac_sha1(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kIntegritySize> out{};
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &length);
  return out;
}

}  // namespace

std::optional<Endpoint> Endpoint::from_sockaddr(const sockaddr* sa, socklen_t length) {
  Endpoint e;
  if (sa->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    e.family = AF_INET;
    std::memcpy(e.address.data(), &in->sin_addr, 4);
    e.port = ntohs(in->sin_port);
    return e;
  }
  if (sa->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    e.family = AF_INET6;
    std::memcpy(e.address.data(), &in6->sin6_addr, 16);
    e.port = ntohs(in6->sin6_port);
    return e;
  }
  return std::nullopt;
}

std::string Endpoint::address_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family != AF_INET && family != AF_INET6) return {};
  inet_ntop(family, address.data(), text, sizeof text);
  return text;
}

socklen_t Endpoint::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, address.data(), 4);
    in->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  std::memcpy(&in6->sin6_addr, address.data(), 16);
  in6->sin6_port = htons(port);
  return sizeof(sockaddr_in6);
}

bool Endpoint::is_wildcard() const {
  const std::size_t n = family == AF_INET ? 4 : 16;
  return std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(n),
                     [](std::uint8_t b) { return b == 0; });
}

const Attribute* Message::find(std::uint16_t wanted) const {
  for (const auto& a : attributes) {
    if (a.type == wanted) return &a;
  }
  return nullptr;
}

std::optional<std::string> Message::text(std::uint16_t wanted) const {
  const Attribute* a = find(wanted);
  if (a == nullptr) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}

TransactionId random_transaction() {
  TransactionId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // The id only pairs answers with requests; a weaker source still does that.
    for (auto& b : id) b = static_cast<std::uint8_t>(std::rand());
  }
  return id;
}

MessageBuilder::MessageBuilder(std::uint16_t type, const TransactionId& transaction) {
  put_u16(bytes_, type);
  put_u16(bytes_, 0);
  put_u32(bytes_, kMagicCookie);
  bytes_.insert(bytes_.end(), transaction.begin(), transaction.end());
}

MessageBuilder& MessageBuilder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  put_u16(bytes_, type);
  put_u16(bytes_, static_cast<std::uint16_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  return *this;
}

MessageBuilder& MessageBuilder::add_text(std::uint16_t type, std::string_view value) {
  return add(type, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

MessageBuilder& MessageBuilder::add_u32(std::uint16_t type, std::uint32_t value) {
  std::vector<std::uint8_t> v;
  put_u32(v, value);
  return add(type, v);
}

MessageBuilder& MessageBuilder::add_xor_address(std::uint16_t type, const Endpoint& endpoint) {
  std::vector<std::uint8_t> v{0, static_cast<std::uint8_t>(endpoint.family == AF_INET ? 1 : 2)};
  put_u16(v, static_cast<std::uint16_t>(endpoint.port ^ (kMagicCookie >> 16)));
  const std::size_t n = endpoint.family == AF_INET ? 4 : 16;
  // The cookie and then the transaction id form the mask.
  std::array<std::uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::copy(bytes_.begin() + 8, bytes_.begin() + 20, mask.begin() + 4);
  for (std::size_t i = 0; i < n; ++i) v.push_back(endpoint.address[i] ^ mask[i]);
  return add(type, v);
}

MessageBuilder& MessageBuilder::add_error(int code, std::string_view reason) {
  std::vector<std::uint8_t> v{0, 0, static_cast<std::uint8_t>(code / 100),
                              static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  return add(attr::kErrorCode, v);
}

std::vector<std::uint8_t> MessageBuilder::finish(std::span<const std::uint8_t> integrity_key,
                                                 bool fingerprint) const {
  std::vector<std::uint8_t> out = bytes_;
  if (!integrity_key.empty()) {
    // The length covers the integrity attribute itself, not what follows it.
    set_length(out, out.size() - kHeaderSize + 4 + kIntegritySize);
    const auto mac = hmac_sha1(integrity_key, out);
    put_u16(out, attr::kMessageIntegrity);
    put_u16(out, kIntegritySize);
    out.insert(out.end(), mac.begin(), mac.end());
  }
  if (fingerprint) {
    set_length(out, out.size() - kHeaderSize + 8);
    const std::uint32_t crc = crc32(out) ^ kFingerprintXor;
    put_u16(out, attr::kFingerprint);
    put_u16(out, 4);
    put_u32(out, crc);
  }
  set_length(out, out.size() - kHeaderSize);
  return out;
}

std::optional<std::size_t> framed_size(std::span<const std::uint8_t> header) {
  if (header.size() < kHeaderSize) return std::nullopt;
  if ((header[0] & 0xC0) != 0) return std::nullopt;
  if (read_u32(header.data() + 4) != kMagicCookie) return std::nullopt;
  const std::size_t body = read_u16(header.data() + 2);
  if (body % 4 != 0) return std::nullopt;
  return kHeaderSize + body;
}

std::optional<Message> parse(std::span<const std::uint8_t> bytes) {
  const auto size = framed_size(bytes);
  if (!size || *size != bytes.size()) return std::nullopt;
  Message m;
  m.type = read_u16(bytes.data());
  std::copy(bytes.begin() + 8, bytes.begin() + 20, m.transaction.begin());
  std::size_t at = kHeaderSize;
  bool after_integrity = false;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return std::nullopt;
    const std::uint16_t type = read_u16(bytes.data() + at);
    const std::size_t length = read_u16(bytes.data() + at + 2);
    const std::size_t padded = (length + 3) & ~std::size_t{3};
    if (bytes.size() - at - 4 < padded) return std::nullopt;
    const auto* value = bytes.data() + at + 4;
    if (type == attr::kFingerprint) {
      // The fingerprint closes the message and must match it.
      if (length != 4 || at + 8 != bytes.size()) return std::nullopt;
      std::vector<std::uint8_t> covered(bytes.begin(), bytes.begin() + static_cast<long>(at));
      if ((crc32(covered) ^ kFingerprintXor) != read_u32(value)) return std::nullopt;
      break;
    }
    // Only a fingerprint may follow the integrity attribute.
    if (!after_integrity) {
      if (type == attr::kMessageIntegrity) {
        if (length != kIntegritySize) return std::nullopt;
        m.integrity_offset = at;
        after_integrity = true;
      }
      m.attributes.push_back(Attribute{type, std::vector<std::uint8_t>(value, value + length)});
    }
    at += 4 + padded;
  }
  return m;
}

bool integrity_matches(std::span<const std::uint8_t> raw, const Message& message,
                       std::span<const std::uint8_t> key) {
  if (!message.integrity_offset || key.empty()) return false;
  const std::size_t at = *message.integrity_offset;
  if (raw.size() < at + 4 + kIntegritySize) return false;
  std::vector<std::uint8_t> covered(raw.begin(), raw.begin() + static_cast<long>(at));
  set_length(covered, at - kHeaderSize + 4 + kIntegritySize);
  const auto mac = hmac_sha1(key, covered);
  return CRYPTO_memcmp(mac.data(), raw.data() + at + 4, kIntegritySize) == 0;
}

std::vector<std::uint8_t> long_term_key(std::string_view username, std::string_view realm,
                                        std::string_view password) {
  std::string joined;
  joined.append(username).append(":").append(realm).append(":").append(password);
  std::vector<std::uint8_t> out(16);
  unsigned int length = 0;
  EVP_Digest(joined.data(), joined.size(), out.data(), &length, EVP_md5(), nullptr);
  out.resize(length);
  return out;
}

std::optional<Endpoint> plain_address(const Attribute& a) {
  if (a.value.size() < 4) return std::nullopt;
  Endpoint e;
  e.port = read_u16(a.value.data() + 2);
  if (a.value[1] == 1 && a.value.size() == 8) {
    e.family = AF_INET;
    std::copy(a.value.begin() + 4, a.value.end(), e.address.begin());
    return e;
  }
  if (a.value[1] == 2 && a.value.size() == 20) {
    e.family = AF_INET6;
    std::copy(a.value.begin() + 4, a.value.end(), e.address.begin());
    return e;
  }
  return std::nullopt;
}

std::optional<Endpoint> xor_address(const Attribute& a, const TransactionId& transaction) {
  auto e = plain_address(a);
  if (!e) return std::nullopt;
  e->port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  std::array<std::uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::copy(transaction.begin(), transaction.end(), mask.begin() + 4);
  for (std::size_t i = 0; i < 16; ++i) e->address[i] ^= mask[i];
  if (e->family == AF_INET) std::fill(e->address.begin() + 4, e->address.end(), 0);
  return e;
}

std::optional<int> error_code(const Attribute& a) {
  if (a.value.size() < 4) return std::nullopt;
  const int hundreds = a.value[2] & 0x07;
  const int rest = a.value[3];
  if (hundreds < 3 || hundreds > 6 || rest > 99) return std::nullopt;
  return hundreds * 100 + rest;
}

std::optional<std::uint32_t> u32_of(const Attribute& a) {
  if (a.value.size() != 4) return std::nullopt;
  return read_u32(a.value.data());
}

std::optional<std::uint64_t> u64_of(const Attribute& a) {
  if (a.value.size() != 8) return std::nullopt;
  return static_cast<std::uint64_t>(read_u32(a.value.data())) << 32 | read_u32(a.value.data() + 4);
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace tavrin::call::rtc::stun
