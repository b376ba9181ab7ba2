// The installed desktop entry hands links and opened calendar files to the
// app: what a desktop runs for the entry's Exec line must be what the
// launch-argument parser understands. The packaged entry is the template the
// install fills with the executable's path (packaging/desktop-entry.cmake).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "app/shell/instance.hpp"
#include "app/shell/launch_args.hpp"
#include "tests/app/shell/temp_dir.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using Strings = std::vector<std::string>;

// What the install writes for the program, here for a prefix of /usr/local.
constexpr std::string_view kExecPlaceholder = "@TAVRIN_DESKTOP_EXEC@";
const std::string kInstalledProgram = "/usr/local/bin/tavrin-desktop";

// The keys of the entry's [Desktop Entry] group. It is looked up by the app's
// identifier, the name under which desktops know it.
std::map<std::string, std::string> read_entry() {
  std::ifstream in(std::filesystem::path(TAVRIN_PACKAGING_DIR) /
                   (std::string(kAppIdentifier) + ".desktop.in"));
  EXPECT_TRUE(in) << "no desktop entry named after " << kAppIdentifier;
  std::map<std::string, std::string> keys;
  std::string line, group;
  while (std::getline(in, line)) {
    if (line.starts_with('[')) {
      group = line;
    } else if (auto eq = line.find('='); group == "[Desktop Entry]" && eq != std::string::npos) {
      keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return keys;
}

Strings split(const std::string& text, char at) {
  Strings out;
  std::stringstream in(text);
  for (std::string piece; std::getline(in, piece, at);)
    if (!piece.empty()) out.push_back(piece);
  return out;
}

// The launches a desktop runs for the entry with `uris` (a clicked link,
// files opened together from the file manager), each an argument list. URL
// field codes pass each URI as it is; file field codes pass local files as
// decoded paths and cannot pass other URIs. %u and %f start one launch per
// item, %U and %F one for all.
std::vector<Strings> run_exec(const std::string& exec, const Strings& uris) {
  EXPECT_EQ(exec.find_first_of("\"'\\"), std::string::npos) << "quoting is not modelled";
  const Strings words = split(exec, ' ');
  auto launch = [&](const Strings& items) {
    Strings argv;
    for (const std::string& word : words) {
      if (word == kExecPlaceholder) {
        argv.push_back(kInstalledProgram);
      } else if (word == "%U" || word == "%u") {
        argv.insert(argv.end(), items.begin(), items.end());
      } else if (word == "%F" || word == "%f") {
        for (const std::string& uri : items)
          if (uri.starts_with("file://")) argv.push_back(percent_decode(uri.substr(7)));
      } else {
        argv.push_back(word);
      }
    }
    return argv;
  };
  const bool per_item = std::find_if(words.begin(), words.end(), [](const std::string& w) {
                          return w == "%u" || w == "%f";
                        }) != words.end();
  if (!per_item) return {launch(uris)};
  std::vector<Strings> launches;
  for (const std::string& uri : uris) launches.push_back(launch({uri}));
  return launches;
}

std::string shown(const Strings& argv) {
  std::string ran;
  for (const std::string& a : argv) ran += " [" + a + "]";
  return ran;
}

TEST(DesktopEntry, HandsLinksAndCalendarFilesToTheLaunchParser) {
  const auto entry = read_entry();
  ASSERT_TRUE(entry.contains("Exec"));
  const Strings claimed = split(entry.at("MimeType"), ';');
  struct Case {
    std::string uri;
    std::string mime_type;  // what makes the desktop choose this entry
    std::optional<std::string> LaunchArgs::*field;
    std::string value;  // the field's value, every other field absent
  } cases[] = {
      {"tavrin://channel/ch1?message=m2", "x-scheme-handler/tavrin", &LaunchArgs::channel_link,
       "tavrin://channel/ch1?message=m2"},
      {"file:///home/u/Downloads/invite%20x.ics", "text/calendar", &LaunchArgs::ics_path,
       "/home/u/Downloads/invite x.ics"},
      {"file:///home/u/Caf%C3%A9%20plan.ICS", "text/calendar", &LaunchArgs::ics_path,
       "/home/u/Caf\xC3\xA9 plan.ICS"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(std::find(claimed.begin(), claimed.end(), c.mime_type), claimed.end()) << c.mime_type;
    const std::vector<Strings> launches = run_exec(entry.at("Exec"), {c.uri});
    ASSERT_EQ(launches.size(), 1u) << c.uri;
    const Strings& argv = launches.front();
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.front(), kInstalledProgram);
    LaunchArgs expected;
    expected.*c.field = c.value;
    EXPECT_EQ(parse_launch_args(argv), expected) << "ran" << shown(argv);
  }
}

// A launch keeps one calendar file, the last, so files opened together must
// come in a launch each, every one handed over to the running app.
TEST(DesktopEntry, OpensEachOfSeveralCalendarFilesInALaunchOfItsOwn) {
  const auto entry = read_entry();
  ASSERT_TRUE(entry.contains("Exec"));
  const std::vector<Strings> launches =
      run_exec(entry.at("Exec"), {"file:///home/u/a.ics", "file:///home/u/b%20c.ics"});
  Strings read;
  for (const Strings& argv : launches) {
    const LaunchArgs args = parse_launch_args(argv);
    EXPECT_TRUE(args.ics_path.has_value()) << "ran" << shown(argv);
    if (args.ics_path) read.push_back(*args.ics_path);
  }
  EXPECT_EQ(read, (Strings{"/home/u/a.ics", "/home/u/b c.ics"}));
}

// The entry's Exec line as a desktop reads it: the key file's escapes
// undone, then split into arguments, a reserved character only inside
// double quotes; none when the line breaks a rule.
std::optional<Strings> exec_arguments(const std::string& value) {
  std::string line;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      line += value[i];
      continue;
    }
    const char next = value[++i];
    line += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  Strings args;
  std::string arg;
  bool quoted = false, in_arg = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        if (i + 1 == line.size() ||
            std::string_view("\"`$\\").find(line[i + 1]) == std::string::npos)
          return std::nullopt;
        arg += line[++i];
      } else {
        arg += c;
      }
    } else if (c == ' ') {
      if (in_arg) args.push_back(std::exchange(arg, {}));
      in_arg = false;
    } else if (c == '"') {
      quoted = in_arg = true;
    } else if (kReserved.find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      arg += c;
      in_arg = true;
    }
  }
  if (quoted) return std::nullopt;
  if (in_arg) args.push_back(arg);
  for (std::string& a : args) {  // "%%" stands for "%"
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      out += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = out;
  }
  return args;
}

// Runs the install's entry script as `cmake -P` would in `cmake --install`;
// its exit status.
int run_entry_script(const std::string& step, const std::string& prefix,
                     const std::filesystem::path& destdir, const std::filesystem::path& build_dir,
                     const std::vector<std::string>& as_user = {},
                     const std::string& packaging = TAVRIN_PACKAGING_DIR) {
  std::vector<std::string> argv = as_user;
  for (std::string a :
       {std::string(TAVRIN_CMAKE_COMMAND), "-DTAVRIN_ENTRY_STEP=" + step,
        "-DCMAKE_INSTALL_PREFIX=" + prefix,
        "-DTAVRIN_ENTRY_TEMPLATE=" + packaging + "/" + std::string(kAppIdentifier) + ".desktop.in",
        std::string("-DTAVRIN_BINDIR=bin"), std::string("-DTAVRIN_DATADIR=share"),
        std::string("-DTAVRIN_EXE_NAME=tavrin-desktop"), "-DTAVRIN_BUILD_DIR=" + build_dir.string(),
        std::string("-P"), packaging + "/desktop-entry.cmake"})
    argv.push_back(a);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("DESTDIR", destdir.c_str(), 1);
    if (::chdir("/") != 0) _exit(126);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each character an Exec line reserves, alone in the prefix, is quoted (and
// escaped where it must be), so the desktop runs the installed program
// itself; a control character or a backslash stops the install first.
TEST(DesktopEntry, TheInstallQuotesEachReservedCharacterOfThePrefix) {
  test::TempDir dir;
  std::vector<std::string> prefixes = {"/opt/tavrin", "/opt/a%b"};
  for (char c : std::string_view(" \"'\\><~|&;$*?#()`"))
    prefixes.push_back(std::string("/opt/a") + c + "b");
  int n = 0;
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE("prefix [" + prefix + "]");
    const std::filesystem::path destdir = dir.path / std::to_string(++n);
    // CMake itself installs nothing right under a backslash (it reads a
    // folder separator): refused before anything is installed.
    if (prefix.find('\\') != std::string::npos) {
      EXPECT_NE(run_entry_script("check", prefix, destdir, dir.path), 0);
      continue;
    }
    ASSERT_EQ(run_entry_script("check", prefix, destdir, dir.path), 0);
    ASSERT_EQ(run_entry_script("write", prefix, destdir, dir.path), 0);
    std::ifstream in(destdir.string() + prefix + "/share/applications/" +
                     std::string(kAppIdentifier) + ".desktop");
    ASSERT_TRUE(in) << "no entry written";
    std::string line, exec;
    while (std::getline(in, line))
      if (line.starts_with("Exec=")) exec = line.substr(5);
    const std::optional<Strings> args = exec_arguments(exec);
    ASSERT_TRUE(args.has_value()) << "the desktop cannot read Exec=" << exec;
    EXPECT_EQ(*args, (Strings{prefix + "/bin/tavrin-desktop", "%u"})) << "Exec=" << exec;
  }
  const std::filesystem::path refused = dir.path / "refused";
  EXPECT_NE(run_entry_script("check", "/opt/a\x01b", refused, dir.path), 0);
  EXPECT_FALSE(std::filesystem::exists(refused));
}

// README's `sudo cmake --install` leaves CMake's list of installed files in
// the build tree, root's own; the next install by its user removes it
// first, rather than failing at its end on a file it may not write. One the
// user may write stays for CMake to rewrite.
TEST(DesktopEntry, AnInstallRemovesTheFileListOfAnotherUsersInstall) {
  test::TempDir dir;
  std::vector<std::string> as_other;
  std::string packaging = TAVRIN_PACKAGING_DIR;
  const std::filesystem::path build = dir.path / "build";
  std::filesystem::create_directories(build);
  std::ofstream(build / "install_manifest.txt") << "/usr/local/bin/tavrin-desktop";
  if (::geteuid() == 0) {
    // Root writes anything: the install runs as another user, whose build
    // tree holds root's list.
    ASSERT_EQ(::chown(build.c_str(), 65534, 65534), 0);
    ::chmod(dir.path.c_str(), 0755);
    as_other = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // The script as that user can read it, wherever the checkout lies.
    packaging = (dir.path / "packaging").string();
    std::filesystem::create_directories(packaging);
    for (std::string name :
         {std::string("desktop-entry.cmake"), std::string(kAppIdentifier) + ".desktop.in"})
      std::filesystem::copy_file(std::filesystem::path(TAVRIN_PACKAGING_DIR) / name,
                                 std::filesystem::path(packaging) / name);
    ::chmod(packaging.c_str(), 0755);
  } else {
    ::chmod((build / "install_manifest.txt").c_str(), 0444);
  }
  EXPECT_EQ(run_entry_script("check", "/opt/tavrin", dir.path / "d", build, as_other, packaging),
            0);
  EXPECT_FALSE(std::filesystem::exists(build / "install_manifest.txt"));

  const std::filesystem::path own = dir.path / "own";
  std::filesystem::create_directories(own);
  std::ofstream(own / "install_manifest.txt") << "/usr/local/bin/tavrin-desktop";
  EXPECT_EQ(run_entry_script("check", "/opt/tavrin", dir.path / "d", own), 0);
  EXPECT_TRUE(std::filesystem::exists(own / "install_manifest.txt"));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
