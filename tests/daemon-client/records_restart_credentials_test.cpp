// Written-only records: the restart verdict the page receives, and the
// credential bundle sent to the service in both forms.
#include <gtest/gtest.h>

#include <string>

#include "daemon-client/records/credentials.hpp"
#include "daemon-client/records/restart.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;

TEST(RestartStatusRecord, WritesEveryMemberInOrder) {
  struct Case {
    RestartStatus status;
    const char* text;
  };
  const Case cases[] = {
      {{false, {}, "1.4.0", "1.4.0"},
       R"({"required":false,"reason":null,"desktop_version":"1.4.0","daemon_version":"1.4.0"})"},
      {{false, {}, "1.4.0", {}},
       R"({"required":false,"reason":null,"desktop_version":"1.4.0","daemon_version":null})"},
      {{true, RestartReason::ServiceBehind, "1.4.0", "1.3.9"},
       R"({"required":true,"reason":"service_behind","desktop_version":"1.4.0",)"
       R"("daemon_version":"1.3.9"})"},
      {{true, RestartReason::DaemonUpdated, "1.4.0", "1.5.0"},
       R"({"required":true,"reason":"daemon_updated","desktop_version":"1.4.0",)"
       R"("daemon_version":"1.5.0"})"},
      {{true, RestartReason::AppUpdated, "1.4.0", "1.4.1"},
       R"({"required":true,"reason":"app_updated","desktop_version":"1.4.0",)"
       R"("daemon_version":"1.4.1"})"},
      {{false, {}, "1.4.0", "1.\"5\"\n\x01"},
       R"({"required":false,"reason":null,"desktop_version":"1.4.0",)"
       R"("daemon_version":"1.\"5\"\n\u0001"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_page_text(c.status), c.text);
}

TEST(RestartStatusRecord, RequiredExactlyWithAReason) {
  EXPECT_EQ(restart_status(RestartReason::AppUpdated, "1.4.0", "1.4.1"),
            (RestartStatus{true, RestartReason::AppUpdated, "1.4.0", "1.4.1"}));
  EXPECT_EQ(restart_status(std::nullopt, "1.4.0", std::nullopt),
            (RestartStatus{false, std::nullopt, "1.4.0", std::nullopt}));
}

TEST(CredentialBundleRecord, SameMembersAndNullsInBothForms) {
  CredentialBundle only_acdc{"{\"v\":\"ACDC10\"}\nline", {}, {}, {}};
  EXPECT_EQ(json::write_text(only_acdc),
            R"({"acdc":"{\"v\":\"ACDC10\"}\nline","issuer_cesr":null,"presentation":null,)"
            R"("schema_bundle":null})");
  EXPECT_EQ(json::to_value(only_acdc), json::Value::object({{"acdc", only_acdc.acdc},
                                                            {"issuer_cesr", nullptr},
                                                            {"presentation", nullptr},
                                                            {"schema_bundle", nullptr}}));

  auto schema = json::parse(R"({"z":1,"a":{"y":[true],"b":null}})");
  ASSERT_TRUE(schema);
  CredentialBundle full{"acdc", "-FAB", "pres", *schema};
  EXPECT_EQ(json::to_text(json::to_value(full)),
            R"({"acdc":"acdc","issuer_cesr":"-FAB","presentation":"pres",)"
            R"("schema_bundle":{"a":{"b":null,"y":[true]},"z":1}})");
  EXPECT_EQ(json::write_text(full), R"({"acdc":"acdc","issuer_cesr":"-FAB","presentation":"pres",)"
                                    R"("schema_bundle":{"a":{"b":null,"y":[true]},"z":1}})");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
