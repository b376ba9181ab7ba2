#include "base/error.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/error_chain.hpp"
#include "base/log/log.hpp"

namespace tavrin {
namespace {

bool is_trace_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(ErrorCode, NamesFollowTheWireOrderAndParseExactly) {
  const char* expected[] = {"not_found",
                            "validation_failed",
                            "conflict",
                            "bad_request",
                            "internal_error",
                            "service_unavailable",
                            "network_unavailable",
                            "timeout",
                            "bad_gateway",
                            "storage_failed",
                            "serialization_failed",
                            "extraction_failed",
                            "indexing_failed",
                            "vault_locked",
                            "user_cancelled",
                            "quota_exceeded",
                            "file_too_large",
                            "rate_limited",
                            "account_blocked",
                            "feature_unavailable",
                            "peer_nullified",
                            "watcher_required",
                            "client_too_old",
                            "introduction_unverifiable",
                            "witnesses_required",
                            "forbidden"};
  static_assert(std::size(expected) == kErrorCodeCount);
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(error_code_name(code), expected[i]);
    EXPECT_EQ(parse_error_code(expected[i]), code);
  }
  for (std::string_view bad : {"", "Not_Found", "not_found ", "incompatible_response", "none"})
    EXPECT_EQ(parse_error_code(bad), std::nullopt) << bad;
}

TEST(TraceId, IsAFreshVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = new_trace_id();
    EXPECT_TRUE(is_trace_id(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(TavrinError, PayloadMembersAreOrderedByName) {
  TavrinError plain{"not_found", "no such room", "t-1", {}, {}};
  EXPECT_EQ(json::to_text(to_json_value(plain)),
            R"({"code":"not_found","message":"no such room","source":null,"trace_id":"t-1"})");

  TavrinError full{"vault_locked", "locked", "t-2", "vault", json::Value::object({{"retry", 3}})};
  EXPECT_EQ(json::to_text(to_json_value(full)),
            R"({"code":"vault_locked","details":{"retry":3},"message":"locked",)"
            R"("source":"vault","trace_id":"t-2"})");

  // Present-but-null details are still a member; only absence drops it.
  TavrinError null_details{"conflict", "c", "t-3", {}, json::Value()};
  EXPECT_NE(json::to_text(to_json_value(null_details)).find(R"("details":null)"),
            std::string::npos);
}

TEST(TavrinError, TextAndDiagnosticForms) {
  TavrinError e{"conflict", "two \"writers\"", "t", "db", {}};
  EXPECT_EQ(e.text(), "two \"writers\"");
  EXPECT_EQ(Error(e).chain_text(), "two \"writers\"");
  EXPECT_EQ(e.diagnostic(),
            R"(TavrinError { code: "conflict", message: "two \"writers\"", trace_id: "t", )"
            R"(source: "db", details: none })");
}

TEST(TavrinError, LoggedOnceAtTheLevelItsCodeCalls) {
  struct Case {
    std::string code;
    log::Level level;
  };
  const Case cases[] = {
      {"timeout", log::Level::Debug},
      {"bad_gateway", log::Level::Debug},
      {"network_unavailable", log::Level::Debug},
      {"service_unavailable", log::Level::Debug},
      {"incompatible_response", log::Level::Error},
      {"not_found", log::Level::Error},
      {"Timeout", log::Level::Error},  // exact comparison
  };
  for (const Case& c : cases) {
    log::TestSink sink;
    TavrinError in{c.code, "went wrong", "trace-1", {}, {}};
    TavrinError out = log_tavrin_error(in, "internal");
    EXPECT_EQ(out, in);
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u) << c.code;
    const log::RecordedEvent& e = events[0];
    EXPECT_EQ(e.level, c.level) << c.code;
    EXPECT_EQ(e.target, "tavrin_desktop_base::error");
    EXPECT_EQ(e.message, "TavrinError: went wrong");
    std::vector<std::pair<std::string, std::string>> fields = {
        {"trace_id", "trace-1"}, {"code", c.code}, {"source", "-"}, {"origin", "internal"}};
    EXPECT_EQ(e.fields, fields);
  }

  log::TestSink sink;
  log_tavrin_error(TavrinError{"conflict", "m", "t", "rooms", {}}, "daemon");
  EXPECT_EQ(*sink.events().at(0).field("source"), "rooms");

  // A filter above debug skips transient codes entirely.
  log::TestSink errors_only(log::Level::Error);
  log_tavrin_error(TavrinError{"timeout", "slow", "t", {}, {}}, "internal");
  EXPECT_TRUE(errors_only.events().empty());
}

TEST(TavrinError, NotFoundConstructor) {
  log::TestSink sink;
  TavrinError e = tavrin_error_not_found("space has no local folder");
  EXPECT_EQ(e.code, "not_found");
  EXPECT_EQ(e.message, "space has no local folder");
  EXPECT_TRUE(is_trace_id(e.trace_id));
  EXPECT_FALSE(e.source);
  EXPECT_FALSE(e.details);
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(*sink.events()[0].field("origin"), "internal");
  EXPECT_EQ(*sink.events()[0].field("trace_id"), e.trace_id);
}

TEST(ApiError, ReadsServiceErrorAnswers) {
  struct Case {
    std::string body;
    std::string code;  // empty: not an ApiError
    std::string message_or_failure;
    std::optional<std::string> trace_id = {};  // nullopt: expect a fresh one
    std::optional<std::string> source = {};
    std::optional<std::string> details = {};  // JSON text
  };
  const Case cases[] = {
      {R"({"code":"vault_locked","error":"Vault is locked"})",
       "vault_locked",
       "Vault is locked",
       {},
       {},
       {}},
      {R"({"code":"conflict","error":"e","trace_id":"svc-7","source":"rooms","details":[1]})",
       "conflict", "e", "svc-7", "rooms", "[1]"},
      {R"({"code":"conflict","error":"e","trace_id":"","source":null,"details":null,"x":{}})",
       "conflict",
       "e",
       "",
       {},
       {}},
      {R"({"trace_id":null,"error":"moved","code":"not_found"})", "not_found", "moved", {}, {}, {}},
      {R"(["forbidden","no",null,"acl",{"k":true}])",
       "forbidden",
       "no",
       {},
       "acl",
       R"({"k":true})"},
      {R"({"code":"teapot","error":"short and stout"})", "",
       "unknown variant `teapot`, expected one of"},
      {R"({"code":"not_found"})", "", "missing field `error`"},
      {R"({"code":null,"error":"e"})", "", "expected value"},
      {R"({"code":"conflict","error":"a","error":"b"})", "", "duplicate field `error`"},
      {R"(["forbidden","no",null,"acl"])", "",
       "invalid length 4, expected struct ApiError with 5 elements"},
      {R"("plain")", "", "expected struct ApiError"},
      {"", "", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    log::TestSink sink;
    auto read = read_api_error(c.body);
    if (c.code.empty()) {
      ASSERT_FALSE(read) << c.body;
      EXPECT_NE(read.error().text().find(c.message_or_failure), std::string::npos)
          << c.body << " -> " << read.error().text();
      EXPECT_TRUE(sink.events().empty());
      continue;
    }
    ASSERT_TRUE(read) << c.body << " -> " << read.error().text();
    EXPECT_EQ(read->code, c.code);
    EXPECT_EQ(read->message, c.message_or_failure);
    if (c.trace_id)
      EXPECT_EQ(read->trace_id, *c.trace_id);
    else
      EXPECT_TRUE(is_trace_id(read->trace_id)) << read->trace_id;
    EXPECT_EQ(read->source, c.source);
    if (c.details) {
      ASSERT_TRUE(read->details);
      EXPECT_EQ(json::to_text(*read->details), *c.details);
    } else {
      EXPECT_FALSE(read->details) << c.body;
      EXPECT_EQ(to_json_value(*read).find("details"), nullptr);
    }
    EXPECT_EQ(*to_json_value(*read).find("trace_id"), json::Value(read->trace_id));
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(*sink.events()[0].field("origin"), "daemon");
  }
}

TEST(ServiceAnswer, FollowsTheFiveStepOrder) {
  const std::string advice = "restart or update tavrin-serviced.";
  struct Case {
    std::uint16_t status;
    json::Value body;
    std::string code;     // after the chain conversion at the command's end
    std::string message;  // exact
  };
  const Case cases[] = {
      // 1: an ApiError keeps the service's code and message.
      {409, json::Value::object({{"code", "vault_locked"}, {"error", "Channel not found"}}),
       "vault_locked", "Channel not found"},
      // 2: an "error" text, classified; an unknown code does not make an ApiError.
      {400, json::Value::object({{"code", "teapot"}, {"error", "Channel not found"}}), "not_found",
       "Channel not found"},
      {500, json::Value::object({{"error", "upstream timed out"}, {"raw", "ignored"}}), "timeout",
       "upstream timed out"},
      // 3: raw text.
      {422,
       json::Value::object({{"raw",
                             "\n Failed to deserialize the JSON body into the target type: "
                             "missing field `name` at line 1 column 2\t "}}),
       "incompatible_response",
       "The Tavrin service could not read POST /rooms (missing field `name` at line 1 column 2). "
       "It is probably a different version from this app; " +
           advice},
      {422, json::Value::object({{"raw", "Failed to deserialize the JSON body: EOF"}}),
       "incompatible_response",
       "The Tavrin service could not read POST /rooms (Failed to deserialize the JSON body: EOF). "
       "It is probably a different version from this app; " +
           advice},
      {400, json::Value::object({{"raw", "Failed to deserialize the JSON body; target type: X"}}),
       "internal_error", "Failed to deserialize the JSON body; target type: X"},
      {422, json::Value::object({{"raw", "  bad gateway\u00a0"}}), "bad_gateway", "bad gateway"},
      {404, json::Value::object({{"raw", "nope"}}), "internal_error", "nope"},
      // 4: an empty body on 404 or 405.
      {405, json::Value(), "incompatible_response",
       "The Tavrin service does not accept POST /rooms (HTTP 405). It is older than this app; " +
           advice},
      {404, json::Value(), "incompatible_response",
       "The Tavrin service answered POST /rooms with HTTP 404 and no explanation. It is probably "
       "older than this app and does not offer this request; " +
           advice},
      // 5: the status, a space and the body, nothing added: no reason
      // phrase, so refusals that name a transport failure stay internal.
      {404, json::Value::object(), "internal_error", "404 {}"},
      {500, json::Value(), "internal_error", "500 null"},
      {408, json::Value(), "internal_error", "408 null"},
      {502, json::Value(), "internal_error", "502 null"},
      {503, json::Value::object({{"raw", " \n"}}), "internal_error", R"(503 {"raw":" \n"})"},
      {504, json::Value::array({1}), "internal_error", "504 [1]"},
      {599, json::Value::array({1}), "internal_error", "599 [1]"},
  };
  for (const Case& c : cases) {
    Error chain = service_error_from_answer("POST", "/rooms", c.status, c.body);
    TavrinError error = tavrin_error_from_foreign(chain);
    EXPECT_EQ(error.code, c.code) << c.message;
    EXPECT_EQ(error.message, c.message);
  }
}

// The page's message names the request as it was made; its log line never
// holds a guest link's token or an introduction's nonce.
TEST(ServiceAnswer, SecretPathSegmentsAreMaskedInTheLogOnly) {
  const std::pair<std::string, std::string> paths[] = {
      {"/rooms/r%2F1/links/TOKEN", "/rooms/r%2F1/links/<secret>"},
      {"/messaging/introduce/N%20X/accept", "/messaging/introduce/<secret>/accept"},
      {"/messaging/introduce/NONCE/reject", "/messaging/introduce/<secret>/reject"},
      {"/p2p/introduce/NONCE/accept?as_aid=A", "/p2p/introduce/<secret>/accept?as_aid=A"},
      {"/p2p/introduce/NONCE/reject", "/p2p/introduce/<secret>/reject"},
      // Other routes, and these routes' neighbours, are kept whole.
      {"/rooms/r1/links", "/rooms/r1/links"},
      {"/rooms/r1/links/T/more", "/rooms/r1/links/T/more"},
      {"/messaging/introduce/reconcile", "/messaging/introduce/reconcile"},
      {"/contacts/c1/link?x=1", "/contacts/c1/link?x=1"},
      {"/rooms", "/rooms"},
      {"", ""},
  };
  for (const auto& [path, logged] : paths) EXPECT_EQ(loggable_service_path(path), logged);

  log::TestSink sink;
  const std::string path = "/rooms/r1/links/TOKEN-1";
  const TavrinError made[] = {describe_request_rejected("DELETE", path, 404),
                              describe_request_rejected("DELETE", path, 405),
                              describe_request_unreadable("DELETE", path, "x")};
  auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(made[i].message.find("DELETE " + path + " "), std::string::npos);
    EXPECT_EQ(log::render(events[i]).find("TOKEN-1"), std::string::npos);
    EXPECT_EQ(
        events[i].message,
        "TavrinError: " +
            std::string(made[i].message).replace(made[i].message.find("TOKEN-1"), 7, "<secret>"));
  }
}

TEST(ServiceAnswer, ClientMadeErrorsAreIncompatibleAndLoggedAsErrors) {
  log::TestSink sink;
  TavrinError rejected = describe_request_rejected("GET", "/x", 404);
  TavrinError unreadable = describe_request_unreadable("PUT", "/y", "z");
  for (const TavrinError* e : {&rejected, &unreadable}) {
    EXPECT_EQ(e->code, "incompatible_response");
    EXPECT_EQ(parse_error_code(e->code), std::nullopt);
    EXPECT_TRUE(is_trace_id(e->trace_id));
  }
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, log::Level::Error);
    EXPECT_EQ(*e.field("origin"), "internal");
  }
}

}  // namespace
}  // namespace tavrin
