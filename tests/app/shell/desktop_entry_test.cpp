// The installed desktop entry hands links and opened calendar files to the
// app: what a desktop runs for the entry's Exec line must be what the
// launch-argument parser understands. The packaged entry is the template the
// install fills with the executable's path (packaging/desktop-entry.cmake).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/shell/instance.hpp"
#include "app/shell/launch_args.hpp"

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

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
