#include "app/commands/client_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/commands/all_commands.hpp"
#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "dispatch_fixture.hpp"

namespace tavrin::app {
using test::Answer;
}
#include "tests/support/scoped_env.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;

class ClientCommandsTest : public test::DispatchFixture {
 protected:
  ClientCommandsTest() {
    register_all_commands(registry_);
    dir_ = fs::temp_directory_path() /
           ("tavrin-cmd-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_ / "config");
    env_vars_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_vars_.set("HOME", dir_.string());
    env_vars_.set("TAVRIN_DEFAULTS_PATH", (dir_ / "no-defaults.json").string());
  }
  ~ClientCommandsTest() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

  static inline int counter_ = 0;
  fs::path dir_;
  tavrin::test::ScopedEnv env_vars_{"XDG_CONFIG_HOME", "HOME", "TAVRIN_DEFAULTS_PATH"};
};

TEST_F(ClientCommandsTest, UpdateAppConfigStoresDefaultsForAbsentKeysAndAnswersWhatIsStored) {
  Answer first = call("update_app_config", args(R"({"config":{"tavrin_socket":"/tmp/s.sock"}})"));
  ASSERT_TRUE(first.ok) << first.json;
  AppConfig expected;
  expected.tavrin_socket = "/tmp/s.sock";
  EXPECT_EQ(first.json, json::write_text(expected));
  EXPECT_EQ(call("get_app_config").json, first.json);

  Answer nulls =
      call("update_app_config",
           args(R"({"config":{"tavrin_socket":"/x","default_watcher_url":null,"other":1}})"));
  ASSERT_TRUE(nulls.ok) << nulls.json;
  json::Value stored = nulls.value();
  EXPECT_TRUE(stored.find("default_watcher_url")->is_null());
  EXPECT_FALSE(stored.find("other"));
  // Members keep their declared order on the way to the page.
  EXPECT_EQ(nulls.json.find("\"tavrin_socket\""), 1u);
}

TEST_F(ClientCommandsTest, UpdateAppConfigRejectsBadObjectsAndLeavesTheFileAlone) {
  ASSERT_TRUE(call("update_app_config", args(R"({"config":{"tavrin_socket":"/keep"}})")).ok);
  std::string before = call("get_app_config").json;
  struct Case {
    const char* args;
    const char* text;
  } cases[] = {
      {R"({"config":{"default_witness_urls":[]}})",
       "invalid args `config` for command `update_app_config`: missing field `tavrin_socket`"},
      {R"({})",
       "invalid args `config` for command `update_app_config`: command update_app_config missing "
       "required key config"},
  };
  for (const Case& c : cases) {
    Answer answer = call("update_app_config", args(c.args));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value(), json::Value(c.text));
  }
  Answer wrong_type = call("update_app_config", args(R"({"config":{"tavrin_socket":5}})"));
  EXPECT_FALSE(wrong_type.ok);
  EXPECT_TRUE(wrong_type.value().is_string());
  EXPECT_EQ(call("get_app_config").json, before);
}

// Inline commands are dispatched on the GUI thread; a save waits for fsync,
// so both answers (the first load creates the file) come from the pool.
TEST_F(ClientCommandsTest, ConfigurationFileWorkLeavesTheDispatchingThread) {
  for (const char* name : {"get_app_config", "update_app_config"}) {
    std::promise<std::thread::id> answered;
    std::future<std::thread::id> on = answered.get_future();
    Reply reply([&answered](bool, std::string) { answered.set_value(std::this_thread::get_id()); });
    Dispatcher dispatcher(registry_, env_);
    ASSERT_TRUE(dispatcher.dispatch(
        CommandCall{name, args(R"({"config":{"tavrin_socket":"/s"}})"), "main", std::move(reply)}));
    ASSERT_EQ(on.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    EXPECT_NE(on.get(), std::this_thread::get_id()) << name;
  }
  EXPECT_TRUE(fs::exists(dir_ / "config" / "tavrin" / "tavrin-desktop.config"));
}

TEST_F(ClientCommandsTest, FrontendReportsBecomeOneEventEach) {
  log::TestSink sink;
  struct Case {
    const char* level;
    log::Level expected;
  } cases[] = {{"warning", log::Level::Warn},
               {"WARNING", log::Level::Error},
               {"warn", log::Level::Error},
               {"", log::Level::Error}};
  for (const Case& c : cases) {
    sink.clear();
    json::Object a{{"level", json::Value(c.level)}, {"message", json::Value("boom")}};
    ASSERT_EQ(call("log_frontend_error", json::Value(a)).json, "null");
    auto events = sink.events_for("frontend");
    ASSERT_EQ(events.size(), 1u) << c.level;
    EXPECT_EQ(events[0].level, c.expected) << c.level;
    EXPECT_EQ(events[0].message, "boom");
    ASSERT_EQ(events[0].fields.size(), 4u);
    EXPECT_EQ(events[0].fields[0].first, "message");
    EXPECT_EQ(events[0].fields[1], (std::pair<std::string, std::string>{"trace_id", ""}));
    EXPECT_EQ(events[0].fields[2], (std::pair<std::string, std::string>{"code", ""}));
    EXPECT_EQ(events[0].fields[3], (std::pair<std::string, std::string>{"source", ""}));
  }
  EXPECT_FALSE(call("log_frontend_error", args(R"({"level":"error"})")).ok);
}

TEST(CutToChars, KeepsWholeCharactersUpToTheLimit) {
  std::string ascii(5000, 'a');
  EXPECT_EQ(cut_to_chars(ascii, 4096).size(), 4096u);
  EXPECT_EQ(cut_to_chars(std::string(4096, 'a'), 4096).size(), 4096u);
  // A three-byte character at position 4096 stays whole; the next goes.
  std::string text = std::string(4095, 'a') + "\xE2\x82\xAC" + "b";
  EXPECT_EQ(cut_to_chars(text, 4096), std::string(4095, 'a') + "\xE2\x82\xAC");
  EXPECT_EQ(cut_to_chars("", 4096), "");
}

TEST_F(ClientCommandsTest, InstallLinkMarksTheFirstCheckAndRewritesTheFile) {
  fs::path file = dir_ / "config" / "tavrin" / "install-link.json";
  EXPECT_EQ(call("take_install_link").json, R"({"first_check":true,"link":null})");
  EXPECT_EQ(slurp(file), R"({"taken":[]})");
  EXPECT_EQ(call("take_install_link").json, R"({"first_check":false,"link":null})");

  struct Case {
    const char* content;
    const char* rewritten;
  } cases[] = {
      {"not json", R"({"taken":[]})"},
      {R"({"taken":["a"],"other":1})", R"({"taken":["a"]})"},
      {R"({"taken":"a"})", R"({"taken":[]})"},
      {R"({"taken":[]} x)", R"({"taken":[]})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file_atomically(file, c.content));
    EXPECT_FALSE(take_install_link_at(file));
    EXPECT_EQ(slurp(file), c.rewritten) << c.content;
  }
}

TEST_F(ClientCommandsTest, InstallLinkInAnUnwritablePlaceStillAnswersAndWarns) {
  // A folder that cannot exist: its parent is a plain file (even root fails).
  fs::path blocker = dir_ / "blocker";
  ASSERT_TRUE(write_file_atomically(blocker, "x"));
  log::TestSink sink;
  EXPECT_TRUE(take_install_link_at(blocker / "tavrin" / "install-link.json"));
  EXPECT_TRUE(take_install_link_at(blocker / "tavrin" / "install-link.json"));
  EXPECT_EQ(sink.events_for("tavrin_lib::install_link").size(), 2u);
}

TEST_F(ClientCommandsTest, ReadPdfBytesAnswersTheBytesOrTheSystemError) {
  fs::path file = dir_ / "doc.pdf";
  ASSERT_TRUE(write_file_atomically(file, std::string("\x25\x50\x44", 3)));
  EXPECT_EQ(
      call("read_pdf_bytes", json::Value(json::Object{{"path", json::Value(file.string())}})).json,
      "[37,80,68]");
  ASSERT_TRUE(write_file_atomically(file, ""));
  EXPECT_EQ(
      call("read_pdf_bytes", json::Value(json::Object{{"path", json::Value(file.string())}})).json,
      "[]");
  EXPECT_EQ(bytes_as_json_text(std::string("\x00\x09\x0a\x63\x64\xff", 6)), "[0,9,10,99,100,255]");

  Answer missing = call("read_pdf_bytes",
                        json::Value(json::Object{{"path", json::Value((dir_ / "none").string())}}));
  ASSERT_FALSE(missing.ok);
  json::Value error = missing.value();
  EXPECT_NE(error.find("message")->if_string()->find("No such file or directory"),
            std::string::npos);
}

TEST_F(ClientCommandsTest, WriteTextFileIsAtomicAbsoluteAndCreatesNoFolders) {
  auto write = [&](const fs::path& p, std::string_view contents) {
    json::Object a{{"path", json::Value(p.string())}, {"contents", json::Value(contents)}};
    return call("write_text_file", json::Value(std::move(a)));
  };
  fs::path file = dir_ / "export.txt";
  EXPECT_EQ(write(file, "zażółć").json, "null");
  EXPECT_EQ(slurp(file), "zażółć");
  EXPECT_EQ(write(file, "").json, "null");
  EXPECT_EQ(slurp(file), "");

  EXPECT_FALSE(write(dir_ / "no-such-dir" / "x.txt", "a").ok);
  EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
  Answer relative = write("relative.txt", "a");
  EXPECT_FALSE(relative.ok);
  EXPECT_TRUE(relative.value().is_object());
  EXPECT_FALSE(fs::exists("relative.txt"));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
