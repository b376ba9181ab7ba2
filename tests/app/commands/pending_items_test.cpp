#include "app/commands/pending_items.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/commands/all_commands.hpp"
#include "app/shell/launch_links.hpp"
#include "base/fs.hpp"
#include "dispatch_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::Answer;

namespace fs = std::filesystem;

class PendingItemsTest : public test::DispatchFixture {
 protected:
  PendingItemsTest() {
    register_all_commands(registry_);
    states_.manage(ics_);
    states_.manage(view_);
    states_.manage(links_);
  }
  std::shared_ptr<PendingIcsOpen> ics_ = std::make_shared<PendingIcsOpen>();
  std::shared_ptr<PendingLaunchView> view_ = std::make_shared<PendingLaunchView>();
  std::shared_ptr<PendingLaunchLinks> links_ = std::make_shared<PendingLaunchLinks>();
};

TEST_F(PendingItemsTest, NothingParkedGivesEmptyAnswers) {
  EXPECT_EQ(call("take_pending_ics_open").json, "null");
  EXPECT_EQ(call("take_pending_launch_view").json, "null");
  EXPECT_EQ(call("take_pending_launch_links").json, "[]");
}

TEST_F(PendingItemsTest, EachItemIsHandedOutOnceInLaunchOrder) {
  view_->view = *json::parse(R"({"view":"verify","verify_path":"/tmp/a.pdf"})");
  links_->links = {*json::parse(R"({"event":"a","payload":1})"),
                   *json::parse(R"({"event":"b","payload":2})")};
  EXPECT_EQ(call("take_pending_launch_view").json,
            R"({"verify_path":"/tmp/a.pdf","view":"verify"})");
  EXPECT_EQ(call("take_pending_launch_view").json, "null");
  EXPECT_EQ(call("take_pending_launch_links").json,
            R"([{"event":"a","payload":1},{"event":"b","payload":2}])");
  EXPECT_EQ(call("take_pending_launch_links").json, "[]");
}

// What a take hands one document stays with the app until that document
// takes again (it listed what it got): a document that ends before that,
// one reloaded or whose web process ended, leaves it to the next, and each
// document gets it once.
TEST_F(PendingItemsTest, WhatADocumentWasHandedStaysUntilItTakesAgain) {
  links_->links = {*json::parse(R"({"event":"a","payload":1})")};
  view_->view = *json::parse(R"({"view":"share"})");
  struct Step {
    std::uint64_t page;
    const char* links;
    const char* view;
  } steps[] = {
      {1, R"([{"event":"a","payload":1}])", R"({"view":"share"})"},
      // The first document ended before it took again.
      {2, R"([{"event":"a","payload":1}])", R"({"view":"share"})"},
      // The second listed it.
      {2, "[]", "null"},
      {3, "[]", "null"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("document " + std::to_string(step.page));
    page_ = step.page;
    EXPECT_EQ(call("take_pending_launch_links").json, step.links);
    EXPECT_EQ(call("take_pending_launch_view").json, step.view);
  }
}

TEST_F(PendingItemsTest, TheCalendarFileIsReadWhenTakenNotWhenParked) {
  fs::path file =
      fs::temp_directory_path() / ("tavrin-pending-" + std::to_string(::getpid()) + ".ics");
  ASSERT_TRUE(write_file_atomically(file, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
  ics_->path = file.string();
  Answer first = call("take_pending_ics_open");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.value(), shell::read_ics_payload(file.string()));
  EXPECT_EQ(call("take_pending_ics_open").json, "null");

  // Deleted between launch and take: the payload's own error object.
  fs::remove(file);
  ics_->path = file.string();
  Answer gone = call("take_pending_ics_open");
  ASSERT_TRUE(gone.ok);
  EXPECT_TRUE(gone.value().find("error")) << gone.json;
}

// A file the launch named by a URI of another scheme is read through GIO
// when taken, not as a path in this folder: where GIO cannot read the
// scheme, the line names it.
TEST_F(PendingItemsTest, ACalendarUriIsReadThroughGioWhenTaken) {
  ics_->path = "tavrin-nowhere://host/x.ics";
  EXPECT_EQ(call("take_pending_ics_open").json,
            R"({"error":"cannot open x.ics: this system cannot read tavrin-nowhere URIs"})");
}

// Another window loading the same page (the context window) gets nothing
// and leaves the launch's items to the main window's page.
TEST_F(PendingItemsTest, OnlyTheMainWindowsPageTakesThem) {
  view_->view = *json::parse(R"({"view":"share"})");
  links_->links = {*json::parse(R"({"event":"a","payload":1})")};
  ics_->path = "/nowhere/x.ics";
  window_ = "context";
  EXPECT_EQ(call("take_pending_launch_view").json, "null");
  EXPECT_EQ(call("take_pending_launch_links").json, "[]");
  EXPECT_EQ(call("take_pending_ics_open").json, "null");
  window_ = "main";
  EXPECT_EQ(call("take_pending_launch_view").json, R"({"view":"share"})");
  EXPECT_EQ(call("take_pending_launch_links").json, R"([{"event":"a","payload":1}])");
  EXPECT_NE(call("take_pending_ics_open").json, "null");
}

TEST_F(PendingItemsTest, WithoutTheStateTheCallNamesPending) {
  webview::StateRegistry empty;
  env_.states = &empty;
  EXPECT_EQ(call("take_pending_launch_links").value(),
            json::Value(Command::missing_state_text("pending", "take_pending_launch_links")));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
