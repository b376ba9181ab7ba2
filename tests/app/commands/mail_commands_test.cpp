// The mail commands with rules of their own: which attachment files become
// openable, the search report that goes over HTTP alone, a refused sending
// that keeps the service's error, legacy requests that report a missing
// service, secrets kept out of the log, and the whole area served.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/command_table.hpp"
#include "app/commands/mail.hpp"
#include "app/shell/openable_paths.hpp"
#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;

using test::BridgeCase;
using test::empty_answer_fails;
using test::failed;
using test::missing_arg;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

// A folder the page saves into, another folder, and what the service may
// name in them: files, a link and a directory.
class MailFilesTest : public test::BridgeAreaTest {
 protected:
  MailFilesTest() {
    register_mail_commands(registry_);
    states_.manage(openable_);
  }

  void SetUp() override {
    test::BridgeAreaTest::SetUp();
    // A folder of its own: ctest runs this fixture's tests side by side.
    std::string pattern =
        (fs::path(::testing::TempDir()) / ("mail-files-" + road() + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "save" / "sub");
    fs::create_directories(root_ / "other");
    for (const char* name : {"save/a.pdf", "save/b.pdf", "other/c.pdf", "other/secret.txt"})
      std::ofstream(root_ / name) << "x";
    fs::create_symlink(root_ / "other" / "secret.txt", root_ / "save" / "link.pdf");
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    test::BridgeAreaTest::TearDown();
  }

  std::string at(const char* name) const { return (root_ / name).string(); }
  bool openable(const char* name) const { return openable_->contains(at(name)); }

  std::shared_ptr<shell::OpenablePaths> openable_ = std::make_shared<shell::OpenablePaths>();
  fs::path root_;
};

TEST_P(MailFilesTest, LocationsOpenOnlyAskedRegularFiles) {
  const std::string answer = R"({"A":")" + at("save/a.pdf") + R"(","B":")" + at("other/c.pdf") +
                             R"(","D":")" + at("save/link.pdf") + R"(","E":")" + at("save/sub") +
                             R"(","R":"save/b.pdf","U":")" + at("save/b.pdf") + R"(","W":"  "})";
  const std::string page_text = R"({"A":")" + at("save/a.pdf") + R"(","B":")" + at("other/c.pdf") +
                                R"(","D":")" + at("save/link.pdf") + R"(","E":")" + at("save/sub") +
                                R"(","R":"save/b.pdf","U":")" + at("save/b.pdf") + R"(","W":"  "})";
  run_cases({
      {"mail_attachment_locations",
       R"({"saids":["A","B","D","E","R","W",""]})",
       sent("POST", "/mail/attachment/locations", R"({"saids":["A","B","D","E","R","W",""]})"),
       {200, answer},
       page(page_text)},
      {"mail_attachment_locations",
       R"({"saids":[]})",
       sent("POST", "/mail/attachment/locations", R"({"saids":[]})"),
       {200, "{}\n "},
       page("{}")},
      {"mail_attachment_locations",
       R"({"saids":["A"]})",
       sent("POST", "/mail/attachment/locations", R"({"saids":["A"]})"),
       {200, ""},
       empty_answer_fails("a map")},
      {"mail_attachment_locations",
       R"({"saids":["A"]})",
       sent("POST", "/mail/attachment/locations", R"({"saids":["A"]})"),
       {200, R"({"A":null})"},
       failed("incompatible_response",
              "decode WS response payload: invalid type: null, expected a string",
              "decode daemon payload: invalid type: null, expected a string at line 1 column 9")},
      {"mail_attachment_locations",
       R"({"saids":"A"})",
       nothing_sent(),
       {},
       rejected(test::arg_error("mail_attachment_locations", "saids",
                                "invalid type: string \"A\", expected a sequence"))},
  });
  EXPECT_TRUE(openable("save/a.pdf"));
  EXPECT_TRUE(openable("other/c.pdf"));
  EXPECT_FALSE(openable("save/b.pdf"));        // named under a SAID nobody asked for
  EXPECT_FALSE(openable("other/secret.txt"));  // behind a link
  EXPECT_FALSE(openable("save/sub"));
}

TEST_P(MailFilesTest, ADownloadOpensOnlyAFileInTheChosenFolder) {
  const std::string attachment =
      R"({"x":1,"id":"a","filename":"f","mime_type":"m","size":1,"said":"S",)"
      R"("transfer":{"type":"vault","manifest_said":"M","file_key":"K","home_url":"H"}})";
  const std::string attachment_value =
      R"({"filename":"f","id":"a","mime_type":"m","said":"S","size":1,"transfer":{"file_key":"K",)"
      R"("home_url":"H","manifest_said":"M","type":"vault"}})";
  auto download = [&](const std::string& local_path) {
    const std::string call = R"({"attachment":)" + attachment + R"(,"savePath":")" +
                             at("save/a.pdf") + R"(","senderAlias":"me"})";
    const std::string body = R"({"attachment":)" + attachment_value + R"(,"save_path":")" +
                             at("save/a.pdf") + R"(","sender_alias":"me"})";
    return BridgeCase{"mail_download_attachment",
                      call,
                      sent("POST", "/mail/attachment/download", body),
                      {200, R"({"local_path":")" + local_path + R"("})"},
                      page(R"({"local_path":")" + local_path + R"(","verification":null})")};
  };
  run_cases({
      download(at("other/c.pdf")),
      download(at("save/link.pdf")),
      download(at("save/sub")),
      download("save/b.pdf"),
      download(""),
      download(at("save/../save/b.pdf")),
  });
  EXPECT_FALSE(openable("other/c.pdf"));
  EXPECT_FALSE(openable("other/secret.txt"));
  EXPECT_FALSE(openable("save/sub"));
  EXPECT_TRUE(openable("save/b.pdf"));
  run_cases({
      {"mail_download_attachment",
       R"({"attachment":)" + attachment + R"(,"savePath":")" + at("save/a.pdf") + R"("})",
       sent("POST", "/mail/attachment/download",
            R"({"attachment":)" + attachment_value + R"(,"save_path":")" + at("save/a.pdf") +
                R"(","sender_alias":null})"),
       {200, "[]"},
       page(R"({"local_path":"","verification":null})")},
      {"mail_download_attachment",
       R"({"attachment":)" + attachment + R"(,"savePath":")" + at("save/a.pdf") + R"("})",
       sent("POST", "/mail/attachment/download",
            R"({"attachment":)" + attachment_value + R"(,"save_path":")" + at("save/a.pdf") +
                R"(","sender_alias":null})"),
       {500, R"({"code":"storage_failed","error":"disk full"})"},
       failed("storage_failed", "disk full")},
      {"mail_download_attachment",
       R"({"savePath":"/x"})",
       nothing_sent(),
       {},
       rejected(missing_arg("mail_download_attachment", "attachment"))},
  });
  EXPECT_FALSE(openable("save/a.pdf"));
}

INSTANTIATE_TEST_SUITE_P(Roads, MailFilesTest, ::testing::Values(test::Road::Ws, test::Road::Http),
                         test::road_name);

class MailRoadsTest : public test::BridgeAreaTest {
 protected:
  MailRoadsTest() { register_mail_commands(registry_); }
};

// The report never takes the WebSocket, and the page gets null or the
// failure's text.
TEST_P(MailRoadsTest, SearchReportsGoOverHttpOnly) {
  struct Report {
    std::string opened;
    std::string body;
    tavrin::test::FakeRoute answer;
  };
  const std::vector<Report> reports = {
      {R"({"id":"i","kind":"mail","query":"q"})",
       R"({"query":"q","kind":"mail","id":"i"})",
       {204, ""}},
      {R"({"owner_aid":null,"from_aid":"EF","query":"q","kind":{"link":null},"id":"i"})",
       R"({"query":"q","kind":"link","id":"i","from_aid":"EF"})",
       {200, "anything"}},
      {R"(["q","file","i",null,"EO"])",
       R"({"query":"q","kind":"file","id":"i","owner_aid":"EO"})",
       {200, ""}},
  };
  for (const Report& report : reports) {
    SCOPED_TRACE(report.opened);
    service_.clear_requests();
    service_.route("POST", "/search/opened", report.answer);
    test::Answer answer = call("global_search_opened", args(R"({"opened":)" + report.opened + "}"));
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].road, "http");
    EXPECT_EQ(requests[0].body, report.body);
    EXPECT_EQ(requests[0].content_type, "application/json");
  }
  service_.clear_requests();
  service_.route("POST", "/search/opened", {500, "oops"});
  test::Answer refused =
      call("global_search_opened", args(R"({"opened":{"query":"q","kind":"task","id":"i"}})"));
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(*refused.value().find("message"),
            json::Value("Request failed (500 Internal Server Error): oops"));
  for (const char* bad : {R"(["q","mail"])", R"(["q","mail","i",null,null,"x"])",
                          R"({"query":"q","kind":{"mail":true},"id":"i"})",
                          R"({"query":"q","kind":"Mail","id":"i"})", "null"}) {
    SCOPED_TRACE(bad);
    service_.clear_requests();
    test::Answer answer =
        call("global_search_opened", args(R"({"opened":)" + std::string(bad) + "}"));
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value().is_string()) << answer.json;
    EXPECT_TRUE(service_.requests().empty());
  }
}

// A refused message keeps the service's own code, details and trace id.
TEST_P(MailRoadsTest, ARefusedSendingKeepsTheServiceError) {
  service_.route("POST", "/mail/send",
                 {422, R"({"code":"validation_failed","error":"no recipients",)"
                       R"("details":{"field":"recipient_aids"},"trace_id":"trace-7"})"});
  test::Answer answer =
      call("mail_send", args(R"({"senderAlias":"me","recipientAids":[],"ccAids":[],"subject":"",)"
                             R"("bodyHtml":"","bodyPlain":"","attachments":[]})"));
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value(),
            *json::parse(R"({"code":"validation_failed","details":{"field":"recipient_aids"},)"
                         R"("message":"no recipients","source":null,"trace_id":"trace-7"})"));
}

// The session token and account bodies reach the service and no log line.
TEST_P(MailRoadsTest, TokensAndAccountBodiesAreNotLogged) {
  const std::vector<std::string> secrets = {"TOKEN-SECRET-1", "PASSWORD-SECRET-2"};
  log::TestSink sink(log::Level::Trace);
  for (tavrin::test::FakeRoute answer :
       {tavrin::test::FakeRoute{500, R"({"error":"refused"})"}, tavrin::test::FakeRoute{200, ""},
        tavrin::test::FakeRoute{200, "not json"}}) {
    service_.route("POST", "/mail/fetch", answer);
    service_.route("POST", "/legacy/accounts", answer);
    service_.route("PATCH", "/legacy/accounts/a", answer);
    call("mail_fetch", args(R"({"sessionToken":"TOKEN-SECRET-1"})"));
    call("legacy_add_account", args(R"({"body":{"password":"PASSWORD-SECRET-2"}})"));
    call("legacy_update_account", args(R"({"id":"a","body":{"password":"PASSWORD-SECRET-2"}})"));
  }
  test::expect_no_secret_logged(sink, secrets);
}

INSTANTIATE_TEST_SUITE_P(Roads, MailRoadsTest, ::testing::Values(test::Road::Ws, test::Road::Http),
                         test::road_name);

// With no service, enabling and syncing an account say so.
class MailWithoutServiceTest : public test::DispatchFixture {
 protected:
  MailWithoutServiceTest() {
    states_.manage(client_);
    register_mail_commands(registry_);
  }
  std::shared_ptr<daemon::DaemonClient> client_ = test::unreachable_client();
};

TEST_F(MailWithoutServiceTest, LegacyRequestsReportTheMissingService) {
  for (const char* command : {"legacy_set_enabled", "legacy_sync_now", "global_search_opened"}) {
    SCOPED_TRACE(command);
    test::Answer answer =
        call(command, args(R"({"id":"a","enabled":true,"opened":["q","mail","i"]})"));
    EXPECT_FALSE(answer.ok);
    json::Value payload = answer.value();
    ASSERT_TRUE(payload.is_object()) << answer.json;
    EXPECT_EQ(*payload.find("code"), json::Value("network_unavailable"));
  }
}

// The commands that make files openable need that state as well.
TEST_F(MailWithoutServiceTest, FileCommandsNameTheMissingOpenableState) {
  for (const char* command : {"mail_attachment_locations", "mail_download_attachment"}) {
    SCOPED_TRACE(command);
    test::Answer answer = call(command, args(R"({"saids":[]})"));
    EXPECT_EQ(answer.value(), json::Value(Command::missing_state_text("openable", command)));
  }
}

TEST(MailCommandsTest, EveryCommandOfTheAreaAndTheDraftsAreServed) {
  CommandRegistry registry;
  register_mail_commands(registry);
  const std::size_t area = test::expect_area_served(registry, CommandArea::Mail);
  EXPECT_EQ(area, 29u);
  EXPECT_EQ(registry.handler_count(), 31u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
