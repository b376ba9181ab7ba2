#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon-client/request.hpp"
#include "daemon-client/supervisor.hpp"
#include "link_fixture.hpp"

extern char** environ;

namespace tavrin::daemon {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Timings supervision_timings() {
  Timings t = quiet_timings();
  t.service_wait_step = 20ms;
  t.service_wait_steps = 100;  // up to two seconds for a spawned service
  t.liveness_probe_timeout = 2s;
  return t;
}

// A temporary PATH holding a stub systemctl that records its arguments
// and exits as the STUB_* variables say, and the fake tavrin-serviced.
class SupervisorTest : public LinkTest {
 protected:
  SupervisorTest() : LinkTest(supervision_timings()) {}

  void SetUp() override {
    LinkTest::SetUp();
    extra_env_.unset_all();
    bin_ = fs::path(service().dir()) / "bin";
    fs::create_directories(bin_);
    record_ = fs::path(service().dir()) / "systemctl.log";
    write_script(bin_ / "systemctl",
                 "#!/bin/sh\n"
                 "echo \"$*\" >> '" +
                     record_.string() +
                     "'\n"
                     "case \"$2\" in\n"
                     "  start) exit ${STUB_START:-1} ;;\n"
                     "  cat) exit ${STUB_CAT:-1} ;;\n"
                     "  show) echo \"${STUB_MAINPID:-0}\"; exit 0 ;;\n"
                     "  *) exit 0 ;;\n"
                     "esac\n");
    extra_env_.set("PATH", "relative/dir:" + bin_.string() + ":/usr/bin:/bin");
    extra_env_.set("XDG_CONFIG_HOME", service().dir() + "/config");
  }

  void TearDown() override {
    for (pid_t pid : started_)
      if (pid > 1) ::kill(pid, SIGTERM);
    LinkTest::TearDown();
  }

  static void write_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
  }

  void install_fake_serviced() {
    fs::create_symlink(TAVRIN_FAKE_SERVICED_PATH, bin_ / "tavrin-serviced");
  }

  std::vector<std::string> systemctl_calls() {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The pid the running service reports.
  pid_t service_pid() {
    auto version = run(client().get<json::Value>("/version"));
    if (!version) return 0;
    const json::Value* pid = version->find("pid");
    pid_t out = pid && pid->if_u64() ? static_cast<pid_t>(*pid->if_u64()) : 0;
    if (out > 1) started_.push_back(out);
    return out;
  }

  Supervisor supervisor_{rt_};
  fs::path bin_;
  fs::path record_;
  std::vector<pid_t> started_;
  test::ScopedEnv extra_env_{"PATH",     "XDG_CONFIG_HOME", "STUB_START",
                             "STUB_CAT", "STUB_MAINPID",    "FAKE_SERVICED_VERSION"};
};

TEST_F(SupervisorTest, AnsweringServiceRunsNothing) {
  EXPECT_EQ(run(supervisor_.ensure_service_running()).kind, EnsureOutcome::Kind::AlreadyRunning);
  EXPECT_TRUE(systemctl_calls().empty());
}

TEST_F(SupervisorTest, WithoutAUnitTheServiceIsStartedDirectly) {
  log::TestSink sink(log::Level::Info);
  install_fake_serviced();
  const std::string socket = service().dir() + "/spawned.sock";
  env_.set("TAVRIN_SOCKET", socket);
  env_.set("FAKE_SERVICED_VERSION", "9.9.9");
  EXPECT_EQ(run(supervisor_.ensure_service_running()),
            (EnsureOutcome{EnsureOutcome::Kind::Started, StartMethod::DirectSpawn}));
  EXPECT_EQ(systemctl_calls(), (std::vector<std::string>{"--user start tavrin-serviced.service",
                                                         "--user cat tavrin-serviced.service"}));
  bool announced = false;
  for (const auto& e : sink.events_for("tavrin_desktop_daemon::ensure"))
    announced |= e.message == "no tavrin-serviced.service user unit; falling back to direct spawn";
  EXPECT_TRUE(announced);

  // The started service is ours and answers with the environment it got.
  point_at(service());
  env_.set("TAVRIN_SOCKET", socket);
  auto refreshed = DaemonClient::for_connectivity(resolve_service_connectivity());
  ASSERT_TRUE(refreshed);
  client_.emplace(std::move(*refreshed));
  const pid_t pid = service_pid();
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(is_our_service_pid(pid));
  auto version = run(client().get<json::Value>("/version"));
  EXPECT_EQ(*version->find("version")->if_string(), "9.9.9");

  // Stopping it leaves no zombie behind: the pid disappears.
  EXPECT_TRUE(terminate_service_pid(pid));
  for (int i = 0; i < 400 && service_pid_alive(pid); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(service_pid_alive(pid));
}

TEST_F(SupervisorTest, KnownUnitIsRetriedOnceAndNeverBypassed) {
  fs::create_directories(service().dir() + "/config/systemd/user");
  std::ofstream(service().dir() + "/config/systemd/user/tavrin-serviced.service") << "[Unit]\n";
  install_fake_serviced();
  env_.set("TAVRIN_SOCKET", service().dir() + "/nobody.sock");
  EXPECT_EQ(run(supervisor_.ensure_service_running()).kind, EnsureOutcome::Kind::Unreachable);
  EXPECT_EQ(systemctl_calls(),
            (std::vector<std::string>{"--user start tavrin-serviced.service",
                                      "--user reset-failed tavrin-serviced.service",
                                      "--user start tavrin-serviced.service"}));
}

TEST_F(SupervisorTest, RestartCapturesAndRespawnsTheSameCommand) {
  log::TestSink sink(log::Level::Info);
  // A service started by someone else, with its own environment and folder.
  const std::string socket = service().dir() + "/own.sock";
  const fs::path cwd = fs::path(service().dir()) / "work";
  fs::create_directories(cwd);
  std::vector<std::string> env_items = {"TAVRIN_SOCKET=" + socket, "FAKE_SERVICED_VERSION=3.1.4",
                                        "ONLY_IN_CHILD=yes"};
  std::vector<char*> envp;
  for (auto& e : env_items) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = TAVRIN_FAKE_SERVICED_PATH;
  std::string flag = "--service";
  char* argv[] = {program.data(), flag.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t first = 0;
  ASSERT_EQ(::posix_spawn(&first, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // This test is its parent: reap it when it stops, as its own parent would.
  std::thread reaper([first] {
    int status = 0;
    ::waitpid(first, &status, 0);
  });

  env_.set("TAVRIN_SOCKET", socket);
  auto refreshed = DaemonClient::for_connectivity(resolve_service_connectivity());
  ASSERT_TRUE(refreshed);
  client_.emplace(std::move(*refreshed));
  ASSERT_TRUE(run(supervisor_.wait_for_service(resolve_service_connectivity())));

  auto captured = capture_process_command(first);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->argv, (std::vector<std::string>{program, "--service"}));
  EXPECT_EQ(captured->working_directory, cwd);
  EXPECT_NE(std::find(captured->environment.begin(), captured->environment.end(),
                      std::pair<std::string, std::string>{"ONLY_IN_CHILD", "yes"}),
            captured->environment.end());

  EXPECT_EQ(run(supervisor_.restart_service_unit(first, std::nullopt)),
            (EnsureOutcome{EnsureOutcome::Kind::Started, StartMethod::DirectSpawn}));
  reaper.join();  // it was stopped
  const pid_t second = service_pid();
  EXPECT_GT(second, 1);
  EXPECT_NE(second, first);
  auto version = run(client().get<json::Value>("/version"));
  ASSERT_TRUE(version);
  EXPECT_EQ(*version->find("version")->if_string(), "3.1.4");  // same environment
  // Not the unit's main process, so systemctl was only asked about it.
  EXPECT_EQ(systemctl_calls(),
            (std::vector<std::string>{"--user show -p MainPID --value tavrin-serviced.service"}));
}

TEST_F(SupervisorTest, UnitMainProcessIsRestartedByTheManagerWithoutASignal) {
  install_fake_serviced();
  const std::string socket = service().dir() + "/unit.sock";
  env_.set("TAVRIN_SOCKET", socket);
  ASSERT_EQ(run(supervisor_.ensure_service_running()).kind, EnsureOutcome::Kind::Started);
  auto refreshed = DaemonClient::for_connectivity(resolve_service_connectivity());
  ASSERT_TRUE(refreshed);
  client_.emplace(std::move(*refreshed));
  const pid_t pid = service_pid();
  ASSERT_GT(pid, 1);
  ::unlink(record_.c_str());

  extra_env_.set("STUB_MAINPID", std::to_string(pid));
  EXPECT_EQ(run(supervisor_.restart_service(pid, false)),
            (EnsureOutcome{EnsureOutcome::Kind::Started, StartMethod::ServiceManager}));
  EXPECT_EQ(systemctl_calls(),
            (std::vector<std::string>{"--user show -p MainPID --value tavrin-serviced.service",
                                      "--user restart tavrin-serviced.service"}));
  EXPECT_TRUE(service_pid_alive(pid));  // the manager's business, not ours
}

TEST(SupervisorSafetyTest, OnlyOurServiceMayBeSignalled) {
  EXPECT_FALSE(is_our_service_pid(0));
  EXPECT_FALSE(is_our_service_pid(1));
  EXPECT_FALSE(is_our_service_pid(-1));
  EXPECT_FALSE(is_our_service_pid(::getpid()));  // ours, but not the service
  EXPECT_FALSE(terminate_service_pid(0));
  EXPECT_FALSE(terminate_service_pid(::getpid()));
  EXPECT_FALSE(capture_process_command(::getpid()));
  EXPECT_FALSE(service_pid_alive(0));
}

TEST(SupervisorSafetyTest, PathSearchSkipsRelativeEntriesAndNonExecutables) {
  char templ[] = "/tmp/tavrin-path-XXXXXX";
  ASSERT_TRUE(::mkdtemp(templ));
  const fs::path dir = templ;
  fs::create_directories(dir / "plain");
  fs::create_directories(dir / "exec");
  std::ofstream(dir / "plain" / "tool") << "x";  // not executable
  std::ofstream(dir / "exec" / "tool") << "#!/bin/sh\n";
  fs::permissions(dir / "exec" / "tool", fs::perms::owner_all);
  fs::create_directories(dir / "exec" / "dirtool");
  test::ScopedEnv env{"PATH"};
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  env.set("PATH", "exec:" + (dir / "plain").string() + ":" + (dir / "exec").string());
  EXPECT_EQ(find_on_path("tool"), dir / "exec" / "tool");
  env.set("PATH", "exec");
  EXPECT_FALSE(find_on_path("tool"));
  env.set("PATH", (dir / "exec").string());
  EXPECT_FALSE(find_on_path("dirtool"));
  fs::current_path(previous);
  fs::remove_all(dir);
}

TEST(SupervisorSafetyTest, NulSeparatedFilesDropEmptyPieces) {
  char templ[] = "/tmp/tavrin-nul-XXXXXX";
  ASSERT_TRUE(::mkdtemp(templ));
  const fs::path file = fs::path(templ) / "cmdline";
  std::ofstream(file, std::ios::binary) << std::string("a\0\0b\xff\0", 6);
  EXPECT_EQ(read_nul_separated_file(file), (std::vector<std::string>{"a", "b\xEF\xBF\xBD"}));
  std::ofstream(file, std::ios::trunc);
  EXPECT_EQ(read_nul_separated_file(file), std::vector<std::string>{});
  EXPECT_FALSE(read_nul_separated_file(fs::path(templ) / "missing"));
  fs::remove_all(templ);
  CapturedCommand c{{"/old/tavrin-serviced", "--service"}, {}, std::nullopt};
  EXPECT_EQ(replace_program(c, "/new/tavrin-serviced").argv,
            (std::vector<std::string>{"/new/tavrin-serviced", "--service"}));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::daemon
