// SFrame end-to-end frame encryption (RFC 9605) with the AES-GCM suites.
//
// One context per call engine holds the call's base keys (one per epoch slot),
// derives a key and salt per KID and seals and opens whole encoded frames.
// The context has no lock of its own: its owner serialises every call.
//
// KIDs we send under: bits 0-3 epoch slot, 4-19 own index, 20-23 stream kind,
// 24-63 a random tag drawn per context. Receivers only read the slot and the
// own-index bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::call {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The one-byte suite flag; its RFC 9605 identifier is the flag ORed into 0x0004.
enum class SframeSuite : std::uint8_t { Aes128GcmSha256 = 0, Aes256GcmSha512 = 1 };

constexpr std::uint16_t sframe_suite_id(SframeSuite s) {
  return static_cast<std::uint16_t>(0x0004 | static_cast<std::uint8_t>(s));
}
constexpr std::size_t sframe_key_size(SframeSuite s) {
  return s == SframeSuite::Aes128GcmSha256 ? 16 : 32;
}
inline constexpr std::size_t kSframeSaltSize = 12;
inline constexpr std::size_t kSframeTagSize = 16;
inline constexpr std::size_t kSframeMaxHeaderSize = 17;

struct SframeError {
  enum class Kind : std::uint8_t {
    MalformedFrame,        // empty, or the header runs past the end
    UnknownKey,            // no base key for the KID's epoch slot
    OwnKey,                // a KID of the local sender, or a key used in the wrong direction
    AuthenticationFailed,  // AES-GCM open failed
    CounterExhausted,      // the sending counter of the KID reached 2^64 - 1
  };
  Kind kind;
  std::uint64_t kid = 0;
  friend bool operator==(const SframeError&, const SframeError&) = default;
};

// Writes the shortest header for (kid, ctr) into out; returns its length (1-17).
// The bytes of out after the header may be overwritten with zeros.
std::size_t write_sframe_header(std::uint64_t kid, std::uint64_t ctr,
                                std::span<std::uint8_t, kSframeMaxHeaderSize> out);
Bytes sframe_header(std::uint64_t kid, std::uint64_t ctr);

struct SframeHeader {
  std::uint64_t kid = 0;
  std::uint64_t ctr = 0;
  std::size_t size = 0;
  friend bool operator==(const SframeHeader&, const SframeHeader&) = default;
};
// Absent when the frame is empty or shorter than its header says.
std::optional<SframeHeader> parse_sframe_header(ByteView frame);

// What RFC 9605 section 4.4.2 derives for one KID.
struct SframeKeyMaterial {
  Bytes secret;  // HKDF-Extract(empty salt, base key)
  Bytes key;     // Nk bytes
  std::array<std::uint8_t, kSframeSaltSize> salt{};
};
SframeKeyMaterial derive_sframe_key_and_salt(SframeSuite suite, std::uint64_t kid,
                                             ByteView base_key);

// The salt XOR the counter as 12 bytes big-endian.
std::array<std::uint8_t, kSframeSaltSize> sframe_nonce(
    const std::array<std::uint8_t, kSframeSaltSize>& salt, std::uint64_t ctr);

// Seals one frame with explicit key material and counter: header || ciphertext || tag.
// The context uses the same sealing step with its own counters.
Bytes seal_sframe(SframeSuite suite, const SframeKeyMaterial& material, std::uint64_t kid,
                  std::uint64_t ctr, ByteView metadata, ByteView payload);

class SframeContext {
 public:
  // A receiver keeps at most this many derived keys, dropping the least recently used.
  static constexpr std::size_t kMaxReceiveKeys = 256;

  SframeContext(SframeSuite suite, ByteView label);
  ~SframeContext();
  SframeContext(SframeContext&&) noexcept;
  SframeContext& operator=(SframeContext&&) noexcept;

  // Installs the base key of an epoch and makes that epoch current. Refuses an
  // empty key and an own index that does not fit the 16 KID bits.
  std::expected<void, std::string> set_key(std::uint64_t epoch, ByteView key,
                                           std::uint32_t own_index);

  std::expected<Bytes, SframeError> protect(std::uint8_t stream_kind, ByteView metadata,
                                            ByteView payload);
  std::expected<Bytes, SframeError> unprotect(ByteView metadata, ByteView frame);

  // The same, writing into a caller's buffer so that a reused buffer costs no allocation.
  std::expected<void, SframeError> protect_into(std::uint8_t stream_kind, ByteView metadata,
                                                ByteView payload, Bytes& out);
  std::expected<void, SframeError> unprotect_into(ByteView metadata, ByteView frame, Bytes& out);

  std::optional<std::uint64_t> current_epoch() const;
  SframeSuite suite() const;
  const Bytes& label() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  friend struct SframeContextProbe;
};

// Views into a context's key store for tests of counters and the receive cache.
struct SframeContextProbe {
  static void set_sender_tag(SframeContext& c, std::uint64_t tag);
  static std::uint64_t sender_tag(const SframeContext& c);
  // False when no key is stored for the KID.
  static bool set_counter(SframeContext& c, std::uint64_t kid, std::uint64_t counter);
  static std::optional<std::uint64_t> counter(const SframeContext& c, std::uint64_t kid);
  static std::size_t receive_key_count(const SframeContext& c);
  static bool has_key(const SframeContext& c, std::uint64_t kid);
};

}  // namespace tavrin::call
