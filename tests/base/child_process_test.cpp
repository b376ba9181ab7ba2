#include "base/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/start_signals.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder of fake programs, handed to children as their PATH.
class ChildProcessTest : public ::testing::Test {
 protected:
  ChildProcessTest() {
    std::string pattern = (fs::temp_directory_path() / "tavrin-child-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~ChildProcessTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path write_program(const std::string& name, const std::string& body, bool executable = true,
                         const fs::path& in = {}) {
    const fs::path folder = in.empty() ? dir_ : in;
    fs::create_directories(folder);
    const fs::path path = folder / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }

  ChildOptions options(std::vector<std::string> argv, const std::string& path = {}) {
    ChildOptions o;
    o.argv = std::move(argv);
    o.environment = std::vector<std::string>{"PATH=" + (path.empty() ? dir_.string() : path)};
    return o;
  }

  fs::path dir_;
};

TEST_F(ChildProcessTest, RunsAProgramFoundOnThePathAndReadsItsStreams) {
  write_program("greet", "echo \"out $1\"; echo \"err $FOO\" >&2; exit 3");
  ChildOptions o = options({"greet", "one"});
  o.environment->push_back("FOO=bar");
  o.out = ChildStream::Pipe;
  o.err = ChildStream::Pipe;
  auto ran = run_child(o, 10s);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->out, "out one\n");
  EXPECT_EQ(ran->err, "err bar\n");
  EXPECT_EQ(ran->exit.code, 3);
  EXPECT_FALSE(ran->timed_out);
}

TEST_F(ChildProcessTest, PathSearchTakesTheFirstExecutableAbsoluteEntry) {
  const fs::path first = dir_ / "first";
  const fs::path second = dir_ / "second";
  write_program("tool", "echo first", /*executable=*/false, first);
  write_program("tool", "echo second", true, second);
  write_program("tool", "echo relative", true, dir_ / "rel");
  // A relative entry is skipped even when the working directory holds it;
  // a file that cannot be executed is passed over for a later one.
  const std::string path = "rel:" + first.string() + ":" + second.string();
  ChildOptions o = options({"tool"}, path);
  o.working_directory = dir_;
  o.out = ChildStream::Pipe;
  auto ran = run_child(o, 10s);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->out, "second\n");

  EXPECT_EQ(search_path("tool", path).value(), second / "tool");
  EXPECT_EQ(search_path("tool", first.string()).error(), std::errc::permission_denied);
  EXPECT_EQ(search_path("tool", "rel").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(search_path("tool", "").error(), std::errc::no_such_file_or_directory);
}

TEST_F(ChildProcessTest, StartFailuresGiveTheSystemsError) {
  write_program("plain", "echo never", /*executable=*/false);
  write_program("broken", "", true);
  // A script whose interpreter is missing fails in exec itself.
  std::ofstream(dir_ / "broken") << "#!/nonexistent/interpreter\n";
  struct Case {
    std::vector<std::string> argv;
    std::errc want;
  } cases[] = {
      {{"plain"}, std::errc::permission_denied},
      {{"absent"}, std::errc::no_such_file_or_directory},
      {{(dir_ / "plain").string()}, std::errc::permission_denied},
      {{(dir_ / "broken").string()}, std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    auto started = ChildProcess::start(options(c.argv));
    ASSERT_FALSE(started.has_value()) << c.argv[0];
    EXPECT_EQ(started.error(), c.want) << c.argv[0] << ": " << started.error().message();
    EXPECT_EQ(run_child(options(c.argv), 10s).error(), c.want) << c.argv[0];
  }
}

TEST_F(ChildProcessTest, AProgramThatOverrunsIsKilledAndReaped) {
  // The hang also holds its output open, so only the kill ends the run.
  write_program("hang", "echo started; exec sleep 600");
  ChildOptions o = options({"hang"}, dir_.string() + ":/usr/bin:/bin");
  o.out = ChildStream::Pipe;
  const auto before = std::chrono::steady_clock::now();
  auto ran = run_child(o, 200ms);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->exit.signal, SIGKILL);
  EXPECT_FALSE(ran->exit.code.has_value());
  EXPECT_EQ(ran->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
}

TEST_F(ChildProcessTest, AnEarlyExitIsSeenAtOnceAndLongStandardErrorNeverBlocksIt) {
  // 1 MiB on standard error fills the pipe many times over: the run must
  // read it while it waits, keeping the first bytes it was asked for.
  write_program("noisy", "head -c 1048576 /dev/zero | tr '\\0' 'e' >&2; echo done; exit 7");
  ChildOptions o = options({"noisy"}, dir_.string() + ":/usr/bin:/bin");
  o.out = ChildStream::Pipe;
  o.err = ChildStream::Pipe;
  auto ran = run_child(o, 60s, 1000);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->exit.code, 7);
  EXPECT_EQ(ran->out, "done\n");
  EXPECT_EQ(ran->err, std::string(1000, 'e'));
}

TEST_F(ChildProcessTest, TheExtraDescriptorIsReadableAtThreeAndNothingElseLeaks) {
  write_program("show", "cat <&3; ls /proc/self/fd/ | sort -n | tr '\\n' ' '");
  const fs::path data = dir_ / "data";
  std::ofstream(data) << "through three\n";
  // A stray descriptor without close-on-exec must not reach the child.
  const int stray = ::open(data.c_str(), O_RDONLY);
  ASSERT_GE(stray, 0);
  // One case hands over a descriptor that already sits at 3 with
  // close-on-exec set (the flag must not keep it from the child), the other
  // one elsewhere.
  for (bool at_three : {true, false}) {
    int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Whatever this process holds at 3 is put aside and back.
    int saved = -1;
    if (at_three && fd != 3) {
      saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
      ASSERT_EQ(::dup3(fd, 3, O_CLOEXEC), 3);
      ::close(fd);
      fd = 3;
    }
    ChildOptions o = options({"show"}, dir_.string() + ":/usr/bin:/bin");
    o.out = ChildStream::Pipe;
    o.fd3 = fd;
    auto ran = run_child(o, 10s);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    // ls lists its own directory descriptor as well.
    EXPECT_TRUE(ran->out.starts_with("through three\n0 1 2 3 4 ")) << ran->out;
    EXPECT_EQ(ran->out.size(), std::string("through three\n0 1 2 3 4 ").size()) << ran->out;
    // The caller's descriptor is untouched, flag included.
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << at_three;
    ::close(fd);
    if (saved >= 0) {
      ::dup3(saved, 3, O_CLOEXEC);
      ::close(saved);
    }
  }
  ::close(stray);
}

TEST_F(ChildProcessTest, StandardInputFromAPipeOrTheNullDevice) {
  write_program("echoer", "cat");
  ChildOptions o = options({"echoer"}, dir_.string() + ":/usr/bin:/bin");
  o.in = ChildStream::Pipe;
  o.out = ChildStream::Pipe;
  auto child = ChildProcess::start(o);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  {
    UniqueFd in = child->take_stdin();
    ASSERT_EQ(::write(in.get(), "abc", 3), 3);
  }
  UniqueFd out = child->take_stdout();
  char buffer[16];
  ssize_t n = 0;
  std::string got;
  while ((n = ::read(out.get(), buffer, sizeof buffer)) > 0) got.append(buffer, n);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(child->wait().code, 0);

  // From the null device the child sees end of input at once.
  o.in = ChildStream::Null;
  auto ran = run_child(o, 10s);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->out, "");
  EXPECT_EQ(ran->exit.code, 0);
}

TEST_F(ChildProcessTest, KillWaitAndDroppingAChild) {
  write_program("hang", "exec sleep 600");
  ChildOptions o = options({"hang"}, dir_.string() + ":/usr/bin:/bin");
  auto child = ChildProcess::start(o);
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->wait_for(20ms).has_value());
  EXPECT_FALSE(child->try_wait().value().has_value());
  EXPECT_TRUE(child->kill());
  const ChildExit ended = child->wait();
  EXPECT_EQ(ended.signal, SIGKILL);
  // Once reaped there is nothing left to signal; the exit stays known.
  EXPECT_FALSE(child->kill());
  EXPECT_EQ(child->try_wait().value()->signal, SIGKILL);

  // Dropping a running child kills and reaps it.
  pid_t pid = -1;
  {
    auto dropped = ChildProcess::start(o);
    ASSERT_TRUE(dropped.has_value());
    pid = dropped->pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Children left to run on are reaped as they end, before their hand-over
// or after it, also by a thread started again once none was left; the
// reaper's end leaves those still running alone.
TEST_F(ChildProcessTest, AReaperReapsChildrenAsTheyEndAndLeavesTheRestRunning) {
  write_program("hang", "exec sleep 600");
  write_program("quick", "exit 0");
  const std::string path = dir_.string() + ":/usr/bin:/bin";
  const auto reaped = [](pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  pid_t kept = -1;
  {
    ChildReaper reaper;
    auto hung = ChildProcess::start(options({"hang"}, path));
    ASSERT_TRUE(hung.has_value());
    const pid_t hung_pid = hung->pid();
    reaper.adopt(std::move(*hung));
    ASSERT_EQ(::kill(hung_pid, SIGTERM), 0);
    EXPECT_TRUE(reaped(hung_pid));
    EXPECT_EQ(reaper.waiting(), 0u);

    auto quick = ChildProcess::start(options({"quick"}, path));
    ASSERT_TRUE(quick.has_value());
    const pid_t quick_pid = quick->pid();
    siginfo_t info{};  // ended, and left unreaped
    ASSERT_EQ(::waitid(P_PID, quick_pid, &info, WEXITED | WNOWAIT), 0);
    reaper.adopt(std::move(*quick));
    EXPECT_TRUE(reaped(quick_pid));

    auto running = ChildProcess::start(options({"hang"}, path));
    ASSERT_TRUE(running.has_value());
    kept = running->pid();
    reaper.adopt(std::move(*running));
    EXPECT_EQ(reaper.waiting(), 1u);
  }
  ASSERT_EQ(::kill(kept, SIGKILL), 0) << "the reaper's end took it along";
  int status = 0;
  EXPECT_EQ(::waitpid(kept, &status, 0), kept);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// A child sleeping 600 s, its streams on the null device: one left behind
// holds no pipe of the runner's.
pid_t spawn_sleep() {
  pid_t pid = -1;
  char program[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {program, seconds, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  EXPECT_EQ(::posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool gone(pid_t pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// An adopted child given a bound is killed once it runs past it, stopped
// too; one without a bound runs on, left alone as the reaper goes.
TEST_F(ChildProcessTest, AReaperKillsAChildThatRunsPastItsBound) {
  const pid_t unbound = spawn_sleep();
  const pid_t running = spawn_sleep();
  const pid_t stopped = spawn_sleep();
  {
    ChildReaper reaper;
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    reaper.adopt(unbound);
    reaper.adopt(running, 100ms);
    reaper.adopt(stopped, 100ms);
    EXPECT_TRUE(test::eventually([&] { return gone(running) && gone(stopped); }))
        << "running past their bound";
    EXPECT_EQ(reaper.waiting(), 1u);
    EXPECT_FALSE(gone(unbound));
  }
  int status = 0;
  ASSERT_EQ(::kill(unbound, SIGKILL), 0) << "the reaper's end took it along";
  EXPECT_EQ(::waitpid(unbound, &status, 0), unbound);
  // Those it should have killed, where it did not: still children of this process.
  for (pid_t pid : {running, stopped}) {
    if (::waitpid(pid, &status, WNOHANG) != 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

// The state letter of `pid` ('Z': ended, not reaped); 0 once reaped.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// A watcher among the children an image before left names the others by
// their process IDs alone: while it runs, none of those is reaped, one that
// ended staying a zombie whose process ID no other process can take; one
// adopted alone is reaped as it ends; once the watcher is gone, so are they.
TEST_F(ChildProcessTest, AReaperHoldsWhatAWatcherNamesUntilTheWatcherIsGone) {
  const pid_t watcher = spawn_sleep();
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t watched = -1, alone = -1;
  ASSERT_EQ(::posix_spawn(&watched, program, nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(::posix_spawn(&alone, program, nullptr, nullptr, argv, environ), 0);
  {
    ChildReaper reaper;
    reaper.adopt(watcher, std::nullopt, ChildReaper::Role::Watcher);
    reaper.adopt(watched, std::nullopt, ChildReaper::Role::Watched);
    reaper.adopt(alone);
    EXPECT_TRUE(test::eventually([&] { return state_of(alone) == 0; })) << "not reaped";
    ASSERT_TRUE(test::eventually([&] { return state_of(watched) == 'Z'; }, 5s, 1ms))
        << "reaped at once: " << state_of(watched);
    // It stays so while the watcher runs, however often it is looked at.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(state_of(watched), 'Z') << "reaped while its watcher ran";
      ASSERT_EQ(reaper.waiting(), 2u);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(::kill(watcher, SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return reaper.waiting() == 0; }));
    EXPECT_EQ(state_of(watched), 0);
    EXPECT_EQ(state_of(watcher), 0);
  }
  for (pid_t pid : {watcher, watched, alone}) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
}

TEST_F(ChildProcessTest, AnEnvironmentWithSomeVariablesChanged) {
  test::ScopedEnv env{"TAVRIN_ENV_KEPT", "TAVRIN_ENV_SET", "TAVRIN_ENV_GONE", "TAVRIN_ENV_NEW"};
  env.set("TAVRIN_ENV_KEPT", "1");
  env.set("TAVRIN_ENV_SET", "user's");
  env.set("TAVRIN_ENV_GONE", "x");
  env.unset("TAVRIN_ENV_NEW");
  std::vector<std::string> ours;
  for (const std::string& entry :
       environment_with({"TAVRIN_ENV_SET=C", "TAVRIN_ENV_NEW=2"}, {"TAVRIN_ENV_GONE"})) {
    if (entry.starts_with("TAVRIN_ENV_")) ours.push_back(entry);
  }
  std::sort(ours.begin(), ours.end());
  const std::vector<std::string> expected = {"TAVRIN_ENV_KEPT=1", "TAVRIN_ENV_NEW=2",
                                             "TAVRIN_ENV_SET=C"};
  EXPECT_EQ(ours, expected);
}

// The /proc status line `key` ("SigIgn:") of `text`, without the C library's
// two signals (32 and 33), which its posix_spawn leaves ignored in a child.
unsigned long long signals_in(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return ~0ull;
  return std::stoull(text.substr(at + key.size()), nullptr, 16) & ~(3ull << 31);
}

// A child gets the signal mask and the ignored signals the process started
// with, where it noted them (as the app does before it blocks its quit
// signals), not what the process blocked or ignored for itself since: what
// was blocked or ignored at start stays so, the rest is open and at its
// default.
TEST_F(ChildProcessTest, AChildGetsTheSignalsTheProcessStartedWith) {
  write_program("masks", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status");
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t start;
    sigemptyset(&start);
    sigaddset(&start, SIGUSR1);
    ::pthread_sigmask(SIG_SETMASK, &start, nullptr);
    for (int signal : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) ::signal(signal, SIG_DFL);
    ::signal(SIGUSR2, SIG_IGN);
    std::ifstream status("/proc/self/status");
    const std::string started((std::istreambuf_iterator<char>(status)),
                              std::istreambuf_iterator<char>());
    note_start_signals();
    sigset_t later;
    sigemptyset(&later);
    for (int signal : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&later, signal);
    ::pthread_sigmask(SIG_BLOCK, &later, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    ChildOptions o = options({"masks"}, dir_.string() + ":/usr/bin:/bin");
    o.out = ChildStream::Pipe;
    const auto ran = run_child(o, 10s);
    if (!ran || !ran->exit.success()) ::_exit(2);
    if (signals_in(ran->out, "SigBlk:") != 1ull << (SIGUSR1 - 1)) ::_exit(3);
    if (signals_in(ran->out, "SigIgn:") != signals_in(started, "SigIgn:") ||
        !(signals_in(ran->out, "SigIgn:") & 1ull << (SIGUSR2 - 1)))
      ::_exit(4);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: it did not run, 3: its mask, 4: its ignored signals";
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin
