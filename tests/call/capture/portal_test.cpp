#include "call/capture/portal.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/capture/portal_dialogue.hpp"
#include "tests/call/capture/fake_portal_bus.hpp"

namespace tavrin::call::capture {
namespace {
namespace TAVRIN_UNITY_ID {

using test::FakeScreenCastPortal;
using test::PrivateSessionBus;
using testing::HasSubstr;
using testing::StartsWith;

TEST(PortalRequestPath, SenderElementAndToken) {
  struct Case {
    const char* unique_name;
    const char* token;
    const char* want;
  } cases[] = {
      {":1.42", "tavrin_select_4242_7",
       "/org/freedesktop/portal/desktop/request/1_42/tavrin_select_4242_7"},
      {":1.42", "tavrin_create_4242_0",
       "/org/freedesktop/portal/desktop/request/1_42/tavrin_create_4242_0"},
      {":12.3.4", "t", "/org/freedesktop/portal/desktop/request/12_3_4/t"},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_request_path(c.unique_name, c.token), c.want);
}

class PortalDialogue : public testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new PrivateSessionBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  static ScreenStartInputs on_bus(const PortalCancel* cancel) {
    ScreenStartInputs inputs;
    inputs.bus_address = bus_->address();
    inputs.cancel = cancel;
    return inputs;
  }
  static PrivateSessionBus* bus_;
  // The unanswered-request wait shrinks to 900 ms: long enough for an
  // answered request on a loaded machine, short for a silent one.
  ScopedTimings fast_{timings().shrunk(200)};
};
PrivateSessionBus* PortalDialogue::bus_ = nullptr;

std::string read_all(int fd) {
  std::string text;
  char chunk[256];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, std::size_t(got));
  return text;
}

TEST_F(PortalDialogue, GrantedStreamWithEveryOptionAndTheRemote) {
  using Order = FakeScreenCastPortal::Order;
  struct Case {
    const char* name;
    FakeScreenCastPortal::Properties properties;
    Order order;
    std::string streams;
    const char* want_types;
    bool want_cursor;
    std::uint32_t want_node;
    ScreenSize want_size;
    const char* want_logged_size;
  } cases[] = {
      {"all answers after the reply",
       {7, 7},
       Order::ResponseAfterReply,
       "[(uint32 57, {'size': <(2560, 1440)>}), (uint32 58, {'size': <(800, 600)>})]",
       "'types': <uint32 3>",
       true,
       57,
       {1920, 1080},
       "2560x1440"},
      {"all answers before the reply",
       {1, 5},
       Order::ResponseBeforeReply,
       "[(uint32 12, @a{sv} {})]",
       "'types': <uint32 1>",
       false,
       12,
       {1920, 1080},
       "none"},
      {"cursor modes unreadable",
       {2, std::nullopt},
       Order::ResponseBeforeReply,
       "[(uint32 57, {'size': <(1366, 768)>})]",
       "'types': <uint32 2>",
       false,
       57,
       {1366, 768},
       "1366x768"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScreenCastPortal::Script script;
    script.create.order = script.select.order = script.start.order = c.order;
    script.streams = c.streams;
    FakeScreenCastPortal portal(bus_->address(), c.properties, script);
    log::TestSink sink(log::Level::Info);

    auto outcome = run_portal_dialogue(on_bus(nullptr));
    ASSERT_TRUE(outcome) << outcome.error().chain_text();
    ASSERT_TRUE(*outcome);
    PortalGrant& grant = **outcome;
    EXPECT_EQ(grant.node_id, c.want_node);
    EXPECT_EQ(grant.size, c.want_size);

    // The descriptor is the portal's, ours alone: at 3 or above and not
    // inherited by children.
    EXPECT_GE(grant.pipewire_fd.get(), 3);
    EXPECT_NE(::fcntl(grant.pipewire_fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(read_all(grant.pipewire_fd.get()), FakeScreenCastPortal::remote_marker());

    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].method, "CreateSession");
    EXPECT_EQ(calls[1].method, "SelectSources");
    EXPECT_EQ(calls[2].method, "Start");
    EXPECT_EQ(calls[3].method, "OpenPipeWireRemote");
    // Tokens of one start: create, session, select, start, counted in turn.
    const std::string pid = std::to_string(::getpid());
    const std::string create_prefix = "'handle_token': <'tavrin_create_" + pid + "_";
    const auto at = calls[0].body.find(create_prefix);
    ASSERT_NE(at, std::string::npos) << calls[0].body;
    const unsigned long first = std::stoul(calls[0].body.substr(at + create_prefix.size()));
    auto token = [&](const char* prefix, unsigned long offset) {
      return std::string("tavrin_") + prefix + "_" + pid + "_" + std::to_string(first + offset);
    };
    EXPECT_THAT(calls[0].body, HasSubstr("'session_handle_token': <'" + token("session", 1)));
    EXPECT_THAT(calls[0].request_path, testing::EndsWith("/" + token("create", 0)));
    EXPECT_THAT(calls[1].request_path, testing::EndsWith("/" + token("select", 2)));
    EXPECT_THAT(calls[2].request_path, testing::EndsWith("/" + token("start", 3)));

    const auto sessions = portal.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(grant.session.handle(), sessions[0]);
    EXPECT_THAT(calls[1].body, StartsWith("(objectpath '" + sessions[0] + "', {"));
    EXPECT_THAT(calls[1].body, HasSubstr(c.want_types));
    EXPECT_THAT(calls[1].body, HasSubstr("'multiple': <false>"));
    EXPECT_EQ(calls[1].body.find("'cursor_mode': <uint32 2>") != std::string::npos, c.want_cursor);
    EXPECT_EQ(calls[1].body.find("persist"), std::string::npos);
    EXPECT_THAT(calls[2].body, StartsWith("(objectpath '" + sessions[0] + "', '', {"));
    EXPECT_THAT(calls[3].body, StartsWith("(objectpath '" + sessions[0] + "', @a{sv} {}"));

    const auto events = sink.events_for("tavrin_call::screen_linux");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "screen share: the portal granted a stream");
    EXPECT_EQ(*events[0].field("node"), std::to_string(c.want_node));
    EXPECT_EQ(*events[0].field("size"), c.want_logged_size);
    EXPECT_EQ(*events[0].field("sent"),
              std::to_string(c.want_size.width) + "x" + std::to_string(c.want_size.height));

    // The session stays open while the grant lives and closes once with it.
    EXPECT_TRUE(portal.closed_sessions().empty());
    outcome->reset();
    EXPECT_EQ(portal.closed_sessions(), sessions);
    EXPECT_TRUE(portal.closed_requests().empty());
  }
}

TEST_F(PortalDialogue, DeclinedFailedAndSilentRequestsCloseWhatWasOpened) {
  using Order = FakeScreenCastPortal::Order;
  struct Case {
    const char* name;
    FakeScreenCastPortal::Script script;
    const char* want_error;  // null: cancelled
    std::size_t want_calls;
    bool want_session_closed;
    int want_closed_request = -1;  // index of the call whose request was closed
  };
  auto with = [](auto change) {
    FakeScreenCastPortal::Script script;
    change(script);
    return script;
  };
  const Case cases[] = {
      {"create declined", with([](auto& s) { s.create = FakeScreenCastPortal::answer(1); }),
       nullptr, 1, false},
      {"select declined before its reply", with([](auto& s) {
         s.select = FakeScreenCastPortal::answer(1, Order::ResponseBeforeReply);
       }),
       nullptr, 2, true},
      {"start declined", with([](auto& s) { s.start = FakeScreenCastPortal::answer(1); }), nullptr,
       3, true},
      {"create failed", with([](auto& s) { s.create = FakeScreenCastPortal::answer(2); }),
       "ScreenCast.CreateSession failed", 1, false},
      {"select failed", with([](auto& s) { s.select = FakeScreenCastPortal::answer(2); }),
       "ScreenCast.SelectSources failed", 2, true},
      {"start answers code 7",
       with([](auto& s) { s.start = FakeScreenCastPortal::answer(7, Order::ResponseBeforeReply); }),
       "ScreenCast.Start failed", 3, true},
      {"select refused by a D-Bus error",
       with([](auto& s) { s.select.fails_with = "org.freedesktop.DBus.Error.AccessDenied"; }),
       "ScreenCast.SelectSources: ", 2, true},
      {"create never answered",
       with([](auto& s) { s.create = FakeScreenCastPortal::answer(std::nullopt); }),
       "ScreenCast.CreateSession: no answer", 1, false, 0},
      {"start never answered",
       with([](auto& s) { s.start = FakeScreenCastPortal::answer(std::nullopt); }),
       "ScreenCast.Start: no answer", 3, true, 2},
      {"no session handle", with([](auto& s) { s.create.results = "{'other': <1>}"; }),
       "CreateSession: no session handle", 1, false},
      {"session handle of another type",
       with([](auto& s) { s.create.results = "{'session_handle': <uint32 4>}"; }),
       "CreateSession: no session handle", 1, false},
      {"session handle not a path",
       with([](auto& s) { s.create.results = "{'session_handle': <'not a path'>}"; }),
       "invalid object path: not a path", 1, false},
      {"no stream", with([](auto& s) { s.streams = "@a(ua{sv}) []"; }), "Start: no stream", 3,
       true},
      {"streams of another form",
       with([](auto& s) { s.start.results = "{'streams': <'screen'>}"; }), "Start: no stream", 3,
       true},
      {"no PipeWire remote", with([](auto& s) { s.remote_fails = true; }),
       "ScreenCast.OpenPipeWireRemote: GDBus.Error:org.freedesktop.DBus.Error.Failed: no PipeWire "
       "here",
       4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScreenCastPortal portal(bus_->address(), {3, 7}, c.script);
    log::TestSink sink(log::Level::Info);

    auto outcome = run_portal_dialogue(on_bus(nullptr));
    if (c.want_error == nullptr) {
      ASSERT_TRUE(outcome) << outcome.error().chain_text();
      EXPECT_FALSE(*outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_THAT(outcome.error().chain_text(), StartsWith(c.want_error));
    }
    const auto calls = portal.calls();
    EXPECT_EQ(calls.size(), c.want_calls);
    if (c.want_session_closed) {
      ASSERT_TRUE(portal.wait_for_closes(0, 1));
      EXPECT_EQ(portal.closed_sessions(), portal.sessions());
    } else {
      EXPECT_TRUE(portal.closed_sessions().empty());
    }
    if (c.want_closed_request >= 0) {
      ASSERT_GT(calls.size(), std::size_t(c.want_closed_request));
      EXPECT_EQ(portal.closed_requests(),
                std::vector<std::string>{calls[std::size_t(c.want_closed_request)].request_path});
    } else {
      EXPECT_TRUE(portal.closed_requests().empty());
    }
    // A declined or failed dialogue logs nothing of its own.
    EXPECT_TRUE(sink.events_for("tavrin_call::screen_linux").empty());
  }
}

// Switching the share off while the desktop's dialog is open closes the
// request and the session at once, long before the unanswered wait.
TEST_F(PortalDialogue, SwitchedOffWhileTheDialogIsOpen) {
  ScopedTimings slow(Timings{});
  struct Case {
    const char* name;
    bool select_silent;
    std::size_t wait_calls;
    bool want_session_closed;
  } cases[] = {
      {"waiting for the source choice", true, 2, true},
      {"waiting for the session", false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScreenCastPortal::Script script;
    if (c.select_silent)
      script.select.code = std::nullopt;
    else
      script.create.code = std::nullopt;
    FakeScreenCastPortal portal(bus_->address(), {1, 0}, script);
    PortalCancel cancel;
    auto outcome =
        std::async(std::launch::async, [&] { return run_portal_dialogue(on_bus(&cancel)); });
    ASSERT_TRUE(portal.wait_for_calls(c.wait_calls));
    cancel.cancel();
    auto result = outcome.get();
    ASSERT_TRUE(result) << result.error().chain_text();
    EXPECT_FALSE(*result);
    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), c.wait_calls);
    EXPECT_EQ(portal.closed_requests(), std::vector<std::string>{calls.back().request_path});
    EXPECT_EQ(portal.closed_sessions().size(), c.want_session_closed ? 1u : 0u);
  }
}

TEST_F(PortalDialogue, ABusThatClosesWhileARequestWaitsEndsItAtOnce) {
  // The real wait for an answer, three minutes: only the closing can end it.
  ScopedTimings slow(Timings{});
  FakeScreenCastPortal::Script script;
  script.create.code = std::nullopt;
  FakeScreenCastPortal portal(bus_->address(), {1, 0}, script);
  auto bus = open_session_bus(bus_->address());
  ASSERT_TRUE(bus);
  const std::string token = portal_handle_token("create");
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  PortalCancel cancel;
  auto outcome = std::async(std::launch::async, [&, body = g_variant_builder_end(&options)] {
    return portal_create_session(bus->get(), body, token, &cancel);
  });
  // The method has its reply: the request waits for its Response now.
  ASSERT_TRUE(portal.wait_for_replies_taken(1));
  g_dbus_connection_close_sync(bus->get(), nullptr, nullptr);
  // The bound only turns a request that goes on waiting into a failure; the
  // cancel then ends it.
  const bool ended = outcome.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  cancel.cancel();
  auto result = outcome.get();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(), "ScreenCast.CreateSession: no answer");
}

// A portal that went away before the share ended: closing the session is
// noted at debug level and the release goes on.
TEST_F(PortalDialogue, SessionCloseWithThePortalGoneIsOnlyLogged) {
  auto portal = std::make_unique<FakeScreenCastPortal>(bus_->address(),
                                                       FakeScreenCastPortal::Properties{1, 0});
  auto outcome = run_portal_dialogue(on_bus(nullptr));
  ASSERT_TRUE(outcome && *outcome);
  portal.reset();
  log::TestSink sink(log::Level::Debug);
  outcome->reset();
  const auto events = sink.events_for("tavrin_call::screen_linux");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "screen share: the portal session did not close");
  EXPECT_EQ(events[0].level, log::Level::Debug);
  ASSERT_NE(events[0].field("error"), nullptr);
  EXPECT_FALSE(events[0].field("error")->empty());
}

TEST_F(PortalDialogue, RequestAnswersMapToOutcomes) {
  using Order = FakeScreenCastPortal::Order;
  struct Case {
    FakeScreenCastPortal::Answer answer;
    const char* want;  // "results", "cancelled" or an error's start
  } cases[] = {
      {FakeScreenCastPortal::answer(0, Order::ResponseAfterReply, "@a{sv} {}"), "results"},
      {FakeScreenCastPortal::answer(0, Order::ResponseBeforeReply, "@a{sv} {}"), "results"},
      {FakeScreenCastPortal::answer(1), "cancelled"},
      {FakeScreenCastPortal::answer(1, Order::ResponseBeforeReply), "cancelled"},
      {FakeScreenCastPortal::answer(2), "ScreenCast.CreateSession failed"},
      {FakeScreenCastPortal::answer(4294967295u), "ScreenCast.CreateSession failed"},
  };
  auto bus = open_session_bus(bus_->address());
  ASSERT_TRUE(bus);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeScreenCastPortal::Script script;
    script.create = c.answer;
    FakeScreenCastPortal portal(bus_->address(), {1, 0}, script);
    const std::string token = portal_handle_token("create");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto outcome =
        portal_create_session(bus->get(), g_variant_builder_end(&options), token, nullptr);
    if (std::string(c.want) == "results") {
      ASSERT_TRUE(outcome && *outcome);
      EXPECT_EQ(g_variant_n_children((*outcome)->get()), 0u);  // empty, not cancelled
    } else if (std::string(c.want) == "cancelled") {
      ASSERT_TRUE(outcome);
      EXPECT_FALSE(*outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().chain_text(), c.want);
    }
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::capture
