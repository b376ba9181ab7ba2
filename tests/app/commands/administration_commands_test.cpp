// The administration commands with rules of their own: the connectivity
// choice, the two-sided log level, versions and health, the update refusal,
// backups to and from files, and the error report over temporary log trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/admin_commands.hpp"
#include "app/commands/administration.hpp"
#include "app/commands/backup.hpp"
#include "app/commands/command_table.hpp"
#include "app/commands/error_report.hpp"
#include "app/shell/logging.hpp"
#include "base/fs.hpp"
#include "base/version.hpp"
#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using test::Answer;
using test::Road;

class AdminFunctionsTest : public test::BridgeAreaTest {
 protected:
  AdminFunctionsTest() {
    register_administration_commands(registry_);
    states_.manage(handle_);
  }

  std::string temp_path(const std::string& name) const { return service_.dir() + "/" + name; }

  static std::string read_all(const std::string& path) { return *read_file(path); }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Error payload fields.
  static std::string code_of(const Answer& a) { return *a.value().find("code")->if_string(); }
  static std::string message_of(const Answer& a) { return *a.value().find("message")->if_string(); }

  std::shared_ptr<shell::ReloadableFilter> filter_ =
      std::make_shared<shell::ReloadableFilter>(shell::LogFilter{});
  std::shared_ptr<shell::LogFilterHandle> handle_ =
      std::make_shared<shell::LogFilterHandle>(std::weak_ptr<shell::ReloadableFilter>(filter_));
  tavrin::test::ScopedEnv home_vars_{"HOME", "XDG_DATA_HOME", "TAVRIN_DESKTOP_LOG_DIR"};
};

// --- Connectivity: only over HTTP, since an open WebSocket keeps its link.

class ConnectivityTest : public AdminFunctionsTest {
 protected:
  std::string config_text() {
    Answer a = call("get_connectivity_config");
    EXPECT_TRUE(a.ok);
    return a.json;
  }
  // Which of the two services a request reaches now.
  void expect_requests_reach(tavrin::test::FakeService& to, tavrin::test::FakeService& not_to) {
    to.clear_requests();
    not_to.clear_requests();
    to.route("GET", "/servers/info", {200, "1"});
    not_to.route("GET", "/servers/info", {200, "2"});
    EXPECT_TRUE(call("get_servers_info").ok);
    EXPECT_EQ(to.count("GET", "/servers/info"), 1u);
    EXPECT_EQ(not_to.count("GET", "/servers/info"), 0u);
  }
  Answer set(const std::string& config_json) {
    return call("set_connectivity_config", args(R"({"config":)" + config_json + "}"));
  }

  static tavrin::test::FakeService::Options with_tcp() {
    tavrin::test::FakeService::Options options;
    options.tcp = true;
    return options;
  }
  tavrin::test::FakeService other_{with_tcp()};
};

TEST_P(ConnectivityTest, TheChoiceMovesRequestsAndComesBackAsGiven) {
  EXPECT_EQ(config_text(), R"({"mode":"unix","socket":")" + service_.socket_path() + R"("})");

  Answer moved = set(R"({"mode":"unix","socket":")" + other_.socket_path() + R"(","token":""})");
  ASSERT_TRUE(moved.ok) << moved.json;
  EXPECT_EQ(moved.json, "null");
  EXPECT_EQ(config_text(),
            R"({"mode":"unix","socket":")" + other_.socket_path() + R"(","token":""})");
  expect_requests_reach(other_, service_);
  // The receiver trims the header's trailing blank: "Bearer " arrives as "Bearer".
  EXPECT_EQ(other_.requests().front().authorization, "Bearer");

  // Over TCP: the endpoint comes back with its "/", requests go without it.
  const std::string endpoint = other_.http_url() + "/";
  ASSERT_TRUE(set(R"({"mode":"http","endpoint":")" + endpoint + R"(","token":null})").ok);
  EXPECT_EQ(config_text(), R"({"mode":"http","endpoint":")" + endpoint + R"("})");
  expect_requests_reach(other_, service_);
  EXPECT_EQ(other_.requests().front().path, "/servers/info");
  EXPECT_EQ(other_.requests().front().authorization, std::nullopt);

  // A blank endpoint is the default address.
  ASSERT_TRUE(set(R"({"mode":"http","endpoint":"  //"})").ok);
  EXPECT_EQ(client_->transport()->base_url, "http://127.0.0.1:58211");
}

TEST_P(ConnectivityTest, ARefusedChoiceChangesNothingEvenAfterAReconnection) {
  ASSERT_TRUE(set(R"({"mode":"unix","socket":")" + other_.socket_path() + R"("})").ok);
  const std::string in_force = config_text();

  struct Case {
    std::string config;
    std::string rejected;  // the argument error, or empty for a failure payload
    std::string message;
  };
  const std::string kUnencrypted =
      "requests would leave this machine unencrypted; use https or a loopback address";
  const std::vector<Case> cases = {
      {R"({"mode":"unix","socket":")" + service_.socket_path() + R"(","token":"a\nb"})", "",
       "invalid auth token for Authorization header"},
      {R"({"mode":"unix","socket":"a\u0000b"})", "", "the socket path holds a NUL character"},
      // Plain http leaves this machine only encrypted, token or not. None of
      // these could reach another machine even if it were taken.
      {R"({"mode":"http","endpoint":"http://elsewhere.invalid:1","token":"t"})", "",
       "refusing plain http to elsewhere.invalid: " + kUnencrypted},
      {R"({"mode":"http","endpoint":"http://0.0.0.0:8080"})", "",
       "refusing plain http to 0.0.0.0: " + kUnencrypted},
      {R"({"mode":"http","endpoint":" HTTP://Tavrin-Service.invalid:58211/ ","token":null})", "",
       "refusing plain http to tavrin-service.invalid: " + kUnencrypted},
      {R"({"mode":"http","endpoint":"http://[::]:1/"})", "",
       "refusing plain http to [::]: " + kUnencrypted},
      {R"({"mode":"ftp","socket":"s"})",
       test::arg_error("set_connectivity_config", "config",
                       "unknown variant `ftp`, expected `unix` or `http`"),
       ""},
      {R"({"socket":"s"})",
       test::arg_error("set_connectivity_config", "config", "missing field `mode`"), ""},
      {R"({"mode":"unix"})",
       test::arg_error("set_connectivity_config", "config", "missing field `socket`"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Answer a = set(c.config);
    EXPECT_FALSE(a.ok);
    if (!c.rejected.empty()) {
      EXPECT_EQ(a.json, json::to_text(json::Value(c.rejected)));
    } else {
      EXPECT_EQ(message_of(a), c.message) << a.json;
    }
    EXPECT_EQ(config_text(), in_force);
    expect_requests_reach(other_, service_);
  }

  // The link's refresh resolves the choice again: the refused socket is not it.
  ASSERT_TRUE(runtime_.block_on(daemon::connect_service_ws(*client_)));
  EXPECT_EQ(config_text(), in_force);
}

TEST_P(ConnectivityTest, StatusFallsBackToTheServiceBeingDown) {
  const std::string fallback = R"({"drossvel_reachable":false,"drossvel_version":null,)"
                               R"("last_check":"","latency_ms":null,"status":"daemon_down",)"
                               R"("ws_connected":false})";
  EXPECT_EQ(json::to_text(connectivity_status_fallback()), fallback);
  service_.route("GET", "/connectivity/status", {200, R"({"status":"ok","b":1})"});
  EXPECT_EQ(call("get_connectivity_status").json, R"({"b":1,"status":"ok"})");
  for (std::uint16_t status : {500, 404}) {
    service_.route("GET", "/connectivity/status", {status, R"({"error":"x"})"});
    Answer a = call("get_connectivity_status");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, fallback);
  }
  ASSERT_TRUE(set(R"({"mode":"unix","socket":")" + temp_path("none.sock") + R"("})").ok);
  EXPECT_EQ(call("get_connectivity_status").json, fallback);
}

// A socket path longer than a socket address holds: the page learns its
// length and the limit (never more than it learnt before), and health says
// the service does not answer rather than failing.
TEST_P(ConnectivityTest, ASocketTooLongComesBackWithItsLengthAndTheLimit) {
  const std::string dir = temp_path("");
  const struct {
    std::size_t bytes;
    std::string told;
  } cases[] = {{107, ""}, {108, R"(,"socket_too_long":{"bytes":108,"limit":107})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string socket = dir + std::string(c.bytes - dir.size(), 's');
    ASSERT_TRUE(set(R"({"mode":"unix","socket":")" + socket + R"(","token":"t"})").ok);
    EXPECT_EQ(config_text(),
              R"({"mode":"unix","socket":")" + socket + R"(")" + c.told + R"(,"token":"t"})");
    EXPECT_EQ(call("check_daemon_health").json, "false");
  }
}

INSTANTIATE_TEST_SUITE_P(Http, ConnectivityTest, ::testing::Values(Road::Http), test::road_name);

// --- The log level: the client's filter first, then the service.

TEST_P(AdminFunctionsTest, LogLevelChangesTheClientThenTheService) {
  ASSERT_FALSE(filter_->enabled(log::Level::Debug, "tavrin_lib"));
  service_.route("PUT", "/admin/log-level", {200, R"({"level":"debug"})"});
  Answer a = call("set_log_level", args(R"({"level":"debug,=bad=,x=warn"})"));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"({"level":"debug"})");
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests().front().body, R"({"level":"debug,=bad=,x=warn"})");
  EXPECT_TRUE(filter_->enabled(log::Level::Debug, "tavrin_lib"));
  EXPECT_FALSE(filter_->enabled(log::Level::Info, "x"));

  // The service refuses: the client keeps its new level, the page gets the payload.
  service_.clear_requests();
  service_.route("PUT", "/admin/log-level", {400, R"({"error":"unknown level"})"});
  a = call("set_log_level", args(R"({"level":"trace"})"));
  EXPECT_FALSE(a.ok);
  EXPECT_NE(message_of(a).find("unknown level"), std::string::npos) << a.json;
  EXPECT_TRUE(filter_->enabled(log::Level::Trace, "tavrin_lib"));

  // Logging gone: nothing is asked of the service.
  service_.clear_requests();
  filter_.reset();
  a = call("set_log_level", args(R"({"level":"info"})"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(message_of(a), "the logging system is gone");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(call("set_log_level").json,
            json::to_text(json::Value(test::missing_arg("set_log_level", "level"))));
}

// --- Versions, health, the update refusal.

TEST_P(AdminFunctionsTest, AppInfoAndHealthDropServiceFailures) {
  const std::string desktop = R"("desktop":{"name":"tavrin-desktop","pkg_version":")" +
                              std::string(kPackageVersion) + R"(","version":")" +
                              std::string(kBuildVersion) + R"("})";
  service_.route("GET", "/version", {200, R"({"version":"1.2.3","log_dir":"/x"})"});
  EXPECT_EQ(call("get_app_info").json,
            R"({"daemon":{"log_dir":"/x","version":"1.2.3"},)" + desktop + "}");
  service_.route("GET", "/version", {503, ""});
  EXPECT_EQ(call("get_app_info").json, R"({"daemon":null,)" + desktop + "}");

  const std::string five = R"("cert_success":1,"said_success":2,"content_success":3,)"
                           R"("cert_total":4,"said_total":5)";
  service_.route("GET", "/stats", {200, "{" + five + R"(,"content_total":6,"x":0})"});
  EXPECT_EQ(call("check_daemon_health").json, "true");
  service_.route("GET", "/stats", {200, "{" + five + "}"});
  EXPECT_EQ(call("check_daemon_health").json, "false");
  service_.route("GET", "/stats", {500, "{}"});
  EXPECT_EQ(call("check_daemon_health").json, "false");
}

TEST_P(AdminFunctionsTest, UpdateInstallAlwaysRefusesWithAFreshTrace) {
  Answer first = call("update_install");
  Answer second = call("update_install");
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(message_of(first), "This build updates through its package manager or installer.");
  EXPECT_EQ(message_of(second), message_of(first));
  EXPECT_NE(*first.value().find("trace_id"), *second.value().find("trace_id"));
  EXPECT_TRUE(service_.requests().empty());
}

// --- Backups.

TEST_P(AdminFunctionsTest, BackupCreateWritesTheAnswerWholeOrLeavesTheOldFile) {
  const std::string path = temp_path("backup.bin");
  struct Case {
    std::string args;  // savePath is added
    std::string body;  // as the service saw it
    std::string answer;
    std::string page;
  };
  const std::string bytes("\x00\x01\xff\n", 4);
  const std::vector<Case> cases = {
      {R"("passphrase":"pw","scope":"full")",
       R"({"passphrase":"pw","scope":"full","categories":null})", "", R"("0.0")"},
      {R"("passphrase":"","scope":"s","categories":[])",
       R"({"passphrase":"","scope":"s","categories":[]})", bytes, R"("0.0")"},
      {R"("passphrase":"p","scope":"s","categories":["b","a"])",
       R"({"passphrase":"p","scope":"s","categories":["b","a"]})", std::string(1572864, 'x'),
       R"("1.5")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    service_.clear_requests();
    service_.route("POST", "/backup/create", {200, c.answer});
    Answer a = call("backup_create", args("{" + c.args + R"(,"savePath":")" + path + R"("})"));
    EXPECT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, c.page);
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_EQ(service_.requests().front().road, "http");
    EXPECT_EQ(service_.requests().front().body, c.body);
    EXPECT_EQ(read_all(path), c.answer);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // A refusal keeps the old file whole and names the status; the passphrase
  // reaches no log.
  log::TestSink sink;
  service_.route("POST", "/backup/create", {404, "no backup here"});
  Answer a = call("backup_create",
                  args(R"({"passphrase":"secret-pw","scope":"s","savePath":")" + path + R"("})"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(message_of(a), "Request failed (404 Not Found): no backup here");
  EXPECT_EQ(read_all(path), std::string(1572864, 'x'));
  test::expect_no_secret_logged(sink, {"secret-pw"});

  // A folder that is not there: nothing is created.
  service_.route("POST", "/backup/create", {200, "b"});
  const std::string missing = temp_path("no-dir/backup.bin");
  a = call("backup_create",
           args(R"({"passphrase":"p","scope":"s","savePath":")" + missing + R"("})"));
  EXPECT_EQ(message_of(a), "Failed to write backup file: No such file or directory");
  EXPECT_FALSE(fs::exists(missing));

  service_.clear_requests();
  a = call("backup_create", args(R"({"passphrase":"p","scope":"s","categories":null})"));
  EXPECT_EQ(a.json, json::to_text(json::Value(test::missing_arg("backup_create", "savePath"))));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_P(AdminFunctionsTest, ReadBackupFileGivesBytesOfRegularFilesUnderTheCap) {
  const std::string small = temp_path("small.bin");
  write(small, std::string("\x00\x0a\xff", 3));
  EXPECT_EQ(call("read_backup_file", args(R"({"path":")" + small + R"("})")).json, "[0,10,255]");
  const std::string empty = temp_path("empty.bin");
  write(empty, "");
  EXPECT_EQ(call("read_backup_file", args(R"({"path":")" + empty + R"("})")).json, "[]");

  // A sparse file one byte over the cap is refused before it is read.
  const std::string big = temp_path("big.bin");
  write(big, "");
  fs::resize_file(big, kMaxBackupFileBytes + 1);
  Answer a = call("read_backup_file", args(R"({"path":")" + big + R"("})"));
  EXPECT_EQ(code_of(a), "file_too_large");
  EXPECT_EQ(message_of(a), "Failed to read backup file: the file is larger than 268435456 bytes");

  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {temp_path("missing.bin"), "Failed to read backup file: No such file or directory"},
           {service_.dir(), "Failed to read backup file: Is a directory"},
       }) {
    a = call("read_backup_file", args(R"({"path":")" + c.path + R"("})"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(message_of(a), c.message);
  }
  EXPECT_EQ(mebibytes_text(1048576 * 3 / 20), "0.1");
}

// --- The error report.

TEST(ErrorReportTraceIds, TrimmedUniqueAndTenAtMost) {
  EXPECT_EQ(prepare_trace_ids({" abc ", "abc", "", "  ", "\u00a0d\t", "e"}),
            (std::vector<std::string>{"abc", "d", "e"}));
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("t" + std::to_string(i));
  std::vector<std::string> ten(eleven.begin(), eleven.begin() + 10);
  EXPECT_EQ(prepare_trace_ids(eleven), ten);
  EXPECT_EQ(build_os_text().rfind("linux ", 0), 0u);
}

TEST_P(AdminFunctionsTest, ErrorReportFindsLogsAroundTraceIdsInHomeAndServiceDirs) {
  const fs::path home = service_.dir() + "/home";
  const fs::path service_logs = service_.dir() + "/service-logs";
  home_vars_.set("HOME", home.string());
  home_vars_.set("XDG_DATA_HOME", (home / "data").string());
  home_vars_.unset("TAVRIN_DESKTOP_LOG_DIR");
  write(home / ".tavrin/logs/desktop/desktop.log.2026-01-02", "one\ntwo tr-1\nthree\n");
  write(home / ".tavrin/logs/desktop/desktop.log.2026-01-01", "old tr-2\n");
  write(service_logs / "serviced.log", "a\nb\nc\nd tr-2 tr-1\n");
  service_.route("GET", "/version",
                 {200, R"({"version":"9","log_dir":")" + service_logs.string() + R"("})"});

  Answer a = call("collect_error_report", args(R"({"traceIds":[" tr-1 ","tr-1","tr-2",""]})"));
  ASSERT_TRUE(a.ok) << a.json;
  const std::string desktop_dir = (home / ".tavrin/logs/desktop").string();
  const std::string expected =
      R"({"desktop_version":")" + std::string(kBuildVersion) +
      R"(","daemon_version":{"log_dir":")" + service_logs.string() + R"(","version":"9"},"os":")" +
      build_os_text() + R"(","log_dirs":[")" + desktop_dir + R"(",")" + service_logs.string() +
      R"("],"excerpts":[)" + R"({"file":")" + desktop_dir +
      R"(/desktop.log.2026-01-02","label":"desktop","lines":["one","two tr-1","three"],)"
      R"("matched_trace_ids":["tr-1"],"truncated":false,"is_tail_fallback":false},)"
      R"({"file":")" +
      desktop_dir +
      R"(/desktop.log.2026-01-01","label":"desktop","lines":["old tr-2"],)"
      R"("matched_trace_ids":["tr-2"],"truncated":false,"is_tail_fallback":false},)"
      R"({"file":")" +
      service_logs.string() +
      R"(/serviced.log","label":"serviced","lines":["b","c","d tr-2 tr-1"],)"
      R"("matched_trace_ids":["tr-1","tr-2"],"truncated":false,"is_tail_fallback":false}],)"
      R"("warnings":[]})";
  EXPECT_EQ(a.json, expected);
}

TEST_P(AdminFunctionsTest, ErrorReportWithoutServiceTakesTailsAndSaysWhatIsMissing) {
  const fs::path home = service_.dir() + "/home2";
  home_vars_.set("HOME", home.string());
  home_vars_.set("XDG_DATA_HOME", (home / "data").string());
  home_vars_.set("TAVRIN_DESKTOP_LOG_DIR", (home / "nowhere").string());
  write(home / "data/Tavrin/logs/desktop/desktop.log", "x\ny\n");
  service_.route("GET", "/version", {500, "{}"});

  Answer a = call("collect_error_report", args(R"({"traceIds":["nomatch"]})"));
  ASSERT_TRUE(a.ok) << a.json;
  json::Value report = a.value();
  EXPECT_EQ(*report.find("daemon_version"), json::Value());
  const std::string roots = (home / ".tavrin").string() + ", " + (home / "data/Tavrin").string();
  EXPECT_EQ(
      json::to_text(*report.find("warnings")),
      json::to_text(json::Value::array(
          {json::Value("desktop-reported log dir not found at " + (home / "nowhere").string()),
           json::Value("no serviced log dir found under " + roots)})));
  const json::Value& excerpts = *report.find("excerpts");
  ASSERT_EQ(excerpts.if_array()->size(), 1u);
  EXPECT_EQ(*(*excerpts.if_array())[0].find("is_tail_fallback"), json::Value(true));
  EXPECT_EQ(json::to_text(*(*excerpts.if_array())[0].find("lines")), R"(["x","y"])");

  EXPECT_EQ(call("collect_error_report", args(R"({"traceIds":"a"})")).json,
            json::to_text(
                json::Value(test::arg_error("collect_error_report", "traceIds",
                                            R"(invalid type: string "a", expected a sequence)"))));
}

INSTANTIATE_TEST_SUITE_P(Roads, AdminFunctionsTest, ::testing::Values(Road::Ws, Road::Http),
                         test::road_name);

// --- The whole area is served, and a missing client is named first.

TEST(AdminCommandsTest, EveryCommandOfTheAreaIsServed) {
  CommandRegistry registry;
  register_administration_commands(registry);
  // The link's state and the restart verdict are served beside the service
  // commands.
  register_admin_commands(registry);
  const std::size_t area = test::expect_area_served(registry, CommandArea::Admin);
  EXPECT_EQ(area, 49u);
  EXPECT_EQ(registry.handler_count(), area);
  CommandRegistry own;
  register_administration_commands(own);
  EXPECT_EQ(own.handler_count(), 47u);
  for (std::string_view elsewhere : {"ws_connection_status", "get_restart_status"})
    EXPECT_FALSE(own.has_handler(*find_command(elsewhere))) << elsewhere;
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
