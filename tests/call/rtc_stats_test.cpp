#include "call/rtc_stats.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/call/test_util.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

// Everything the readers answer for one report, one fact per line.
std::string describe(std::string_view report) {
  std::ostringstream o;
  auto snap = parse_rtc_stats_json(report);
  if (!snap) return "not a report\n";
  if (snap->rtt_ms) o << "rtt_ms " << *snap->rtt_ms << "\n";
  if (snap->available_out_kbps) o << "available_out_kbps " << *snap->available_out_kbps << "\n";
  if (const auto& a = snap->audio_in) {
    o << "audio_in packets_received=" << a->packets_received << " packets_lost=" << a->packets_lost
      << " bytes_received=" << a->bytes_received << " jitter_ms=" << a->jitter_ms
      << " total_samples_received=" << a->total_samples_received
      << " concealed_samples=" << a->concealed_samples
      << " jitter_buffer_delay=" << a->jitter_buffer_delay
      << " jitter_buffer_emitted_count=" << a->jitter_buffer_emitted_count << "\n";
  }
  if (const auto& v = snap->video_in) {
    o << "video_in packets_received=" << v->packets_received << " packets_lost=" << v->packets_lost
      << " bytes_received=" << v->bytes_received << " jitter_ms=" << v->jitter_ms
      << " frames_per_second=" << v->frames_per_second << " frames_decoded=" << v->frames_decoded
      << " freeze_count=" << v->freeze_count << " jitter_buffer_delay=" << v->jitter_buffer_delay
      << " jitter_buffer_emitted_count=" << v->jitter_buffer_emitted_count
      << " frame=" << v->frame_width << "x" << v->frame_height << "\n";
  }
  if (const auto& v = snap->video_out) {
    o << "video_out fraction_lost=";
    if (v->fraction_lost) {
      o << *v->fraction_lost;
    } else {
      o << "absent";
    }
    o << " limitation=" << v->limitation << " bytes_sent=" << v->bytes_sent
      << " frames_per_second=" << v->frames_per_second << " frame=" << v->frame_width << "x"
      << v->frame_height << "\n";
  }
  o << "audio_bytes_sent " << snap->audio_bytes_sent << "\n";
  if (auto p = read_connection_path(report)) {
    o << "path local=" << p->local_type << " remote=" << p->remote_type
      << " transport=" << p->transport << " kind=" << p->kind << "\n";
  }
  if (auto m = read_microphone_level(report)) {
    o << "microphone duration=" << m->total_samples_duration << " energy=" << m->total_audio_energy
      << " level=" << m->audio_level << "\n";
  }
  return o.str();
}

TEST(RtcStats, FullReportMatchesGolden) {
  EXPECT_EQ(describe(test::fixture("stats_full.json")), test::fixture("stats_full.snapshot.txt"));
}

TEST(RtcStats, UnusableTextAndEmptyReports) {
  for (const char* text : {"", "{}", "not json", "[1,", "{\"type\":\"transport\"}"}) {
    EXPECT_FALSE(parse_rtc_stats_json(text).has_value()) << text;
    EXPECT_FALSE(read_connection_path(text).has_value()) << text;
    EXPECT_FALSE(read_microphone_level(text).has_value()) << text;
  }
  // A valid array without the objects: a snapshot with every group absent.
  for (const char* text : {"[]", "[1, \"x\", null, {\"type\": 3}]"}) {
    EXPECT_EQ(parse_rtc_stats_json(text), RtcStatsSnapshot{}) << text;
    EXPECT_FALSE(read_connection_path(text).has_value());
    EXPECT_FALSE(read_microphone_level(text).has_value());
  }
}

// A report with one pair and its two candidates.
std::string pair_report(std::string_view transport, std::string_view pair_extra,
                        std::string_view local, std::string_view remote) {
  return "[" + std::string(transport) +
         R"({"type":"candidate-pair","id":"P1","localCandidateId":"L","remoteCandidateId":"R")" +
         std::string(pair_extra) + "}," + R"({"type":"local-candidate","id":"L")" +
         std::string(local) + "}," + R"({"type":"remote-candidate","id":"R")" +
         std::string(remote) + "}]";
}

TEST(RtcStats, ConnectionPathRules) {
  const std::string ok = R"(,"nominated":true,"state":"succeeded")";
  struct Case {
    const char* name;
    std::string report;
    std::optional<ConnectionPathInfo> path;
  };
  const Case cases[] = {
      {"host and srflx is stun",
       pair_report("", ok, R"(,"candidateType":"host","protocol":"udp")",
                   R"(,"candidateType":"srflx")"),
       ConnectionPathInfo{"host", "srflx", "udp", "stun"}},
      {"a local relay is relay whatever the remote",
       pair_report("", ok, R"(,"candidateType":"relay","relayProtocol":"tls","protocol":"udp")",
                   R"(,"candidateType":"prflx")"),
       ConnectionPathInfo{"relay", "prflx", "tls", "relay"}},
      {"both host is direct",
       pair_report("", ok, R"(,"candidateType":"host")", R"(,"candidateType":"host")"),
       ConnectionPathInfo{"host", "host", "", "direct"}},
      {"local prflx is stun",
       pair_report("", ok, R"(,"candidateType":"prflx","protocol":"tcp")",
                   R"(,"candidateType":"host")"),
       ConnectionPathInfo{"prflx", "host", "tcp", "stun"}},
      {"a non-string candidate type is empty",
       pair_report("", ok, R"(,"candidateType":5)", R"(,"candidateType":"relay")"),
       ConnectionPathInfo{"", "relay", "", "relay"}},
      {"a transport naming no object falls back to the nominated pair",
       pair_report(R"({"type":"transport","selectedCandidatePairId":"gone"},)", ok,
                   R"(,"candidateType":"host")", R"(,"candidateType":"host")"),
       ConnectionPathInfo{"host", "host", "", "direct"}},
      {"the transport's pair needs no nomination",
       pair_report(R"({"type":"transport","selectedCandidatePairId":"P1"},)", "",
                   R"(,"candidateType":"host")", R"(,"candidateType":"srflx")"),
       ConnectionPathInfo{"host", "srflx", "", "stun"}},
      {"nominated but in progress is not selected",
       pair_report("", R"(,"nominated":true,"state":"in-progress")", R"(,"candidateType":"host")",
                   R"(,"candidateType":"host")"),
       std::nullopt},
      {"nominated must be the value true",
       pair_report("", R"(,"nominated":"true","state":"succeeded")", R"(,"candidateType":"host")",
                   R"(,"candidateType":"host")"),
       std::nullopt},
      {"a missing candidate gives no path",
       R"([{"type":"candidate-pair","id":"P1","nominated":true,"state":"succeeded","localCandidateId":"L","remoteCandidateId":"X"},{"id":"L"}])",
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_connection_path(c.report), c.path) << c.name;
}

TEST(RtcStats, MemberReadingRules) {
  auto snap = parse_rtc_stats_json(R"([
    {"type":"inbound-rtp","kind":"audio","packetsLost":-3,"jitter":0.012,"packetsReceived":1.5,
     "bytesReceived":"9"},
    {"type":"inbound-rtp","kind":"video","packetsLost":18446744073709551615,"frameWidth":-1},
    {"type":"outbound-rtp","kind":"video","remoteId":7,"qualityLimitationReason":null},
    {"type":"candidate-pair","nominated":true,"state":"succeeded","currentRoundTripTime":"1"}
  ])");
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->audio_in->packets_lost, 0u);
  EXPECT_DOUBLE_EQ(snap->audio_in->jitter_ms, 12);
  EXPECT_EQ(snap->audio_in->packets_received, 0u);  // not an integer
  EXPECT_EQ(snap->audio_in->bytes_received, 0u);
  EXPECT_EQ(snap->video_in->packets_lost, 0u);  // beyond the signed range
  EXPECT_EQ(snap->video_in->frame_width, 0u);
  EXPECT_EQ(snap->video_out->limitation, "none");
  EXPECT_EQ(snap->video_out->fraction_lost, std::nullopt);
  EXPECT_EQ(snap->rtt_ms, std::nullopt);
  EXPECT_EQ(snap->available_out_kbps, std::nullopt);
}

TEST(RtcStats, ProbeClassification) {
  struct Case {
    PathProbeOutcome outcome;
    const char* json;
  };
  const Case cases[] = {
      {{true, true, false, false, true},
       R"({"best":"direct","host":true,"relay_tcp":false,"relay_tls":true,"relay_udp":false,"srflx":true})"},
      {{true, false, false, true, false},
       R"({"best":"relay","host":true,"relay_tcp":true,"relay_tls":false,"relay_udp":false,"srflx":false})"},
      {{true, false, false, false, false},
       R"({"best":"lan","host":true,"relay_tcp":false,"relay_tls":false,"relay_udp":false,"srflx":false})"},
      {{},
       R"({"best":"none","host":false,"relay_tcp":false,"relay_tls":false,"relay_udp":false,"srflx":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_text(classify_connection_path(c.outcome)), c.json);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
