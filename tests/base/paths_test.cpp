#include "base/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "base/config.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin {
namespace {

const char* const kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"};

// Sets the directory variables for one test and puts the old values back.
class PathsEnv : public ::testing::Test {
 protected:
  void SetUp() override { env_.unset_all(); }
  static void set(const std::map<std::string, std::optional<std::string>>& values) {
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : values)
      if (value) setenv(name.c_str(), value->c_str(), 1);
  }

 private:
  test::ScopedEnv env_{"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"};
};

std::string passwd_home() {
  passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST_F(PathsEnv, DirectoriesFollowTheXdgRules) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string socket;
    std::string config;
    std::string data;
  };
  const std::string pw = passwd_home();
  ASSERT_FALSE(pw.empty()) << "the test user needs a password-database home";
  const Case cases[] = {
      {{{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
       "/run/user/7/tavrin-serviced.sock",
       "/h/.config/tavrin",
       "/h/.local/share"},
      {{{"HOME", "/h"}}, "/h/.tavrin/tavrin-serviced.sock", "/h/.config/tavrin", "/h/.local/share"},
      {{{"HOME", "/h"},
        {"XDG_RUNTIME_DIR", "run/user"},
        {"XDG_CONFIG_HOME", "cfg"},
        {"XDG_DATA_HOME", ""}},
       "/h/.tavrin/tavrin-serviced.sock",
       "/h/.config/tavrin",
       "/h/.local/share"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}},
       "/h/.tavrin/tavrin-serviced.sock",
       "/c/tavrin",
       "/d"},
      {{{"HOME", ""}, {"XDG_CONFIG_HOME", "/c"}},
       pw + "/.tavrin/tavrin-serviced.sock",
       "/c/tavrin",
       pw + "/.local/share"},
      {{}, pw + "/.tavrin/tavrin-serviced.sock", pw + "/.config/tavrin", pw + "/.local/share"},
  };
  for (const Case& c : cases) {
    set(c.env);
    std::string label = c.config;
    EXPECT_EQ(default_service_socket_path(), c.socket) << label;
    EXPECT_EQ(default_service_socket_text(), c.socket) << label;
    ASSERT_TRUE(app_config_dir()) << label;
    EXPECT_EQ(*app_config_dir(), c.config);
    EXPECT_EQ(*app_config_file_path(), c.config + "/tavrin-desktop.config");
    EXPECT_EQ(*extension_grants_path(), c.config + "/extension-grants.json");
    EXPECT_EQ(*install_link_path(), c.config + "/install-link.json");
    EXPECT_EQ(data_dir(), std::filesystem::path(c.data)) << label;
  }
  set({{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/r"}});
  EXPECT_EQ(runtime_dir(), std::filesystem::path("/r"));
  EXPECT_EQ(home_dir(), std::filesystem::path("/h"));
  set({{"HOME", "/h"}});
  EXPECT_EQ(runtime_dir(), std::nullopt);
}

TEST_F(PathsEnv, SocketTextReplacesInvalidUtf8) {
  set({{"XDG_RUNTIME_DIR", "/run/\xff\xfe"}});
  EXPECT_EQ(default_service_socket_path().native(), "/run/\xff\xfe/tavrin-serviced.sock");
  EXPECT_EQ(default_service_socket_text(), "/run/\uFFFD\uFFFD/tavrin-serviced.sock");
}

TEST(Utf8, LossyTextReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE2\x82", "\uFFFD"},  // truncated: one replacement
      {"\xE2\x82z", "\uFFFDz"},
      {"\xC0\x80", "\uFFFD\uFFFD"},                      // overlong lead bytes are never valid
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogates
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

// Without HOME, a password-database entry or XDG_CONFIG_HOME there is no
// configuration directory; the socket still has its /tmp fallback. Needs a
// user id without an entry, so the check runs in a child that drops to one.
TEST_F(PathsEnv, NoHomeAnywhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user id without an entry";
  uid_t stranger = 47111;
  while (getpwuid(stranger)) ++stranger;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (setuid(stranger) != 0) std::_Exit(2);
        set({{"HOME", ""}});
        bool ok = default_service_socket_path() == "/tmp/.tavrin/tavrin-serviced.sock";
        ok = ok && !home_dir() && !data_dir();
        auto dir = app_config_dir();
        ok = ok && !dir && dir.error().chain_text() == "failed to get config directory";
        ok = ok && !extension_grants_path() && !install_link_path();
        auto saved = save_app_config(default_app_config());
        ok = ok && !saved && saved.error().chain_text() == "failed to get config directory";
        auto loaded = load_app_config();
        ok = ok && !loaded && loaded.error().chain_text() == "failed to get config directory";
        set({{"XDG_CONFIG_HOME", "/c"}});
        ok = ok && app_config_dir() && *app_config_dir() == "/c/tavrin";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin
