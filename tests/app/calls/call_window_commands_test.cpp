#include "app/calls/call_window_commands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/calls/call_media.hpp"
#include "app/calls/call_window_host.hpp"
#include "app/calls/call_windows.hpp"
#include "base/error_chain.hpp"
#include "daemon-client/client.hpp"
#include "tests/app/calls/support/call_entries.hpp"
#include "tests/app/commands/dispatch_fixture.hpp"
#include "tests/support/fake_service.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using Calls = std::vector<std::string>;
using app::test::Answer;

// The windows of a pretend application; records every request as text.
class RecordingHost final : public CallWindowHost {
 public:
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mu_);
    calls_.push_back("find " + std::string(label));
    return windows_.contains(std::string(label));
  }
  Result<void> open_window(const CallWindowSpec& spec) override {
    std::lock_guard lock(mu_);
    calls_.push_back("open " + spec.label);
    if (refusing.contains("open") || windows_.contains(spec.label))
      return std::unexpected(Error("a window labelled " + spec.label + " already exists"));
    windows_[spec.label].spec = spec;
    return {};
  }
  Result<void> unminimize(std::string_view label) override { return act("unminimize", label); }
  Result<void> focus(std::string_view label) override { return act("focus", label); }
  Result<void> destroy(std::string_view label) override {
    if (auto done = act("destroy", label); !done) return done;
    // Like the framework: the window goes, its listeners hear of it, and
    // no close request is raised.
    end(std::string(label), shell::MainWindowEvent::Other);
    return {};
  }
  Result<void> listen(std::string_view label, CallWindowListener listener) override {
    std::lock_guard lock(mu_);
    calls_.push_back("listen " + std::string(label));
    auto it = windows_.find(std::string(label));
    if (it == windows_.end() || refusing.contains("listen")) return std::unexpected(Error("no"));
    it->second.listeners.push_back(std::move(listener));
    return {};
  }

  // The user presses the window's close button: a close request, then the
  // window goes, as nothing may keep a call window.
  void user_closes(const std::string& label) {
    fire(label, shell::MainWindowEvent::CloseRequested);
    end(label, shell::MainWindowEvent::Other);
  }
  void fire(const std::string& label, shell::MainWindowEvent event) {
    for (auto& listener : listeners_of(label)) listener(event);
  }

  Calls calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  std::optional<CallWindowSpec> spec(const std::string& label) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.spec;
  }
  std::size_t listener_count(const std::string& label) { return listeners_of(label).size(); }

  std::set<std::string> refusing;  // "open", "listen", "focus", "unminimize", "destroy"

 private:
  struct Open {
    CallWindowSpec spec;
    std::vector<CallWindowListener> listeners;
  };

  Result<void> act(std::string op, std::string_view label) {
    std::lock_guard lock(mu_);
    calls_.push_back(op + " " + std::string(label));
    if (!windows_.contains(std::string(label))) return std::unexpected(Error("no window"));
    if (refusing.contains(op)) return std::unexpected(Error("the window manager said no"));
    return {};
  }
  std::vector<CallWindowListener> listeners_of(const std::string& label) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? std::vector<CallWindowListener>{} : it->second.listeners;
  }
  void end(const std::string& label, shell::MainWindowEvent event) {
    std::vector<CallWindowListener> listeners = listeners_of(label);
    {
      std::lock_guard lock(mu_);
      windows_.erase(label);
    }
    for (auto& listener : listeners) listener(event);
  }

  std::mutex mu_;
  Calls calls_;
  std::map<std::string, Open> windows_;
};

daemon::DaemonClient client_of(const test::FakeService& service) {
  daemon::ConnectivityConfig config{daemon::UnixConnectivity{service.socket_path(), std::nullopt}};
  return *daemon::DaemonClient::for_connectivity(config);
}

std::string arg_error(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

class CallWindowCommandsTest : public app::test::DispatchFixture {
 protected:
  CallWindowCommandsTest() {
    register_call_window_commands(registry_);
    states_.manage<CallWindowHost>(host_);
    states_.manage(media_);
    states_.manage(std::make_shared<daemon::DaemonClient>(client_of(service_)));
  }

  Answer open(std::string_view call_id, std::string_view title = "Call",
              std::string_view name = "Ann Lee", std::uint64_t since = 0) {
    return call("call_window_open", json::Value::object({{"callId", call_id},
                                                         {"title", title},
                                                         {"name", name},
                                                         {"since", json::Value(since)}}));
  }
  Answer close(std::string_view call_id) {
    return call("call_window_close", json::Value::object({{"callId", call_id}}));
  }

  test::FakeService service_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<CallMedia> media_ = std::make_shared<CallMedia>();
};

TEST_F(CallWindowCommandsTest, OpenCreatesTheCallWindowAndListensToIt) {
  Answer answer = open("abc_1.2", "Call with Ann", "Ann Lee", 1700000000123);
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(host_->calls(),
            (Calls{"find call-abc-5F1-2E2", "open call-abc-5F1-2E2", "listen call-abc-5F1-2E2"}));
  std::optional<CallWindowSpec> spec = host_->spec("call-abc-5F1-2E2");
  ASSERT_TRUE(spec);
  // The page gets the call id itself, not the label.
  EXPECT_EQ(*spec,
            (CallWindowSpec{"call-abc-5F1-2E2", "Call with Ann",
                            "index.html?view=call&call=abc_1.2&name=Ann%20Lee&since=1700000000123",
                            960, 620, 480, 360}));
  EXPECT_EQ(host_->listener_count("call-abc-5F1-2E2"), 1u);
}

TEST_F(CallWindowCommandsTest, IdsThatDifferOnlyInPunctuationGetWindowsOfTheirOwn) {
  ASSERT_TRUE(open("abc_1.2", "First").ok);
  host_->clear();
  Answer second = open("abc12", "Second", "Bo", 7);
  ASSERT_TRUE(second.ok) << second.json;
  EXPECT_EQ(host_->calls(), (Calls{"find call-abc12", "open call-abc12", "listen call-abc12"}));
  EXPECT_EQ(host_->spec("call-abc-5F1-2E2")->title, "First");
  EXPECT_EQ(host_->spec("call-abc12")->title, "Second");
  EXPECT_EQ(host_->spec("call-abc12")->app_path, "index.html?view=call&call=abc12&name=Bo&since=7");

  // Closing one leaves the other open.
  ASSERT_TRUE(close("abc12").ok);
  EXPECT_FALSE(host_->spec("call-abc12"));
  EXPECT_TRUE(host_->spec("call-abc-5F1-2E2"));
}

TEST_F(CallWindowCommandsTest, OpenOfAnOpenWindowBringsItForwardAndChangesNothing) {
  ASSERT_TRUE(open("call-abc", "First").ok);
  host_->clear();
  host_->refusing.insert("unminimize");  // ignored
  Answer again = open("call-abc", "Second", "Bo", 9);
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.json, "null");
  EXPECT_EQ(host_->calls(),
            (Calls{"find call-call-2Dabc", "unminimize call-call-2Dabc", "focus call-call-2Dabc"}));
  EXPECT_EQ(host_->spec("call-call-2Dabc")->title, "First");
  EXPECT_EQ(host_->spec("call-call-2Dabc")->app_path,
            "index.html?view=call&call=call-abc&name=Ann%20Lee&since=0");
  EXPECT_EQ(host_->listener_count("call-call-2Dabc"), 1u);
}

TEST_F(CallWindowCommandsTest, FrameworkFailuresToFocusOrCreateAnswerTheErrorPayload) {
  ASSERT_TRUE(open("c1").ok);
  host_->refusing.insert("focus");
  Answer unfocused = open("c1");
  ASSERT_FALSE(unfocused.ok);
  json::Value payload = unfocused.value();
  ASSERT_TRUE(payload.is_object()) << unfocused.json;
  EXPECT_EQ(*payload.find("message"), json::Value("the window manager said no"));
  EXPECT_EQ(*payload.find("code"), json::Value("internal_error"));

  // A creation refused (e.g. a racing open took the label): no listener.
  host_->refusing.insert("open");
  host_->clear();
  Answer refused = open("c2");
  ASSERT_FALSE(refused.ok);
  const std::string text = "a window labelled call-c2 already exists";
  EXPECT_EQ(*refused.value().find("message"), json::Value(text));
  EXPECT_EQ(*refused.value().find("code"), json::Value(std::string(error_code_for_text(text))));
  EXPECT_EQ(host_->calls(), (Calls{"find call-c2", "open call-c2"}));
}

TEST_F(CallWindowCommandsTest, AListenerThatCannotBeRegisteredStillOpens) {
  host_->refusing.insert("listen");
  Answer answer = open("c3");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_TRUE(host_->spec("call-c3"));
}

TEST_F(CallWindowCommandsTest, BadOrMissingArgumentsOpenNothing) {
  const std::string open_cmd = "call_window_open";
  struct Row {
    std::string args;
    std::string text;
  };
  const std::vector<Row> rows = {
      {R"({"title":"t","name":"n","since":0})",
       arg_error("callId", open_cmd, "command call_window_open missing required key callId")},
      {R"({"callId":7,"title":"t","name":"n","since":0})",
       arg_error("callId", open_cmd, "invalid type: integer `7`, expected a string")},
      {R"({"callId":"c","title":null,"name":"n","since":0})",
       arg_error("title", open_cmd, "invalid type: null, expected a string")},
      {R"({"callId":"c","title":"t","since":0})",
       arg_error("name", open_cmd, "command call_window_open missing required key name")},
      {R"({"callId":"c","title":"t","name":"n","since":-1})",
       arg_error("since", open_cmd, "invalid value: integer `-1`, expected u64")},
      {R"({"callId":"c","title":"t","name":"n","since":1.5})",
       arg_error("since", open_cmd, "invalid type: floating point `1.5`, expected u64")},
      {R"({"callId":"c","title":"t","name":"n","since":"5"})",
       arg_error("since", open_cmd, "invalid type: string \"5\", expected u64")},
      // The first failing argument in order is the one reported.
      {R"({"callId":1,"since":-1})",
       arg_error("callId", open_cmd, "invalid type: integer `1`, expected a string")},
  };
  for (const Row& row : rows) {
    Answer answer = call(open_cmd, args(row.args));
    EXPECT_FALSE(answer.ok) << row.args;
    EXPECT_EQ(answer.value(), json::Value(row.text)) << row.args;
  }
  Answer close_answer = call("call_window_close", args(R"({"callId":["c"]})"));
  EXPECT_FALSE(close_answer.ok);
  EXPECT_EQ(close_answer.value(),
            json::Value(arg_error("callId", "call_window_close",
                                  "invalid type: sequence, expected a string")));
  EXPECT_TRUE(host_->calls().empty());
}

TEST_F(CallWindowCommandsTest, WithoutTheWindowHostBothNameTheMissingState) {
  webview::StateRegistry empty;
  env_.states = &empty;
  for (std::string name : {"call_window_open", "call_window_close"}) {
    Answer answer = call(name, args(R"({"callId":"c","title":"t","name":"n","since":0})"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value(), json::Value(app::Command::missing_state_text("app", name)));
  }
}

TEST_F(CallWindowCommandsTest, CloseDestroysTheWindowWithoutHangingUp) {
  Answer nothing_open = close("c1");
  EXPECT_TRUE(nothing_open.ok);
  EXPECT_EQ(nothing_open.json, "null");
  EXPECT_EQ(host_->calls(), (Calls{"find call-c1"}));

  add_test_leg(*media_, "c1", "p", CallLeg{});
  ASSERT_TRUE(open("c1").ok);
  host_->clear();
  host_->refusing.insert("destroy");  // a failure to destroy is ignored
  EXPECT_TRUE(close("c1").ok);
  host_->refusing.clear();
  // Another call's id, however close, names another window.
  Answer other = close("c_1");
  EXPECT_TRUE(other.ok);
  EXPECT_TRUE(host_->spec("call-c1"));
  Answer closed = close("c1");
  EXPECT_TRUE(closed.ok);
  EXPECT_EQ(host_->calls(), (Calls{"find call-c1", "destroy call-c1", "find call-c-5F1",
                                   "find call-c1", "destroy call-c1"}));
  EXPECT_FALSE(host_->spec("call-c1"));

  // A later user close of another call's window is the only hang-up.
  ASSERT_TRUE(open("c2").ok);
  host_->user_closes("call-c2");
  ASSERT_TRUE(service_.wait_for_requests(1));
  EXPECT_EQ(service_.count("POST", "/calls/c2/hangup"), 1u);
  EXPECT_EQ(service_.count("POST", "/calls/c1/hangup"), 0u);
  EXPECT_TRUE(media_->has_call("c1"));
}

TEST_F(CallWindowCommandsTest, TheUserClosingAWindowHangsUpTheCallAsThePageNamedIt) {
  service_.route("POST", "/calls/c%201/hangup", {404, R"({"error":"unknown call"})"});
  add_test_leg(*media_, "c 1", "p", CallLeg{});
  ASSERT_TRUE(open("c 1").ok);
  host_->fire("call-c-201", shell::MainWindowEvent::FocusLost);
  host_->user_closes("call-c-201");
  ASSERT_TRUE(service_.wait_for_requests(1));
  EXPECT_EQ(service_.count("POST", "/calls/c%201/hangup"), 1u);
  EXPECT_FALSE(media_->has_call("c 1"));

  // The label is free again: a new window with a new listener.
  host_->clear();
  ASSERT_TRUE(open("c 1").ok);
  EXPECT_EQ(host_->calls(), (Calls{"find call-c-201", "open call-c-201", "listen call-c-201"}));
  EXPECT_EQ(host_->listener_count("call-c-201"), 1u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
