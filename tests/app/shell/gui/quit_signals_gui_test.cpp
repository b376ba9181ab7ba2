// The real tavrin-desktop under Xvfb against the fake service: no thread of
// it has a quit signal open, not even one a library starts as it loads,
// before any code of the program's own runs, so that the one thread that
// takes them finds each; one that came ignored stays ignored, and unblocked
// where the program's own mask is, so that it is dropped rather than kept
// pending.
// The same holds in the image a restart starts.
#include "tests/app/shell/gui/desktop_app.hpp"
#include "tests/app/shell/gui/own_servers.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

// A thread of the app as /proc shows it.
struct ThreadMasks {
  pid_t tid = 0;
  std::string name;
  unsigned long long blocked = 0, ignored = 0;
};

std::vector<ThreadMasks> threads_of_now(pid_t pid) {
  std::vector<ThreadMasks> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadMasks t;
    t.tid = pid_t(std::stol(task.path().filename().string()));
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) t.name = line.substr(6);
      if (line.starts_with("SigBlk:")) t.blocked = std::stoull(line.substr(7), nullptr, 16);
      if (line.starts_with("SigIgn:")) t.ignored = std::stoull(line.substr(7), nullptr, 16);
    }
    if (!t.name.empty()) out.push_back(t);  // gone meanwhile otherwise
  }
  return out;
}

unsigned long long bit(int signal) {
  return 1ull << (signal - 1);
}

// The threads of `pid` with a quit signal open, or one that came ignored
// not ignored, or blocked by the main thread (which a signal sent to the
// process is tried on first: blocked there it would wait, pending, rather
// than be dropped; threads that block every signal of their own accord, as
// GLib's do, block it too): "tid name SigBlk SigIgn" a line each.
std::string wrong_threads(pid_t pid, const std::vector<int>& came_ignored, std::size_t& seen) {
  std::string wrong;
  const std::vector<ThreadMasks> threads = threads_of_now(pid);
  seen = threads.size();
  for (const ThreadMasks& t : threads) {
    bool right = true;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      const bool ignored = std::ranges::find(came_ignored, signal) != came_ignored.end();
      if (ignored ? !(t.ignored & bit(signal)) || (t.tid == pid && (t.blocked & bit(signal)))
                  : !(t.blocked & bit(signal)))
        right = false;
    }
    if (!right) {
      char masks[64];
      std::snprintf(masks, sizeof masks, " SigBlk %016llx SigIgn %016llx\n", t.blocked, t.ignored);
      wrong += "  " + std::to_string(t.tid) + " " + t.name + masks;
    }
  }
  return wrong;
}

class QuitSignalMasks : public DesktopApp {
 public:
  // Of this build's version: the page shows no restart notice, so its
  // console's command field is the first field after its header.
  tavrin::test::FakeService service{
      tavrin::test::FakeService::Options{.version = std::string(kBuildVersion)}};
};

TEST_F(QuitSignalMasks, NoThreadOfTheAppOrOfItsRestartedImageHasAQuitSignalOpen) {
  struct Start {
    const char* name;
    const char* shell;  // how it is started
    std::vector<int> came_ignored;
  };
  const Start starts[] = {
      {"from a terminal", "", {}},
      {"under nohup", "trap '' HUP; exec \"$0\" \"$@\"", {SIGHUP}},
      {"as a shell's background job", "trap '' INT; exec \"$0\" \"$@\"", {SIGINT}},
  };
  int n = 0;
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    const std::string tag = "masks-" + std::to_string(++n);
    const fs::path errors = dir.path / (tag + ".err");
    const std::string item = "tavrin://channel/" + tag + "\"";
    const pid_t pid =
        launch(service.socket_path(), {"tavrin://channel/" + tag}, {}, errors, {}, start.shell);
    ASSERT_TRUE(test::eventually([&] { return times_listed(page_list(errors), item) == 1; }, 30s))
        << log_text();
    std::size_t seen = 0;
    std::string wrong = wrong_threads(pid, start.came_ignored, seen);
    EXPECT_EQ(wrong, "") << "of " << seen << " threads";
    std::printf("started %s: %zu threads, %s\n", start.name, seen,
                wrong.empty() ? "each as it should be" : "some not");
    const std::size_t ready = times_in(log_text(), "desktop shell ready");
    const std::size_t loads = page_loads(errors);
    type_restart(pid);
    ASSERT_TRUE(ask_restart(pid));
    ASSERT_TRUE(test::eventually(
        [&] {
          return page_loads(errors) > loads && times_in(log_text(), "desktop shell ready") > ready;
        },
        30s))
        << log_text();
    wrong = wrong_threads(pid, start.came_ignored, seen);
    EXPECT_EQ(wrong, "") << "of the restarted image's " << seen << " threads";
    std::printf("  its restarted image: %zu threads, %s\n", seen,
                wrong.empty() ? "each as it should be" : "some not");
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0) << log_text();
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
