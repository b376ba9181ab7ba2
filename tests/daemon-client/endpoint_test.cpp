#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/log/log.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/endpoint.hpp"
#include "daemon-client/http.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::daemon {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;

// A temporary HOME and XDG data directory, and a clean service environment.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tavrin-endpoint-XXXXXX";
    ASSERT_TRUE(::mkdtemp(templ));
    root = templ;
    env.unset_all();
    env.set("HOME", (root / "home").string());
    env.set("XDG_DATA_HOME", (root / "data").string());
    env.set("XDG_CONFIG_HOME", (root / "config").string());
    env.set("XDG_RUNTIME_DIR", (root / "run").string());
    clear_service_socket_choice();
  }
  void TearDown() override {
    clear_service_socket_choice();
    fs::remove_all(root);
  }

  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path home_file() { return root / "home" / ".tavrin" / "endpoint.json"; }
  fs::path data_file() { return root / "data" / "Tavrin" / "endpoint.json"; }

  fs::path root;
  test::ScopedEnv env{"HOME",        "XDG_DATA_HOME", "XDG_CONFIG_HOME",   "XDG_RUNTIME_DIR",
                      "TAVRIN_HTTP", "TAVRIN_SOCKET", "TAVRIN_AUTH_TOKEN", "TAVRIN_ENDPOINT_FILE"};
};

ConnectivityConfig unix_mode(std::string socket, std::optional<std::string> token = {}) {
  return ConnectivityConfig{UnixConnectivity{std::move(socket), std::move(token)}};
}
ConnectivityConfig http_mode(std::string endpoint, std::optional<std::string> token = {}) {
  return ConnectivityConfig{HttpConnectivity{std::move(endpoint), std::move(token)}};
}

TEST_F(EndpointTest, ChoiceFollowsEnvironmentThenFilesThenDefault) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string home_json;  // empty: no file
    std::string data_json;
    ConnectivityConfig expected;
  };
  const std::string run = (root / "run" / "tavrin-serviced.sock").string();
  const Case cases[] = {
      {"http wins over socket",
       {{"TAVRIN_HTTP", "http://h:1"}, {"TAVRIN_SOCKET", "/s"}},
       "",
       "",
       http_mode("http://h:1")},
      {"empty http gives the default",
       {{"TAVRIN_HTTP", ""}},
       "",
       "",
       http_mode("http://127.0.0.1:58211")},
      {"path and trailing slash",
       {{"TAVRIN_HTTP", "  http://h:2/api/ "}},
       "",
       "",
       http_mode("http://h:2/api")},
      {"socket with token",
       {{"TAVRIN_SOCKET", "/s"}, {"TAVRIN_AUTH_TOKEN", "t"}},
       "",
       "",
       unix_mode("/s", "t")},
      {"empty socket", {{"TAVRIN_SOCKET", ""}}, "", "", unix_mode("")},
      {"home file, env token ignored",
       {{"TAVRIN_AUTH_TOKEN", "env"}},
       R"({"url":"unix:///tmp/x.sock","token":null})",
       "",
       unix_mode("/tmp/x.sock")},
      {"missing named file falls to home",
       {{"TAVRIN_ENDPOINT_FILE", "/nonexistent/e.json"}},
       R"({"url":"http://h:3/","token":"k","extra":1})",
       "",
       http_mode("http://h:3", "k")},
      {"capital scheme skipped for data file",
       {},
       R"({"url":"UNIX:///a"})",
       R"(["https://h:4","k2"])",
       http_mode("https://h:4", "k2")},
      {"empty url skipped", {}, R"({"url":""})", "", unix_mode(run)},
      {"malformed files skipped",
       {},
       R"({"url":"unix:///a","url":"unix:///b"})",
       R"({"token":"t"})",
       unix_mode(run)},
      {"nothing at all", {}, "", "", unix_mode(run)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.unset("TAVRIN_HTTP");
    env.unset("TAVRIN_SOCKET");
    env.unset("TAVRIN_AUTH_TOKEN");
    env.unset("TAVRIN_ENDPOINT_FILE");
    fs::remove(home_file());
    fs::remove(data_file());
    for (const auto& [k, v] : c.vars) env.set(k, v);
    if (!c.home_json.empty()) write(home_file(), c.home_json);
    if (!c.data_json.empty()) write(data_file(), c.data_json);
    EXPECT_EQ(resolve_service_connectivity(), c.expected);
  }
}

TEST_F(EndpointTest, UnsupportedSchemeIsLoggedAndSkipped) {
  log::TestSink sink(log::Level::Warn);
  write(home_file(), R"({"url":"ftp://x"})");
  EXPECT_FALSE(read_endpoint_record());
  auto events = sink.events_for("tavrin_desktop_daemon::transport");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Ignoring endpoint file " + home_file().string() +
                                   ": unsupported url scheme `ftp://x`");
}

TEST_F(EndpointTest, NormalizesBaseUrls) {
  EXPECT_EQ(normalize_service_base_url(" //\t"), "http://127.0.0.1:58211");
  EXPECT_EQ(normalize_service_base_url("\u00A0https://a.b//\u3000"), "https://a.b");
  EXPECT_EQ(normalize_service_base_url("http://a/b/"), "http://a/b");
}

TEST(ParseUrlTest, TargetsEncodeWhatMayNotStandInARequestLine) {
  struct Case {
    const char* url;
    const char* target;
    const char* path;
  };
  const Case cases[] = {
      {"http://h", "/", "/"},
      {"http://h?q=1", "/?q=1", "/"},
      {"http://h/a b/<c>?x={1}#frag", "/a%20b/%3Cc%3E?x=%7B1%7D", "/a%20b/%3Cc%3E"},
      {"http://h/%41\"`\x7f\xC3\xA9", "/%41%22%60%7F%C3%A9", "/%41%22%60%7F%C3%A9"},
      {"http://h/plain/path", "/plain/path", "/plain/path"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(parsed->target, c.target) << c.url;
    EXPECT_EQ(parsed->path, c.path) << c.url;
  }
}

TEST_F(EndpointTest, StartUpExportsTheConfiguredSocketOnlyWithoutOtherChoice) {
  auto client = daemon_client_from_config();
  ASSERT_TRUE(client) << client.error().chain_text();
  auto exported = env_var("TAVRIN_SOCKET");
  ASSERT_TRUE(exported);
  EXPECT_EQ(client->transport()->config, unix_mode(*exported));
  EXPECT_EQ(client->transport()->base_url, kUnixBaseUrl);
  EXPECT_EQ(client->state(), WsConnectionState::disconnected());

  // With an endpoint file, nothing is exported and the file's choice is used.
  env.unset("TAVRIN_SOCKET");
  clear_service_socket_choice();
  write(home_file(), R"({"url":"unix:///tmp/from-file.sock"})");
  auto second = daemon_client_from_config();
  ASSERT_TRUE(second);
  EXPECT_FALSE(env_var("TAVRIN_SOCKET"));
  EXPECT_EQ(second->transport()->config, unix_mode("/tmp/from-file.sock"));
}

TEST_F(EndpointTest, TokensWithControlBytesAreRefused) {
  struct Case {
    std::string token;
    bool ok;
  };
  const Case cases[] = {{"a\nb", false}, {"a\x7f", false}, {"a\tb", true}, {"\xC3\xA9t\xE9", true}};
  for (const Case& c : cases) {
    auto built = build_service_http_client(unix_mode("/s", c.token));
    EXPECT_EQ(built.has_value(), c.ok) << c.token;
    if (!built) {
      EXPECT_EQ(built.error().text(), "invalid auth token for Authorization header");
    }
  }
}

TEST_F(EndpointTest, BearerTokenStaysOnThisMachineUnlessHttps) {
  EXPECT_TRUE(build_service_http_client(http_mode("http://127.0.0.1:1", "t")));
  EXPECT_TRUE(build_service_http_client(http_mode("http://localhost:1", "t")));
  EXPECT_TRUE(build_service_http_client(http_mode("https://tavrin-service.invalid", "t")));
  EXPECT_TRUE(build_service_http_client(http_mode("http://tavrin-service.invalid")));
  auto refused = build_service_http_client(http_mode("http://tavrin-service.invalid", "t"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "build HTTP client");
}

// A road the page chooses: plain http stays on this machine whether or not
// a token goes with it; the socket and https go anywhere.
TEST_F(EndpointTest, ChosenPlainHttpStaysOnThisMachine) {
  struct Case {
    ConnectivityConfig config;
    std::string refused_host;  // empty: accepted
  };
  const Case cases[] = {
      {unix_mode("/s"), ""},
      {http_mode("http://127.0.0.1:58211"), ""},
      {http_mode("http://127.9.9.9:1/api/", "t"), ""},
      {http_mode(" http://LOCALHOST:1 "), ""},
      {http_mode("http://[::1]:1"), ""},
      {http_mode(""), ""},  // the default address
      {http_mode("https://tavrin-service.invalid", "t"), ""},
      {http_mode("no url at all"), ""},  // refused when built
      {http_mode("http://0.0.0.0:8080"), "0.0.0.0"},
      {http_mode("http://tavrin-service.invalid:58211/", "t"), "tavrin-service.invalid"},
      {http_mode("HTTP://Tavrin-Service.invalid"), "tavrin-service.invalid"},
      {http_mode("http://[::]:1"), "[::]"},
      // A name that merely begins like a loopback address.
      {http_mode("http://127.0.0.1.invalid"), "127.0.0.1.invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write_text(c.config));
    Result<void> checked = check_chosen_connectivity(c.config);
    EXPECT_EQ(checked.has_value(), c.refused_host.empty());
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "refusing plain http to " + c.refused_host +
                                            ": requests would leave this machine unencrypted; "
                                            "use https or a loopback address");
    }
  }
}

TEST_F(EndpointTest, AdoptingKeepsTheEnvironmentAndRefusalKeepsTheTransport) {
  env.set("TAVRIN_SOCKET", "/first");
  auto client = DaemonClient::for_connectivity(resolve_service_connectivity());
  ASSERT_TRUE(client);
  ASSERT_TRUE(adopt_service_connectivity(*client, unix_mode("/second")));
  EXPECT_EQ(*env_var("TAVRIN_SOCKET"), "/first");  // written only at start-up
  EXPECT_EQ(resolve_service_connectivity(), unix_mode("/second"));

  auto refused = adopt_service_connectivity(*client, http_mode("http://h", "bad\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(client->transport()->config, unix_mode("/second"));

  // A refused socket choice is not remembered either, so the next
  // reconnection cannot bring it back.
  ASSERT_FALSE(adopt_service_connectivity(*client, unix_mode("/third", "bad\n")));
  EXPECT_EQ(client->transport()->config, unix_mode("/second"));
  EXPECT_EQ(resolve_service_connectivity(), unix_mode("/second"));
}

TEST_F(EndpointTest, ConnectivityJsonForm) {
  EXPECT_EQ(json::write_text(unix_mode("/s")), R"({"mode":"unix","socket":"/s"})");
  EXPECT_EQ(json::write_text(http_mode("http://h", "t")),
            R"({"mode":"http","endpoint":"http://h","token":"t"})");
  auto read =
      json::read_text<ConnectivityConfig>(R"({"socket":"/s","endpoint":"x","mode":"unix"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, unix_mode("/s"));
  EXPECT_FALSE(json::read_text<ConnectivityConfig>(R"({"mode":"tcp","endpoint":"x"})"));
  auto missing = json::read_text<ConnectivityConfig>(R"({"mode":"http"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `endpoint`");
}

// A socket address holds 107 bytes of path: one more and nothing can be
// connected there. Bytes count, not characters ("é" is two).
TEST(SocketPathWordsTest, APathLongerThanASocketAddressHoldsIsNamedWithItsLengthAndTheLimit) {
  const std::string dir = "/run/user/1000/";
  std::string letters = "/";
  for (int i = 0; i < 54; ++i) letters += "\xc3\xa9";
  const struct {
    const char* name;
    std::string socket;
    std::size_t bytes;  // 0: short enough
  } cases[] = {
      {"107 bytes", dir + std::string(107 - dir.size(), 's'), 0},
      {"108 bytes", dir + std::string(108 - dir.size(), 's'), 108},
      {"55 letters in 109 bytes", letters, 109},
      {"far too long", dir + std::string(300 - dir.size(), 's'), 300},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> words = socket_path_too_long(c.socket);
    const ConnectivityConfig config = unix_mode(c.socket);
    const std::string* named = too_long_socket(config);
    if (c.bytes == 0) {
      EXPECT_EQ(words, std::nullopt);
      EXPECT_EQ(named, nullptr);
      continue;
    }
    EXPECT_EQ(words, "the socket path " + c.socket + " is " + std::to_string(c.bytes) +
                         " bytes long, and a socket address holds at most 107");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(*named, c.socket);
  }
  // An endpoint is no socket, however long.
  EXPECT_EQ(too_long_socket(http_mode("http://127.0.0.1:1/" + std::string(200, 'x'))), nullptr);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::daemon
