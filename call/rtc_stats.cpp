#include "call/rtc_stats.hpp"

#include <limits>

#include "base/json/reader.hpp"

namespace tavrin::call {
namespace {

std::optional<json::Array> parse_array(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  return std::move(*v->if_array());
}

bool text_is(const json::Value& stat, std::string_view key, std::string_view want) {
  const json::Value* m = stat.find(key);
  return m && m->if_string() && *m->if_string() == want;
}

const std::string* text_of(const json::Value& stat, std::string_view key) {
  const json::Value* m = stat.find(key);
  return m ? m->if_string() : nullptr;
}

std::uint64_t counter(const json::Value& stat, std::string_view key) {
  const json::Value* m = stat.find(key);
  const std::uint64_t* u = m ? m->if_u64() : nullptr;
  return u ? *u : 0;
}

// A signed count: negative values and values beyond i64 read as 0.
std::uint64_t signed_count(const json::Value& stat, std::string_view key) {
  std::uint64_t v = counter(stat, key);
  return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? v : 0;
}

std::optional<double> number(const json::Value& stat, std::string_view key) {
  const json::Value* m = stat.find(key);
  return m ? m->as_f64() : std::nullopt;
}

double measure(const json::Value& stat, std::string_view key) {
  return number(stat, key).value_or(0);
}

std::uint32_t low32(const json::Value& stat, std::string_view key) {
  return static_cast<std::uint32_t>(counter(stat, key));
}

const json::Value* find_stat(const json::Array& stats, std::string_view type,
                             std::string_view kind) {
  for (const json::Value& s : stats) {
    if (text_is(s, "type", type) && text_is(s, "kind", kind)) return &s;
  }
  return nullptr;
}

const json::Value* find_by_id(const json::Array& stats, std::string_view id) {
  for (const json::Value& s : stats) {
    if (text_is(s, "id", id)) return &s;
  }
  return nullptr;
}

}  // namespace

const json::Value* find_selected_candidate_pair(const json::Array& stats) {
  for (const json::Value& s : stats) {
    if (!text_is(s, "type", "transport")) continue;
    if (const std::string* id = text_of(s, "selectedCandidatePairId")) {
      if (const json::Value* pair = find_by_id(stats, *id)) return pair;
    }
  }
  for (const json::Value& s : stats) {
    const json::Value* nominated = s.find("nominated");
    if (text_is(s, "type", "candidate-pair") && nominated && nominated->if_bool() &&
        *nominated->if_bool() && text_is(s, "state", "succeeded")) {
      return &s;
    }
  }
  return nullptr;
}

std::string candidate_type_of(const json::Value& stat) {
  const std::string* t = text_of(stat, "candidateType");
  return t ? *t : std::string();
}

std::optional<RtcStatsSnapshot> parse_rtc_stats_json(std::string_view report) {
  auto stats = parse_array(report);
  if (!stats) return std::nullopt;
  RtcStatsSnapshot snap;
  if (const json::Value* s = find_stat(*stats, "inbound-rtp", "audio")) {
    snap.audio_in =
        AudioInStats{counter(*s, "packetsReceived"),      signed_count(*s, "packetsLost"),
                     counter(*s, "bytesReceived"),        measure(*s, "jitter") * 1000,
                     counter(*s, "totalSamplesReceived"), counter(*s, "concealedSamples"),
                     measure(*s, "jitterBufferDelay"),    counter(*s, "jitterBufferEmittedCount")};
  }
  if (const json::Value* s = find_stat(*stats, "inbound-rtp", "video")) {
    snap.video_in = VideoInStats{counter(*s, "packetsReceived"),
                                 signed_count(*s, "packetsLost"),
                                 counter(*s, "bytesReceived"),
                                 measure(*s, "jitter") * 1000,
                                 measure(*s, "framesPerSecond"),
                                 counter(*s, "framesDecoded"),
                                 counter(*s, "freezeCount"),
                                 measure(*s, "jitterBufferDelay"),
                                 counter(*s, "jitterBufferEmittedCount"),
                                 low32(*s, "frameWidth"),
                                 low32(*s, "frameHeight")};
  }
  if (const json::Value* s = find_stat(*stats, "outbound-rtp", "video")) {
    VideoOutStats out;
    if (const std::string* remote = text_of(*s, "remoteId")) {
      if (const json::Value* r = find_by_id(*stats, *remote))
        out.fraction_lost = number(*r, "fractionLost");
    }
    if (const std::string* reason = text_of(*s, "qualityLimitationReason"))
      out.limitation = *reason;
    out.bytes_sent = counter(*s, "bytesSent");
    out.frames_per_second = measure(*s, "framesPerSecond");
    out.frame_width = low32(*s, "frameWidth");
    out.frame_height = low32(*s, "frameHeight");
    snap.video_out = std::move(out);
  }
  if (const json::Value* pair = find_selected_candidate_pair(*stats)) {
    if (auto rtt = number(*pair, "currentRoundTripTime")) snap.rtt_ms = *rtt * 1000;
    if (auto out = number(*pair, "availableOutgoingBitrate")) snap.available_out_kbps = *out / 1000;
  }
  if (const json::Value* s = find_stat(*stats, "outbound-rtp", "audio")) {
    snap.audio_bytes_sent = counter(*s, "bytesSent");
  }
  return snap;
}

std::optional<ConnectionPathInfo> read_connection_path(std::string_view report) {
  auto stats = parse_array(report);
  if (!stats) return std::nullopt;
  const json::Value* pair = find_selected_candidate_pair(*stats);
  if (pair == nullptr) return std::nullopt;
  const std::string* local_id = text_of(*pair, "localCandidateId");
  const std::string* remote_id = text_of(*pair, "remoteCandidateId");
  const json::Value* local = local_id ? find_by_id(*stats, *local_id) : nullptr;
  const json::Value* remote = remote_id ? find_by_id(*stats, *remote_id) : nullptr;
  if (local == nullptr || remote == nullptr) return std::nullopt;

  ConnectionPathInfo info{candidate_type_of(*local), candidate_type_of(*remote), {}, "direct"};
  auto reflexive = [](const std::string& t) { return t == "srflx" || t == "prflx"; };
  if (info.local_type == "relay" || info.remote_type == "relay") {
    info.kind = "relay";
  } else if (reflexive(info.local_type) || reflexive(info.remote_type)) {
    info.kind = "stun";
  }
  if (const std::string* p = text_of(*local, "relayProtocol")) {
    info.transport = *p;
  } else if (const std::string* q = text_of(*local, "protocol")) {
    info.transport = *q;
  }
  return info;
}

std::optional<MicrophoneLevel> read_microphone_level(std::string_view report) {
  auto stats = parse_array(report);
  if (!stats) return std::nullopt;
  const json::Value* s = find_stat(*stats, "media-source", "audio");
  if (s == nullptr) return std::nullopt;
  return MicrophoneLevel{measure(*s, "totalSamplesDuration"), measure(*s, "totalAudioEnergy"),
                         measure(*s, "audioLevel")};
}

json::Value classify_connection_path(const PathProbeOutcome& o) {
  std::string_view best = o.srflx                                       ? "direct"
                          : (o.relay_udp || o.relay_tcp || o.relay_tls) ? "relay"
                          : o.host                                      ? "lan"
                                                                        : "none";
  return json::Value::object({{"best", best},
                              {"host", o.host},
                              {"relay_tcp", o.relay_tcp},
                              {"relay_tls", o.relay_tls},
                              {"relay_udp", o.relay_udp},
                              {"srflx", o.srflx}});
}

}  // namespace tavrin::call
