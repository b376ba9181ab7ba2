// The real tavrin-desktop under Xvfb, told to find the service at a socket
// path longer than a socket address holds: the start page and the log say
// which path and the limit, the log once however long the app keeps trying.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/app/shell/gui/desktop_app.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

std::size_t times_in(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(DesktopApp, ASocketPathTooLongIsNamedOnThePageAndOnceInTheLog) {
  std::string socket = (dir.path / "run").string() + "/";
  socket += std::string(140 - socket.size() - 5, 's') + ".sock";
  const fs::path errors = dir.path / "app.err";
  const pid_t pid = launch(socket, {}, {}, errors);
  const std::string notice =
      "CONSOLE INFO service notice: The local service tavrin-serviced cannot be reached at " +
      socket + ": the path is 140 bytes long, and a socket address holds at most 107.";
  const std::string told = "Cannot connect to the service: the socket path " + socket +
                           " is 140 bytes long, and a socket address holds at most 107";
  EXPECT_TRUE(test::eventually([&] { return read_file(errors).find(notice) != std::string::npos; },
                               std::chrono::seconds(30)))
      << read_file(errors);
  // Long enough for the page to ask again (after 5 s) and the reconnection to
  // look again (every 2 s); either used to fail, and log, at each try.
  std::this_thread::sleep_for(6s);
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);

  const std::string log = log_text();
  EXPECT_EQ(times_in(log, told), 1u) << log;
  EXPECT_EQ(times_in(log, "task ended with an error"), 0u) << log;
  EXPECT_EQ(times_in(read_file(errors), notice), 1u) << read_file(errors);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
