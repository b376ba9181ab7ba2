#include "app/calls/call_windows.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/calls/call_media.hpp"
#include "base/async/runtime.hpp"
#include "daemon-client/client.hpp"
#include "tests/app/calls/support/call_entries.hpp"
#include "tests/support/fake_service.hpp"
#include "webview/state.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

struct LabelRow {
  std::string call_id;
  std::string label;
};

TEST(CallWindowLabel, KeepsLettersAndDigitsAndEscapesEveryOtherByte) {
  const std::vector<LabelRow> rows = {
      {"abc", "call-abc"},
      {"abc_1.2", "call-abc-5F1-2E2"},
      {"abc12", "call-abc12"},
      {"A-b 9/x:y", "call-A-2Db-209-2Fx-3Ay"},
      {"caf\u00e9", "call-caf-C3-A9"},  // each byte of a non-ASCII letter
      {"call-abc", "call-call-2Dabc"},
      {"__", "call--5F-5F"},
      {"", "call-"},
      {std::string("a\0b", 3), "call-a-00b"},
      {"\xff", "call--FF"},
  };
  for (const LabelRow& row : rows)
    EXPECT_EQ(call_window_label(row.call_id), row.label) << row.label;
}

TEST(CallWindowLabel, NoTwoIdsShareALabelAndLabelsKeepToLettersDigitsAndHyphens) {
  // Ids that the label once folded together, and ids built to look like
  // another id's escape.
  const std::vector<std::string> ids = {
      "abc_1.2", "abc12", "abc.12", "abc-12", "abc-2D12", "abc--12", "-", "--",      "-2D",
      "_",       "",      "a b",    "a+b",    "a%20b",    "A",       "a", "\xc3\xa9"};
  std::set<std::string> labels;
  for (const std::string& id : ids) {
    const std::string label = call_window_label(id);
    EXPECT_TRUE(labels.insert(label).second) << id << " -> " << label;
    EXPECT_EQ(label.rfind("call-", 0), 0u) << label;
    for (char c : label) {
      const bool allowed = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
      EXPECT_TRUE(allowed) << label;
    }
  }
}

struct UrlRow {
  std::string call_id;
  std::string name;
  std::uint64_t since;
  std::string url;
};

TEST(CallWindowUrl, CallIdAndNameEncodedSinceInDecimal) {
  const std::vector<UrlRow> rows = {
      // The page gets the call's real id, whatever the label made of it.
      {"abc_1.2", "Ann", 5, "index.html?view=call&call=abc_1.2&name=Ann&since=5"},
      {"call-abc", "x", 0, "index.html?view=call&call=call-abc&name=x&since=0"},
      {"__", "x", 0, "index.html?view=call&call=__&name=x&since=0"},
      {"", "x", 0, "index.html?view=call&call=&name=x&since=0"},
      {"a b/1&x=y#", "x", 0, "index.html?view=call&call=a%20b%2F1%26x%3Dy%23&name=x&since=0"},
      {"caf\u00e9", "x", 0, "index.html?view=call&call=caf%C3%A9&name=x&since=0"},
      // The name keeps only unreserved bytes; "&" and "=" cannot leak into
      // the query.
      {"a", "Ann Lee", 0, "index.html?view=call&call=a&name=Ann%20Lee&since=0"},
      {"a", "Ren\u00e9 ~-._", 0, "index.html?view=call&call=a&name=Ren%C3%A9%20~-._&since=0"},
      {"a", "x&since=1=/?#%", 0,
       "index.html?view=call&call=a&name=x%26since%3D1%3D%2F%3F%23%25&since=0"},
      {"a", "", 18446744073709551615u,
       "index.html?view=call&call=a&name=&since=18446744073709551615"},
  };
  for (const UrlRow& row : rows)
    EXPECT_EQ(call_window_url(row.call_id, row.name, row.since), row.url) << row.url;
}

daemon::DaemonClient client_of(const test::FakeService& service) {
  daemon::ConnectivityConfig config{daemon::UnixConnectivity{service.socket_path(), std::nullopt}};
  return *daemon::DaemonClient::for_connectivity(config);
}

class CloseListenerTest : public ::testing::Test {
 protected:
  CloseListenerTest() : runtime_(Runtime::Options{2, 2}) {
    env_.states = &states_;
    env_.runtime = &runtime_;
    states_.manage(media_);
    states_.manage(std::make_shared<daemon::DaemonClient>(client_of(service_)));
  }

  test::FakeService service_;
  Runtime runtime_;
  webview::StateRegistry states_;
  std::shared_ptr<CallMedia> media_ = std::make_shared<CallMedia>();
  app::CommandEnv env_;
};

TEST_F(CloseListenerTest, CloseRequestEndsTheMediaThenHangsUpEvenWhenTheServiceRefuses) {
  service_.route("POST", "/calls/a%20b%2F1/hangup", {500, R"({"error":"no such call"})"});
  add_test_leg(*media_, "a b/1", "peer-1", CallLeg{});
  add_test_leg(*media_, "a b/1", "peer-2", CallLeg{});
  add_test_leg(*media_, "other", "peer-1", CallLeg{});

  CallWindowListener listener = call_window_close_listener(env_, "a b/1");
  for (auto event : {shell::MainWindowEvent::FocusGained, shell::MainWindowEvent::FocusLost,
                     shell::MainWindowEvent::Other})
    listener(event);
  listener(shell::MainWindowEvent::CloseRequested);

  ASSERT_TRUE(service_.wait_for_requests(1));
  // The media ended before the hang-up left: the id as the page gave it,
  // not the window label, and every leg of that call only.
  EXPECT_FALSE(media_->has_call("a b/1"));
  EXPECT_TRUE(media_->has_call("other"));
  std::vector<test::LoggedRequest> requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/calls/a%20b%2F1/hangup");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(CloseListenerTest, HangsUpACallWhoseMediaHasEndedAlready) {
  call_window_close_listener(env_, "gone")(shell::MainWindowEvent::CloseRequested);
  ASSERT_TRUE(service_.wait_for_requests(1));
  EXPECT_EQ(service_.count("POST", "/calls/gone/hangup"), 1u);
}

TEST_F(CloseListenerTest, WithoutTheServiceClientTheMediaStillEnds) {
  webview::StateRegistry media_only;
  media_only.manage(media_);
  add_test_leg(*media_, "c1", "p", CallLeg{});
  app::CommandEnv env{&media_only, &runtime_};
  // Runs the task to its end here, so nothing is left to wait for.
  runtime_.block_on(hang_up_call_in_background(env, "c1"));
  EXPECT_FALSE(media_->has_call("c1"));
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
