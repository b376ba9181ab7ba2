// The space commands with work of their own on this device: opening a
// space's source folder only while it is an existing directory, with a
// recording opener; and the task area as a whole: every command served,
// the missing state named before any argument.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/command_table.hpp"
#include "app/commands/spaces.hpp"
#include "app/commands/tasks.hpp"
#include "base/error_chain.hpp"
#include "base/log/log.hpp"
#include "bridge_fixture.hpp"
#include "tests/app/shell/recording_opener.hpp"
#include "tests/app/shell/temp_dir.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

const std::string kMissing =
    " is missing: it was moved or deleted. Put it back there, or choose another folder";

class OpenSpaceSourceTest : public test::BridgeAreaTest {
 protected:
  OpenSpaceSourceTest() {
    register_space_commands(registry_);
    states_.manage(std::shared_ptr<shell::Opener>(opener_));
    std::filesystem::create_directory(folder_);
    std::ofstream(file_) << "x";
    std::filesystem::create_directory_symlink(folder_, link_);
  }

  // Serves space s1 with this source folder (none: the member left out).
  void serve_space(const std::optional<std::string>& source_root) {
    std::string space =
        R"({"id":"s1","name":"N","owner_aid":"Eo","alias":"a","my_role":"owner","created_at":"t0")";
    if (source_root) space += R"(,"source_root":)" + json::to_text(json::Value(*source_root));
    service_.route("GET", "/spaces/s1", {200, space + "}"});
  }

  test::Answer open() { return call("open_space_source", args(R"({"spaceId":"s1"})")); }

  static std::string field(const test::Answer& a, const char* key) {
    json::Value payload = a.value();
    const json::Value* v = payload.is_object() ? payload.find(key) : nullptr;
    return v && v->if_string() ? *v->if_string() : a.json;
  }

  std::shared_ptr<shell::test::RecordingOpener> opener_ =
      std::make_shared<shell::test::RecordingOpener>();
  shell::test::TempDir dir_;
  std::string folder_ = (dir_.path / "folder").string();
  std::string file_ = (dir_.path / "file.txt").string();
  std::string link_ = (dir_.path / "link").string();
};

TEST_P(OpenSpaceSourceTest, OnlyAnExistingDirectoryIsHandedToTheDesktop) {
  const std::string gone = (dir_.path / "gone").string();
  // Cut at its NUL, the path would name the folder.
  const std::string with_nul = folder_ + std::string(1, '\0') + "x";
  struct Case {
    std::optional<std::string> source_root;
    std::string message;  // empty: opened, the page gets null
  } cases[] = {
      {folder_, ""},
      {link_, ""},
      {file_, file_ + kMissing},
      {gone, gone + kMissing},
      {"", kMissing},
      {with_nul, with_nul + kMissing},
      {std::nullopt, "this space reads no folder on this device"},
  };
  log::TestSink sink(log::Level::Error);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_root.value_or("(none)"));
    sink.clear();
    serve_space(c.source_root);
    test::Answer a = open();
    if (c.message.empty()) {
      EXPECT_TRUE(a.ok);
      EXPECT_EQ(a.json, "null");
      EXPECT_TRUE(sink.events().empty());
      continue;
    }
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(field(a, "code"), "not_found");
    EXPECT_EQ(field(a, "message"), c.message);
    // Each local error is logged once, as this side's own.
    std::vector<log::RecordedEvent> logged = sink.events();
    ASSERT_EQ(logged.size(), 1u);
    ASSERT_NE(logged[0].field("origin"), nullptr);
    EXPECT_EQ(*logged[0].field("origin"), "internal");
    EXPECT_EQ(logged[0].message, "TavrinError: " + c.message);
  }
  EXPECT_EQ(opener_->calls(), (std::vector<std::string>{"open " + folder_, "open " + link_}));
}

TEST_P(OpenSpaceSourceTest, TheOpenersFailureIsClassifiedByItsText) {
  opener_->fails = true;
  serve_space(folder_);
  test::Answer a = open();
  ASSERT_FALSE(a.ok);
  const std::string message = "no handler for " + folder_;
  EXPECT_EQ(field(a, "message"), message);
  EXPECT_EQ(field(a, "code"), std::string(error_code_for_text(message)));
}

TEST_P(OpenSpaceSourceTest, WithoutTheSpaceNothingIsLookedAtOrOpened) {
  service_.route("GET", "/spaces/s1", {404, R"({"code":"not_found","error":"no space s1"})"});
  test::Answer unknown = open();
  EXPECT_EQ(field(unknown, "message"), "no space s1");
  service_.route("GET", "/spaces/s1", {200, ""});
  test::Answer empty = open();
  EXPECT_EQ(field(empty, "code"), "incompatible_response");
  service_.clear_requests();
  test::Answer no_id = call("open_space_source", args("{}"));
  EXPECT_EQ(no_id.value(), json::Value(test::missing_arg("open_space_source", "spaceId")));
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(opener_->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, OpenSpaceSourceTest,
                         ::testing::Values(test::Road::Ws, test::Road::Http), test::road_name);

class TaskAreaWithoutStateTest : public test::DispatchFixture {
 protected:
  TaskAreaWithoutStateTest() {
    register_task_commands(registry_);
    register_space_commands(registry_);
  }
};

TEST_F(TaskAreaWithoutStateTest, RowsAndFunctionsNameTheMissingStateFirst) {
  struct Case {
    const char* command;
    const char* state;
  } cases[] = {{"task_get", "client"},
               {"task_list", "client"},
               {"create_space", "client"},
               {"set_space_source", "client"},
               {"open_space_source", "app"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    test::Answer answer = call(c.command);
    EXPECT_EQ(answer.value(), json::Value(Command::missing_state_text(c.state, c.command)));
  }
}

TEST(TaskAreaTest, EveryCommandOfTheAreaIsServed) {
  CommandRegistry registry;
  register_task_commands(registry);
  register_space_commands(registry);
  const std::size_t area = test::expect_area_served(registry, CommandArea::Tasks);
  EXPECT_EQ(area, 45u);
  EXPECT_EQ(registry.handler_count(), 45u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
