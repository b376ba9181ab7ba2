// The app's end from two threads at once, as the page's Quit ends the main
// loop while a quit signal starts the end at once on its own thread: one end
// runs (its last writes once, one child to hold the memory), and the process
// exits with that end's status; the other waits for it. Run in a child of
// the test, which the end ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <string>
#include <thread>

#include "webview/app.hpp"

namespace tavrin::webview {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(EngineEnd, TwoEndsStartedAtOnceAreOne) {
  int said[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    ::close(said[0]);
    // A web process of its engine, stuck: the end has a process to watch,
    // and starts the child that holds its memory.
    if (::fork() == 0) {
      ::close(said[1]);
      ::prctl(PR_SET_NAME, "WebKitWebProces");
      for (;;) ::pause();
    }
    std::latch both(2);
    const auto end = [&](int status) {
      both.arrive_and_wait();
      exit_with_engine_end(status, [&] {
        (void)!::write(said[1], "w", 1);
        // The other end, unheld, would be past its own start by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      });
    };
    std::thread one(end, 3);
    std::thread other(end, 4);
    one.join();
    other.join();
    ::_exit(1);
  }
  ::close(said[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_TRUE(WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) << WEXITSTATUS(status);
  // Once the web process is killed at the end's bound, none holds the pipe.
  std::string writes;
  char buffer[16];
  for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) writes.append(buffer, n);
  ::close(said[0]);
  EXPECT_EQ(writes, "w") << "each end made its last writes";
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::webview
