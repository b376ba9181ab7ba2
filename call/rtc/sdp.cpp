#include "call/rtc/sdp.hpp"

#include <algorithm>
#include <cstdio>

#include "call/rtc/text.hpp"

namespace tavrin::call::rtc::sdp {
namespace {

// Remote descriptions are bounded so that a hostile one cannot make us keep
// unbounded lists.
constexpr std::size_t kMaxLines = 20000;
constexpr std::size_t kMaxSections = 64;
constexpr std::size_t kMaxCandidatesPerSection = 256;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto t : split(text, ' ')) {
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Codec& codec_for(MediaSection& m, int pt) {
  for (auto& c : m.codecs) {
    if (c.payload_type == pt) return c;
  }
  m.codecs.emplace_back();
  m.codecs.back().payload_type = pt;
  return m.codecs.back();
}

// The attribute lines of one section or of the session, by name and value.
struct Attribute {
  std::string_view name;
  std::string_view value;
  bool has_value = false;
};

Attribute attribute_of(std::string_view line) {
  Attribute a;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    a.name = line;
    return a;
  }
  a.name = line.substr(0, colon);
  a.value = line.substr(colon + 1);
  a.has_value = true;
  return a;
}

// Transport attributes shared by the session and media levels.
bool read_transport(const Attribute& a, std::string& ufrag, std::string& pwd,
                    std::vector<std::string>& options, std::vector<Fingerprint>& fingerprints,
                    std::string& setup, std::string& error) {
  if (a.name == "ice-ufrag") {
    ufrag = std::string(a.value);
  } else if (a.name == "ice-pwd") {
    pwd = std::string(a.value);
  } else if (a.name == "ice-options") {
    options.clear();
    for (auto t : tokens(a.value)) options.emplace_back(t);
  } else if (a.name == "fingerprint") {
    auto f = parse_fingerprint(a.value);
    if (!f) {
      error = "unreadable fingerprint";
      return true;
    }
    fingerprints.push_back(std::move(*f));
  } else if (a.name == "setup") {
    setup = std::string(a.value);
    if (setup != "actpass" && setup != "active" && setup != "passive" && setup != "holdconn") {
      error = "unknown setup role";
    }
  } else {
    return false;
  }
  return true;
}

std::string read_media_attribute(MediaSection& m, const Attribute& a) {
  std::string error;
  if (read_transport(a, m.ice_ufrag, m.ice_pwd, m.ice_options, m.fingerprints, m.setup, error)) {
    return error;
  }
  const auto& name = a.name;
  const auto& value = a.value;
  if (name == "mid") {
    m.mid = std::string(value);
  } else if (name == "sendrecv") {
    m.direction = Direction::SendRecv;
  } else if (name == "sendonly") {
    m.direction = Direction::SendOnly;
  } else if (name == "recvonly") {
    m.direction = Direction::RecvOnly;
  } else if (name == "inactive") {
    m.direction = Direction::Inactive;
  } else if (name == "rtcp-mux") {
    m.rtcp_mux = true;
  } else if (name == "rtcp-rsize") {
    m.rtcp_rsize = true;
  } else if (name == "bundle-only") {
    m.bundle_only = true;
  } else if (name == "end-of-candidates") {
    m.end_of_candidates = true;
  } else if (name == "candidate") {
    if (m.candidates.size() >= kMaxCandidatesPerSection) return {};
    m.candidates.push_back("candidate:" + std::string(value));
  } else if (name == "rtpmap") {
    // <pt> <name>/<clock>[/<channels>]
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return "unreadable rtpmap";
    const auto pt = parse_number<int>(value.substr(0, space));
    const auto parts = split(value.substr(space + 1), '/');
    if (!pt || *pt < 0 || *pt > 127 || parts.size() < 2) return "unreadable rtpmap";
    const auto clock = parse_number<int>(parts[1]);
    if (!clock || *clock <= 0) return "unreadable rtpmap";
    Codec& c = codec_for(m, *pt);
    c.name = std::string(parts[0]);
    c.clock_rate = *clock;
    if (parts.size() > 2) {
      const auto channels = parse_number<int>(parts[2]);
      if (!channels || *channels <= 0 || *channels > 8) return "unreadable rtpmap";
      c.channels = *channels;
    }
  } else if (name == "fmtp") {
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return {};
    const auto pt = parse_number<int>(value.substr(0, space));
    if (!pt || *pt < 0 || *pt > 127) return {};
    codec_for(m, *pt).parameters = std::string(value.substr(space + 1));
  } else if (name == "rtcp-fb") {
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return {};
    const std::string feedback = trim(value.substr(space + 1));
    const auto token = value.substr(0, space);
    if (token == "*") {
      // Applies to every codec of the section, including later ones.
      for (auto& c : m.codecs) c.feedback.push_back(feedback);
      return {};
    }
    const auto pt = parse_number<int>(token);
    if (!pt || *pt < 0 || *pt > 127) return {};
    auto& list = codec_for(m, *pt).feedback;
    if (list.size() < 32) list.push_back(feedback);
  } else if (name == "packetization") {
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return {};
    const auto pt = parse_number<int>(value.substr(0, space));
    if (!pt || *pt < 0 || *pt > 127) return {};
    if (trim(value.substr(space + 1)) == "raw") codec_for(m, *pt).raw_packetization = true;
  } else if (name == "extmap") {
    const auto parts = tokens(value);
    if (parts.size() < 2) return "unreadable extmap";
    const auto id_text = parts[0].substr(0, parts[0].find('/'));
    const auto id = parse_number<int>(id_text);
    if (!id || *id < 1 || *id > 255) return "unreadable extmap";
    if (m.extensions.size() < 32) m.extensions.push_back(Extension{*id, std::string(parts[1])});
  } else if (name == "msid") {
    const auto parts = tokens(value);
    if (parts.empty()) return {};
    if (m.stream_ids.size() < 16 && parts[0] != "-") m.stream_ids.emplace_back(parts[0]);
    if (parts.size() > 1) m.track_id = std::string(parts[1]);
  } else if (name == "ssrc") {
    const std::size_t space = value.find(' ');
    const auto ssrc = parse_number<std::uint32_t>(value.substr(0, space));
    if (!ssrc) return "unreadable ssrc";
    auto found = std::find_if(m.ssrcs.begin(), m.ssrcs.end(),
                              [&](const Ssrc& s) { return s.ssrc == *ssrc; });
    if (found == m.ssrcs.end()) {
      if (m.ssrcs.size() >= 32) return {};
      m.ssrcs.push_back(Ssrc{*ssrc, {}, {}});
      found = m.ssrcs.end() - 1;
    }
    if (space == std::string_view::npos) return {};
    const auto rest = value.substr(space + 1);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return {};
    const auto key = rest.substr(0, colon);
    if (key == "cname") found->cname = std::string(rest.substr(colon + 1));
    if (key == "msid") found->msid = std::string(rest.substr(colon + 1));
  } else if (name == "ssrc-group") {
    const auto parts = tokens(value);
    if (parts.empty()) return {};
    SsrcGroup g{std::string(parts[0]), {}};
    for (std::size_t i = 1; i < parts.size() && i < 16; ++i) {
      const auto ssrc = parse_number<std::uint32_t>(parts[i]);
      if (!ssrc) return "unreadable ssrc-group";
      g.ssrcs.push_back(*ssrc);
    }
    if (m.ssrc_groups.size() < 16) m.ssrc_groups.push_back(std::move(g));
  }
  return {};
}

}  // namespace

std::string_view direction_word(Direction d) {
  switch (d) {
    case Direction::SendRecv:
      return "sendrecv";
    case Direction::SendOnly:
      return "sendonly";
    case Direction::RecvOnly:
      return "recvonly";
    case Direction::Inactive:
      return "inactive";
  }
  return "inactive";
}

Direction reversed(Direction d) {
  switch (d) {
    case Direction::SendOnly:
      return Direction::RecvOnly;
    case Direction::RecvOnly:
      return Direction::SendOnly;
    default:
      return d;
  }
}

bool sends(Direction d) {
  return d == Direction::SendRecv || d == Direction::SendOnly;
}
bool receives(Direction d) {
  return d == Direction::SendRecv || d == Direction::RecvOnly;
}
Direction make_direction(bool send, bool receive) {
  if (send && receive) return Direction::SendRecv;
  if (send) return Direction::SendOnly;
  if (receive) return Direction::RecvOnly;
  return Direction::Inactive;
}

std::string fingerprint_text(const Fingerprint& f) {
  std::string out = f.algorithm + " ";
  for (std::size_t i = 0; i < f.digest.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", f.digest[i]);
    out += hex;
  }
  return out;
}

std::optional<Fingerprint> parse_fingerprint(std::string_view text) {
  const auto parts = tokens(text);
  if (parts.size() != 2) return std::nullopt;
  Fingerprint f;
  f.algorithm = lower(parts[0]);
  for (auto byte : split(parts[1], ':')) {
    if (byte.size() != 2) return std::nullopt;
    const int hi = hex_value(byte[0]);
    const int lo = hex_value(byte[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    f.digest.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (f.digest.empty() || f.digest.size() > 64) return std::nullopt;
  return f;
}

std::optional<std::string> Codec::parameter(std::string_view key) const {
  for (auto piece : split(parameters, ';')) {
    const std::string item = trim(piece);
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    if (lower(trim(std::string_view(item).substr(0, eq))) == lower(key)) {
      return trim(std::string_view(item).substr(eq + 1));
    }
  }
  return std::nullopt;
}

bool Codec::has_feedback(std::string_view value) const {
  return std::find(feedback.begin(), feedback.end(), value) != feedback.end();
}

const Codec* MediaSection::codec(int payload_type) const {
  for (const auto& c : codecs) {
    if (c.payload_type == payload_type) return &c;
  }
  return nullptr;
}

std::optional<int> MediaSection::extension_id(std::string_view uri) const {
  for (const auto& e : extensions) {
    if (e.uri == uri) return e.id;
  }
  return std::nullopt;
}

std::vector<std::string> SessionDescription::bundle() const {
  for (const auto& g : groups) {
    if (!g.empty() && g.front() == "BUNDLE") return {g.begin() + 1, g.end()};
  }
  return {};
}

const std::string& SessionDescription::ufrag_of(const MediaSection& m) const {
  return m.ice_ufrag.empty() ? ice_ufrag : m.ice_ufrag;
}
const std::string& SessionDescription::pwd_of(const MediaSection& m) const {
  return m.ice_pwd.empty() ? ice_pwd : m.ice_pwd;
}
const std::string& SessionDescription::setup_of(const MediaSection& m) const {
  return m.setup.empty() ? setup : m.setup;
}
const std::vector<Fingerprint>& SessionDescription::fingerprints_of(const MediaSection& m) const {
  return m.fingerprints.empty() ? fingerprints : m.fingerprints;
}

std::expected<SessionDescription, std::string> parse(std::string_view text) {
  SessionDescription d;
  std::vector<std::string_view> lines;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    lines.push_back(line);
    if (lines.size() > kMaxLines) return std::unexpected(std::string("too many lines"));
  }
  if (lines.empty() || lines.front() != "v=0") {
    return std::unexpected(std::string("the text does not start with v=0"));
  }
  MediaSection* section = nullptr;
  bool has_origin = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto fail = [&](std::string_view what) {
      return std::unexpected("line " + std::to_string(i + 1) + ": " + std::string(what));
    };
    if (line.size() < 2 || line[1] != '=') return fail("not a type=value line");
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (type == 'o') {
      const auto parts = tokens(value);
      if (parts.size() != 6) return fail("unreadable origin");
      d.session_id = std::string(parts[1]);
      d.session_version = std::string(parts[2]);
      has_origin = true;
    } else if (type == 'm') {
      const auto parts = tokens(value);
      if (parts.size() < 3) return fail("unreadable media line");
      if (d.media.size() >= kMaxSections) return fail("too many media sections");
      const auto port = parse_number<std::uint16_t>(parts[1].substr(0, parts[1].find('/')));
      if (!port) return fail("unreadable media port");
      MediaSection m;
      m.kind = std::string(parts[0]);
      m.port = *port;
      m.protocol = std::string(parts[2]);
      for (std::size_t k = 3; k < parts.size(); ++k) {
        m.formats.emplace_back(parts[k]);
        if (const auto pt = parse_number<int>(parts[k]); pt && *pt >= 0 && *pt <= 127) {
          m.codecs.emplace_back();
          m.codecs.back().payload_type = *pt;
        }
      }
      d.media.push_back(std::move(m));
      section = &d.media.back();
    } else if (type == 'a') {
      const Attribute a = attribute_of(value);
      if (section != nullptr) {
        if (auto error = read_media_attribute(*section, a); !error.empty()) return fail(error);
        continue;
      }
      std::string error;
      if (read_transport(a, d.ice_ufrag, d.ice_pwd, d.ice_options, d.fingerprints, d.setup,
                         error)) {
        if (!error.empty()) return fail(error);
      } else if (a.name == "group") {
        const auto parts = tokens(a.value);
        if (parts.empty()) return fail("empty group");
        if (d.groups.size() < 8) d.groups.emplace_back(parts.begin(), parts.end());
      } else if (a.name == "extmap-allow-mixed") {
        d.extmap_allow_mixed = true;
      } else if (a.name == "ice-lite") {
        d.ice_lite = true;
      }
    }
  }
  if (!has_origin) return std::unexpected(std::string("no origin line"));
  // Codecs the m= line names but no rtpmap describes keep the static table's
  // meaning; we only ever use described ones.
  for (auto& m : d.media) {
    std::erase_if(m.codecs, [](const Codec& c) { return c.name.empty(); });
  }
  return d;
}

std::string write(const SessionDescription& d) {
  std::string out;
  const auto line = [&out](std::string_view text) {
    out.append(text);
    out.append("\r\n");
  };
  line("v=0");
  line("o=- " + d.session_id + " " + d.session_version + " IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  for (const auto& g : d.groups) {
    std::string text = "a=group:";
    for (std::size_t i = 0; i < g.size(); ++i) text += (i == 0 ? "" : " ") + g[i];
    line(text);
  }
  if (d.extmap_allow_mixed) line("a=extmap-allow-mixed");
  std::vector<std::string> streams;
  for (const auto& m : d.media) {
    for (const auto& s : m.stream_ids) {
      if (std::find(streams.begin(), streams.end(), s) == streams.end()) streams.push_back(s);
    }
  }
  std::string semantic = "a=msid-semantic: WMS";
  for (const auto& s : streams) semantic += " " + s;
  line(semantic);
  for (const auto& m : d.media) {
    std::string media = "m=" + m.kind + " " + std::to_string(m.port) + " " + m.protocol;
    for (const auto& f : m.formats) media += " " + f;
    line(media);
    line("c=IN IP4 0.0.0.0");
    if (m.rejected()) {
      if (!m.mid.empty()) line("a=mid:" + m.mid);
      continue;
    }
    line("a=rtcp:9 IN IP4 0.0.0.0");
    for (const auto& c : m.candidates) line("a=" + c);
    if (m.end_of_candidates) line("a=end-of-candidates");
    if (!m.ice_ufrag.empty()) line("a=ice-ufrag:" + m.ice_ufrag);
    if (!m.ice_pwd.empty()) line("a=ice-pwd:" + m.ice_pwd);
    if (!m.ice_options.empty()) {
      std::string options = "a=ice-options:";
      for (std::size_t i = 0; i < m.ice_options.size(); ++i) {
        options += (i == 0 ? "" : " ") + m.ice_options[i];
      }
      line(options);
    }
    for (const auto& f : m.fingerprints) line("a=fingerprint:" + fingerprint_text(f));
    if (!m.setup.empty()) line("a=setup:" + m.setup);
    line("a=mid:" + m.mid);
    for (const auto& e : m.extensions) line("a=extmap:" + std::to_string(e.id) + " " + e.uri);
    line("a=" + std::string(direction_word(m.direction)));
    if (!m.track_id.empty()) {
      for (const auto& s : m.stream_ids) line("a=msid:" + s + " " + m.track_id);
      if (m.stream_ids.empty()) line("a=msid:- " + m.track_id);
    }
    if (m.rtcp_mux) line("a=rtcp-mux");
    if (m.rtcp_rsize) line("a=rtcp-rsize");
    for (const auto& c : m.codecs) {
      std::string map = "a=rtpmap:" + std::to_string(c.payload_type) + " " + c.name + "/" +
                        std::to_string(c.clock_rate);
      if (c.channels > 0) map += "/" + std::to_string(c.channels);
      line(map);
      for (const auto& fb : c.feedback) {
        line("a=rtcp-fb:" + std::to_string(c.payload_type) + " " + fb);
      }
      if (!c.parameters.empty()) {
        line("a=fmtp:" + std::to_string(c.payload_type) + " " + c.parameters);
      }
      if (c.raw_packetization) line("a=packetization:" + std::to_string(c.payload_type) + " raw");
    }
    for (const auto& g : m.ssrc_groups) {
      std::string group = "a=ssrc-group:" + g.semantics;
      for (auto s : g.ssrcs) group += " " + std::to_string(s);
      line(group);
    }
    for (const auto& s : m.ssrcs) {
      if (!s.cname.empty()) line("a=ssrc:" + std::to_string(s.ssrc) + " cname:" + s.cname);
      if (!s.msid.empty()) line("a=ssrc:" + std::to_string(s.ssrc) + " msid:" + s.msid);
    }
  }
  return out;
}

}  // namespace tavrin::call::rtc::sdp
