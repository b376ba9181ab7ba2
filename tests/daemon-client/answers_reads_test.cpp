// The typed reads of relay usage, drain devices, folder offers and files,
// string lists and JSON-value lists through the fake service, on both roads: (type, body) -> the
// answer written back or the exact decode failure. None of them takes null: an empty HTTP body or a
// null WebSocket body is a failure, never an empty answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/devices.hpp"
#include "daemon-client/records/filesync.hpp"
#include "daemon-client/records/usage.hpp"
#include "daemon-client/request.hpp"
#include "link_fixture.hpp"

namespace tavrin::daemon {
namespace {
namespace TAVRIN_UNITY_ID {

class ReadAnswersTest : public RoadTest {};

INSTANTIATE_TEST_SUITE_P(Roads, ReadAnswersTest, ::testing::Values(Road::Ws, Road::Http),
                         road_name);

using Fetch = Task<std::string> (*)(DaemonClient client);

// GET "/read" as T: "ok " and the answer written back, or the failure's text.
template <class T>
Task<std::string> read_as(DaemonClient client) {
  Result<T> answer = co_await client.get<T>("/read");
  co_return answer ? "ok " + json::write_text(*answer) : answer.error().text();
}

struct Case {
  const char* what;
  Fetch fetch;
  std::string body;
  std::string ws;         // the outcome over the WebSocket
  std::string http = {};  // over HTTP; empty: the same
};

const std::string kUsage =
    R"({"aid":"EA","tier":"free","expires_at":null,"limits":{"delete_on_drain":true,)"
    R"("messages_per_month":1,"vault_bytes":10,)"
    R"("vault_files":2,"vault_max_file_bytes":3},"usage":{"messages_received_this_month":4,)"
    R"("period":"p","vault_bytes":1,"vault_files":1}})";

std::string usage_written() {
  auto usage = json::read_text<UsageResponse>(kUsage);
  return usage ? "ok " + json::write_text(*usage) : usage.error().text();
}

const std::string kDrain =
    R"({"device_active_window_days":0,"box_messages":0,"box_bytes":0,"delete_on_drain":false,)"
    R"("devices":[],"this_device_id":"me"})";

TEST_P(ReadAnswersTest, EachReadTakesItsTypeOrFailsWhole) {
  const std::string usage_extra = R"({"extra":{"tier":[1]},)" + kUsage.substr(1);
  const std::string tier_twice = R"({"tier":"gold",)" + kUsage.substr(1);
  const std::string window_big =
      R"({"this_device_id":"me","device_active_window_days":4294967296})";
  const std::string no_id = R"({"devices":[["d",1,"t"]]})";
  const std::string lan_only_null =
      R"([{"folder_id":"f","owner_aid":"EO","name":"n","lan_only":null}])";
  const std::string negative_size = R"([{"path":"a","size":-1,"modified_ms":0}])";
  const std::vector<Case> cases = {
      {"usage, a member it does not know", &read_as<UsageResponse>, usage_extra, usage_written()},
      // A parsed WebSocket body holds each key once, the later one.
      {"usage, tier twice", &read_as<UsageResponse>, tier_twice, usage_written(),
       "decode daemon payload: duplicate field `tier` at line 1 column 32"},
      {"usage, empty body", &read_as<UsageResponse>, "",
       "decode WS response payload: invalid type: null, expected struct UsageResponse",
       "decode empty daemon payload: invalid type: null, expected struct UsageResponse"},
      {"drain, only this device", &read_as<DrainDevicesResponse>, R"({"this_device_id":"me"})",
       "ok " + kDrain},
      {"drain, without this device", &read_as<DrainDevicesResponse>, no_id,
       "decode WS response payload: missing field `this_device_id`",
       "decode daemon payload: missing field `this_device_id` at line 1 column 25"},
      {"drain, window above u32", &read_as<DrainDevicesResponse>, window_big,
       "decode WS response payload: invalid value: integer `4294967296`, expected u32",
       "decode daemon payload: invalid value: integer `4294967296`, expected u32 at line 1 "
       "column 61"},
      {"drain, empty body", &read_as<DrainDevicesResponse>, "",
       "decode WS response payload: invalid type: null, expected struct DrainDevicesResponse",
       "decode empty daemon payload: invalid type: null, expected struct DrainDevicesResponse"},
      {"offers, empty body", &read_as<std::vector<FolderOffer>>, "",
       "decode WS response payload: invalid type: null, expected a sequence",
       "decode empty daemon payload: invalid type: null, expected a sequence"},
      {"offers, []", &read_as<std::vector<FolderOffer>>, "[]", "ok []"},
      {"offers, texts and counts left out", &read_as<std::vector<FolderOffer>>,
       R"([{"folder_id":"f","owner_aid":"EO","name":"n","file_count":null}])",
       R"(ok [{"folder_id":"f","channel_said":"","owner_aid":"EO","name":"n","offered_at":"",)"
       R"("received_at":"","file_count":null,"total_bytes":null,"lan_only":false}])"},
      {"offers, lan_only null", &read_as<std::vector<FolderOffer>>, lan_only_null,
       "decode WS response payload: invalid type: null, expected a boolean",
       "decode daemon payload: invalid type: null, expected a boolean at line 1 column 61"},
      {"files, received_at null", &read_as<std::vector<FolderFile>>,
       R"([{"path":"a","size":1,"modified_ms":-1,"received_at":null}])",
       R"(ok [{"path":"a","size":1,"modified_ms":-1,"received_at":null}])"},
      {"files, a negative size", &read_as<std::vector<FolderFile>>, negative_size,
       "decode WS response payload: invalid value: integer `-1`, expected u64",
       "decode daemon payload: invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {"strings", &read_as<std::vector<std::string>>, R"(["EA","EB"])", R"(ok ["EA","EB"])"},
      {"strings, []", &read_as<std::vector<std::string>>, "[]\r\n", "ok []"},
      {"strings, null", &read_as<std::vector<std::string>>, "null",
       "decode WS response payload: invalid type: null, expected a sequence",
       "decode daemon payload: invalid type: null, expected a sequence at line 1 column 4"},
      {"strings, empty body", &read_as<std::vector<std::string>>, "",
       "decode WS response payload: invalid type: null, expected a sequence",
       "decode empty daemon payload: invalid type: null, expected a sequence"},
      {"strings, one number", &read_as<std::vector<std::string>>, R"(["EA",1])",
       "decode WS response payload: invalid type: integer `1`, expected a string",
       "decode daemon payload: invalid type: integer `1`, expected a string at line 1 column 7"},
      {"values, keys sorted", &read_as<std::vector<json::Value>>, R"([{"b":1,"a":null},3,"x"])",
       R"(ok [{"a":null,"b":1},3,"x"])"},
      {"values, []", &read_as<std::vector<json::Value>>, "[]", "ok []"},
      {"values, empty body", &read_as<std::vector<json::Value>>, "",
       "decode WS response payload: invalid type: null, expected a sequence",
       "decode empty daemon payload: invalid type: null, expected a sequence"},
      {"values, an object", &read_as<std::vector<json::Value>>, R"({"a":[]})",
       "decode WS response payload: invalid type: map, expected a sequence",
       "decode daemon payload: invalid type: map, expected a sequence at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service().route("GET", "/read", {200, c.body});
    EXPECT_EQ(run(c.fetch(client())), over_ws() || c.http.empty() ? c.ws : c.http);
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::daemon
