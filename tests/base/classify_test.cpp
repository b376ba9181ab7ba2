#include <gtest/gtest.h>

#include "base/error_chain.hpp"
#include "base/json/reader.hpp"
#include "base/log/log.hpp"

namespace tavrin {
namespace {

TEST(Classify, FirstMatchingRowDecides) {
  struct Case {
    std::string text;
    std::string_view code;
  };
  const Case cases[] = {
      {"", "internal_error"},
      {"something odd", "internal_error"},
      {"error: TAVRIN_VAULT_LOCKED", "vault_locked"},
      {"tavrin_vault_locked", "vault_locked"},
      {"CLIENT_TOO_OLD: upgrade", "client_too_old"},
      {"Channel not found", "not_found"},
      {"channel not found", "internal_error"},
      {"CHANNEL NOT FOUND", "internal_error"},
      {"HTTP (403 Forbidden): Not a member of this channel", "forbidden"},
      {"(403 forbidden)", "internal_error"},
      {"not a member of this channel", "internal_error"},
      {"Messaging Disabled for this space", "network_unavailable"},
      {"cloud relay is turned OFF", "network_unavailable"},
      {"messaging session not established", "network_unavailable"},
      {"No watcher configured", "watcher_required"},
      {"no witnesses configured", "witnesses_required"},
      {"can't parse OOBI", "witnesses_required"},
      {"peer E1 is not answering; not asking again", "network_unavailable"},
      {"server is rate limited; retry in 30", "service_unavailable"},
      {"Timed out after 5s", "timeout"},
      {"request TIMEOUT", "timeout"},
      {"Connection refused (os error 111)", "network_unavailable"},
      {"os error 111", "network_unavailable"},
      {"connection closed before message completed", "network_unavailable"},
      {"dns error: failed to lookup address information", "network_unavailable"},
      {"end of stream [beast.http:1]", "network_unavailable"},
      {"client error (SendRequest)", "network_unavailable"},
      {"No route to host", "network_unavailable"},
      {"502 Bad Gateway", "bad_gateway"},
      {"503 Service Unavailable", "service_unavailable"},
      // Earlier rows win.
      {"timeout after connection refused", "timeout"},
      {"TAVRIN_VAULT_LOCKED: Channel not found", "vault_locked"},
      {"Channel not found (403 forbidden) not a member of this channel", "not_found"},
      {"bad gateway: service unavailable", "bad_gateway"},
      {"server is rate limited; retry in 5s, timed out", "service_unavailable"},
      // Code points whose lowercase form is ASCII: KELVIN SIGN and I WITH DOT ABOVE.
      {"TAVRIN_VAULT_LOC\u212AED", "vault_locked"},
      {"CAN'T PARSE OOB\u0130", "witnesses_required"},
      // Other non-ASCII upper case letters do not fold into ASCII fragments.
      {"TIMEÖUT", "internal_error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_code_for_text(c.text), c.code) << c.text;
    EXPECT_EQ(error_code_name(classify_error_text(c.text)), c.code) << c.text;
  }
}

TEST(Classify, EveryNetworkFragmentAloneIsNetworkUnavailable) {
  // One row per fragment of the transport row, in any letter case, inside
  // a longer text that nothing else matches.
  const std::string_view fragments[] = {
      "Connection Refused",
      "connection RESET by peer",
      "Connection closed early",
      "connection aborted",
      "Broken pipe",
      "Network is unreachable",
      "host is UNREACHABLE",
      "No route to host",
      "OS ERROR 111",
      "DNS error",
      "failed to lookup address",
      "Error sending request",
      "error trying to connect",
      "bad request [Beast.HTTP:7]",
      "Client Error (SendRequest)",
  };
  for (std::string_view fragment : fragments) {
    const std::string text = "send daemon request: " + std::string(fragment) + " (x)";
    EXPECT_EQ(error_code_for_text(text), "network_unavailable") << fragment;
  }
  // Near misses fall through to the rows below.
  EXPECT_EQ(error_code_for_text("connection refusal"), "internal_error");
  EXPECT_EQ(error_code_for_text("os error 11"), "internal_error");
  EXPECT_EQ(error_code_for_text("beast.websocket:1"), "internal_error");
}

TEST(ErrorChain, ChainTextJoinsLinksOutermostFirst) {
  Error e = io_error(std::make_error_code(std::errc::connection_refused), "refused")
                .context("send daemon request")
                .context("get room");
  EXPECT_EQ(e.chain_text(), "get room: send daemon request: refused");
  EXPECT_EQ(e.text(), "get room");
  EXPECT_NE(root_link(e).io_error(), nullptr);

  Result<int> failed = std::unexpected(Error("boom"));
  EXPECT_EQ(with_context(failed, "outer").error().chain_text(), "outer: boom");
  EXPECT_EQ(with_context(Result<int>(7), "outer").value(), 7);
}

TEST(ErrorChain, ForeignConversionPicksTheCode) {
  using std::errc;
  auto io = [](errc kind, std::string text) {
    return io_error(std::make_error_code(kind), std::move(text));
  };
  struct Case {
    std::string name;
    Error chain;
    std::string_view code;
  };
  const Case cases[] = {
      {"io cause under context, text says nothing",
       io(errc::connection_refused, "whatever").context("send daemon request"),
       "network_unavailable"},
      {"io timed out is a network failure", io(errc::timed_out, "operation timed out"),
       "network_unavailable"},
      {"io error that is no network kind falls back to the text",
       io(errc::no_such_file_or_directory, "gateway timeout").context("read"), "timeout"},
      {"http time-out", http_client_error("request failed", {.is_timeout = true}), "timeout"},
      {"http connect failure", http_client_error("request failed", {.is_connect = true}),
       "network_unavailable"},
      {"http time-out wins over connect",
       http_client_error("x", {.is_timeout = true, .is_connect = true}), "timeout"},
      {"root seen through context beats causes",
       http_client_error("x", {.is_timeout = true}, io(errc::connection_refused, "r"))
           .context("send daemon request"),
       "timeout"},
      {"first transport cause decides",
       http_client_error("error sending request", {}, io(errc::broken_pipe, "pipe")),
       "network_unavailable"},
      {"plain text is classified", Error("Channel not found").context("open channel"), "not_found"},
      {"context text takes part in classification",
       Error("no details").context("service unavailable"), "service_unavailable"},
      {"nothing matches", Error("odd").context("step"), "internal_error"},
  };
  for (const Case& c : cases) {
    log::TestSink sink;
    TavrinError e = tavrin_error_from_foreign(c.chain);
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.message, c.chain.chain_text()) << c.name;
    EXPECT_FALSE(e.source);
    EXPECT_FALSE(e.details);
    ASSERT_EQ(sink.events().size(), 1u) << c.name;
    EXPECT_EQ(*sink.events()[0].field("origin"), "chain");
  }
}

TEST(ErrorChain, ProductErrorInTheChainComesBackUnchanged) {
  log::TestSink sink;
  TavrinError original{"vault_locked", "unlock first", "svc-trace", "vault",
                       json::Value::object({{"a", 1}})};
  // Under two contexts, and as a cause of an HTTP error that reports a time-out.
  const Error chains[] = {
      Error(original).context("decode daemon payload").context("get room"),
      http_client_error("x", {.is_timeout = true}, Error(original)).context("c"),
  };
  for (const Error& chain : chains) {
    EXPECT_EQ(tavrin_error_from_foreign(chain), original);
    EXPECT_EQ(find_tavrin_error(chain)->trace_id, "svc-trace");
  }
  EXPECT_TRUE(sink.events().empty());
}

TEST(ErrorChain, DisplayConversionMakesANewErrorFromTheText) {
  log::TestSink sink;
  TavrinError original{"vault_locked", "locked", "t0", {}, {}};
  TavrinError e = tavrin_error_from_display(Error(original).context("load"));
  EXPECT_EQ(e.message, "load: locked");
  EXPECT_EQ(e.code, "internal_error");
  EXPECT_NE(e.trace_id, "t0");

  EXPECT_EQ(tavrin_error_from_display("Connection reset by peer").code, "network_unavailable");
  EXPECT_EQ(tavrin_error_from_display(std::make_error_code(std::errc::timed_out)).code, "timeout");
  auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& ev : events) EXPECT_EQ(*ev.field("origin"), "internal");
}

TEST(ErrorChain, UndecodableAnswerIsAnIncompatibleResponse) {
  auto failure = json::parse("");
  ASSERT_FALSE(failure);
  log::TestSink sink;
  Error chain = service_decode_error("decode empty daemon payload", failure.error());
  TavrinError e = tavrin_error_from_foreign(chain.context("send daemon request"));
  EXPECT_EQ(e.code, "incompatible_response");
  EXPECT_EQ(e.message, "decode empty daemon payload: " + failure.error().text());
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].level, log::Level::Error);
  EXPECT_EQ(*sink.events()[0].field("origin"), "internal");
}

}  // namespace
}  // namespace tavrin
