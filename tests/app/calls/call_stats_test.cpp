#include "app/calls/call_stats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/timing.hpp"
#include "base/error_chain.hpp"
#include "base/log/log.hpp"
#include "call/capture/screen_backend.hpp"
#include "tests/app/commands/dispatch_fixture.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using app::test::Answer;
using call::QualityGrade;

// Sets TAVRIN_CALL_SCREEN (or unsets it) and puts the old value back.
class ScreenEnv {
 public:
  explicit ScreenEnv(const char* value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    set(value);
  }
  ~ScreenEnv() { set(old_ ? old_->c_str() : nullptr); }

 private:
  static constexpr const char* kName = "TAVRIN_CALL_SCREEN";
  static void set(const char* value) {
    if (value) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  std::optional<std::string> old_;
};

CallLeg leg_in(std::string_view state, std::optional<std::string> path,
               std::optional<call::QualityPoint> point = std::nullopt) {
  CallLeg leg;
  leg.state_text->value = state;
  leg.path->value = std::move(path);
  if (point) {
    call::LegStats& stats = leg.stats->value;
    stats.started = true;
    stats.start_ms = point->at_ms;
    stats.points.push_back(*point);
    stats.points_taken = 1;
  }
  return leg;
}

LegStatsEntry entry(std::string state, std::optional<std::string> path = std::nullopt) {
  return {"p", std::move(state), std::move(path), json::Value()};
}

TEST(CallStatsAggregation, ConnectionTakesTheWorstNamedStateElseTheFirstLegs) {
  struct Case {
    std::vector<std::string> states;
    const char* connection;
  } cases[] = {
      {{}, "connecting"},
      {{"connected", "connecting", "failed"}, "failed"},
      {{"closed", "disconnected", "connected"}, "disconnected"},
      {{"closed", "connecting"}, "connecting"},
      {{"connected", "closed"}, "closed"},
      {{"connected", "connected"}, "connected"},
      {{"new", "connected"}, "new"},
  };
  for (const Case& c : cases) {
    std::vector<LegStatsEntry> legs;
    for (const std::string& state : c.states) legs.push_back(entry(state));
    EXPECT_EQ(aggregate_leg_connection(legs), c.connection) << ::testing::PrintToString(c.states);
  }
}

TEST(CallStatsAggregation, PathIsCommonMixedOrNullIgnoringLegsWithoutOne) {
  using Path = std::optional<std::string>;
  struct Case {
    std::vector<Path> paths;
    json::Value path;
  } cases[] = {
      {{}, json::Value()},
      {{std::nullopt, std::nullopt}, json::Value()},
      {{std::nullopt, "relay"}, json::Value("relay")},
      {{"relay", std::nullopt, "relay"}, json::Value("relay")},
      {{"relay", "direct"}, json::Value("mixed")},
      {{"stun", std::nullopt, "stun", "relay"}, json::Value("mixed")},
  };
  for (const Case& c : cases) {
    std::vector<LegStatsEntry> legs;
    for (const Path& path : c.paths) legs.push_back(entry("connected", path));
    EXPECT_EQ(aggregate_leg_path(legs), c.path) << json::to_text(c.path);
  }
}

TEST(CallStatsAggregation, GradeIsTheWorstLegsOrNull) {
  using G = QualityGrade;
  struct Case {
    std::vector<G> grades;
    json::Value grade;
  } cases[] = {
      {{}, json::Value()},
      {{G::Good}, json::Value("good")},
      {{G::Fair, G::Good}, json::Value("fair")},
      {{G::Good, G::Poor, G::Fair}, json::Value("poor")},
  };
  for (const Case& c : cases) EXPECT_EQ(worst_leg_grade(c.grades), c.grade);
}

TEST(CallStatsAggregation, ScreenShareIsOfferedAsTheVariableOrTheFinishedProbeSays) {
  constexpr std::uint8_t kPending = call::capture::kScreenBackendPending;
  constexpr std::uint8_t kNone = call::capture::kScreenBackendNone;
  struct Case {
    const char* env;
    std::uint8_t backend;
    bool shareable;
  } cases[] = {
      {"pattern", kNone, true},
      {"pattern", kPending, true},
      {"none", 0, false},
      {"none", 1, false},
      {"Pattern", kNone, false},
      {"Pattern", 1, true},
      {"", 0, true},
      {nullptr, 0, true},
      {nullptr, 1, true},
      {nullptr, kNone, false},
      {nullptr, kPending, false},
      {"none ", kPending, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call_screen_shareable(c.env, c.backend), c.shareable)
        << (c.env ? c.env : "(unset)") << " " << int(c.backend);
  }
}

TEST(LegStatsEntries, TheNewestPointIsWrittenWithEveryMemberAndItsGradeCollected) {
  call::QualityPoint point;
  point.at_ms = 7;
  point.rtt_ms = 120.5;
  point.video_fps_in = 30.0;
  point.video_in_size = std::pair(1280u, 720u);
  point.kbps_in = 800;
  point.kbps_out = std::numeric_limits<double>::infinity();
  point.limitation = "bandwidth";
  point.audio_loss_pct = std::nan("");
  point.grade = QualityGrade::Fair;
  call::QualityPoint older = point;
  older.at_ms = 2;
  older.grade = QualityGrade::Poor;
  CallLeg leg = leg_in("disconnected", "stun", older);
  leg.stats->value.points.push_back(point);

  std::vector<QualityGrade> grades{QualityGrade::Good};
  LegStatsEntry got = next_leg_stats_entry("peer", leg, 9, grades);
  EXPECT_EQ(got.peer_id, "peer");
  EXPECT_EQ(got.state, "disconnected");
  EXPECT_EQ(got.path, "stun");
  EXPECT_EQ(grades, (std::vector<QualityGrade>{QualityGrade::Good, QualityGrade::Fair}));
  EXPECT_EQ(json::to_text(got.quality),
            R"({"at_ms":7,"audio_jitter_ms":null,"audio_loss_pct":null,)"
            R"("available_out_kbps":null,"concealed_pct":null,"grade":"fair",)"
            R"("jitter_buffer_ms":null,"kbps_in":800.0,"kbps_out":null,)"
            R"("limitation":"bandwidth","mouth_to_ear_ms":null,"rtt_ms":120.5,)"
            R"("video_fps_in":30.0,"video_fps_out":null,"video_size_in":[1280,720]})");

  // No point yet: null, and no grade.
  LegStatsEntry fresh = next_leg_stats_entry("new", CallLeg{}, 9, grades);
  EXPECT_EQ(fresh.state, "connecting");
  EXPECT_FALSE(fresh.path);
  EXPECT_TRUE(fresh.quality.is_null());
  EXPECT_EQ(grades.size(), 2u);
}

TEST(CallMediaStatistics, ACallWithoutLegsOrEngineHasEveryKey) {
  ScreenEnv env("none");
  CallMedia media;
  EXPECT_TRUE(call_media_statistics(media, "c").is_null());
  media.calls.value["c"];
  EXPECT_EQ(json::to_text(call_media_statistics(media, "c")),
            R"({"audio_opened":0,"audio_sealed":0,"can_share":false,"connection":"connecting",)"
            R"("frames_decrypted":0,"frames_encrypted":0,"frames_refused":0,"grade":null,)"
            R"("health":null,"legs":{},"on_hold":false,"path":null,"screen_opened":0,)"
            R"("screen_sealed":0,"sharing":false,"video_on":false,"video_opened":0,)"
            R"("video_sealed":0})");
}

TEST(CallMediaStatistics, ReadsTheEngineHealthHoldAndEveryLeg) {
  ScreenEnv env("pattern");
  CallMedia media;
  CallEntry& call = media.calls.value["c"];
  // An engine record alone: its counters and screen track are all that is
  // read. Counter i counts i + 1, so each key shows which it took.
  call.engine = std::make_shared<call::CallEngine>();
  for (std::size_t i = 0; i < call::FrameCounters::kCount; ++i) {
    for (std::size_t n = 0; n <= i; ++n) {
      call.engine->frame_counters->add(static_cast<call::FrameCounters::Index>(i));
    }
  }
  call.engine->screen_track.value.emplace();
  call.engine->screen_track.value->senders.emplace_back(0, nullptr);
  call.engine->screen_track.value->share.emplace();
  call.health->value = json::Value::object({{"camera", "ok"}});
  call.hold_memory = {1, 1};
  call.video_on->store(true);
  call::QualityPoint point;
  point.at_ms = 42;
  point.kbps_in = 1.5;
  point.grade = QualityGrade::Poor;
  call.legs->value.emplace("b", leg_in("failed", "direct"));
  call.legs->value.emplace("a", leg_in("connected", "relay", point));

  EXPECT_EQ(json::to_text(call_media_statistics(media, "c")),
            R"({"audio_opened":7,"audio_sealed":4,"can_share":true,"connection":"failed",)"
            R"("frames_decrypted":2,"frames_encrypted":1,"frames_refused":3,"grade":"poor",)"
            R"("health":{"camera":"ok"},"legs":{"a":{"connection":"connected","path":"relay",)"
            R"("quality":{"at_ms":42,"audio_jitter_ms":null,"audio_loss_pct":null,)"
            R"("available_out_kbps":null,"concealed_pct":null,"grade":"poor",)"
            R"("jitter_buffer_ms":null,"kbps_in":1.5,"kbps_out":0.0,"limitation":null,)"
            R"("mouth_to_ear_ms":null,"rtt_ms":null,"video_fps_in":null,"video_fps_out":null,)"
            R"("video_size_in":null}},"b":{"connection":"failed","path":"direct",)"
            R"("quality":null}},"on_hold":true,"path":"mixed","screen_opened":9,)"
            R"("screen_sealed":6,"sharing":true,"video_on":true,"video_opened":8,)"
            R"("video_sealed":5})");
}

TEST(CallDiagnostics, LiveReportThenTheEndedOneWhileItIsKept) {
  CallMedia media;
  media.calls.value["live"].legs->value.emplace("p", leg_in("connected", "relay"));
  std::optional<std::string> live = call_diagnostics_text(media, "live");
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->starts_with("# Call diagnostics\n")) << *live;
  EXPECT_EQ(live->find("- Ended:"), std::string::npos) << *live;
  EXPECT_NE(live->find("- Legs: 1\n"), std::string::npos) << *live;

  // Kept 600 seconds after the end; the table's keep time shrinks with it.
  struct Case {
    const char* name;
    std::int64_t shrink;
    std::chrono::milliseconds recent, old;
  } cases[] = {{"real", 1, 599s, 601s}, {"shrunk", 1000, 500ms, 700ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimings timings(Timings{}.shrunk(c.shrink));
    const auto now = call::RecentCallReports::Clock::now();
    media.recent_call_reports.value.store("recent", now - c.recent, "recent report");
    media.recent_call_reports.value.store("old", now - c.old, "old report");
    EXPECT_EQ(call_diagnostics_text(media, "recent"), "recent report");
    EXPECT_EQ(call_diagnostics_text(media, "old"), std::nullopt);
  }
}

class CallStatsCommandsTest : public app::test::DispatchFixture {
 protected:
  CallStatsCommandsTest() {
    register_call_stats_commands(registry_);
    states_.manage(media_);
    media_->calls.value["a/1"].legs->value.emplace("p", leg_in("connected", "relay"));
  }

  std::shared_ptr<CallMedia> media_ = std::make_shared<CallMedia>();
};

TEST_F(CallStatsCommandsTest, StatsAnswerTheCallsObjectOrNull) {
  Answer known = call("call_media_stats", args(R"({"callId":"a/1"})"));
  ASSERT_TRUE(known.ok) << known.json;
  EXPECT_EQ(known.value(), call_media_statistics(*media_, "a/1"));
  EXPECT_EQ(*known.value().find("connection"), json::Value("connected"));

  Answer unknown = call("call_media_stats", args(R"({"callId":"zz"})"));
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.json, "null");
}

TEST_F(CallStatsCommandsTest, DiagnosticsAnswerTheLiveThenTheEndedReportElseTheError) {
  Answer live = call("call_media_diagnostics", args(R"({"callId":"a/1"})"));
  ASSERT_TRUE(live.ok) << live.json;
  ASSERT_TRUE(live.value().is_string());
  EXPECT_EQ(live.value().if_string()->find("- Ended:"), std::string::npos);

  media_->end_call_leg("a/1", std::nullopt);
  Answer ended = call("call_media_diagnostics", args(R"({"callId":"a/1"})"));
  ASSERT_TRUE(ended.ok) << ended.json;
  ASSERT_TRUE(ended.value().is_string());
  EXPECT_NE(ended.value().if_string()->find("\n- Ended: ended\n"), std::string::npos);
  EXPECT_EQ(call("call_media_stats", args(R"({"callId":"a/1"})")).json, "null");

  log::TestSink sink(log::Level::Info);
  Answer none = call("call_media_diagnostics", args(R"({"callId":"zz"})"));
  ASSERT_FALSE(none.ok);
  json::Value error = none.value();
  ASSERT_TRUE(error.is_object()) << none.json;
  EXPECT_EQ(*error.find("message"), json::Value("no diagnostics for this call"));
  EXPECT_EQ(*error.find("code"),
            json::Value(std::string(error_code_for_text("no diagnostics for this call"))));
  // A new error of this client's own, logged once as such.
  std::vector<log::RecordedEvent> logged;
  for (const log::RecordedEvent& e : sink.events())
    if (e.message.find("no diagnostics for this call") != std::string::npos) logged.push_back(e);
  ASSERT_EQ(logged.size(), 1u);
  ASSERT_TRUE(logged[0].field("origin"));
  EXPECT_EQ(*logged[0].field("origin"), "internal");
  ASSERT_TRUE(logged[0].field("trace_id"));
  EXPECT_EQ(*error.find("trace_id"), json::Value(*logged[0].field("trace_id")));
}

TEST_F(CallStatsCommandsTest, BadArgumentsAndAMissingStateAreRefused) {
  for (std::string name : {"call_media_stats", "call_media_diagnostics"}) {
    for (const char* bad : {"{}", R"({"callId":5})", R"({"callId":null})"}) {
      SCOPED_TRACE(name + " " + bad);
      Answer answer = call(name, args(bad));
      EXPECT_FALSE(answer.ok);
      EXPECT_TRUE(answer.value().is_string()) << answer.json;
    }
  }
  webview::StateRegistry empty;
  env_.states = &empty;
  for (std::string name : {"call_media_stats", "call_media_diagnostics"}) {
    Answer answer = call(name, args(R"({"callId":"a/1"})"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value(), json::Value(app::Command::missing_state_text("media", name)));
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
