// STUN and TURN message coding for candidate gathering: the message frame,
// the attributes gathering needs, message integrity with the long-term
// credential, and the fingerprint.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::call::rtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

namespace method {
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;
inline constexpr std::uint16_t kAllocateRequest = 0x0003;
inline constexpr std::uint16_t kAllocateSuccess = 0x0103;
inline constexpr std::uint16_t kAllocateError = 0x0113;
inline constexpr std::uint16_t kRefreshRequest = 0x0004;
inline constexpr std::uint16_t kRefreshSuccess = 0x0104;
inline constexpr std::uint16_t kRefreshError = 0x0114;
inline constexpr std::uint16_t kSendIndication = 0x0016;
inline constexpr std::uint16_t kDataIndication = 0x0017;
inline constexpr std::uint16_t kCreatePermissionRequest = 0x0008;
inline constexpr std::uint16_t kCreatePermissionSuccess = 0x0108;
inline constexpr std::uint16_t kCreatePermissionError = 0x0118;
inline constexpr std::uint16_t kChannelBindRequest = 0x0009;
inline constexpr std::uint16_t kChannelBindSuccess = 0x0109;
inline constexpr std::uint16_t kChannelBindError = 0x0119;
// The class bits of a message type: request, indication, success, error.
inline constexpr std::uint16_t kClassMask = 0x0110;
inline constexpr std::uint16_t kClassRequest = 0x0000;
inline constexpr std::uint16_t kClassIndication = 0x0010;
inline constexpr std::uint16_t kClassSuccess = 0x0100;
inline constexpr std::uint16_t kClassError = 0x0110;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
}  // namespace attr

using TransactionId = std::array<std::uint8_t, 12>;

// An IPv4 or IPv6 transport address.
struct Endpoint {
  int family = 0;  // AF_INET or AF_INET6; 0 when unset
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  static std::optional<Endpoint> from_sockaddr(const sockaddr* sa, socklen_t length);
  // Numeric text of the address, IPv6 without brackets.
  std::string address_text() const;
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  bool is_wildcard() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

struct Attribute {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;
};

struct Message {
  std::uint16_t type = 0;
  TransactionId transaction{};
  std::vector<Attribute> attributes;
  // Offset of the first MESSAGE-INTEGRITY attribute in the raw bytes.
  std::optional<std::size_t> integrity_offset;

  const Attribute* find(std::uint16_t type) const;
  std::optional<std::string> text(std::uint16_t type) const;
};

TransactionId random_transaction();

class MessageBuilder {
 public:
  MessageBuilder(std::uint16_t type, const TransactionId& transaction);
  MessageBuilder& add(std::uint16_t type, std::span<const std::uint8_t> value);
  MessageBuilder& add_text(std::uint16_t type, std::string_view value);
  MessageBuilder& add_u32(std::uint16_t type, std::uint32_t value);
  MessageBuilder& add_xor_address(std::uint16_t type, const Endpoint& endpoint);
  MessageBuilder& add_error(int code, std::string_view reason);
  // Appends MESSAGE-INTEGRITY (when a key is given) and then FINGERPRINT
  // (when asked) and answers the finished bytes.
  std::vector<std::uint8_t> finish(std::span<const std::uint8_t> integrity_key,
                                   bool fingerprint) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

// Size of the whole message whose first bytes are given (at least the
// 20-byte header), or none when they cannot start a STUN message.
std::optional<std::size_t> framed_size(std::span<const std::uint8_t> header);

// Parses one whole message; none for anything malformed, including a
// FINGERPRINT that does not match.
std::optional<Message> parse(std::span<const std::uint8_t> bytes);

// Checks the MESSAGE-INTEGRITY of a parsed message against its raw bytes.
bool integrity_matches(std::span<const std::uint8_t> raw, const Message& message,
                       std::span<const std::uint8_t> key);

// MD5(username ":" realm ":" password), the long-term credential key.
std::vector<std::uint8_t> long_term_key(std::string_view username, std::string_view realm,
                                        std::string_view password);

std::optional<Endpoint> xor_address(const Attribute& attribute, const TransactionId& transaction);
std::optional<Endpoint> plain_address(const Attribute& attribute);
// The numeric error code of an ERROR-CODE attribute.
std::optional<int> error_code(const Attribute& attribute);

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// The whole-number value of a 4- or 8-byte attribute.
std::optional<std::uint32_t> u32_of(const Attribute& attribute);
std::optional<std::uint64_t> u64_of(const Attribute& attribute);

}  // namespace tavrin::call::rtc::stun
