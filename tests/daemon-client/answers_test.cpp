// The answer types of the request family through the fake service, on both
// roads: (type, status, body) -> the value or the exact decode failure; and
// the request records that only the writes send, as the envelope's body and
// as HTTP text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error_chain.hpp"
#include "daemon-client/records/app_settings.hpp"
#include "daemon-client/records/backup.hpp"
#include "daemon-client/records/credentials.hpp"
#include "daemon-client/request.hpp"
#include "link_fixture.hpp"

namespace tavrin::daemon::answers_test {

enum class Colour { Red, Blue };

// Required, defaulted, optional and enumeration members.
struct Item {
  std::string id;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  Colour colour = Colour::Red;
};

// Only ever sent as an object: the positional form is refused.
struct View {
  std::string said;
};

}  // namespace tavrin::daemon::answers_test

template <>
inline constexpr auto tavrin::json::words_of<tavrin::daemon::answers_test::Colour> =
    json::words<daemon::answers_test::Colour>({{daemon::answers_test::Colour::Red, "red"},
                                               {daemon::answers_test::Colour::Blue, "blue"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::daemon::answers_test::Item> =
    json::record("Item", json::member("id", &daemon::answers_test::Item::id),
                 json::member("count", &daemon::answers_test::Item::count, json::defaulted),
                 json::member("note", &daemon::answers_test::Item::note),
                 json::member("colour", &daemon::answers_test::Item::colour, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::daemon::answers_test::View> = json::record(
    json::object_only("View"), json::member("said", &daemon::answers_test::View::said));

namespace tavrin::daemon::answers_test {
namespace {
namespace TAVRIN_UNITY_ID {

class AnswersTest : public RoadTest {};

INSTANTIATE_TEST_SUITE_P(Roads, AnswersTest, ::testing::Values(Road::Ws, Road::Http), road_name);

// "ok " and the value written back, or the failure's text.
template <class T>
std::string outcome(const Result<T>& result) {
  if (!result) return result.error().text();
  if constexpr (std::is_same_v<T, NoContent>) {
    return "ok";
  } else {
    return "ok " + json::write_text(*result);
  }
}

using Fetch = Task<std::string> (*)(DaemonClient client);

// GET "/answer" read as T; POST with a body for the rows about writes.
template <class T>
Task<std::string> get_as(DaemonClient client) {
  Result<T> answer = co_await client.get<T>("/answer");
  co_return outcome(answer);
}
template <class T>
Task<std::string> post_as(DaemonClient client) {
  json::Value body = json::Value::object({{"a", 1}});
  Result<T> answer = co_await client.post<T>("/answer", std::move(body));
  co_return outcome(answer);
}

struct Case {
  const char* what;
  Fetch fetch;
  std::uint16_t status;
  std::string body;
  std::string ws;         // the outcome over the WebSocket
  std::string http = {};  // over HTTP; empty: the same
};

const std::string kItem = R"({"id":"a","count":3,"note":null,"colour":"red"})";

std::string settings_with_auto_login() {
  AppSettings settings;
  settings.auto_login_known_services = true;
  return "ok " + json::write_text(settings);
}

TEST_P(AnswersTest, EachAnswerTypeReadsOrFailsAsAWhole) {
  const std::vector<Case> cases = {
      {"record, object", &get_as<Item>, 200, R"({"id":"a","count":3,"extra":{"x":[1]}})",
       "ok " + kItem},
      {"record, positional", &get_as<Item>, 200, R"(["a",3,null,"red"])", "ok " + kItem},
      {"record, short positional", &get_as<Item>, 200, R"(["a"])",
       "decode WS response payload: invalid length 2, expected struct Item with 4 elements",
       "decode daemon payload: invalid length 2, expected struct Item with 4 elements at line 1 "
       "column 5"},
      {"record, unknown word", &get_as<Item>, 200, R"({"id":"a","colour":"green"})",
       "decode WS response payload: unknown variant `green`, expected `red` or `blue`",
       "decode daemon payload: unknown variant `green`, expected `red` or `blue` at line 1 column "
       "26"},
      {"record, empty body", &get_as<Item>, 200, "",
       "decode WS response payload: invalid type: null, expected struct Item",
       "decode empty daemon payload: invalid type: null, expected struct Item"},
      {"record, null", &get_as<Item>, 200, "null",
       "decode WS response payload: invalid type: null, expected struct Item",
       "decode daemon payload: invalid type: null, expected struct Item at line 1 column 4"},
      {"record, 201 empty after a write", &post_as<Item>, 201, "",
       "decode WS response payload: invalid type: null, expected struct Item",
       "decode empty daemon payload: invalid type: null, expected struct Item"},
      {"object-only record, object", &get_as<View>, 200, R"({"said":"e"})", R"(ok {"said":"e"})"},
      {"object-only record, positional", &get_as<View>, 200, R"(["e"])",
       "decode WS response payload: invalid type: sequence, expected struct View",
       "decode daemon payload: invalid type: sequence, expected struct View at line 1 column 1"},
      {"list, empty body", &get_as<std::vector<Item>>, 200, "",
       "decode WS response payload: invalid type: null, expected a sequence",
       "decode empty daemon payload: invalid type: null, expected a sequence"},
      {"list, []", &get_as<std::vector<Item>>, 200, " [] \n", "ok []"},
      {"list, null", &get_as<std::vector<Item>>, 200, "null",
       "decode WS response payload: invalid type: null, expected a sequence",
       "decode daemon payload: invalid type: null, expected a sequence at line 1 column 4"},
      {"list, an object", &get_as<std::vector<Item>>, 200, R"({"id":"a"})",
       "decode WS response payload: invalid type: map, expected a sequence",
       "decode daemon payload: invalid type: map, expected a sequence at line 1 column 1"},
      {"list, second element lacks a key", &get_as<std::vector<Item>>, 200,
       R"([{"id":"a"},{"count":1},{"id":"c"}])", "decode WS response payload: missing field `id`",
       "decode daemon payload: missing field `id` at line 1 column 23"},
      {"value, empty body", &get_as<json::Value>, 204, "", "ok null"},
      {"value, keys sorted", &get_as<json::Value>, 200, R"([{"b":1,"a":2}])",
       R"(ok [{"a":2,"b":1}])"},
      {"no value, empty body", &get_as<NoContent>, 204, "", "ok"},
      {"no value, null", &get_as<NoContent>, 200, " null\n", "ok"},
      {"no value, an object", &get_as<NoContent>, 200, "{}",
       "decode WS response payload: invalid type: map, expected unit",
       "decode daemon payload: invalid type: map, expected unit"},
      {"settings, one element", &get_as<AppSettings>, 200, "[true]", settings_with_auto_login()},
      {"settings, no element", &get_as<AppSettings>, 200, "[]",
       "decode WS response payload: invalid length 0, expected struct AppSettings with 47 "
       "elements",
       "decode daemon payload: invalid length 0, expected struct AppSettings with 47 elements at "
       "line 1 column 2"},
      {"settings, a number", &get_as<AppSettings>, 200, "7",
       "decode WS response payload: invalid type: integer `7`, expected struct AppSettings",
       "decode daemon payload: invalid type: integer `7`, expected struct AppSettings at line 1 "
       "column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service().route("GET", "/answer", {c.status, c.body});
    service().route("POST", "/answer", {c.status, c.body});
    EXPECT_EQ(run(c.fetch(client())), over_ws() || c.http.empty() ? c.ws : c.http);
  }
  // Every decode failure is the same product error, whatever the road.
  auto failed = run(client().get<Item>("/answer"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(tavrin_error_from_foreign(failed.error()).code, "incompatible_response");
}

struct BodyCase {
  const char* what;
  std::function<Task<Result<json::Value>>(DaemonClient&)> send;
  std::string envelope;  // keys sorted
  std::string http;      // declaration order
};

template <class B>
std::function<Task<Result<json::Value>>(DaemonClient&)> post_body(B body) {
  return [body](DaemonClient& c) { return c.post<json::Value>("/body", body); };
}

TEST_P(AnswersTest, RequestRecordsGoSortedInTheEnvelopeAndInOrderOverHttp) {
  PresentCredentialRequest bare{"Ecarol", "{\"v\":\"ACDC\"}", {}, {}, {}, {}, {}};
  PresentCredentialRequest full{"Ecarol",
                                "acdc",
                                "-cesr",
                                "pres",
                                json::Value::object({{"z", 1}, {"a", json::Value::array({})}}),
                                {"b", "a"},
                                "hi"};
  const std::vector<BodyCase> cases = {
      {"verify, empty passphrase", post_body(VerifyBackupRequest{"", "QkFDSw=="}),
       R"({"backup_data":"QkFDSw==","passphrase":""})",
       R"({"passphrase":"","backup_data":"QkFDSw=="})"},
      {"restore", post_body(RestoreBackupRequest{"pw", "merge", "data"}),
       R"({"backup_data":"data","passphrase":"pw","strategy":"merge"})",
       R"({"passphrase":"pw","strategy":"merge","backup_data":"data"})"},
      {"present, nothing optional", post_body(bare),
       R"({"acdc":"{\"v\":\"ACDC\"}","contact_aid":"Ecarol","disclosed":[],"issuer_cesr":null,)"
       R"("note":null,"presentation":null,"schema_bundle":null})",
       R"({"contact_aid":"Ecarol","acdc":"{\"v\":\"ACDC\"}","issuer_cesr":null,)"
       R"("presentation":null,"schema_bundle":null,"disclosed":[],"note":null})"},
      {"present, everything", post_body(full),
       R"({"acdc":"acdc","contact_aid":"Ecarol","disclosed":["b","a"],"issuer_cesr":"-cesr",)"
       R"("note":"hi","presentation":"pres","schema_bundle":{"a":[],"z":1}})",
       R"({"contact_aid":"Ecarol","acdc":"acdc","issuer_cesr":"-cesr","presentation":"pres",)"
       R"("schema_bundle":{"a":[],"z":1},"disclosed":["b","a"],"note":"hi"})"},
      {"seal", post_body(VerifyQrRequest{"TAVRIN-SEAL:1"}), R"({"text":"TAVRIN-SEAL:1"})",
       R"({"text":"TAVRIN-SEAL:1"})"},
  };
  service().route("POST", "/body", {200, "{}"});
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.what);
    service().clear_requests();
    ASSERT_TRUE(run(c.send(client())));
    auto log = service().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body, over_ws() ? c.envelope : c.http);
    if (!over_ws()) {
      EXPECT_EQ(log[0].content_type, "application/json");
    }
  }
}

TEST_P(AnswersTest, APassphraseNeverReachesTheLogWhateverTheFailure) {
  const std::string secret = "correct horse battery staple";
  const std::vector<test::FakeRoute> failures = {
      {500, R"({"code":"internal_error","error":"restore failed"})"},
      {422, "Failed to deserialize the JSON body into the target type: strategy: missing field"},
      {400, "bad backup"},
      {200, "{}"},
      {200, ""},
      test::FakeRoute::dropped(),
  };
  log::TestSink sink(log::Level::Trace);
  for (const test::FakeRoute& failure : failures) {
    service().route("POST", "/backup/restore", failure);
    auto restored = run(client().post<RestoreBackupResponse>(
        "/backup/restore", RestoreBackupRequest{secret, "replace", "data"}));
    ASSERT_FALSE(restored);
    (void)tavrin_error_from_foreign(restored.error());
    if (over_ws() && !client().has_ws_connection()) {
      ASSERT_TRUE(connect());
    }
  }
  EXPECT_FALSE(sink.events().empty());
  for (const log::RecordedEvent& e : sink.events())
    EXPECT_EQ(log::render(e).find(secret), std::string::npos) << log::render(e);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::daemon::answers_test
