// Session descriptions as the binding reads and writes them: the session
// and media lines a WebRTC peer exchanges (bundled ICE/DTLS transport, RTP
// codecs with their feedback and parameters, header extensions, sources and
// stream ids). Unknown lines are skipped when reading.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::call::rtc::sdp {

enum class Direction : std::uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };
std::string_view direction_word(Direction d);
// What the other side of a section with direction `d` may answer at most.
Direction reversed(Direction d);
bool sends(Direction d);
bool receives(Direction d);
Direction make_direction(bool send, bool receive);

struct Fingerprint {
  std::string algorithm;  // lower case: "sha-256", ...
  std::vector<std::uint8_t> digest;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};
// "sha-256 AB:CD:..."
std::string fingerprint_text(const Fingerprint& f);
std::optional<Fingerprint> parse_fingerprint(std::string_view text);

struct Codec {
  int payload_type = 0;
  std::string name;  // as written: "opus", "VP8", "rtx"
  int clock_rate = 0;
  int channels = 0;                   // 0: not written
  std::string parameters;             // the text after "a=fmtp:<pt> "
  std::vector<std::string> feedback;  // rtcp-fb values in order
  bool raw_packetization = false;     // a=packetization:<pt> raw
  // Value of one fmtp parameter ("apt", "useinbandfec", ...).
  std::optional<std::string> parameter(std::string_view key) const;
  bool has_feedback(std::string_view value) const;
};

struct Extension {
  int id = 0;
  std::string uri;
};

struct SsrcGroup {
  std::string semantics;  // "FID"
  std::vector<std::uint32_t> ssrcs;
};

struct Ssrc {
  std::uint32_t ssrc = 0;
  std::string cname;
  std::string msid;  // "stream track"
};

struct MediaSection {
  std::string kind;  // "audio", "video", "application", ...
  std::uint16_t port = 9;
  std::string protocol = "UDP/TLS/RTP/SAVPF";
  std::vector<std::string> formats;  // the m= line's format tokens
  std::string mid;
  Direction direction = Direction::SendRecv;
  std::vector<Codec> codecs;  // in m= line order
  std::vector<Extension> extensions;
  std::vector<std::string> stream_ids;  // from a=msid
  std::string track_id;
  std::vector<Ssrc> ssrcs;
  std::vector<SsrcGroup> ssrc_groups;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  bool bundle_only = false;
  // Transport attributes written at media level.
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<std::string> ice_options;
  std::vector<Fingerprint> fingerprints;
  std::string setup;                    // "actpass", "active", "passive"
  std::vector<std::string> candidates;  // "candidate:..." without "a="
  bool end_of_candidates = false;

  bool rejected() const { return port == 0; }
  const Codec* codec(int payload_type) const;
  std::optional<int> extension_id(std::string_view uri) const;
};

struct SessionDescription {
  std::string session_id = "0";
  std::string session_version = "0";
  std::vector<std::vector<std::string>> groups;  // semantics first, then mids
  std::string ice_ufrag;                         // session-level defaults
  std::string ice_pwd;
  std::vector<std::string> ice_options;
  std::vector<Fingerprint> fingerprints;
  std::string setup;
  bool extmap_allow_mixed = false;
  bool ice_lite = false;
  std::vector<MediaSection> media;

  // The mids of the first BUNDLE group; empty without one.
  std::vector<std::string> bundle() const;
  // Transport attributes of a section, falling back to the session level.
  const std::string& ufrag_of(const MediaSection& m) const;
  const std::string& pwd_of(const MediaSection& m) const;
  const std::string& setup_of(const MediaSection& m) const;
  const std::vector<Fingerprint>& fingerprints_of(const MediaSection& m) const;
};

// A description of one kind of text; the error says which line failed.
std::expected<SessionDescription, std::string> parse(std::string_view text);
std::string write(const SessionDescription& description);

}  // namespace tavrin::call::rtc::sdp
