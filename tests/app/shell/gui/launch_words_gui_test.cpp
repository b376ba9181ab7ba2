// The real tavrin-desktop under Xvfb against the fake service: what a later
// launch says on its standard error about the items it does not hand over,
// and its exit status.
#include "tests/app/shell/gui/desktop_app.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

// A later launch whose only item is refused, or whose only argument nothing
// takes, ends with 1 and says what and why, never with a link's text; the
// instance is not asked and lists nothing of it. One with an item taken
// beside a calendar URI names that URI without its user, password or token.
TEST_F(DesktopApp, ALaterLaunchSaysWhatItRefusedAndNoSecret) {
  tavrin::test::FakeService service;
  Launch first = started_instance(service, "hears-no-refused-launch");
  // A calendar file that "a%2F..." would name, were the escaped slash read.
  fs::create_directories(dir.path / "files" / "a");
  calendar("a/gui-secret-slash.ics");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  } cases[] = {
      {{"tavrin://auth?purpose=login%00&token=gui-secret-1"},
       1,
       "tavrin-desktop: nothing to hand over: argument 1, a sign-in request (an escape in it "
       "holds a NUL)"},
      {{"file://" + (dir.path / "files").string() + "/a%2Fgui-secret-slash.ics"},
       1,
       "tavrin-desktop: nothing to hand over: argument 1, a file URI (an escape in it holds a "
       "slash)"},
      {{"file://gui-secret-host.invalid/a.ics"},
       1,
       "tavrin-desktop: nothing to hand over: argument 1, a file URI (not of this computer)"},
      {{"--share-file"},
       1,
       "tavrin-desktop: nothing to hand over: --share-file (last, without its value)"},
      {{"notes.txt"},
       1,
       "tavrin-desktop: nothing to hand over: argument 1, notes.txt (not a link, a calendar file "
       "or an option)"},
      // A name's escape sequence reaches the terminal as the log writes it.
      {{"--frobnicate", "red\x1b[31m\n.txt"},
       1,
       "tavrin-desktop: nothing to hand over: argument 1, --frobnicate (an unknown option); "
       "argument 2, red\\x1b[31m\\n.txt (not a link, a calendar file or an option)"},
      // Last: the instance lists its link once it has acted on all before.
      {{"https://user:gui-secret-pw@cal.invalid/a.ics?token=gui-secret-token",
        "tavrin://channel/kept-beside-a-uri"},
       0,
       "tavrin-desktop: left out: https://cal.invalid/a.ics (a later launch acts on one item, "
       "the channel link)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string tag = "refused-" + std::to_string(++n);
    const fs::path errors = dir.path / (tag + ".err");
    const pid_t later = launch(service.socket_path(), c.args, folder(tag), errors);
    EXPECT_EQ(wait_exit(later), c.status) << read_file(errors);
    const std::string said = read_file(errors);
    const std::size_t at = said.find(c.line + "\n");
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(at, said.rfind(c.line + "\n")) << said;
    EXPECT_EQ(said.find("gui-secret"), std::string::npos) << said;
  }
  // The log's file keeps why, for the instance's reader.
  EXPECT_TRUE(
      log_has("a later launch was not handed over: nothing to hand over: argument 1, a "
              "sign-in request (an escape in it holds a NUL)"))
      << log_text();
  ASSERT_TRUE(test::eventually(
      [&] {
        return times_listed(page_list(first.errors), "tavrin://channel/kept-beside-a-uri\"") == 1;
      },
      std::chrono::seconds(20)))
      << shown(page_list(first.errors));
  // Only the last was handed over: the instance had acted on any before it.
  EXPECT_EQ(acted_on_from(), std::vector<std::string>{"refused-" + std::to_string(n)})
      << log_text();
  const std::vector<Listed> list = page_list(first.errors);
  EXPECT_EQ(times_listed(list, "gui-secret"), 0u) << shown(list);
  EXPECT_EQ(log_text().find("gui-secret"), std::string::npos) << log_text();
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
