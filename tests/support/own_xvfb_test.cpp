// The tests' own X server: it keeps off a number that another server holds
// by any of its marks, leaving them as they were; it tries a later number
// when another starter took its own meanwhile; and a program's std::exit
// ends it, and so does a kill of the program.
#include "tests/support/own_xvfb.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::test {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;

// The first number the server would try, free now.
int first_free_candidate() {
  for (int i = 0; i < kOwnDisplays; ++i)
    if (display_unused(own_display_candidate(i))) return own_display_candidate(i);
  return -1;
}

// A unix socket bound at `name` (abstract when it starts with '\0').
UniqueFd bound_socket(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ::listen(fd.get(), 1) != 0)
    return UniqueFd();
  return fd;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// What another server leaves on a number it holds: the server started
// beside it takes another, and the mark stays as it was.
struct Mark {
  const char* name;
  // Puts the mark on `number`; what holds it, and a check that it is as it was.
  std::function<std::function<bool()>(int number, std::vector<UniqueFd>& held)> put;
};

TEST(OwnXvfb, KeepsOffANumberAnotherServerHoldsAndLeavesItsMarks) {
  const Mark marks[] = {
      {"a lock file",
       [](int n, std::vector<UniqueFd>&) -> std::function<bool()> {
         std::ofstream(x_lock_file(n))
             << std::string(10 - std::to_string(::getpid()).size(), ' ') << ::getpid() << "\n";
         const ino_t inode = inode_of(x_lock_file(n));
         return [n, inode] { return inode != 0 && inode_of(x_lock_file(n)) == inode; };
       }},
      {"a path socket",
       [](int n, std::vector<UniqueFd>& held) -> std::function<bool()> {
         fs::create_directories("/tmp/.X11-unix");
         held.push_back(bound_socket(x_socket(n)));
         const ino_t inode = inode_of(x_socket(n));
         const bool bound = held.back().get() >= 0;
         return [n, inode, bound] { return bound && inode_of(x_socket(n)) == inode; };
       }},
      {"an abstract socket",
       [](int n, std::vector<UniqueFd>& held) -> std::function<bool()> {
         held.push_back(bound_socket(std::string(1, '\0') + x_socket(n)));
         const bool bound = held.back().get() >= 0;
         // Bound still: a second bind of the name fails.
         return [n, bound] {
           return bound && bound_socket(std::string(1, '\0') + x_socket(n)).get() < 0;
         };
       }},
  };
  for (const Mark& mark : marks) {
    SCOPED_TRACE(mark.name);
    const int taken = first_free_candidate();
    ASSERT_GT(taken, 0);
    std::vector<UniqueFd> held;
    const std::function<bool()> as_it_was = mark.put(taken, held);
    ASSERT_FALSE(display_unused(taken));
    {
      OwnXvfb x;
      ASSERT_FALSE(x.display().empty()) << x.problem();
      EXPECT_NE(x.number(), taken);
      EXPECT_EQ(x_lock_holder(x.number()), x.pid());
      EXPECT_TRUE(x_server_answers(x.number(), std::chrono::seconds(10)));
      EXPECT_TRUE(as_it_was());
      const int number = x.number();
      x.end();
      EXPECT_TRUE(display_unused(number)) << "its lock or socket was left";
    }
    EXPECT_TRUE(as_it_was());
    held.clear();
    ::unlink(x_socket(taken).c_str());
    ::unlink(x_lock_file(taken).c_str());
  }
}

// The first start finds its number taken by another starter meanwhile (a
// lock in the other's name), and fails as Xvfb fails then.
constexpr const char* kBeatenXvfb = R"sh(#!/bin/sh
if [ ! -e "$BEATEN_DIR/beaten" ]; then
  printf '%10d\n' "$BEATEN_BY" > "/tmp/.X${1#:}-lock"
  echo "${1#:}" > "$BEATEN_DIR/beaten"
fi
exec "$REAL_XVFB" "$@"
)sh";

TEST(OwnXvfb, TakesALaterNumberWhenAnotherStarterTookItsOwnMeanwhile) {
  auto real = search_path("Xvfb", std::getenv("PATH") ? std::getenv("PATH") : "");
  ASSERT_TRUE(real) << "no Xvfb on the PATH";
  std::string pattern = (fs::temp_directory_path() / "tavrin-own-xvfb-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  std::ofstream(dir / "Xvfb") << kBeatenXvfb;
  fs::permissions(dir / "Xvfb", fs::perms::owner_all);
  ScopedEnv env({"PATH", "BEATEN_DIR", "BEATEN_BY", "REAL_XVFB"});
  env.set("PATH", dir.string() + ":" + std::getenv("PATH"));
  env.set("BEATEN_DIR", dir.string());
  env.set("BEATEN_BY", std::to_string(::getpid()));
  env.set("REAL_XVFB", real->string());
  {
    OwnXvfb x;
    std::ifstream in(dir / "beaten");
    int beaten = -1;
    ASSERT_TRUE(in >> beaten) << "the stand-in was not run";
    ASSERT_FALSE(x.display().empty()) << x.problem();
    EXPECT_NE(x.number(), beaten);
    EXPECT_EQ(x_lock_holder(x.number()), x.pid());
    EXPECT_TRUE(x_server_answers(x.number(), std::chrono::seconds(10)));
    EXPECT_EQ(x_lock_holder(beaten), ::getpid()) << "the other starter's lock was touched";
    ::unlink(x_lock_file(beaten).c_str());
  }
  fs::remove_all(dir);
}

// Written by the program below before it ends: its server's pid and number.
// It ends by std::exit, past its owner's destructor, or killed, past its
// exit too.
void ends_with_a_server(const fs::path& note, bool killed) {
  OwnXvfb x;
  std::ofstream(note) << x.pid() << " " << x.number() << "\n";
  if (killed) ::kill(::getpid(), SIGKILL);
  std::exit(x.display().empty() ? 3 : 2);
}

TEST(OwnXvfb, EndsAsTheProgramEndsPastItsOwner) {
  // The death test's program runs this body again: it takes the folder
  // from its environment.
  ScopedEnv env({"OWN_XVFB_NOTE_DIR"});
  if (!std::getenv("OWN_XVFB_NOTE_DIR")) {
    std::string pattern = (fs::temp_directory_path() / "tavrin-own-xvfb-XXXXXX").string();
    env.set("OWN_XVFB_NOTE_DIR", ::mkdtemp(pattern.data()));
  }
  const fs::path dir = std::getenv("OWN_XVFB_NOTE_DIR");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "std::exit");
    const fs::path note = dir / (killed ? "killed" : "exited");
    if (killed)
      EXPECT_EXIT(ends_with_a_server(note, true), ::testing::KilledBySignal(SIGKILL), "");
    else
      EXPECT_EXIT(ends_with_a_server(note, false), ::testing::ExitedWithCode(2), "");
    std::ifstream in(note);
    pid_t pid = -1;
    int number = -1;
    ASSERT_TRUE(in >> pid >> number);
    const bool ended = eventually([&] { return gone(pid); }, std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "the server outlived the program";
    if (!ended) ::kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return display_unused(number); }, std::chrono::seconds(10)))
        << "its lock or socket was left";
  }
  fs::remove_all(dir);
}

// The GUI tests' wrapper, taken a quit signal while its command runs: the
// command hears it then (not once it ended by itself: it would not), and
// the wrapper ends once that command has ended, however long its way out
// takes after the bus it runs under died of the signal, and then so does
// its server.
TEST(RunHeadless, PassesAQuitSignalOnToItsCommandAndEndsItsServer) {
  std::string pattern = (fs::temp_directory_path() / "tavrin-run-headless-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    const fs::path note = dir / ("display-" + std::to_string(signal));
    ChildOptions options;
    // Its shell's number and display; half a minute at most, should the
    // signal never come; its trap takes a while, as a program's save does.
    options.argv = {TAVRIN_RUN_HEADLESS, "sh", "-c",
                    "trap 'sleep 0.5; echo heard > \"$0.heard\"; exit 7' INT TERM HUP; "
                    "echo \"$$ ${DISPLAY#:}\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; "
                    "for i in $(seq 300); do sleep 0.1; done",
                    note.string()};
    auto wrapper = ChildProcess::start(options);
    ASSERT_TRUE(wrapper) << wrapper.error().message();
    pid_t shell = -1;
    int number = -1;
    ASSERT_TRUE(eventually([&] { return bool(std::ifstream(note) >> shell >> number); },
                           std::chrono::seconds(30)));
    EXPECT_FALSE(display_unused(number));
    ::kill(wrapper->pid(), signal);
    const std::optional<ChildExit> ended = wrapper->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(ended) << "the wrapper ran on past its command's signal";
    EXPECT_FALSE(ended->success());
    EXPECT_TRUE(fs::exists(note.string() + ".heard")) << "the command did not hear it";
    // Ended, or ended and not reaped yet by whatever took it over.
    std::ifstream stat("/proc/" + std::to_string(shell) + "/stat");
    std::string line;
    EXPECT_TRUE(!std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z")
        << "the wrapper ended before its command: " << line;
    EXPECT_TRUE(eventually([&] { return display_unused(number); }, std::chrono::seconds(10)))
        << "its server's lock or socket was left";
  }
  fs::remove_all(dir);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::test
