#include "base/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/paths.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin {
namespace {
namespace fs = std::filesystem;

// A private configuration folder, runtime folder and packaged-defaults path.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavrin-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("TAVRIN_DEFAULTS_PATH", packaged_path().c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::all, ec);
    fs::remove_all(root_, ec);
  }

  fs::path dir() const { return root_ / "config" / "tavrin"; }
  fs::path user_file() const { return dir() / "tavrin-desktop.config"; }
  fs::path packaged_path() const { return root_ / "defaults.json"; }
  std::string socket() const { return (root_ / "run" / "tavrin-serviced.sock").string(); }

  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::vector<std::string> dir_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;

 private:
  test::ScopedEnv env_{"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TAVRIN_DEFAULTS_PATH"};
};

TEST_F(ConfigTest, FirstRunWritesTheBuiltInValues) {
  struct LooseUmask {
    mode_t before = ::umask(002);
    ~LooseUmask() { ::umask(before); }
  } loose_umask;
  testing::internal::CaptureStderr();
  auto loaded = load_app_config();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(loaded) << loaded.error().chain_text();
  EXPECT_EQ(*loaded, default_app_config());
  EXPECT_EQ(loaded->tavrin_socket, socket());
  EXPECT_EQ(read(user_file()),
            "{\n"
            "  \"tavrin_socket\": \"" +
                socket() +
                "\",\n"
                "  \"default_witness_urls\": [\n"
                "    \"https://witness1.tavrin.net\",\n"
                "    \"https://witness2.tavrin.net\"\n"
                "  ],\n"
                "  \"default_watcher_url\": \"https://watcher.tavrin.net\",\n"
                "  \"default_drossvel_url\": \"https://relay.tavrin.net\"\n"
                "}");
  // The second load reads what the first one wrote.
  auto again = load_app_config();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
  // The folder, which the extension grants share, is the user's alone
  // whatever the umask: they are read only from such a folder.
  EXPECT_EQ(fs::status(dir()).permissions(), fs::perms::owner_all);
}

TEST_F(ConfigTest, PackagedDefaultsOverlayTheBuiltInsOnFirstRunOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> packaged;  // nullopt: no file
    std::vector<std::string> witnesses;
    std::optional<std::string> watcher;
    std::optional<std::string> relay;
    bool warns = false;
  };
  const auto builtin = default_app_config();
  const Case cases[] = {
      {"no file",
       {},
       builtin.default_witness_urls,
       builtin.default_watcher_url,
       builtin.default_drossvel_url},
      {"empty witness list",
       R"({"default_witness_urls": []})",
       {},
       builtin.default_watcher_url,
       builtin.default_drossvel_url},
      {"null cannot clear", R"({"default_watcher_url": null, "default_drossvel_url": null})",
       builtin.default_witness_urls, builtin.default_watcher_url, builtin.default_drossvel_url},
      {"socket key ignored",
       R"({"tavrin_socket": "/elsewhere", "default_drossvel_url": "https://r.example"})",
       builtin.default_witness_urls, builtin.default_watcher_url, "https://r.example"},
      {"array form",
       R"([["https://w.example"], "https://watch.example"])",
       {"https://w.example"},
       "https://watch.example",
       builtin.default_drossvel_url},
      {"malformed", R"({"default_watcher_url": )", builtin.default_witness_urls,
       builtin.default_watcher_url, builtin.default_drossvel_url, true},
      {"wrong type", R"({"default_witness_urls": "https://one"})", builtin.default_witness_urls,
       builtin.default_watcher_url, builtin.default_drossvel_url, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir());
    fs::remove(packaged_path());
    if (c.packaged) write(packaged_path(), *c.packaged);

    testing::internal::CaptureStderr();
    auto loaded = load_app_config();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().chain_text();
    EXPECT_EQ(loaded->tavrin_socket, socket()) << c.name;
    EXPECT_EQ(loaded->default_witness_urls, c.witnesses) << c.name;
    EXPECT_EQ(loaded->default_watcher_url, c.watcher) << c.name;
    EXPECT_EQ(loaded->default_drossvel_url, c.relay) << c.name;
    std::string warning;
    if (c.warns)
      warning = "warning: failed to parse packaged defaults at " + packaged_path().string() + ": " +
                json::read_text<PackagedDefaults>(*c.packaged).error().text() + "\n";
    EXPECT_EQ(err, warning) << c.name;
    // What was returned is what was saved.
    auto reread = json::read_text<AppConfig>(read(user_file()));
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, *loaded) << c.name;
  }

  // Once the user file exists the packaged file is not read at all.
  write(packaged_path(), R"({"default_watcher_url": "https://other.example"})");
  auto loaded = load_app_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->default_watcher_url, builtin.default_watcher_url);
}

TEST_F(ConfigTest, ExistingUserFileAloneDecides) {
  struct Case {
    std::string name;
    std::string file;
    std::optional<AppConfig> expected;
    std::string error;  // chain text after the context
  };
  AppConfig no_watcher = default_app_config();
  no_watcher.tavrin_socket = "/s";
  no_watcher.default_watcher_url.reset();
  AppConfig builtins_for_absent = default_app_config();
  builtins_for_absent.tavrin_socket = "/s";
  AppConfig custom{"/s", {}, "https://w", std::nullopt};
  const Case cases[] = {
      {"absent keys take built-ins", R"({"tavrin_socket": "/s", "unknown": [1, {"x": 2}]})",
       builtins_for_absent, ""},
      {"null watcher stays null", R"({"tavrin_socket":"/s","default_watcher_url":null})",
       no_watcher, ""},
      {"all given",
       R"({"default_drossvel_url":null,"default_watcher_url":"https://w",)"
       R"("default_witness_urls":[],"tavrin_socket":"/s"})",
       custom, ""},
      {"array form", R"(["/s"])", builtins_for_absent, ""},
      {"missing socket", R"({"default_witness_urls": []})", {}, "missing field `tavrin_socket`"},
      {"empty array", "[]", {}, "invalid length 0, expected struct AppConfig with 4 elements"},
      {"duplicate key",
       R"({"tavrin_socket":"/a","tavrin_socket":"/b"})",
       {},
       "duplicate field `tavrin_socket`"},
      {"null socket", R"({"tavrin_socket":null})", {}, "invalid type: null, expected a string"},
      {"trailing text", R"({"tavrin_socket":"/s"} x)", {}, "trailing characters"},
  };
  for (const Case& c : cases) {
    write(user_file(), c.file);
    auto loaded = load_app_config();
    if (c.expected) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().chain_text();
      EXPECT_EQ(*loaded, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      std::string text = loaded.error().chain_text();
      std::string context = "failed to parse config from " + user_file().string() + ": ";
      EXPECT_TRUE(text.starts_with(context + c.error)) << c.name << ": " << text;
    }
    // Loading never rewrites an existing file.
    EXPECT_EQ(read(user_file()), c.file) << c.name;
  }

  // A null watcher read from the file is written back as null.
  write(user_file(), R"({"tavrin_socket":"/s","default_watcher_url":null})");
  ASSERT_TRUE(save_app_config(*load_app_config()));
  EXPECT_NE(read(user_file()).find("\"default_watcher_url\": null,"), std::string::npos);
}

TEST_F(ConfigTest, UnreadableUserFileIsAReadError) {
  const std::string context = "failed to read config from " + user_file().string() + ": ";
  fs::create_directories(user_file());
  auto as_dir = load_app_config();
  ASSERT_FALSE(as_dir);
  EXPECT_EQ(as_dir.error().chain_text(), context + "Is a directory");

  fs::remove(user_file());
  write(user_file(), "{\"tavrin_socket\":\"/s\xff\"}");
  auto not_utf8 = load_app_config();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().chain_text(), context + "stream did not contain valid UTF-8");
}

TEST_F(ConfigTest, SaveReplacesTheFileAndKeepsItsMode) {
  AppConfig config{"/s", {"https://a", "https://b"}, std::nullopt, "https://r"};
  ASSERT_TRUE(save_app_config(config));
  fs::permissions(user_file(), fs::perms(0640));
  config.default_witness_urls = {};
  ASSERT_TRUE(save_app_config(config));
  EXPECT_EQ(read(user_file()),
            "{\n"
            "  \"tavrin_socket\": \"/s\",\n"
            "  \"default_witness_urls\": [],\n"
            "  \"default_watcher_url\": null,\n"
            "  \"default_drossvel_url\": \"https://r\"\n"
            "}");
  EXPECT_EQ(fs::status(user_file()).permissions(), fs::perms(0640));
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"tavrin-desktop.config"});
  EXPECT_EQ(*load_app_config(), config);
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFileWhole) {
  AppConfig old_config = default_app_config();
  ASSERT_TRUE(save_app_config(old_config));
  const std::string old_text = read(user_file());
  const std::string context = "failed to write config to " + user_file().string() + ": ";

  // The write itself fails part-way: files may not grow past 16 bytes.
  AppConfig bigger = old_config;
  bigger.default_witness_urls.assign(50, "https://witness.example");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto too_big = save_app_config(bigger);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().chain_text(), context + "File too large");
  EXPECT_EQ(read(user_file()), old_text);
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"tavrin-desktop.config"});

  // The target is a folder: the rename is refused and nothing is left behind.
  fs::remove(user_file());
  fs::create_directories(user_file() / "inner");
  auto onto_dir = save_app_config(old_config);
  ASSERT_FALSE(onto_dir);
  EXPECT_TRUE(onto_dir.error().chain_text().starts_with(context)) << onto_dir.error().chain_text();
  EXPECT_TRUE(fs::is_directory(user_file() / "inner"));
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"tavrin-desktop.config"});
}

TEST_F(ConfigTest, ConfigFolderThatCannotBeCreated) {
  write(root_ / "config", "a file where the folder should be");
  auto saved = save_app_config(default_app_config());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().chain_text().starts_with("failed to create config directory " +
                                                     dir().string() + ": "))
      << saved.error().chain_text();
  // A failing first load leaves nothing behind and fails the same way.
  auto loaded = load_app_config();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain_text(), saved.error().chain_text());
}

TEST(AppConfigJson, PageTextIsCompactInFieldOrder) {
  AppConfig config{"/run/s.sock", {"https://a"}, std::nullopt, "https://r"};
  EXPECT_EQ(write_AppConfig_json(config),
            R"({"tavrin_socket":"/run/s.sock","default_witness_urls":["https://a"],)"
            R"("default_watcher_url":null,"default_drossvel_url":"https://r"})");
}

}  // namespace
}  // namespace tavrin
