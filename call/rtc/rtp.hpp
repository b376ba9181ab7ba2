// RTP packets (RFC 3550) with the header extensions the binding uses
// (RFC 8285 one- and two-byte forms), and RTCP compound packets: sender and
// receiver reports, SDES, BYE, generic NACK, PLI, FIR and transport-wide
// congestion control feedback. Readers bound-check everything and refuse
// what does not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::call::rtc::rtp {

// Negotiated extension ids; 0 when not in use.
struct ExtensionMap {
  int mid = 0;
  int transport_cc = 0;
  int dependency_descriptor = 0;
};

struct Packet {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::optional<std::uint16_t> transport_sequence;
  std::string mid;
  std::vector<std::uint8_t> dependency_descriptor;  // the extension's bytes
  std::vector<std::uint8_t> payload;
};

bool looks_like_rtcp(std::span<const std::uint8_t> bytes);
std::optional<Packet> parse(std::span<const std::uint8_t> bytes, const ExtensionMap& map);
std::vector<std::uint8_t> write(const Packet& packet, const ExtensionMap& map);
// Header plus extensions of `packet` without its payload.
std::size_t header_size(const Packet& packet, const ExtensionMap& map);

// Extends 16-bit sequence numbers to a monotonic 64-bit count.
class SequenceUnwrapper {
 public:
  std::int64_t unwrap(std::uint16_t value);
  std::optional<std::int64_t> last() const { return last_; }

 private:
  std::optional<std::int64_t> last_;
};

// True when `a` comes after `b` in 16-bit sequence order.
bool newer(std::uint16_t a, std::uint16_t b);

}  // namespace tavrin::call::rtc::rtp

namespace tavrin::call::rtc::rtcp {

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;  // 24-bit signed
  std::uint32_t extended_highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sender_report = 0;              // middle 32 bits of its NTP time
  std::uint32_t delay_since_last_sender_report = 0;  // 1/65536 s
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> blocks;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> blocks;
};

struct Sdes {
  std::uint32_t ssrc = 0;
  std::string cname;
};

struct Bye {
  std::vector<std::uint32_t> ssrcs;
};

struct Nack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> sequences;
};

struct Pli {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
};

struct Fir {
  std::uint32_t sender_ssrc = 0;
  struct Entry {
    std::uint32_t ssrc = 0;
    std::uint8_t sequence = 0;
  };
  std::vector<Entry> entries;
};

// Transport-wide feedback: which transport sequence numbers arrived and
// when, relative to a reference time.
struct TransportFeedback {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::int64_t reference_time_us = 0;  // multiple of 64 ms
  std::uint8_t feedback_count = 0;
  struct Status {
    std::uint16_t sequence = 0;
    std::optional<std::int64_t> arrival_us;  // absolute, on the receiver's clock
  };
  std::vector<Status> packets;
};

using Message =
    std::variant<SenderReport, ReceiverReport, Sdes, Bye, Nack, Pli, Fir, TransportFeedback>;

// Every well-formed message of a compound packet; a malformed one ends the
// reading, keeping what came before it.
std::vector<Message> parse(std::span<const std::uint8_t> bytes);

void write(const SenderReport& m, std::vector<std::uint8_t>& out);
void write(const ReceiverReport& m, std::vector<std::uint8_t>& out);
void write(const Sdes& m, std::vector<std::uint8_t>& out);
void write(const Bye& m, std::vector<std::uint8_t>& out);
void write(const Nack& m, std::vector<std::uint8_t>& out);
void write(const Pli& m, std::vector<std::uint8_t>& out);
void write(const Fir& m, std::vector<std::uint8_t>& out);
// `packets` in sequence order from `base_sequence`, at most 0xFFFF of them;
// arrival times on one clock.
void write(const TransportFeedback& m, std::vector<std::uint8_t>& out);

// NTP time of a wall-clock instant in microseconds since the Unix epoch.
std::uint64_t ntp_from_unix_us(std::int64_t unix_us);
std::uint32_t compact_ntp(std::uint64_t ntp);

}  // namespace tavrin::call::rtc::rtcp
