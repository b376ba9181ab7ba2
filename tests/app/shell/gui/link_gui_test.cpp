// The real tavrin-desktop under Xvfb against the fake service: a service that
// ends while the link is up is shown on the page within moments, not once the
// keep-alive has missed its pongs (15 s and more).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/app/shell/gui/fake_notifications.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/gui_home.hpp"
#include "tests/support/scoped_env.hpp"

extern char** environ;

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The app's standard error (its log and its page's console) goes to `errors`.
pid_t start_app(const fs::path& errors) {
  char* argv[] = {const_cast<char*>(TAVRIN_DESKTOP_BINARY), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// What the page's event list shows of the link's state from `from` on.
bool page_lists_state(const fs::path& errors, std::size_t from, const std::string& state) {
  const std::string text = text_of(errors);
  const std::string entry = R"(["daemon:ws_state","","\")" + state + R"(\"")";
  return text.find("CONSOLE INFO event listed: " + entry, from) != std::string::npos ||
         text.find("CONSOLE INFO event listed again: " + entry, from) != std::string::npos;
}

TEST(DesktopLink, TheServiceEndingLeavesConnectedWithinMoments) {
  tavrin::test::GuiHome home("desktop-link");
  auto service = std::make_unique<tavrin::test::FakeService>();
  fs::create_directories(home.path / "run");
  fs::permissions(home.path / "run", fs::perms::owner_all);
  tavrin::test::ScopedEnv env{
      "TAVRIN_SOCKET",          "TAVRIN_HTTP",     "TAVRIN_ENDPOINT_FILE", "TAVRIN_AUTH_TOKEN",
      "TAVRIN_DESKTOP_LOG_DIR", "XDG_RUNTIME_DIR", "TAVRIN_PAGE_CONSOLE",  "NO_COLOR"};
  env.unset_all();
  env.set("TAVRIN_SOCKET", service->socket_path());
  env.set("TAVRIN_DESKTOP_LOG_DIR", (home.path / "logs").string());
  env.set("XDG_RUNTIME_DIR", (home.path / "run").string());
  env.set("TAVRIN_PAGE_CONSOLE", "1");
  env.set("NO_COLOR", "1");
  const fs::path errors = home.path / "app.err";
  const pid_t pid = start_app(errors);

  // An event over the link reaches the page: the link is up and the page
  // listens.
  ASSERT_TRUE(test::eventually([&] {
    service->push_event("probe", "{}");
    std::this_thread::sleep_for(100ms);
    return text_of(errors).find(R"(event listed: ["daemon:probe")") != std::string::npos;
  })) << text_of(errors);
  const std::size_t before = text_of(errors).size();
  const auto ended = std::chrono::steady_clock::now();
  service.reset();
  const bool left = test::eventually(
      [&] {
        return page_lists_state(errors, before, "disconnected") ||
               page_lists_state(errors, before, "reconnecting");
      },
      5s);
  EXPECT_TRUE(left) << text_of(errors).substr(before);
  if (left)
    std::printf("the page left \"connected\" %lld ms after the service ended\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - ended)
                                           .count()));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = -1;
  EXPECT_TRUE(test::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
