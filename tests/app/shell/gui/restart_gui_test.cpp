// The real tavrin-desktop under Xvfb against the fake service, restarted by
// its page: the restarted app holds nothing of the image before it (no
// child left unreaped, no descriptor, the proxy's own port again, one
// connection to the service, the program's name), runs the program as it
// stands at the path its launch named after an update (a file replaced
// there, or a link re-pointed), ends as the display's loss ends it when
// the display went during the restart, and while its restarted image starts
// holds only the launches on its own session's bus. A launch whose
// environment holds the restart's variables, forged, is the launch it is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include "tests/app/shell/gui/desktop_app.hpp"
#include "tests/app/shell/gui/own_servers.hpp"
#include "tests/support/own_xvfb.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

// A port on the loopback nobody listens on now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// The status line the proxy answers a request without a token with, within
// `limit`; empty when nothing answers.
std::string proxy_answer(std::uint16_t port, std::chrono::milliseconds limit = 2s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
      const auto until = std::chrono::steady_clock::now() + limit;
      char buffer[512];
      while (answer.find("\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, std::size_t(n));
      }
    }
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

std::size_t descriptors_of(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Gone, or ended and left to its new parent to reap.
bool ended(pid_t pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z';
}

std::size_t zombies_of(pid_t pid) {
  std::size_t n = 0;
  for (pid_t child : children_now(pid)) n += process_state(child) == 'Z';
  return n;
}

// How many of `pid` and its children hold the socket listening on `port`.
std::size_t holders_of_listener(pid_t pid, std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", unsigned(port));
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> node;
    if (state == "0A" && local.ends_with(wanted)) inode = node;
  }
  if (inode.empty()) return 0;
  const std::string target = "socket:[" + inode + "]";
  std::vector<pid_t> processes{pid};
  for (pid_t child : children_now(pid)) processes.push_back(child);
  std::size_t holders = 0;
  for (pid_t p : processes) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec).string() == target) {
        ++holders;
        break;
      }
    }
  }
  return holders;
}

std::string name_of(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string program_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Whether the image a restart started runs in `pid`: its environment says
// so from the exec on.
bool restarted_image(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.starts_with("WEBVIEW_RESTARTED=")) return true;
  return false;
}

class Restart : public DesktopApp {
 protected:
  // Of this build's version: the page shows no restart notice above its
  // console.
  tavrin::test::FakeService service{[] {
    tavrin::test::FakeService::Options options;
    options.version = std::string(kBuildVersion);
    return options;
  }()};

  // The first launch, with a link; once its page listed it and it is set up.
  // Run from `program` where given, as installed there; against `socket`
  // where given.
  Launch started(const std::string& tag, const EnvChanges& env = {}, const fs::path& program = {},
                 const std::string& socket = {}) {
    const fs::path errors = dir.path / (tag + ".err");
    Launch first{
        launch(socket.empty() ? service.socket_path() : socket, {"tavrin://channel/" + tag}, {},
               errors, env, program.empty() ? "" : "exec '" + program.string() + "' \"$@\""),
        errors, "tavrin://channel/" + tag + "\""};
    EXPECT_TRUE(test::eventually(
        [&] { return times_listed(page_list(errors), first.item) == 1 && log_has("shell ready"); },
        30s))
        << log_text();
    return first;
  }

  // Where the restart's mark stands.
  fs::path restart_mark() const {
    return dir.path / "run" / "global.brantel.tavrin.SingleInstance.restarting";
  }

  // The first launch, restarted with its restarted image held `hold` before
  // its main; once that image runs and the restart's mark stands.
  Launch held_in_a_restart(const std::string& tag, std::chrono::milliseconds hold) {
    Launch first = started(tag, {{"LD_PRELOAD", TAVRIN_APP_STALL_PRELOAD},
                                 {"TAVRIN_TEST_RESTART_HOLD_MS", std::to_string(hold.count())}});
    if (HasFailure()) return first;
    type_restart(first.pid);
    EXPECT_TRUE(ask_restart(first.pid));
    EXPECT_TRUE(test::eventually(
        [&] { return restarted_image(first.pid) && fs::exists(restart_mark()); }, 30s))
        << log_text();
    return first;
  }

  // The page asks for a restart; the restarted app is set up and its page
  // loaded.
  void restart(const Launch& l, std::size_t images) {
    const std::size_t loads = page_loads(l.errors);
    type_restart(l.pid);
    ASSERT_TRUE(ask_restart(l.pid));
    ASSERT_TRUE(test::eventually(
        [&] { return page_loads(l.errors) > loads && log_has("desktop shell ready", images); },
        30s))
        << log_text();
  }
};

// Restarted again and again, the app keeps what a first start has: no child
// left unreaped, its descriptors, its proxy on its own port answering at
// once and held by none of its children, one connection to the service,
// its name; and once it ends, nothing of it is left.
TEST_F(Restart, ARestartLeavesNothingOfTheImageBeforeBehind) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  Launch first = started("again", {{"TAVRIN_PROXY_PORT", std::to_string(port)}});
  ASSERT_TRUE(service.wait_for_ws_open(1, 30s));
  ASSERT_TRUE(proxy_answer(port).starts_with("HTTP/1.1 ")) << "before any restart";
  const std::size_t descriptors = descriptors_of(first.pid);
  const long threads = threads_of(first.pid);
  const std::string name = name_of(first.pid);
  std::vector<pid_t> web;
  for (std::size_t image = 2; image <= 4; ++image) {
    SCOPED_TRACE("image " + std::to_string(image));
    for (pid_t p : web_processes_now(first.pid)) web.push_back(p);
    restart(first, image);
    EXPECT_TRUE(test::eventually([&] { return zombies_of(first.pid) == 0; }))
        << zombies_of(first.pid) << " children ended and not reaped";
    EXPECT_TRUE(test::eventually([&] { return descriptors_of(first.pid) <= descriptors + 3; }))
        << descriptors_of(first.pid) << " descriptors, against " << descriptors << " at start";
    EXPECT_TRUE(proxy_answer(port).starts_with("HTTP/1.1 ")) << "the proxy's own port";
    EXPECT_EQ(holders_of_listener(first.pid, port), 1u) << "the proxy's socket in a child";
    EXPECT_TRUE(test::eventually([&] { return service.ws_open() == 1; }))
        << service.ws_open() << " connections to the service";
    EXPECT_EQ(name_of(first.pid), name);
    std::printf("image %zu: %zu descriptors (%zu at start), %ld threads (%ld at start)\n", image,
                descriptors_of(first.pid), descriptors, threads_of(first.pid), threads);
  }
  EXPECT_FALSE(log_has("in use, listening on")) << read_file(first.errors);
  for (pid_t p : web_processes_now(first.pid)) web.push_back(p);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
  EXPECT_TRUE(test::eventually([&] { return std::all_of(web.begin(), web.end(), ended); }))
      << "a web process outlived the app";
  EXPECT_TRUE(test::eventually([&] { return proxy_answer(port, 200ms).empty(); }))
      << "the proxy's port still answers";
}

// A package update writes the new program beside the old and renames it
// over it: the restart runs the new file. With the program gone from its
// path, the restart runs the image that runs, under its own name.
TEST_F(Restart, ARestartRunsTheProgramAsItStandsAtItsPath) {
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "tavrin-desktop";
  fs::copy_file(TAVRIN_DESKTOP_BINARY, program);
  // As installed there: started from that path.
  Launch first = started("updated", {}, program);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(program_of(first.pid), program.string());
  fs::copy_file(TAVRIN_DESKTOP_BINARY, bin / ".tavrin-desktop.new");
  fs::rename(bin / ".tavrin-desktop.new", program);
  ASSERT_TRUE(program_of(first.pid).ends_with("(deleted)"));
  restart(first, 2);
  EXPECT_EQ(program_of(first.pid), program.string());
  struct stat running {
  }, installed{};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(first.pid) + "/exe").c_str(), &running), 0);
  ASSERT_EQ(::stat(program.c_str(), &installed), 0);
  EXPECT_EQ(running.st_ino, installed.st_ino) << "the restart ran the program it replaced";
  EXPECT_EQ(name_of(first.pid), "tavrin-desktop");

  fs::remove(program);
  restart(first, 3);
  EXPECT_EQ(name_of(first.pid), "tavrin-desktop");
  EXPECT_TRUE(program_of(first.pid).ends_with("(deleted)")) << program_of(first.pid);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// Installed in a folder per version and launched by a link that an update
// points at the new version's folder (a new link renamed over it): the app
// says it was updated, and its restart runs the new version by that link,
// also once the version it ran is gone.
TEST_F(Restart, ARestartFollowsTheLinkTheAppWasLaunchedBy) {
  // Later than this build: the service's version alone asks for no restart.
  tavrin::test::FakeService newer{[] {
    tavrin::test::FakeService::Options options;
    options.version = "999.0.0";
    return options;
  }()};
  const fs::path bin = dir.path / "bin", link = bin / "tavrin-desktop";
  fs::create_directories(bin);
  const auto program = [&](const std::string& version) {
    return dir.path / version / "tavrin-desktop";
  };
  const auto install = [&](const std::string& version) {
    fs::create_directories(dir.path / version);
    fs::copy_file(TAVRIN_DESKTOP_BINARY, program(version));
    fs::create_symlink("../" + version + "/tavrin-desktop", bin / ".tavrin-desktop.new");
    fs::rename(bin / ".tavrin-desktop.new", link);
  };
  install("v1");
  Launch first = started("versioned", {}, link, newer.socket_path());
  const fs::path& errors = first.errors;
  ASSERT_FALSE(HasFailure());
  // What the page of the image running now listed of `event`, `shown` in it.
  const auto listed = [&](std::string_view event, std::string_view shown = {}) {
    const std::vector<std::vector<Listed>> pages = page_lists(errors);
    std::size_t n = 0;
    if (!pages.empty())
      for (const Listed& l : pages.back())
        n += l.event == event && l.shown.find(shown) != std::string::npos;
    return n;
  };
  const auto down = [&] {
    return listed("daemon:ws_state") - listed("daemon:ws_state", "\"connected\"");
  };
  struct Update {
    const char* to;
    const char* from;
    bool from_removed;
  };
  std::size_t images = 1;
  for (const Update u : {Update{"v2", "v1", false}, Update{"v3", "v2", true}}) {
    SCOPED_TRACE(std::string(u.from) + " to " + u.to);
    // The page of the image that runs now listens: a later launch's link
    // reached it. What the app tells it from now on is listed.
    const std::string later_link = "tavrin://channel/before-" + std::string(u.to);
    Launch later = launch_with(newer.socket_path(), later_link, later_link + "\"");
    ASSERT_EQ(wait_exit(later.pid), 0) << log_text();
    // Connected again while the page listens, then cut off: the link's
    // state after that connection comes once its check is over, and a
    // restart the check found needed would have been listed before it.
    const std::size_t ups = listed("daemon:ws_state", "\"connected\"");
    newer.drop_ws();
    ASSERT_TRUE(test::eventually(
        [&] { return listed("daemon:ws_state", "\"connected\"") > ups && newer.ws_open() == 1; },
        30s))
        << shown(page_list(errors));
    newer.set_refuse_ws(true);
    const std::size_t downs = down();
    newer.drop_ws();
    ASSERT_TRUE(test::eventually([&] { return down() > downs; }, 30s)) << shown(page_list(errors));
    EXPECT_EQ(listed("app:restart_required"), 0u) << "before the update";
    install(u.to);
    if (u.from_removed) fs::remove(program(u.from));
    newer.set_refuse_ws(false);
    // Connected again, it checks again: its notice says the app was updated.
    EXPECT_TRUE(test::eventually(
        [&] { return listed("app:restart_required", "\"reason\":\"app_updated\"") == 1; }, 30s))
        << shown(page_list(errors));
    // The notice's button comes before the console's command field.
    const std::size_t loads = page_loads(errors);
    keys_to(first.pid,
            "xdotool mousemove --window \"$w\" 600 30 && xdotool key Tab Tab && "
            "xdotool type --delay 5 'plugin:process|restart'");
    ASSERT_TRUE(ask_restart(first.pid));
    ++images;
    ASSERT_TRUE(test::eventually(
        [&] { return page_loads(errors) > loads && log_has("desktop shell ready", images); }, 30s))
        << log_text();
    EXPECT_EQ(program_of(first.pid), program(u.to).string());
    struct stat running {
    }, installed{};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(first.pid) + "/exe").c_str(), &running), 0);
    ASSERT_EQ(::stat(program(u.to).c_str(), &installed), 0);
    EXPECT_EQ(running.st_ino, installed.st_ino) << "the restart ran another program";
  }
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// The service the app started runs on through a restart, a child of the
// restarted app, which reaps it as it ends as one it started itself.
TEST_F(Restart, TheRestartedAppReapsTheServiceTheImageBeforeStarted) {
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  // Found beside the program, as installed.
  fs::copy_file(TAVRIN_DESKTOP_BINARY, bin / "tavrin-desktop");
  fs::create_symlink(TAVRIN_FAKE_SERVICED_PATH, bin / "tavrin-serviced");
  const std::string tag = "own-service";
  const fs::path errors = dir.path / (tag + ".err");
  Launch first{launch((dir.path / "own.sock").string(), {"tavrin://channel/" + tag}, {}, errors,
                      {{"FAKE_SERVICED_VERSION", std::string(kBuildVersion)}},
                      "exec '" + (bin / "tavrin-desktop").string() + "' \"$@\""),
               errors, "tavrin://channel/" + tag + "\""};
  pid_t service = -1;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (pid_t child : children_now(first.pid))
          if (name_of(child) == "tavrin-serviced") service = child;
        return service != -1 && times_listed(page_list(errors), first.item) == 1 &&
               log_has("shell ready");
      },
      30s))
      << log_text();
  restart(first, 2);
  const std::vector<pid_t> children = children_now(first.pid);
  EXPECT_NE(std::find(children.begin(), children.end(), service), children.end())
      << "the service is no child of the restarted app";
  kill(service, SIGTERM);
  EXPECT_TRUE(test::eventually([&] {
    const std::vector<pid_t> now = children_now(first.pid);
    return std::find(now.begin(), now.end(), service) == now.end();
  })) << "the service ended and was not reaped";
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

// The restart's mark lies in the user's runtime folder, which all of the
// user's sessions share, and stands for the bus it names. While the
// instance on one session's bus restarts, its restarted image held before
// its main, a first start on another session's bus (the same runtime
// folder) becomes the instance there at once, saying nothing of a wait; a
// launch on the restarting instance's own bus waits for the restarted
// image, says after 3 s that the instance restarts and how long at most,
// and hands over to it.
TEST_F(Restart, ARestartHoldsOnlyTheLaunchesOnItsOwnBus) {
  constexpr int kHoldMs = 25'000;
  const Launch first = held_in_a_restart("held", std::chrono::milliseconds(kHoldMs));
  ASSERT_FALSE(HasFailure());
  const fs::path mark = restart_mark();
  const auto held_from = std::chrono::steady_clock::now();

  OwnServer other_bus = own_session_bus();
  ASSERT_FALSE(other_bus.address.empty());
  const fs::path other_errors = dir.path / "other-session.err";
  const Launch other{launch(service.socket_path(), {"tavrin://channel/other-session"}, {},
                            other_errors, {{"DBUS_SESSION_BUS_ADDRESS", other_bus.address}}),
                     other_errors, "tavrin://channel/other-session\""};
  const fs::path same_errors = dir.path / "same-session.err";
  const Launch same{
      launch(service.socket_path(), {"tavrin://channel/same-session"}, {}, same_errors),
      same_errors, "tavrin://channel/same-session\""};

  // The other session's first start: the instance there, its link on its
  // own page at launch, no wait said.
  EXPECT_TRUE(
      test::eventually([&] { return times_listed(page_list(other.errors), other.item) == 1; }, 30s))
      << read_file(other.errors);
  std::printf("the other session's start listed its link %lld ms into the hold (%d ms), %s\n",
              ms_since(held_from), kHoldMs,
              fs::exists(mark) ? "the restart still held" : "the restarted image had its name");
  const std::vector<Listed> other_list = page_list(other.errors);
  if (!other_list.empty()) EXPECT_EQ(other_list.front().from, "at launch") << shown(other_list);
  EXPECT_EQ(read_file(other.errors).find("single instance:"), std::string::npos)
      << "the other session's start waited:\n"
      << read_file(other.errors);

  // The same session's launch, past 3 s: the instance restarts, and the
  // wait holds for at most what is left of the mark's bound.
  std::string said;
  EXPECT_TRUE(test::eventually(
      [&] {
        const std::string text = read_file(same.errors);
        const std::size_t at = text.find("single instance:");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        said = text.substr(at, text.find('\n', at) - at);
        return true;
      },
      30s))
      << read_file(same.errors);
  constexpr std::string_view kWords =
      "single instance: the instance is restarting; this launch waits for it to start again, at "
      "most ";
  std::printf("the same session's launch said: %s\n", said.c_str());
  EXPECT_TRUE(said.starts_with(kWords) && said.ends_with(" s more")) << said;
  if (said.starts_with(kWords)) {
    const int left = std::atoi(said.c_str() + kWords.size());
    EXPECT_GT(left, 0) << said;
    EXPECT_LE(left, 30) << said;
  }

  // The restarted image takes the same session's launch.
  EXPECT_EQ(wait_exit(same.pid, 60s), 0) << read_file(same.errors);
  EXPECT_TRUE(
      test::eventually([&] { return times_listed(page_list(first.errors), same.item) == 1; }, 30s))
      << shown(page_list(first.errors));
  kill(other.pid, SIGTERM);
  EXPECT_EQ(wait_exit(other.pid), 0) << read_file(other.errors);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0) << read_file(first.errors);
}

// A restarted image that hangs before it takes its name back holds a later
// launch no longer than the restart's bound, which the launch's words name,
// whether it came during the bound or after it: then the launch takes the
// name from the image before's connection and is the instance, its link on
// its own page, and the launches after it hand over to it. The restarted
// image, once it comes, hands what it carries over to that launch, which
// stays the instance, and ends 0.
struct PastTheBound {
  const char* name;
  // When the later launch comes, from the mark's showing.
  std::chrono::milliseconds launch_at;
};

void PrintTo(const PastTheBound& row, std::ostream* out) {
  *out << row.name;
}

class RestartPastItsBound : public Restart, public testing::WithParamInterface<PastTheBound> {};

TEST_P(RestartPastItsBound, ALaterLaunchTakesTheNameAndLaterOnesComeToIt) {
  const Launch first = held_in_a_restart("hangs", 40s);
  ASSERT_FALSE(HasFailure());
  const auto held_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(held_from + GetParam().launch_at);
  const fs::path errors = dir.path / "later.err";
  const Launch later{launch(service.socket_path(), {"tavrin://channel/later"}, {}, errors), errors,
                     "tavrin://channel/later\""};

  constexpr std::string_view kWords =
      "single instance: the instance is restarting; this launch waits for it to start again, at "
      "most ";
  if (GetParam().launch_at < 27s) {
    // Its words at 3 s name a bound, and the launch takes the name once that
    // has passed: looked for as each comes, so that a slow start of its
    // window after it counts for neither.
    long long said_at = 0;
    int most = 0;
    ASSERT_TRUE(test::eventually(
        [&] {
          const std::string text = read_file(later.errors);
          const std::size_t at = text.find(kWords);
          if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
          said_at = ms_since(held_from);
          most = std::atoi(text.c_str() + at + kWords.size());
          return true;
        },
        30s))
        << read_file(later.errors);
    EXPECT_GT(most, 0) << read_file(later.errors);
    EXPECT_LE(most, 30) << read_file(later.errors);
    ASSERT_TRUE(test::eventually([&] { return holds_the_instance_name(later.pid); }, 45s))
        << read_file(later.errors);
    const long long named_at = ms_since(held_from);
    std::printf("the later launch said at most %d s at %lld ms and took the name at %lld ms\n",
                most, said_at, named_at);
    // The bus's answer to its ask, and this look's own step, on a busy machine.
    EXPECT_LE(named_at - said_at, most * 1000LL + 1000)
        << "the words named a bound the launch did not keep";
  }

  // Its own page lists its link once the restart's bound has passed, long
  // before its own wait of 60 s would.
  ASSERT_TRUE(
      test::eventually([&] { return times_listed(page_list(later.errors), later.item) == 1; }, 45s))
      << read_file(later.errors);
  const long long listed_at = ms_since(held_from);
  std::printf("the later launch listed its link %lld ms into the hold\n", listed_at);
  EXPECT_LT(listed_at, 36'000);
  EXPECT_TRUE(holds_the_instance_name(later.pid));
  EXPECT_EQ(page_list(later.errors).front().from, "at launch") << shown(page_list(later.errors));
  const std::string said = read_file(later.errors);
  EXPECT_EQ(said.find("did not answer"), std::string::npos) << said;
  EXPECT_TRUE(log_has("had not taken its name back by the restart's bound")) << log_text();
  if (GetParam().launch_at >= 27s)
    EXPECT_EQ(said.find(kWords), std::string::npos) << "it waited for a restart past its bound";

  // The next launch goes to it: it does not take the name again.
  const fs::path next_errors = dir.path / "next.err";
  const Launch next{launch(service.socket_path(), {"tavrin://channel/next"}, {}, next_errors),
                    next_errors, "tavrin://channel/next\""};
  EXPECT_EQ(wait_exit(next.pid, 30s), 0) << read_file(next.errors);
  EXPECT_TRUE(holds_the_instance_name(later.pid)) << "the next launch took the name";
  EXPECT_TRUE(test::eventually(
      [&] {
        return times_listed(page_list(later.errors), next.item) +
                   times_listed(page_list(first.errors), next.item) >=
               1;
      },
      30s));

  // The restarted image comes: it gives way to the launch, whose page keeps
  // its link once, and no page lists the first launch's link again.
  EXPECT_EQ(wait_exit(first.pid, 30s), 0) << log_text();
  constexpr const char* kGivesWay = "hands what it carries over to the one that holds it";
  EXPECT_TRUE(log_has(kGivesWay) || read_file(first.errors).contains(kGivesWay))
      << read_file(first.errors) << log_text();
  EXPECT_TRUE(holds_the_instance_name(later.pid));
  EXPECT_EQ(times_listed(page_list(later.errors), later.item), 1u);
  EXPECT_EQ(times_listed(page_list(first.errors), first.item) +
                times_listed(page_list(later.errors), first.item),
            1u)
      << shown(page_list(later.errors));
  kill(later.pid, SIGTERM);
  EXPECT_EQ(wait_exit(later.pid), 0) << read_file(later.errors);
}

INSTANTIATE_TEST_SUITE_P(Hung, RestartPastItsBound,
                         testing::Values(PastTheBound{"ALaunchDuringTheBound", 0ms},
                                         PastTheBound{"ALaunchPastTheBound", 31'000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// Links and a calendar file launched as the restart begins, all waiting for
// a restarted image held past the restart's bound: at the bound one of them
// takes the name and the others hand over to it, never two instances at
// once; the restarted image, once it comes, hands over to that one too.
// Each item is listed once over all the pages, and every launch ends 0.
TEST_F(Restart, AtALateRestartsBoundOneLaunchTakesTheNameAndTheOthersHandOver) {
  const Launch first = held_in_a_restart("late", 40s);
  ASSERT_FALSE(HasFailure());
  std::vector<Launch> later;
  for (int n = 0; n < 3; ++n)
    later.push_back(launch_item(service.socket_path(), "late-" + std::to_string(n), n));
  // How often the pages of all of them list `item`.
  const auto listed = [&](const std::string& item) {
    std::size_t n = times_listed(page_list(first.errors), item);
    for (const Launch& l : later) n += times_listed(page_list(l.errors), item);
    return n;
  };
  const auto each_once = [&] {
    if (listed(first.item) != 1) return false;
    for (const Launch& l : later)
      if (listed(l.item) != 1) return false;
    return true;
  };
  // One of them the instance, the others handed over to it and ended 0.
  std::optional<Launch> taker;
  ASSERT_TRUE(test::eventually(
      [&] {
        std::size_t running = 0;
        for (const Launch& l : later)
          if (!ended(l.pid)) {
            ++running;
            taker = l;
          }
        return running == 1 && holds_the_instance_name(taker->pid) && each_once();
      },
      60s))
      << log_text();
  for (const Launch& l : later)
    if (l.pid != taker->pid) EXPECT_EQ(wait_exit(l.pid), 0) << read_file(l.errors);
  EXPECT_FALSE(log_has("had not taken its name back by the restart's bound", 2)) << log_text();
  // The restarted image comes and gives way to it.
  EXPECT_EQ(wait_exit(first.pid, 30s), 0) << log_text();
  constexpr const char* kGivesWay = "hands what it carries over to the one that holds it";
  EXPECT_TRUE(log_has(kGivesWay) || read_file(first.errors).contains(kGivesWay))
      << read_file(first.errors) << log_text();
  EXPECT_FALSE(log_has("were not believed")) << log_text();
  EXPECT_TRUE(holds_the_instance_name(taker->pid));
  EXPECT_TRUE(each_once()) << shown(page_list(taker->errors));
  for (const Launch& l : later) {
    const std::string said = read_file(l.errors);
    EXPECT_FALSE(said.contains("was dropped") || said.contains("not handed over")) << said;
  }
  kill(taker->pid, SIGTERM);
  EXPECT_EQ(wait_exit(taker->pid), 0) << read_file(taker->errors);
}

// Launches without a display (no DISPLAY, no Wayland socket) waiting for a
// restarted image held past the restart's bound: none of them takes the
// name at the bound, where it could show no window and would drop what it
// carries. Each hands over to whichever image takes the name, the restarted
// one once it comes, or a launch with a display that took it at the bound,
// and ends 0; each item is listed once over all the pages.
struct WindowlessAtTheBound {
  const char* name;
  int with_a_display;  // launches with one, beside two without
};

void PrintTo(const WindowlessAtTheBound& row, std::ostream* out) {
  *out << row.name;
}

class WindowlessPastTheBound : public Restart,
                               public testing::WithParamInterface<WindowlessAtTheBound> {};

TEST_P(WindowlessPastTheBound, ALaunchWithoutADisplayTakesNoNameAndHandsOver) {
  const Launch first = held_in_a_restart("windowless", 40s);
  ASSERT_FALSE(HasFailure());
  std::vector<Launch> later;
  for (int n = 0; n < 2; ++n) {
    const std::string tag = "windowless-" + std::to_string(n);
    const fs::path errors = dir.path / (tag + ".err");
    const pid_t pid = launch(service.socket_path(), {"tavrin://channel/" + tag}, {}, errors,
                             {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    later.push_back({pid, errors, "tavrin://channel/" + tag + "\""});
  }
  for (int n = 0; n < GetParam().with_a_display; ++n)
    later.push_back(launch_item(service.socket_path(), "shown-" + std::to_string(n), n));
  const auto listed = [&](const std::string& item) {
    std::size_t n = times_listed(page_list(first.errors), item);
    for (const Launch& l : later) n += times_listed(page_list(l.errors), item);
    return n;
  };
  // The windowless all end, handed over; of those with a display, one is
  // the instance from the bound on.
  std::map<pid_t, int> statuses;
  const std::size_t running = GetParam().with_a_display > 0 ? 1 : 0;
  ASSERT_TRUE(await_ended(later, running, statuses, 90s)) << log_text();
  for (const Launch& l : later) {
    SCOPED_TRACE(l.item);
    if (statuses.contains(l.pid)) EXPECT_EQ(statuses[l.pid], 0) << read_file(l.errors);
    const std::string said = read_file(l.errors);
    EXPECT_FALSE(said.contains("no running instance took this launch") ||
                 said.contains("was dropped") || said.contains("not handed over"))
        << said;
    EXPECT_TRUE(test::eventually([&] { return listed(l.item) == 1; }, 30s))
        << shown(page_list(first.errors));
  }
  if (running == 0) {
    // The restarted image took its name back and shows them all.
    EXPECT_TRUE(holds_the_instance_name(first.pid)) << log_text();
    EXPECT_EQ(listed(first.item), 1u);
    kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_exit(first.pid), 0) << log_text();
    return;
  }
  // The one with a display took it; the restarted image gives way to it.
  const Launch& taker = later.back();
  EXPECT_TRUE(holds_the_instance_name(taker.pid)) << log_text();
  EXPECT_EQ(wait_exit(first.pid, 30s), 0) << log_text();
  EXPECT_EQ(listed(first.item), 1u) << shown(page_list(taker.errors));
  kill(taker.pid, SIGTERM);
  EXPECT_EQ(wait_exit(taker.pid), 0) << read_file(taker.errors);
}

INSTANTIATE_TEST_SUITE_P(AtTheBound, WindowlessPastTheBound,
                         testing::Values(WindowlessAtTheBound{"OnlyLaunchesWithoutADisplayWait", 0},
                                         WindowlessAtTheBound{"ALaunchWithADisplayWaitsBesideThem",
                                                              1}),
                         [](const auto& info) { return std::string(info.param.name); });

// No restart runs, so no mark stands where launches look: none of them asks
// the bus for its id, which a busy bus may be slow to tell (this one never
// tells it). The first start and a later link go as on any bus, and nothing
// says the id went untold.
TEST_F(Restart, ALaunchThatFindsNoMarkDoesNotAskTheBusForItsId) {
  BusThatKeepsItsId bus(dir.path / "keeps-its-id");
  ASSERT_TRUE(bus.ok());
  const EnvChanges env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  Launch first = started("no-mark", env);
  ASSERT_FALSE(HasFailure());
  const fs::path later_errors = dir.path / "no-mark-later.err";
  const Launch later{
      launch(service.socket_path(), {"tavrin://channel/no-mark-later"}, {}, later_errors, env),
      later_errors, "tavrin://channel/no-mark-later\""};
  EXPECT_EQ(wait_exit(later.pid, 60s), 0) << read_file(later.errors);
  EXPECT_TRUE(
      test::eventually([&] { return times_listed(page_list(first.errors), later.item) == 1; }, 30s))
      << shown(page_list(first.errors));
  constexpr const char* kUntold = "the session bus did not tell its id";
  EXPECT_FALSE(log_has(kUntold)) << log_text();
  EXPECT_FALSE(read_file(later.errors).contains(kUntold)) << read_file(later.errors);
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0) << log_text();
}

// The display gone while the app restarts (new connections to it fail, the
// app's own still works): the restarted image, the instance that ran, ends
// as the display's loss ends it, with status 1 and its line in the log.
TEST_F(Restart, ARestartedImageWithoutADisplayEndsAsTheDisplaysLoss) {
  // Its path socket alone: once that is moved away, DISPLAY names no server
  // (its number has no abstract socket, of it or of any other).
  tavrin::test::OwnXvfb x(
      {"-nolisten", "tcp", "-nolisten", "local", "-screen", "0", "1280x1024x24"});
  ASSERT_FALSE(x.display().empty()) << x.problem();
  // Moved into the test's folder, it goes with the folder.
  const std::string socket = x.socket(), gone = (dir.path / "display-socket").string();
  Launch first =
      started("no-display", {{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", std::nullopt}});
  const std::string on_display = "export DISPLAY=" + x.display() + "; ";
  const std::string shown = on_display + "xdotool search --pid " + std::to_string(first.pid) +
                            " --onlyvisible >/dev/null";
  ASSERT_TRUE(test::eventually([&] { return std::system(shown.c_str()) == 0; }));
  const std::string window =
      "$(xdotool search --pid " + std::to_string(first.pid) + " --onlyvisible | head -n1)";
  ASSERT_EQ(
      std::system((on_display + "xdotool mousemove --window " + window + kTypeRestart).c_str()), 0);
  // One xdotool moves the socket away and only then sends the Return, over
  // the connection it opened before: the restart is asked once the display
  // takes no new client.
  ASSERT_EQ(std::system((on_display + "xdotool exec --sync --args 3 mv " + socket + " " + gone +
                         " key Return")
                            .c_str()),
            0);
  EXPECT_EQ(wait_exit(first.pid), 1) << log_text();
  EXPECT_TRUE(log_has("the app restarts")) << log_text();
  EXPECT_TRUE(
      log_has("the display went away (the restarted app could not connect to it) while "
              "the app started: it ends"))
      << log_text();
}

// A descriptor of this process that the next launch inherits at its own
// number, while it lives: a copy of `fd`, not close-on-exec.
class Inherited {
 public:
  explicit Inherited(int fd) : fd_(::dup(fd)) {}
  ~Inherited() {
    if (fd_ >= 0) ::close(fd_);
  }
  Inherited(const Inherited&) = delete;
  Inherited& operator=(const Inherited&) = delete;
  int fd() const { return fd_; }
  std::string number() const { return std::to_string(fd_); }
  // Whether `pid` holds it at its number: the same file.
  bool held_by(pid_t pid) const {
    std::error_code a, b;
    const auto theirs = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + number(), a);
    const auto ours = fs::read_symlink("/proc/self/fd/" + number(), b);
    return !a && !b && theirs == ours;
  }

 private:
  int fd_;
};

// The unique name that holds the instance's name on this session's bus;
// empty where none does.
std::string instance_name_owner() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return {};
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kTheInstancesName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  g_object_unref(bus);
  if (!owned) return {};
  const gchar* owner = nullptr;
  g_variant_get(owned, "(&s)", &owner);
  const std::string out = owner ? owner : "";
  g_variant_unref(owned);
  return out;
}

// The restart's variables, forged in a later launch's environment: the bus's
// descriptor alone or with the others, garbage or a real descriptor (a
// file's), or a fresh connection to this very bus, past its Hello or not
// even authenticated, the form naming the instance's connection or that
// one. Each launch is the later launch it is: it hands over and ends 0, its
// link listed once on the instance's page, which keeps its own link once
// and its name. The same through xdg-dbus-proxy, where the bus gives the
// proxy's process for every connection, the instance's and the forged one's
// alike.
class ForgedRestart : public Restart, public testing::WithParamInterface<bool> {};

TEST_P(ForgedRestart, ALaterLaunchWithForgedRestartVariablesHandsOver) {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(session, nullptr);
  std::optional<XdgDbusProxy> proxy;
  EnvChanges on_bus;
  if (GetParam()) {
    proxy.emplace(dir.path / "proxied-bus", session);
    ASSERT_TRUE(proxy->ok());
    on_bus["DBUS_SESSION_BUS_ADDRESS"] = proxy->address();
  }
  const std::string address = proxy ? proxy->address() : std::string(session);
  Launch first = started("forged-later", on_bus);
  ASSERT_FALSE(HasFailure());
  const fs::path file = dir.path / "a-file";
  std::ofstream(file) << "not a bus\n";
  const UniqueFd opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const Inherited real(opened.get());
  const std::string instance = instance_name_owner();
  ASSERT_FALSE(instance.empty());
  // What names the fresh connection: none, the instance's unique name, its
  // own.
  enum class Names { Nothing, TheInstance, Itself };
  struct Case {
    const char* what;
    bool all_three;
    std::string bus;
    // A fresh connection to this bus: past its Hello, or no more than
    // connected.
    std::optional<bool> fresh_past_hello;
    Names names = Names::Nothing;
    // Ctrl+C once it was not believed, the instance stopped: it ends on it
    // as the later launch it is, never held for a restarted image's set-up.
    bool interrupted = false;
  };
  const Case cases[] = {
      {"garbage on the bus", false, "garbage"},
      {"a real descriptor on the bus", false, real.number()},
      {"all three, garbage on the bus", true, "garbage"},
      {"all three, a real descriptor on the bus", true, real.number()},
      {"all three, a fresh connection naming the instance's", true, {}, true, Names::TheInstance},
      {"all three, a fresh connection naming itself", true, {}, true, Names::Itself},
      {"all three, a socket to the bus not authenticated", true, {}, false},
      {"all three, a fresh connection naming the instance's, then Ctrl+C",
       true,
       {},
       true,
       Names::TheInstance,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Inherited> fresh;
    std::string fresh_name;
    if (c.fresh_past_hello) {
      GError* error = nullptr;
      GIOStream* stream = nullptr;
      GDBusConnection* connection = nullptr;
      if (*c.fresh_past_hello) {
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(connection, nullptr) << error->message;
        fresh_name = g_dbus_connection_get_unique_name(connection);
        stream = g_dbus_connection_get_stream(connection);
      } else {
        stream = g_dbus_address_get_stream_sync(address.c_str(), nullptr, nullptr, &error);
        ASSERT_NE(stream, nullptr) << error->message;
      }
      fresh.emplace(g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream))));
      // Its copy alone stays open: nothing of this process reads from it.
      if (connection) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
      } else {
        g_object_unref(stream);
      }
    }
    const std::string link = "tavrin://channel/forged-" + std::to_string(++n);
    EnvChanges env = on_bus;
    env["WEBVIEW_RESTARTED_ON_BUS"] = fresh ? fresh->number() : c.bus;
    if (c.all_three) {
      env["WEBVIEW_RESTARTED"] = "tavrin-desktop";
      env["WEBVIEW_RESTART_MARKS"] = c.names == Names::TheInstance ? "v2,exec=1,owner=" + instance
                                     : c.names == Names::Itself    ? "v2,exec=1,owner=" + fresh_name
                                                                   : "v2,exec=1," + real.number();
    }
    const fs::path errors = dir.path / ("forged-" + std::to_string(n) + ".err");
    if (c.interrupted) ASSERT_EQ(kill(first.pid, SIGSTOP), 0);
    const pid_t later = launch(service.socket_path(), {link}, {}, errors, env);
    if (c.interrupted) {
      EXPECT_TRUE(test::eventually([&] { return read_file(errors).contains("were not believed"); }))
          << read_file(errors);
      kill(later, SIGINT);
      EXPECT_EQ(wait_exit(later), 128 + SIGINT) << read_file(errors);
      EXPECT_TRUE(read_file(errors).contains("SIGINT came")) << read_file(errors);
      ASSERT_EQ(kill(first.pid, SIGCONT), 0);
      continue;
    }
    EXPECT_EQ(wait_exit(later), 0) << read_file(errors) << log_text();
    EXPECT_TRUE(test::eventually([&] {
      return times_listed(page_list(first.errors), link + "\"") == 1;
    })) << shown(page_list(first.errors));
    EXPECT_EQ(times_listed(page_list(first.errors), first.item), 1u)
        << shown(page_list(first.errors));
    EXPECT_EQ(instance_name_owner(), instance) << log_text();
    // Believed as far as the socket goes, and not by the bus's word.
    if (fresh)
      EXPECT_TRUE(read_file(errors).contains(
          "the restart's variables in this launch's environment were not believed"))
          << read_file(errors);
  }
  EXPECT_FALSE(log_has("took its name back")) << log_text();
  kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0) << log_text();
}

INSTANTIATE_TEST_SUITE_P(OnTheBus, ForgedRestart, testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "ThroughXdgDbusProxy" : "Direct");
                         });

// A first start whose environment holds the restart's variables, forged, is
// a first start: without a session bus it runs on its own and shows its
// link (it is no restarted image whose bus went); on the bus, the socket
// the forged variables name (a connection to another session's bus) is
// left open, and it becomes the instance.
TEST_F(Restart, AFirstStartWithForgedRestartVariablesIsAFirstStart) {
  OwnServer other_bus = own_session_bus();
  ASSERT_FALSE(other_bus.address.empty());
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      other_bus.address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  const Inherited to_other(g_socket_get_fd(
      g_socket_connection_get_socket(G_SOCKET_CONNECTION(g_dbus_connection_get_stream(other)))));
  struct Case {
    const char* what;
    bool on_the_bus;
    std::string bus;
  };
  const Case cases[] = {
      {"without a bus, garbage on the bus", false, "garbage"},
      {"on the bus, another session's bus's socket", true, to_other.number()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = "forged-first-" + std::to_string(++n);
    EnvChanges env{{"WEBVIEW_RESTARTED", "tavrin-desktop"},
                   {"WEBVIEW_RESTARTED_ON_BUS", c.bus},
                   {"WEBVIEW_RESTART_MARKS", "v2,exec=1"}};
    if (!c.on_the_bus)
      env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir.path / "no-bus").string();
    Launch first = started(tag, env);
    EXPECT_EQ(page_list(first.errors).empty() ? "" : page_list(first.errors).front().from,
              "at launch")
        << shown(page_list(first.errors));
    if (c.on_the_bus) {
      EXPECT_TRUE(holds_the_instance_name(first.pid)) << log_text();
      EXPECT_TRUE(to_other.held_by(first.pid)) << "the other session's bus socket was closed";
    }
    kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_exit(first.pid), 0) << log_text();
  }
  g_object_unref(other);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
