#include "call/sframe.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tavrin::call {
namespace {

// v with its bytes in big-endian order in memory, and back.
std::uint64_t sframe_be64(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
  return v;
}

constexpr std::uint64_t kCounterLimit = std::numeric_limits<std::uint64_t>::max();

// Lengths handed to OpenSSL are ints; frames are far smaller, so a larger one
// is a caller bug rather than a runtime condition.
int checked_int(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) std::abort();
  return static_cast<int>(n);
}

const EVP_CIPHER* gcm_cipher(SframeSuite suite) {
  // Fetched once: an explicit fetch avoids a provider lookup at every key setup.
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return suite == SframeSuite::Aes128GcmSha256 ? aes128 : aes256;
}

const char* hkdf_digest(SframeSuite suite) {
  return suite == SframeSuite::Aes128GcmSha256 ? "SHA256" : "SHA512";
}

// One AES-GCM key with its cipher context, set up once and reused for every
// frame of its KID; only the nonce changes per frame.
class Aead {
 public:
  Aead(SframeSuite suite, ByteView key, bool decrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr) std::abort();
    int ok = decrypt ? EVP_DecryptInit_ex2(ctx_, gcm_cipher(suite), key.data(), nullptr, nullptr)
                     : EVP_EncryptInit_ex2(ctx_, gcm_cipher(suite), key.data(), nullptr, nullptr);
    if (ok != 1) std::abort();
  }
  ~Aead() { EVP_CIPHER_CTX_free(ctx_); }
  Aead(Aead&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
  Aead& operator=(Aead&& o) noexcept {
    std::swap(ctx_, o.ctx_);
    return *this;
  }

  // Writes ciphertext (payload.size() bytes) then the tag to out.
  void seal(const std::uint8_t* nonce, ByteView aad1, ByteView aad2, ByteView payload,
            std::uint8_t* out) {
    int len = 0;
    bool ok = EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) == 1 &&
              add_aad(aad1, true) && add_aad(aad2, true);
    if (ok && !payload.empty()) {
      ok = EVP_EncryptUpdate(ctx_, out, &len, payload.data(), checked_int(payload.size())) == 1;
    }
    ok = ok && EVP_EncryptFinal_ex(ctx_, out + payload.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kSframeTagSize, out + payload.size()) == 1;
    // AES-GCM encryption cannot fail for frame-sized input.
    if (!ok) std::abort();
  }

  // Opens ciphertext || tag into out (resized to the plaintext length).
  bool open(const std::uint8_t* nonce, ByteView aad1, ByteView aad2, ByteView sealed, Bytes& out) {
    if (sealed.size() < kSframeTagSize) return false;
    std::size_t n = sealed.size() - kSframeTagSize;
    out.resize(n);
    int len = 0;
    bool ok = EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) == 1 &&
              add_aad(aad1, false) && add_aad(aad2, false);
    if (ok && n > 0) {
      ok = EVP_DecryptUpdate(ctx_, out.data(), &len, sealed.data(), checked_int(n)) == 1;
    }
    ok = ok &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kSframeTagSize,
                             const_cast<std::uint8_t*>(sealed.data() + n)) == 1 &&
         EVP_DecryptFinal_ex(ctx_, out.data() + n, &len) == 1;
    if (!ok) out.clear();  // never hand out unauthenticated bytes
    return ok;
  }

 private:
  bool add_aad(ByteView aad, bool encrypt) {
    if (aad.empty()) return true;
    int len = 0;
    return (encrypt
                ? EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), checked_int(aad.size()))
                : EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), checked_int(aad.size()))) == 1;
  }

  EVP_CIPHER_CTX* ctx_;
};

EVP_KDF* hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// One HKDF step; mode is EXTRACT_ONLY (input = IKM) or EXPAND_ONLY (input = PRK).
void hkdf_step(SframeSuite suite, int mode, ByteView input, ByteView info, std::uint8_t* out,
               std::size_t out_len) {
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(hkdf());
  if (kctx == nullptr) std::abort();
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const std::uint8_t kEmpty = 0;
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                 const_cast<char*>(hkdf_digest(suite)), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input.empty() ? &kEmpty : input.data()),
      input.size());
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  int ok = EVP_KDF_derive(kctx, out, out_len, params);
  EVP_KDF_CTX_free(kctx);
  // Output lengths here (12, 16, 32, 48, 64 bytes) are always within HKDF's limit.
  if (ok != 1) std::abort();
}

Bytes expand_label(SframeSuite suite, ByteView secret, std::string_view label, std::uint64_t kid,
                   std::size_t len) {
  Bytes info(label.begin(), label.end());
  for (int shift = 56; shift >= 0; shift -= 8)
    info.push_back(static_cast<std::uint8_t>(kid >> shift));
  std::uint16_t id = sframe_suite_id(suite);
  info.push_back(static_cast<std::uint8_t>(id >> 8));
  info.push_back(static_cast<std::uint8_t>(id));
  Bytes out(len);
  hkdf_step(suite, EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, info, out.data(), len);
  return out;
}

// Bytes of a KID or CTR field: none when the value fits the first byte's three bits.
std::size_t sframe_field_size(std::uint64_t v) {
  return v < 8 ? 0 : (static_cast<std::size_t>(std::bit_width(v)) + 7) / 8;
}

// v's low n bytes (1-8) stored big-endian at p in one 8-byte store, zeros after
// them: p needs room for 8 bytes.
void sframe_store_field(std::uint8_t* p, std::uint64_t v, std::size_t n) {
  const std::uint64_t be = sframe_be64(v << (64 - 8 * n));
  std::memcpy(p, &be, 8);
}

// The KID's part of every header under it: its bits of the first byte and
// its bytes (zero-padded to 8, in the order they are written).
struct KidHeader {
  std::uint8_t first = 0;
  std::uint8_t size = 0;
  std::uint64_t bytes = 0;
};

KidHeader kid_header(std::uint64_t kid) {
  const std::size_t n = sframe_field_size(kid);
  if (n == 0) return {static_cast<std::uint8_t>(kid << 4), 0, 0};
  return {static_cast<std::uint8_t>(0x80 | ((n - 1) << 4)), static_cast<std::uint8_t>(n),
          sframe_be64(kid << (64 - 8 * n))};
}

// Writes the shortest header for the KID and ctr, whose CTR field has cn
// bytes, and returns its length. In whole 8-byte stores: out needs room for 8
// bytes past the KID bytes (and at least 9), and zeros land beyond the header.
std::size_t sframe_header_into(const KidHeader& kid, std::uint64_t ctr, std::size_t cn,
                               std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(kid.first | (cn == 0 ? ctr : 0x08 | (cn - 1)));
  std::memcpy(out + 1, &kid.bytes, 8);
  if (cn != 0) sframe_store_field(out + 1 + kid.size, ctr, cn);
  return 1 + kid.size + cn;
}

// The n (1-8) big-endian bytes at p; `end` bounds the read, and with 8 bytes
// before it the field is read in one load.
std::uint64_t read_be(const std::uint8_t* p, std::size_t n, const std::uint8_t* end) {
  if (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return sframe_be64(v) >> (64 - 8 * n);
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// What sealing and opening under one KID needs, worked out once: the AES-GCM
// context keyed once, the nonce of which each frame rewrites the counter
// part, and the KID's part of the header.
class FrameKey {
 public:
  FrameKey(SframeSuite suite, std::uint64_t kid, const SframeKeyMaterial& m, bool for_receiving)
      : aead_(suite, m.key, for_receiving), nonce_(m.salt), kid_(kid_header(kid)) {
    std::memcpy(&salt_tail_, m.salt.data() + 4, 8);
  }

  // header || ciphertext || tag of frame ctr into out, reusing its storage.
  void seal(std::uint64_t ctr, ByteView metadata, ByteView payload, Bytes& out) {
    const std::size_t cn = sframe_field_size(ctr);
    const std::size_t hn = 1 + kid_.size + cn;
    out.resize(hn + payload.size() + kSframeTagSize);
    // The tag's 16 bytes behind the header take what the 8-byte stores write past it.
    sframe_header_into(kid_, ctr, cn, out.data());
    aead_.seal(nonce(ctr), ByteView(out.data(), hn), metadata, payload, out.data() + hn);
  }

  bool open(std::uint64_t ctr, ByteView header, ByteView metadata, ByteView sealed, Bytes& out) {
    return aead_.open(nonce(ctr), header, metadata, sealed, out);
  }

 private:
  // The salt XOR the counter, as sframe_nonce makes it.
  const std::uint8_t* nonce(std::uint64_t ctr) {
    const std::uint64_t tail = salt_tail_ ^ sframe_be64(ctr);
    std::memcpy(nonce_.data() + 4, &tail, 8);
    return nonce_.data();
  }

  Aead aead_;
  std::array<std::uint8_t, kSframeSaltSize> nonce_;
  std::uint64_t salt_tail_ = 0;
  KidHeader kid_;
};

struct DerivedKey {
  FrameKey key;
  std::uint64_t counter = 0;
  bool for_receiving = false;
  std::uint64_t last_used = 0;
};

DerivedKey make_derived(SframeSuite suite, std::uint64_t kid, ByteView base_key,
                        bool for_receiving) {
  SframeKeyMaterial m = derive_sframe_key_and_salt(suite, kid, base_key);
  return DerivedKey{FrameKey(suite, kid, m, for_receiving), 0, for_receiving, 0};
}

// The header at the front of frame; false when the frame is empty or shorter
// than its header says.
inline bool read_header(ByteView frame, SframeHeader& h) {
  if (frame.empty()) return false;
  const std::uint8_t first = frame[0];
  const std::size_t kn = (first & 0x80) ? ((first >> 4) & 0x7) + 1 : 0;
  const std::size_t cn = (first & 0x08) ? (first & 0x7) + 1 : 0;
  const std::size_t size = 1 + kn + cn;
  if (frame.size() < size) return false;
  const std::uint8_t* p = frame.data() + 1;
  const std::uint8_t* end = frame.data() + frame.size();
  h.kid = kn == 0 ? (first >> 4) & 0x7 : read_be(p, kn, end);
  h.ctr = cn == 0 ? first & 0x7 : read_be(p + kn, cn, end);
  h.size = size;
  return true;
}

struct BaseKey {
  Bytes key;
  std::uint64_t epoch = 0;
  std::uint32_t own_index = 0;
};

}  // namespace

std::size_t write_sframe_header(std::uint64_t kid, std::uint64_t ctr,
                                std::span<std::uint8_t, kSframeMaxHeaderSize> out) {
  // The KID bytes end at byte 9 at most, so 8 bytes after them fit the 17.
  return sframe_header_into(kid_header(kid), ctr, sframe_field_size(ctr), out.data());
}

Bytes sframe_header(std::uint64_t kid, std::uint64_t ctr) {
  std::array<std::uint8_t, kSframeMaxHeaderSize> buf{};
  std::size_t n = write_sframe_header(kid, ctr, buf);
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<SframeHeader> parse_sframe_header(ByteView frame) {
  SframeHeader h;
  if (!read_header(frame, h)) return std::nullopt;
  return h;
}

SframeKeyMaterial derive_sframe_key_and_salt(SframeSuite suite, std::uint64_t kid,
                                             ByteView base_key) {
  SframeKeyMaterial m;
  m.secret.resize(suite == SframeSuite::Aes128GcmSha256 ? 32 : 64);
  hkdf_step(suite, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, base_key, {}, m.secret.data(), m.secret.size());
  m.key = expand_label(suite, m.secret, "SFrame 1.0 Secret key ", kid, sframe_key_size(suite));
  Bytes salt = expand_label(suite, m.secret, "SFrame 1.0 Secret salt ", kid, kSframeSaltSize);
  std::copy(salt.begin(), salt.end(), m.salt.begin());
  return m;
}

std::array<std::uint8_t, kSframeSaltSize> sframe_nonce(
    const std::array<std::uint8_t, kSframeSaltSize>& salt, std::uint64_t ctr) {
  std::array<std::uint8_t, kSframeSaltSize> nonce = salt;
  std::uint64_t tail;
  std::memcpy(&tail, nonce.data() + 4, 8);
  tail ^= sframe_be64(ctr);
  std::memcpy(nonce.data() + 4, &tail, 8);
  return nonce;
}

Bytes seal_sframe(SframeSuite suite, const SframeKeyMaterial& material, std::uint64_t kid,
                  std::uint64_t ctr, ByteView metadata, ByteView payload) {
  Bytes out;
  FrameKey(suite, kid, material, false).seal(ctr, metadata, payload, out);
  return out;
}

struct SframeContext::State {
  SframeSuite suite;
  Bytes label;
  std::optional<std::uint64_t> current_epoch;
  std::array<std::optional<BaseKey>, 16> base_keys;
  std::unordered_map<std::uint64_t, DerivedKey> derived;
  std::size_t receive_count = 0;
  std::uint64_t use_clock = 0;  // orders receive keys by last use
  std::uint64_t sender_tag = 0;

  // The last keys found, by a hash of their KID, so that most frames skip the
  // map's lookup. Entries point into `derived`, whose nodes stay put until
  // erased: every erasure empties this.
  struct Recent {
    std::uint64_t kid = 0;
    DerivedKey* key = nullptr;
  };
  std::array<Recent, 16> recent{};

  static std::size_t recent_slot(std::uint64_t kid) {
    return static_cast<std::size_t>((kid * 0x9E37'79B9'7F4A'7C15ULL) >> 60);
  }

  DerivedKey* find(std::uint64_t kid) {
    Recent& r = recent[recent_slot(kid)];
    if (r.key != nullptr && r.kid == kid) return r.key;
    auto it = derived.find(kid);
    if (it == derived.end()) return nullptr;
    r = {kid, &it->second};
    return r.key;
  }

  DerivedKey& insert(std::uint64_t kid, DerivedKey key) {
    DerivedKey& stored = derived.insert_or_assign(kid, std::move(key)).first->second;
    recent[recent_slot(kid)] = {kid, &stored};
    return stored;
  }

  void store_receive_key(std::uint64_t kid, DerivedKey key) {
    if (receive_count >= kMaxReceiveKeys) {
      auto oldest = derived.end();
      for (auto it = derived.begin(); it != derived.end(); ++it) {
        if (it->second.for_receiving &&
            (oldest == derived.end() || it->second.last_used < oldest->second.last_used)) {
          oldest = it;
        }
      }
      if (oldest != derived.end()) {
        derived.erase(oldest);
        recent.fill({});
        --receive_count;
      }
    }
    key.last_used = ++use_clock;
    insert(kid, std::move(key));
    ++receive_count;
  }
};

SframeContext::SframeContext(SframeSuite suite, ByteView label)
    : state_(std::make_unique<State>()) {
  state_->suite = suite;
  state_->label.assign(label.begin(), label.end());
  // 40 random bits fill every KID bit above the stream kind, so two contexts of
  // one participant and epoch practically never share a KID (and a nonce).
  std::uint64_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) std::abort();
  state_->sender_tag = r & 0xFF'FFFF'FFFFULL;
}

SframeContext::~SframeContext() = default;
SframeContext::SframeContext(SframeContext&&) noexcept = default;
SframeContext& SframeContext::operator=(SframeContext&&) noexcept = default;

std::expected<void, std::string> SframeContext::set_key(std::uint64_t epoch, ByteView key,
                                                        std::uint32_t own_index) {
  if (key.empty()) return std::unexpected("the call key is empty");
  if (own_index > 0xFFFF) return std::unexpected("the own index does not fit in a key id");
  State& s = *state_;
  auto slot = static_cast<std::uint8_t>(epoch & 0xF);
  auto& base = s.base_keys[slot];
  bool same = base && base->epoch == epoch && std::ranges::equal(base->key, key);
  if (base && !same) {
    std::erase_if(s.derived, [&](const auto& e) {
      if ((e.first & 0xF) != slot) return false;
      if (e.second.for_receiving) --s.receive_count;
      return true;
    });
    s.recent.fill({});
  }
  base = BaseKey{Bytes(key.begin(), key.end()), epoch, own_index};
  s.current_epoch = epoch;
  return {};
}

std::expected<void, SframeError> SframeContext::protect_into(std::uint8_t stream_kind,
                                                             ByteView metadata, ByteView payload,
                                                             Bytes& out) {
  State& s = *state_;
  if (!s.current_epoch) return std::unexpected(SframeError{SframeError::Kind::UnknownKey, 0});
  std::uint64_t epoch = *s.current_epoch;
  const auto& base = s.base_keys[epoch & 0xF];
  if (!base) return std::unexpected(SframeError{SframeError::Kind::UnknownKey, 0});
  std::uint64_t kid = (s.sender_tag << 24) | (std::uint64_t{stream_kind & 0xFu} << 20) |
                      (std::uint64_t{base->own_index} << 4) | (epoch & 0xF);
  DerivedKey* found = s.find(kid);
  DerivedKey& dk = found ? *found : s.insert(kid, make_derived(s.suite, kid, base->key, false));
  if (dk.for_receiving) return std::unexpected(SframeError{SframeError::Kind::OwnKey, kid});
  std::uint64_t ctr = dk.counter;
  if (ctr == kCounterLimit) {
    return std::unexpected(SframeError{SframeError::Kind::CounterExhausted, kid});
  }
  dk.counter = ctr + 1;
  dk.key.seal(ctr, metadata, payload, out);
  return {};
}

std::expected<void, SframeError> SframeContext::unprotect_into(ByteView metadata, ByteView frame,
                                                               Bytes& out) {
  State& s = *state_;
  SframeHeader header;
  if (!read_header(frame, header)) {
    return std::unexpected(SframeError{SframeError::Kind::MalformedFrame, 0});
  }
  const std::uint64_t kid = header.kid, ctr = header.ctr;
  ByteView aad = frame.first(header.size);
  ByteView sealed = frame.subspan(header.size);
  auto failed = std::unexpected(SframeError{SframeError::Kind::AuthenticationFailed, 0});

  if (DerivedKey* found = s.find(kid)) {
    DerivedKey& dk = *found;
    if (!dk.for_receiving) return std::unexpected(SframeError{SframeError::Kind::OwnKey, kid});
    dk.last_used = ++s.use_clock;
    if (!dk.key.open(ctr, aad, metadata, sealed, out)) return failed;
    return {};
  }
  const auto& base = s.base_keys[kid & 0xF];
  if (!base) return std::unexpected(SframeError{SframeError::Kind::UnknownKey, kid});
  if (((kid >> 4) & 0xFFFF) == base->own_index) {
    return std::unexpected(SframeError{SframeError::Kind::OwnKey, kid});
  }
  // Keep a receive key only once a frame under it authenticated: made-up KIDs
  // then cost a derivation each but never memory.
  DerivedKey trial = make_derived(s.suite, kid, base->key, true);
  if (!trial.key.open(ctr, aad, metadata, sealed, out)) return failed;
  s.store_receive_key(kid, std::move(trial));
  return {};
}

std::expected<Bytes, SframeError> SframeContext::protect(std::uint8_t stream_kind,
                                                         ByteView metadata, ByteView payload) {
  Bytes out;
  auto r = protect_into(stream_kind, metadata, payload, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<Bytes, SframeError> SframeContext::unprotect(ByteView metadata, ByteView frame) {
  Bytes out;
  auto r = unprotect_into(metadata, frame, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::optional<std::uint64_t> SframeContext::current_epoch() const {
  return state_->current_epoch;
}
SframeSuite SframeContext::suite() const {
  return state_->suite;
}
const Bytes& SframeContext::label() const {
  return state_->label;
}

void SframeContextProbe::set_sender_tag(SframeContext& c, std::uint64_t tag) {
  c.state_->sender_tag = tag & 0xFF'FFFF'FFFFULL;
}
std::uint64_t SframeContextProbe::sender_tag(const SframeContext& c) {
  return c.state_->sender_tag;
}
bool SframeContextProbe::set_counter(SframeContext& c, std::uint64_t kid, std::uint64_t counter) {
  auto it = c.state_->derived.find(kid);
  if (it == c.state_->derived.end()) return false;
  it->second.counter = counter;
  return true;
}
std::optional<std::uint64_t> SframeContextProbe::counter(const SframeContext& c,
                                                         std::uint64_t kid) {
  auto it = c.state_->derived.find(kid);
  if (it == c.state_->derived.end()) return std::nullopt;
  return it->second.counter;
}
std::size_t SframeContextProbe::receive_key_count(const SframeContext& c) {
  return c.state_->receive_count;
}
bool SframeContextProbe::has_key(const SframeContext& c, std::uint64_t kid) {
  return c.state_->derived.contains(kid);
}

}  // namespace tavrin::call
