#include "webview/restart_mark.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/refuse_calls.hpp"

namespace tavrin::webview {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two buses' ids, as org.freedesktop.DBus.GetId gives them.
constexpr std::string_view kBus = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherBus = "fedcba9876543210fedcba9876543210";

struct MarkDir {
  fs::path path = fs::temp_directory_path() / ("restart-mark-" + std::to_string(::getpid()));
  MarkDir() { fs::create_directories(path); }
  ~MarkDir() { fs::remove_all(path); }
  fs::path mark() const { return restart_mark_path(path, "org.tavrin.Desktop.SingleInstance"); }
  std::size_t files() const {
    return std::size_t(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
  }
};

long long boot_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// A process of its own that writes the mark at `file` for kBus and holds it
// until the test lets it go, in a pid namespace of its own where
// `own_namespace` (it is process 1 there). Ended and waited for by its owner.
class Writer {
 public:
  Writer(const fs::path& file, bool own_namespace) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (own_namespace) {
        if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
          ::_exit(3);
        // The first child in a new pid namespace is its process 1.
        const pid_t inner = ::fork();
        if (inner < 0) ::_exit(4);
        if (inner > 0) {
          int status = 0;
          ::waitpid(inner, &status, 0);
          ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
        }
        if (::getpid() != 1) ::_exit(6);
      }
      auto mark = RestartMark::write(file, kBus);
      const char said = mark ? 'y' : 'n';
      (void)!::write(ready[1], &said, 1);
      char c = 0;
      (void)!::read(hold[0], &c, 1);  // until the test closes its end
      ::_exit(mark ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char said = 0;
    written_ = ::read(ready[0], &said, 1) == 1 && said == 'y';
    ::close(ready[0]);
  }
  ~Writer() { end(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  bool written() const { return written_; }
  // Lets it go and waits for it; its exit status.
  int end() {
    if (hold_ >= 0) ::close(std::exchange(hold_, -1));
    if (pid_ <= 0) return status_;
    int raw = 0;
    ::waitpid(std::exchange(pid_, -1), &raw, 0);
    return status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool written_ = false;
  int status_ = -1;
};

// The mark is live while a process holds it: the one that wrote it, until
// it removes it or ends; a bound past leaves none.
TEST(RestartMark, IsLiveWhileItsWriterHoldsIt) {
  MarkDir dir;
  EXPECT_EQ(dir.mark().filename(), "org.tavrin.Desktop.SingleInstance.restarting");
  EXPECT_FALSE(restart_mark_live(dir.mark(), kBus)) << "no file";

  {
    Writer other(dir.mark(), false);
    ASSERT_TRUE(other.written());
    EXPECT_TRUE(restart_mark_live(dir.mark(), kBus)) << "held by another process";
    EXPECT_EQ(fs::status(dir.mark()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(other.end(), 0);
    EXPECT_TRUE(fs::exists(dir.mark()));
    EXPECT_FALSE(restart_mark_live(dir.mark(), kBus)) << "its writer ended";
  }

  auto own = RestartMark::write(dir.mark(), kBus);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_TRUE(restart_mark_live(dir.mark(), kBus));
  EXPECT_EQ(::fcntl(own->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  own->remove();
  EXPECT_FALSE(fs::exists(dir.mark()));
  EXPECT_EQ(dir.files(), 0u) << "a temporary file was left";

  auto brief = RestartMark::write(dir.mark(), kBus, 30ms);
  ASSERT_TRUE(brief);
  EXPECT_TRUE(test::eventually([&] { return !restart_mark_live(dir.mark(), kBus); }))
      << "its bound passed";
}

// A mark holds only on the bus it names: the user's runtime folder is
// shared by all of the user's sessions, each on a bus of its own. A launch
// that knows no bus of its own believes none, and a mark is written only
// for a bus it can name. While it holds, it tells how long at most.
TEST(RestartMark, HoldsOnlyOnTheBusItNames) {
  MarkDir dir;
  auto mark = RestartMark::write(dir.mark(), kBus, 20s);
  ASSERT_TRUE(mark) << mark.error().text();
  const auto left = restart_mark_left(dir.mark(), kBus);
  ASSERT_TRUE(left) << "on the bus it names";
  EXPECT_LE(*left, 20s);
  EXPECT_GT(*left, 10s);
  EXPECT_FALSE(restart_mark_left(dir.mark(), kOtherBus)) << "on another bus";
  EXPECT_FALSE(restart_mark_left(dir.mark(), "")) << "on a bus whose id is not known";
  mark->remove();

  for (const std::string_view bus : {std::string_view(), kBus.substr(2), std::string_view("-")}) {
    SCOPED_TRACE("bus id '" + std::string(bus) + "'");
    EXPECT_FALSE(RestartMark::write(dir.mark(), bus));
    EXPECT_EQ(dir.files(), 0u) << "a mark naming no bus was left";
  }
}

// A restart is overdue once its bound passed with its mark still held (the
// restarted image removes it as it takes the name back): not while the
// bound holds, nor once nobody holds the lock, nor on another bus.
TEST(RestartMark, IsOverdueOnlyWhileHeldPastItsBound) {
  MarkDir dir;
  const fs::path at = dir.mark();
  const long long now = boot_ms();
  const auto held = [&](long long written, long long until) {
    std::ofstream(at) << "restarting " << kBus << " " << written << " " << until << "\n";
    const int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return UniqueFd(fd);
  };
  EXPECT_FALSE(restart_mark_overdue(at, kBus)) << "no file";
  {
    UniqueFd lock = held(now - 40'000, now - 10'000);
    EXPECT_TRUE(restart_mark_overdue(at, kBus)) << "held past its bound";
    EXPECT_FALSE(restart_mark_live(at, kBus));
    EXPECT_FALSE(restart_mark_overdue(at, kOtherBus)) << "another bus's";
  }
  EXPECT_FALSE(restart_mark_overdue(at, kBus)) << "its holder let it go";
  {
    UniqueFd lock = held(now, now + 20'000);
    EXPECT_FALSE(restart_mark_overdue(at, kBus)) << "its bound holds";
  }
  {
    UniqueFd lock = held(now - 90'000, now);
    EXPECT_FALSE(restart_mark_overdue(at, kBus))
        << "a bound further than a mark's from its writing";
  }
  auto brief = RestartMark::write(at, kBus, 30ms);
  ASSERT_TRUE(brief);
  EXPECT_TRUE(test::eventually([&] { return restart_mark_overdue(at, kBus); }))
      << "a mark this process wrote, past its bound";
  brief->remove();
  EXPECT_FALSE(restart_mark_overdue(at, kBus)) << "removed";
}

// Only a regular file of the user's, holding a mark's few bytes, is read;
// whatever else stands there (a FIFO, a link, a link to standard input, a
// folder), a mark of another form (an older app's, which names no bus),
// another bus's, and a mark whose bound lies further than a mark's from its
// writing or whose lock nobody holds, leaves no restart under way, at once.
TEST(RestartMark, IsReadAsUntrustedInput) {
  MarkDir dir;
  const fs::path at = dir.mark();
  const long long now = boot_ms();
  const auto text = [](long long written, long long until, std::string_view bus = kBus) {
    return "restarting " + std::string(bus) + " " + std::to_string(written) + " " +
           std::to_string(until) + "\n";
  };
  // Writes `content` at `at` and holds a lock on it, as a writer would.
  const auto held = [&](const std::string& content) {
    std::ofstream(at) << content;
    const int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return UniqueFd(fd);
  };
  {
    UniqueFd lock = held(text(now, now + 20'000));
    EXPECT_TRUE(restart_mark_live(at, kBus)) << "a sound mark, held";
  }

  struct Case {
    const char* what;
    std::function<UniqueFd()> make;
  };
  const auto target = dir.path / "target";
  const Case cases[] = {
      {"a FIFO",
       [&] {
         ::mkfifo(at.c_str(), 0600);
         return UniqueFd();
       }},
      {"a link to a sound mark, held",
       [&] {
         std::ofstream(target) << text(now, now + 20'000);
         const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
         (void)::flock(fd, LOCK_EX | LOCK_NB);
         fs::create_symlink(target, at);
         return UniqueFd(fd);
       }},
      {"a link to standard input",
       [&] {
         fs::create_symlink("/dev/stdin", at);
         return UniqueFd();
       }},
      {"a link to a FIFO",
       [&] {
         ::mkfifo(target.c_str(), 0600);
         fs::create_symlink(target, at);
         return UniqueFd();
       }},
      {"a folder",
       [&] {
         fs::create_directories(at / "inside");
         return UniqueFd();
       }},
      {"a sound mark nobody holds",
       [&] {
         std::ofstream(at) << text(now, now + 20'000);
         return UniqueFd();
       }},
      {"a bound far ahead", [&] { return held(text(now, now + 3'600'000)); }},
      {"a bound further than a mark's from its writing",
       [&] { return held(text(now - 40'000, now + 1'000)); }},
      {"a writing to come", [&] { return held(text(now + 60'000, now + 61'000)); }},
      {"a bound past", [&] { return held(text(now - 2'000, now - 1'000)); }},
      {"an older app's mark", [&] { return held("4242 123456 " + std::to_string(now + 9'000)); }},
      {"an older app's mark that names no bus",
       [&] {
         return held("restarting " + std::to_string(now) + " " + std::to_string(now + 20'000) +
                     "\n");
       }},
      {"another bus's mark", [&] { return held(text(now, now + 20'000, kOtherBus)); }},
      {"more than a mark's bytes",
       [&] { return held(text(now, now + 20'000) + std::string(100, ' ')); }},
      {"garbage", [&] { return held("restarting soon\n"); }},
      {"nothing", [&] { return held(""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(at, ec);
    fs::remove(target, ec);
    UniqueFd kept = c.make();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(restart_mark_live(at, kBus));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "it waited on what stands there";
  }
}

// The lock tells, not a process number: a mark written in a pid namespace
// of its own (as a sandboxed install runs, sharing the runtime folder) is
// live while its writer runs, and not once it ended.
TEST(RestartMark, AMarkFromAnotherPidNamespaceHoldsWhileItsWriterRuns) {
  MarkDir dir;
  Writer sandboxed(dir.mark(), true);
  if (!sandboxed.written()) {
    const int status = sandboxed.end();
    if (status == 3) GTEST_SKIP() << "no pid namespace of its own can be made here";
    FAIL() << "the writer in its own pid namespace ended with " << status;
  }
  EXPECT_TRUE(restart_mark_live(dir.mark(), kBus));
  EXPECT_EQ(sandboxed.end(), 0);
  EXPECT_FALSE(restart_mark_live(dir.mark(), kBus));
}

// The restarted image takes over the marks the image before passed on: only
// descriptors of the user's regular files are taken (never a standard
// stream), each made close-on-exec, and a mark is adopted only by the file
// it stands for, whose removal leaves another's replacement alone.
TEST(RestartMark, TheRestartedImageTakesOverWhatWasPassedOn) {
  MarkDir dir;
  int passed = -1;
  {
    auto mark = RestartMark::write(dir.mark(), kBus);
    ASSERT_TRUE(mark);
    // As the exec leaves it: open, not close-on-exec. The writer's own goes,
    // and this one holds the lock on.
    passed = ::dup(mark->fd());
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text =
      "0,1,2," + std::to_string(ends[0]) + ",x," + std::to_string(passed) + ",";
  ::setenv("RESTART_MARK_TEST_FDS", text.c_str(), 1);
  EXPECT_EQ(inherited_restart_marks("RESTART_MARK_TEST_FDS"), std::vector<int>{passed});
  ::unsetenv("RESTART_MARK_TEST_FDS");
  EXPECT_EQ(::fcntl(passed, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(restart_marks_text({}), "");
  EXPECT_EQ(restart_marks_text({}, ":1.42"), "owner=:1.42");

  EXPECT_FALSE(RestartMark::adopt(dir.path / "another", passed)) << "not that file's";
  auto adopted = RestartMark::adopt(dir.mark(), passed);
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(restart_mark_live(dir.mark(), kBus));
  adopted->remove();
  EXPECT_FALSE(fs::exists(dir.mark()));

  // A mark that another's replaced is not removed by the one it replaced.
  auto first = RestartMark::write(dir.mark(), kBus);
  ASSERT_TRUE(first);
  Writer other(dir.mark(), false);
  ASSERT_TRUE(other.written());
  first->remove();
  EXPECT_TRUE(restart_mark_live(dir.mark(), kBus)) << "removed another's mark";
}

// A listening unix socket at `path` (or, from "@", at that abstract name).
UniqueFd unix_listener(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path.starts_with('@')) address.sun_path[0] = '\0';
  const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd.get(), 8) != 0)
    return UniqueFd();
  return fd;
}

// A connection to the unix socket `path` (or abstract name "@...").
UniqueFd unix_client(const std::string& path, int type = SOCK_STREAM) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path.starts_with('@')) address.sun_path[0] = '\0';
  const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) return UniqueFd();
  return fd;
}

// A listening TCP socket on the loopback, and a connection to it.
struct TcpPair {
  UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  UniqueFd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  TcpPair() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener.get(), 8) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size) != 0)
      return;
    port = ntohs(address.sin_port);
  }
};

// A D-Bus address value with every byte %-escaped, as an address may give it.
std::string all_escaped(std::string_view value) {
  std::string out;
  char hex[4];
  for (const char c : value) {
    std::snprintf(hex, sizeof hex, "%%%02x", unsigned(static_cast<unsigned char>(c)));
    out += hex;
  }
  return out;
}

// The bus's socket that crosses a restart's exec is one connected to the
// session's bus, the one its address names (any of its entries, a value
// escaped, the socket file reached by another road): a pair's end, one
// connected to another bus (another session's), one not connected, an
// accepted one, no socket at all, or an address cut or unknown, is not.
TEST(RestartMark, TheBusSocketIsOneConnectedToTheBusItsAddressNames) {
  MarkDir dir;
  const std::string bus = (dir.path / "bus").string();
  const std::string other = (dir.path / "other-bus").string();
  const std::string abstract = "@restart-mark-test-" + std::to_string(::getpid());
  fs::create_directory_symlink(dir.path, dir.path / "by-a-link");
  const UniqueFd listener = unix_listener(bus), other_listener = unix_listener(other),
                 abstract_listener = unix_listener(abstract);
  ASSERT_GE(listener.get(), 0);
  ASSERT_GE(other_listener.get(), 0);
  ASSERT_GE(abstract_listener.get(), 0);
  const UniqueFd to_bus = unix_client(bus), to_other = unix_client(other),
                 to_abstract = unix_client(abstract);
  const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd pair_end(pair[0]), pair_other(pair[1]);
  const UniqueFd file(::open(bus.c_str(), O_PATH | O_CLOEXEC));
  const TcpPair tcp;
  ASSERT_NE(tcp.port, 0);
  const std::string path = "unix:path=" + bus;
  const std::string tcp_at = "tcp:host=127.0.0.1,port=" + std::to_string(tcp.port);
  struct Case {
    const char* what;
    int fd;
    std::string address;
    bool is;
  };
  const Case cases[] = {
      {"the bus's", to_bus.get(), path, true},
      {"the bus's, its address with a guid", to_bus.get(),
       path + ",guid=0123456789abcdef0123456789abcdef", true},
      {"the bus's, its address's second entry", to_bus.get(), "unix:abstract=nothing;" + path,
       true},
      {"the bus's, its path escaped", to_bus.get(), "unix:path=" + all_escaped(bus), true},
      {"the bus's, its path by a link", to_bus.get(),
       "unix:path=" + (dir.path / "by-a-link" / "bus").string(), true},
      {"at an abstract name", to_abstract.get(), "unix:abstract=" + abstract.substr(1), true},
      {"on the loopback", tcp.client.get(), tcp_at, true},
      {"another bus's", to_other.get(), path, false},
      {"the bus's, another address", to_bus.get(), "unix:path=" + other, false},
      {"the bus's, an address cut in an escape", to_bus.get(), path + "%2", false},
      {"the bus's, no address", to_bus.get(), "", false},
      {"the bus's, another abstract name", to_abstract.get(), "unix:abstract=other", false},
      {"on the loopback, another port", tcp.client.get(),
       "tcp:host=127.0.0.1,port=" + std::to_string(tcp.port + 1), false},
      {"accepted by the bus's listener", accepted.get(), path, false},
      {"a pair's end", pair_end.get(), path, false},
      {"the listener, connected to nothing", listener.get(), path, false},
      {"no socket", file.get(), path, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0);
    EXPECT_EQ(socket_of_the_bus(c.fd, c.address), c.is);
  }
}

// Made as the exec leaves a descriptor: open, not close-on-exec.
int as_passed(int fd) {
  const int passed = ::dup(fd);
  return passed;
}

bool close_on_exec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// What a restart passes on is believed only together, and only where its
// bus's descriptor is a socket connected to this session's bus: then both
// descriptors are taken (close-on-exec) and the form's exec moment read,
// also from the form of the version before (the descriptors alone, no
// moment). Any one missing, forged (garbage, a standard stream, a file's
// descriptor, another bus's socket) or no bus known: nothing is believed,
// and what the variables name is left as it was. An image of the version
// before, reading this version's form, finds the marks' descriptors alone.
TEST(RestartMark, WhatARestartPassedOnIsBelievedOnlyTogether) {
  MarkDir dir;
  const std::string bus = (dir.path / "bus").string();
  const std::string address = "unix:path=" + bus;
  const UniqueFd listener = unix_listener(bus);
  const UniqueFd other_listener = unix_listener((dir.path / "other-bus").string());
  ASSERT_GE(listener.get(), 0);
  const UniqueFd to_bus = unix_client(bus),
                 to_other = unix_client((dir.path / "other-bus").string());
  auto mark = RestartMark::write(dir.mark(), kBus);
  ASSERT_TRUE(mark);
  const UniqueFd socket(as_passed(to_bus.get())), other(as_passed(to_other.get())),
      marked(as_passed(mark->fd()));
  const std::string fd = std::to_string(socket.get()), marks = std::to_string(marked.get());
  const auto exec_at = std::chrono::steady_clock::now() - 5ms;
  const std::string form = restart_form_text(exec_at, marks);
  EXPECT_EQ(form, "v2,exec=" +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         exec_at.time_since_epoch())
                                         .count()) +
                      "," + marks);
  // With the unique name of the connection that crosses the exec, as the
  // single instance writes it.
  const std::string owned = restart_form_text(exec_at, "owner=:1.42," + marks);
  for (const std::string& text : {form, owned}) {
    ::setenv("RESTART_MARK_TEST_FORM", text.c_str(), 1);
    EXPECT_EQ(inherited_restart_marks("RESTART_MARK_TEST_FORM"), std::vector<int>{marked.get()})
        << "as the version before reads " << text;
  }
  ::unsetenv("RESTART_MARK_TEST_FORM");

  const auto as_passed_again = [&] {
    for (int passed : {socket.get(), other.get(), marked.get()}) ::fcntl(passed, F_SETFD, 0);
  };
  struct Case {
    const char* what;
    const char* name;
    std::string bus;
    const char* form;
    std::string address;
  };
  const std::string future = restart_form_text(std::chrono::steady_clock::now() + 1h, marks);
  const std::string other_fd = std::to_string(other.get());
  const Case forged[] = {
      {"no name", nullptr, fd, form.c_str(), address},
      {"no bus", "tavrin-desktop", "", form.c_str(), address},
      {"no form", "tavrin-desktop", fd, nullptr, address},
      {"garbage on the bus", "tavrin-desktop", "garbage", form.c_str(), address},
      {"a sign", "tavrin-desktop", "+" + fd, form.c_str(), address},
      {"more than a number", "tavrin-desktop", fd + " ", form.c_str(), address},
      {"a standard stream", "tavrin-desktop", "1", form.c_str(), address},
      {"a file's descriptor", "tavrin-desktop", marks, form.c_str(), address},
      {"another bus's socket", "tavrin-desktop", other_fd, form.c_str(), address},
      {"no bus known", "tavrin-desktop", fd, form.c_str(), ""},
  };
  for (const Case& c : forged) {
    SCOPED_TRACE(c.what);
    as_passed_again();
    const std::string bus_text = c.bus;
    EXPECT_FALSE(
        passed_restart(c.name, c.bus.empty() ? nullptr : bus_text.c_str(), c.form, c.address));
    for (int passed : {socket.get(), other.get(), marked.get()})
      EXPECT_FALSE(close_on_exec(passed)) << passed << " was touched";
  }

  struct Believed {
    const char* what;
    std::string form;
    bool has_exec_at;
    std::string owner = {};
  };
  const Believed believed[] = {
      {"this version's form", form, true},
      {"this version's form, naming the connection", owned, true, ":1.42"},
      {"the version before's form", marks, false},
      {"an exec moment to come, not believed", future, false},
  };
  for (const Believed& c : believed) {
    SCOPED_TRACE(c.what);
    as_passed_again();
    const auto passed = passed_restart("tavrin-desktop", fd.c_str(), c.form.c_str(), address);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->name, "tavrin-desktop");
    EXPECT_EQ(passed->bus, socket.get());
    EXPECT_EQ(passed->marks, std::vector<int>{marked.get()});
    EXPECT_EQ(passed->exec_at.has_value(), c.has_exec_at);
    EXPECT_EQ(passed->owner, c.owner);
    if (passed->exec_at)
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(
                    passed->exec_at->time_since_epoch()),
                std::chrono::duration_cast<std::chrono::milliseconds>(exec_at.time_since_epoch()));
    EXPECT_TRUE(close_on_exec(socket.get()));
    EXPECT_TRUE(close_on_exec(marked.get()));
    EXPECT_FALSE(close_on_exec(other.get())) << "another bus's socket was touched";
  }
}

// Sets `name` to `value` (unset where none) while it lives.
class EnvSet {
 public:
  EnvSet(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~EnvSet() { was_ ? ::setenv(name_, was_->c_str(), 1) : ::unsetenv(name_); }
  EnvSet(const EnvSet&) = delete;
  EnvSet& operator=(const EnvSet&) = delete;

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// The session bus is the one its variable names, else the socket "bus" in
// the user's runtime folder, as GLib finds it; no bus is started for it.
TEST(RestartMark, TheSessionBusIsFoundAsGLibFindsIt) {
  MarkDir dir;
  const UniqueFd listener = unix_listener((dir.path / "bus").string());
  ASSERT_GE(listener.get(), 0);
  {
    const EnvSet address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/elsewhere/bus");
    EXPECT_EQ(session_bus_address(), "unix:path=/run/elsewhere/bus");
  }
  const EnvSet no_address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  {
    const EnvSet runtime("XDG_RUNTIME_DIR", dir.path.string());
    const std::string found = session_bus_address();
    const UniqueFd to_bus = unix_client((dir.path / "bus").string());
    EXPECT_TRUE(socket_of_the_bus(to_bus.get(), found)) << found;
  }
  const EnvSet runtime("XDG_RUNTIME_DIR", (dir.path / "no-such-folder").string());
  EXPECT_EQ(session_bus_address(), "");
}

// A child that shows which descriptors it inherited: `cat` reading a pipe
// whose writing end this process holds, until that closes.
struct Inheritor {
  pid_t pid = -1;
  int writing = -1;
  Inheritor() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    char cat[] = "cat";
    char* argv[] = {cat, nullptr};
    // Returns once the child has run its program.
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    writing = ends[1];
  }
  ~Inheritor() {
    ::close(writing);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
  // Whether it holds `fd` as this process does: the same file at its number.
  bool holds(int fd) const {
    std::error_code a, b;
    const auto theirs =
        fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), a);
    const auto ours = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), b);
    return !a && !b && theirs == ours;
  }
};

// An image before that had no bus passes its name and its form alone:
// believed only where the form is this version's with the exec's moment and
// the attempt at the session bus, asked last, finds none, as the image
// before found none; a bus that answers now, a bus's variable beside it, or
// a form without that moment or of one to come, is no such restart, and the
// bus is not asked where the variables alone say so.
TEST(RestartMark, ARestartWithoutABusIsBelievedOnlyWhereNoBusAnswers) {
  const auto later = std::chrono::duration_cast<std::chrono::milliseconds>(
      (std::chrono::steady_clock::now() + std::chrono::minutes(1)).time_since_epoch());
  const std::string form = "v2,exec=1";
  struct Case {
    const char* what;
    const char* bus;
    std::string form;
    bool a_bus_answers;
    bool believed;
    bool bus_asked;
  };
  const Case cases[] = {
      {"no bus answers", nullptr, form, false, true, true},
      {"a bus answers", nullptr, form, true, false, true},
      {"a bus's variable beside it", "7", form, false, false, false},
      {"a form without the exec's moment", nullptr, "v2", false, false, false},
      {"the form of the version before", nullptr, "3,4", false, false, false},
      {"an exec to come", nullptr, "v2,exec=" + std::to_string(later.count()), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    const auto passed = passed_restart_without_bus("tavrin-desktop", c.bus, c.form.c_str(), [&] {
      ++asked;
      return c.a_bus_answers;
    });
    EXPECT_EQ(passed.has_value(), c.believed);
    EXPECT_EQ(asked, c.bus_asked ? 1 : 0);
    if (!passed) continue;
    EXPECT_EQ(passed->name, "tavrin-desktop");
    EXPECT_EQ(passed->bus, -1);
    EXPECT_TRUE(passed->exec_at.has_value());
  }
  EXPECT_FALSE(passed_restart_without_bus(nullptr, nullptr, form.c_str(), [] { return false; }));
}

// The descriptors a restart keeps lose close-on-exec in the exec's own
// table alone: a child another thread starts while the exec is under way
// inherits none of them, and an exec that fails leaves them close-on-exec
// in the process, as they were; the exec itself has them, and no other.
TEST(RestartMark, TheExecsDescriptorsReachNoOtherChild) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd kept(ends[0]), other(ends[1]);
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, done = false, started = false, child_held = true;
  // Another thread of the process, which starts a child when asked.
  std::thread spawner([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked; });
    Inheritor child;
    child_held = child.pid <= 0 || child.holds(kept.get());
    started = child.pid > 0;
    done = true;
    cv.notify_all();
  });
  bool exec_keeps = false, exec_drops_others = false;
  const int error = exec_keeping({kept.get()}, [&] {
    // What the exec would pass on, as it runs.
    exec_keeps = !close_on_exec(kept.get());
    exec_drops_others = close_on_exec(other.get());
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
    return ENOENT;
  });
  spawner.join();
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(exec_keeps);
  EXPECT_TRUE(exec_drops_others);
  EXPECT_TRUE(started);
  EXPECT_FALSE(child_held) << "a child started on another thread inherited the kept descriptor";
  EXPECT_TRUE(close_on_exec(kept.get())) << "the failed exec left it inheritable";
}

// Where the kernel refuses the exec's thread a table of its own (unshare:
// EPERM in a container's profile, ENOSYS), a failed exec passes on what it
// keeps alone, leaves those close-on-exec again, and a child the app starts
// meanwhile (one of its own, which closes what it does not use) inherits
// none of them; a real exec runs the program with the kept descriptor and
// not the other, in the same process. Each in a child of this test, the
// filter in it.
TEST(RestartMark, TheExecKeepsWhatItKeepsWhereUnshareIsRefused) {
  for (const int refused : {EPERM, ENOSYS}) {
    SCOPED_TRACE(refused == EPERM ? "EPERM" : "ENOSYS");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const test::RefusedCall unshare{SYS_unshare, refused};
      if (!test::refuse_calls(&unshare, 1)) ::_exit(90);
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) ::_exit(91);
      bool keeps = false, drops_others = false, child_held = true;
      const int error = exec_keeping({ends[0]}, [&] {
        keeps = !close_on_exec(ends[0]);
        drops_others = close_on_exec(ends[1]);
        ChildOptions cat;
        cat.argv = {"cat"};
        cat.in = ChildStream::Pipe;
        if (auto started = ChildProcess::start(cat)) {
          child_held = std::filesystem::exists("/proc/" + std::to_string(started->pid()) + "/fd/" +
                                               std::to_string(ends[0]));
          started->take_stdin().reset();
          (void)started->wait();
        }
        return ENOENT;
      });
      if (error != ENOENT || !keeps || !drops_others) ::_exit(92);
      if (child_held) ::_exit(93);
      if (!close_on_exec(ends[0])) ::_exit(94);
      const std::string check = "[ -e /proc/self/fd/" + std::to_string(ends[0]) +
                                " ] && [ ! -e /proc/self/fd/" + std::to_string(ends[1]) +
                                " ] && [ \"$$\" = " + std::to_string(::getpid()) + " ]";
      const int failed = exec_keeping({ends[0]}, [&] {
        ::execl("/bin/sh", "sh", "-c", check.c_str(), static_cast<char*>(nullptr));
        return errno;
      });
      ::_exit(100 + failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "90: no filter, 92: what the exec passes on, 93: a child inherited the kept one, 94: "
           "left inheritable, 100 and up: the exec failed";
  }
}

// A real exec: the program it runs has the kept descriptor and not the
// other, in the same process (its ID unchanged), though the exec ran on a
// thread of its own.
TEST(RestartMark, TheExecPassesOnWhatItKeepsAlone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) ::_exit(90);
    const std::string check = "[ -e /proc/self/fd/" + std::to_string(ends[0]) +
                              " ] && [ ! -e /proc/self/fd/" + std::to_string(ends[1]) +
                              " ] && [ \"$$\" = " + std::to_string(::getpid()) + " ]";
    const int error = exec_keeping({ends[0]}, [&] {
      ::execl("/bin/sh", "sh", "-c", check.c_str(), static_cast<char*>(nullptr));
      return errno;
    });
    ::_exit(100 + error);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::webview
