#include "app/shell/launch_args.hpp"

#include <gtest/gtest.h>

#include "app/shell/helpers.hpp"
#include "app/shell/instance.hpp"
#include "app/shell/launch_links.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

LaunchArgs parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tavrin-desktop");
  return parse_launch_args(args);
}

using Strings = std::vector<std::string>;

TEST(LaunchArgs, OptionsValuesAndShareMode) {
  EXPECT_EQ(parse({}), LaunchArgs{});
  EXPECT_EQ(parse_launch_args({}), LaunchArgs{});

  LaunchArgs a = parse({"--seal", "a.pdf", "--seal"});
  EXPECT_FALSE(a.seal);

  a = parse({"--seal", "--verify", "x"});
  EXPECT_EQ(a.seal, "--verify");
  EXPECT_FALSE(a.verify);
  EXPECT_FALSE(a.ics_path);

  a = parse({"--share", "a", "--seal", "b"});
  EXPECT_EQ(a.share_files, (Strings{"a", "--seal"}));
  EXPECT_EQ(a.seal, "b");

  EXPECT_EQ(parse({"--share-file", "a", "--share-file", "b"}).share_files, (Strings{"a", "b"}));
  EXPECT_EQ(parse({"--share", "--share", "x"}).share_files, (Strings{"x"}));
  EXPECT_TRUE(parse({"--share-file"}).share_files.empty());

  a = parse(
      {"--context", "h", "--context-path", "/p", "--context-name", "n", "--privacy-mask", "m"});
  EXPECT_EQ(a.context, "h");
  EXPECT_EQ(a.context_path, "/p");
  EXPECT_EQ(a.context_name, "n");
  EXPECT_EQ(a.privacy_mask, "m");
}

TEST(LaunchArgs, MultiInstanceIsOnlyAFlag) {
  EXPECT_EQ(parse({"--multi-instance"}), LaunchArgs{});
  EXPECT_EQ(parse({"--share", "--multi-instance"}).share_files, (Strings{"--multi-instance"}));
  EXPECT_TRUE(multi_instance_flag({"--multi-instance", "x"}));
  EXPECT_TRUE(multi_instance_flag({"p", "x", "--multi-instance"}));
  EXPECT_FALSE(multi_instance_flag({"p", "--multi-instance=1"}));
  EXPECT_FALSE(multi_instance_flag({"p", "--Multi-Instance"}));
}

TEST(LaunchArgs, LinksByPrefix) {
  LaunchArgs a = parse({"tavrin://auth?x=1", "tavrin://enroll/abc", "tavrin://channel/c1",
                        "https://tavrin.app/i/xyz"});
  EXPECT_EQ(a.sp_auth_link, "tavrin://auth?x=1");
  EXPECT_EQ(a.enroll_link, "tavrin://enroll/abc");
  EXPECT_EQ(a.channel_link, "tavrin://channel/c1");
  EXPECT_EQ(a.invite_link, "https://tavrin.app/i/xyz");

  EXPECT_EQ(parse({"http://host:1/a/i/b"}).invite_link, "http://host:1/a/i/b");
  EXPECT_FALSE(parse({"https://elsewhere.example/i/b"}).invite_link);
  EXPECT_EQ(parse({"tavrin://foo"}).invite_link, "tavrin://foo");
  EXPECT_EQ(parse({"tavrin://invite?code=a%20b"}).invite_link, "tavrin://invite?code=a b");
  EXPECT_EQ(parse({"tavrin://invite?code=a%FFb"}).invite_link, "tavrin://invite?code=a%FFb");
}

TEST(LaunchArgs, ViewLinks) {
  EXPECT_EQ(view_from_link("tavrin://calendar"), "calendar");
  EXPECT_EQ(view_from_link("tavrin://calendar/x?y"), "calendar");
  EXPECT_EQ(view_from_link("tavrin://Calendar"), std::nullopt);
  EXPECT_EQ(view_from_link("tavrin://calendarx"), std::nullopt);
  EXPECT_EQ(parse({"tavrin://Calendar"}).invite_link, "tavrin://Calendar");

  LaunchArgs a = parse({"tavrin://data-rooms?focus=agreements&room=Ab_9-x"});
  EXPECT_EQ(a.view, "data-rooms");
  EXPECT_EQ(a.data_room, (DataRoomLink{"Ab_9-x", "agreements"}));

  a = parse({"tavrin://data-rooms?room=r1", "tavrin://calendar"});
  EXPECT_EQ(a.view, "calendar");
  EXPECT_EQ(a.data_room, (DataRoomLink{"r1", std::nullopt}));
}

TEST(LaunchArgs, MalformedDataRoomLinksLeaveNoViewAndAreLogged) {
  const std::string long_room(129, 'a');
  const char* links[] = {"tavrin://data-rooms",
                         "tavrin://data-rooms?",
                         "tavrin://data-rooms?room=a&",
                         "tavrin://data-rooms?focus=members",
                         "tavrin://data-rooms?room=a b",
                         "tavrin://data-rooms?room=a&focus=files",
                         "tavrin://data-rooms?room=a&room=b",
                         "tavrin://data-rooms?room=a&x=1",
                         "tavrin://data-rooms?&room=a"};
  for (const char* link : links) {
    LaunchNotes notes;
    LaunchArgs a = parse_launch_args({"tavrin-desktop", link}, &notes);
    EXPECT_FALSE(a.view) << link;
    EXPECT_FALSE(a.data_room) << link;
    EXPECT_FALSE(a.invite_link) << link;
    EXPECT_EQ(notes.malformed_links, 1u) << link;
    // Logged once, by whoever acts on the launch: a later launch's told apart.
    for (bool later : {false, true}) {
      log::TestSink sink(log::Level::Warn);
      log_refused_links(notes, later);
      ASSERT_EQ(sink.events().size(), 1u) << link;
      EXPECT_EQ(sink.events()[0].message,
                later ? "ignoring a malformed data-room link a later launch handed over"
                      : "ignoring a malformed data-room link");
    }
  }
  LaunchArgs a = parse({"tavrin://data-rooms?room=" + long_room});
  EXPECT_FALSE(a.view);
  EXPECT_EQ(parse({"tavrin://data-rooms?room=" + std::string(128, 'a')}).data_room->room.size(),
            128u);
}

TEST(LaunchArgs, CalendarFiles) {
  EXPECT_EQ(parse({"/home/u/Meeting.ICS"}).ics_path, "/home/u/Meeting.ICS");
  EXPECT_EQ(parse({"file:///home/u/My%20Cal.ics"}).ics_path, "/home/u/My Cal.ics");
  EXPECT_EQ(parse({"a.ics", "b.ics"}).ics_path, "b.ics");
  EXPECT_FALSE(parse({"notes.txt"}).ics_path);
  EXPECT_FALSE(parse({"file://%FF.ics"}).ics_path);
  EXPECT_FALSE(parse({"file://"}).ics_path);
}

// A file URI names a file of this computer, and no other file than the one
// its text names.
TEST(LaunchArgs, FileUrisNameOnlyLocalFiles) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file://localhost/home/u/a.ics", "/home/u/a.ics"},
      {"file://LocalHost/home/u/My%20Cal.ics", "/home/u/My Cal.ics"},
      {"file:///home/u/a.ics", "/home/u/a.ics"},
      {"file://elsewhere.invalid/home/u/a.ics", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file://a.ics", std::nullopt},
      // The system would read the path only up to the NUL.
      {"file:///etc/passwd%00.ics", std::nullopt},
      {"file://localhost/etc/passwd%00x.ics", std::nullopt},
      // Nor one name in two: "a%2Fb.ics" is no file's name, "a/b.ics" another file.
      {"file:///home/u/a%2Fb.ics", std::nullopt},
      {"file:///home/u/a%2fb.ics", std::nullopt},
      {"file:///home/u/a%252Fb.ics", "/home/u/a%2Fb.ics"},
      // A local file has no query or fragment: it is not opened as "a.ics".
      {"file:///home/u/a.ics?x=1", std::nullopt},
      {"file://localhost/home/u/a.ICS#x", std::nullopt},
  };
  for (const Case& c : cases) {
    LaunchNotes notes;
    EXPECT_EQ(parse_launch_args({"tavrin-desktop", c.uri}, &notes).ics_path, c.path) << c.uri;
    EXPECT_EQ(notes, (LaunchNotes{.foreign_file_uris = c.path ? 0u : 1u})) << c.uri;
  }
  // A dropped URI leaves an earlier calendar path in place.
  EXPECT_EQ(parse({"/home/u/b.ics", "file:///etc/passwd%00.ics"}).ics_path, "/home/u/b.ics");
}

// Arguments are bytes: a calendar file's path keeps them, since the file is
// read here; what goes to the page must be text, so a link's bad bytes are
// replaced and a path for the page that is not text is left out (it would
// name another file).
TEST(LaunchArgs, ACalendarPathKeepsItsBytesAndWhatGoesToThePageIsText) {
  LaunchNotes notes;
  LaunchArgs a = parse_launch_args({"tavrin-desktop", "caf\xE9.ics", "--seal", "d\xE9.pdf",
                                    "tavrin://channel/\xE9", "--share-file", "s\xE9"},
                                   &notes);
  EXPECT_EQ(a.ics_path, "caf\xE9.ics");
  EXPECT_FALSE(a.seal);
  EXPECT_TRUE(a.share_files.empty());
  EXPECT_EQ(a.channel_link, "tavrin://channel/\uFFFD");
  EXPECT_EQ(notes.non_text_paths, 2u);
  EXPECT_EQ(launch_ignored(a, notes, false), "2 paths for the page (not UTF-8 text)");
  EXPECT_EQ(parse({"file:///home/caf%E9.ics"}).ics_path, "/home/caf\xE9.ics");
}

// Schemes are case-insensitive, "--" ends the options, and a link whose
// escapes hold a NUL is refused (it would reach the page inside a value).
TEST(LaunchArgs, SchemesOptionsEndAndEscapedNuls) {
  EXPECT_EQ(parse({"TAVRIN://channel/c"}).channel_link, "tavrin://channel/c");
  EXPECT_EQ(parse({"Tavrin://enroll/e"}).enroll_link, "tavrin://enroll/e");
  EXPECT_EQ(parse({"FILE:///home/u/a.ics"}).ics_path, "/home/u/a.ics");
  EXPECT_EQ(parse({"File://localhost/home/u/a.ics"}).ics_path, "/home/u/a.ics");
  EXPECT_EQ(parse({"HTTPS://tavrin.app/i/x"}).invite_link, "https://tavrin.app/i/x");
  // Only URI schemes: a folder named "A:" is no scheme.
  EXPECT_EQ(parse({"A://b.ics"}).ics_path, "A://b.ics");
  // A URI that starts like a link keeps its text.
  EXPECT_EQ(parse({"HTTP://x/b.ics"}).ics_path, "HTTP://x/b.ics");
  EXPECT_EQ(parse({"--share", "HTTPS://x/a.pdf"}).share_files, (Strings{"HTTPS://x/a.pdf"}));

  LaunchNotes notes;
  LaunchArgs a = parse_launch_args({"tavrin-desktop", "--", "--seal", "-x.ics"}, &notes);
  EXPECT_FALSE(a.seal);
  EXPECT_EQ(a.ics_path, "-x.ics");
  EXPECT_EQ(notes, (LaunchNotes{.other_paths = 1}));
  notes = {};
  parse_launch_args({"tavrin-desktop", "--", "--frobnicate"}, &notes);
  EXPECT_EQ(notes, (LaunchNotes{.other_paths = 1}));
  EXPECT_EQ(parse({"--share", "--", "x"}).share_files, (Strings{"--", "x"}));

  for (const char* link :
       {"tavrin://invite?code=a%00b", "tavrin://auth?purpose=x%00&service_aid=s"}) {
    notes = {};
    a = parse_launch_args({"tavrin-desktop", link}, &notes);
    EXPECT_EQ(a, LaunchArgs{}) << link;
    EXPECT_EQ(notes.nul_links, 1u) << link;
    log::TestSink sink(log::Level::Warn);
    log_refused_links(notes, true);
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].message,
              "ignoring a link whose escapes hold a NUL (%00) a later launch handed over");
  }
  EXPECT_EQ(parse({"tavrin://invite?code=a%20b"}).invite_link, "tavrin://invite?code=a b");
}

// What a later launch hands over reads, in the instance, as its own
// arguments read where it ran: the same file, byte for byte, or the launch
// says why not.
TEST(HandOver, TheInstanceReadsTheFileTheLaunchNamed) {
  struct Case {
    Strings args;
    std::optional<std::string> cwd;
    std::optional<std::string> ics;                   // as the instance reads it
    std::optional<std::string> error = std::nullopt;  // the hand-over fails with
    Strings left_out = {};
  } cases[] = {
      {{"caf\xE9.ics"}, "/home/u", "/home/u/caf\xE9.ics"},
      {{"x.ics"}, "/home/d\xE9", "/home/d\xE9/x.ics"},
      {{"/home/u/caf\xE9.ics"}, std::nullopt, "/home/u/caf\xE9.ics"},
      {{"x.ics"}, std::nullopt, std::nullopt, "the folder this launch ran in no longer exists"},
      {{"tavrin://channel/c", "notes.txt"}, std::nullopt, std::nullopt},
      {{"FILE:///home/u/a.ics"}, "/w", "/home/u/a.ics"},
      {{"file:///home/u/caf\xE9.ics"}, "/w", "/home/u/caf\xE9.ics"},
      {{"file:///home/u/a%25b.ics"}, "/w", "/home/u/a%b.ics"},
      {{"file:///etc/passwd%00.ics"}, "/w", std::nullopt},
      {{"--", "-x.ics"}, "/home/u", "/home/u/-x.ics"},
      {{"--seal", "d\xE9.pdf", "a.ics"},
       "/home/u",
       "/home/u/a.ics",
       std::nullopt,
       {"--seal names a path that is not UTF-8 text"}},
  };
  for (const Case& c : cases) {
    Strings argv = c.args;
    argv.insert(argv.begin(), "tavrin-desktop");
    SCOPED_TRACE(utf8_lossy(argv[1]) + " in " + utf8_lossy(c.cwd.value_or("a removed folder")));
    Strings left_out;
    auto texts = hand_over_args(argv, c.cwd, &left_out);
    if (c.error) {
      ASSERT_FALSE(texts);
      EXPECT_EQ(texts.error().text(), *c.error);
      continue;
    }
    ASSERT_TRUE(texts) << texts.error().text();
    for (const std::string& t : *texts) EXPECT_TRUE(is_valid_utf8(t)) << t;
    EXPECT_EQ(parse_launch_args(*texts).ics_path, c.ics);
    EXPECT_EQ(left_out, c.left_out);
  }
  // A path for the page keeps its place, resolved.
  auto texts = hand_over_args({"tavrin-desktop", "--verify", "v.pdf", "--share", "s"}, "/w");
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (Strings{"tavrin-desktop", "--verify", "/w/v.pdf", "--share", "/w/s"}));
}

TEST(LaunchArgs, KindsNameWhatArrivedNeverItsText) {
  struct Case {
    Strings args;
    std::string kinds;
  } cases[] = {
      {{}, "nothing"},
      {{"unknown"}, "nothing"},
      {{"tavrin://channel/secret-token"}, "channel link"},
      {{"/home/u/a.ics", "tavrin://enroll/e", "tavrin://auth?t=1"},
       "sign-in request, enrolment link, calendar file"},
      {{"tavrin://calendar", "tavrin://invite?code=x", "--share-file", "f"},
       "view link, invitation link, files to share"},
      {{"--seal", "s", "--verify", "v", "--privacy-mask", "m", "--context-path", "c"},
       "document to seal, document to verify, document to mask, context"},
  };
  for (const Case& c : cases) EXPECT_EQ(launch_kinds(parse(c.args)), c.kinds);
}

TEST(LaunchArgs, HandedOverRelativePathsUseTheLaunchersDirectory) {
  LaunchArgs a = parse(
      {"--seal", "doc.pdf", "cal.ics", "--verify", "/abs/v.pdf", "--share-file", "../up.txt"});
  resolve_against(a, "/home/other/work");
  EXPECT_EQ(a.seal, "/home/other/work/doc.pdf");
  EXPECT_EQ(a.ics_path, "/home/other/work/cal.ics");
  EXPECT_EQ(a.verify, "/abs/v.pdf");
  EXPECT_EQ(a.share_files, (Strings{"/home/other/work/../up.txt"}));
  LaunchArgs b = parse({"--seal", "doc.pdf"});
  resolve_against(b, "relative");
  EXPECT_EQ(b.seal, "doc.pdf");
  // A name that begins with "-" is a file in that directory all the same.
  LaunchArgs c = parse({"-x.ics", "--verify", "--v.pdf", "--share", "-f"});
  resolve_against(c, "/home/other");
  EXPECT_EQ(c.ics_path, "/home/other/-x.ics");
  EXPECT_EQ(c.verify, "/home/other/--v.pdf");
  EXPECT_EQ(c.share_files, (Strings{"/home/other/-f"}));
}

// One log line per launch says what it left aside and why, by kind: never
// a link's or a path's text.
TEST(LaunchArgs, IgnoredSaysWhatWasLeftAsideAndWhyNeverItsText) {
  struct Case {
    Strings args;
    bool later;
    std::string ignored;
  } cases[] = {
      {{}, false, "nothing"},
      {{"--multi-instance", "tavrin://channel/c"}, true, "nothing"},
      {{"tavrin://channel/secret-token", "/home/u/secret.ics"},
       true,
       "calendar file (a later launch acts on its first item only)"},
      {{"tavrin://channel/secret-token", "/home/u/secret.ics"}, false, "nothing"},
      {{"--share-file", "f", "--verify", "v", "--seal", "s"},
       false,
       "document to seal (files to share shown instead), document to verify (files to share "
       "shown instead)"},
      {{"notes.txt", "--frobnicate", "file://secret-host/x.ics",
        "tavrin://data-rooms?room=", "/a/one.ics", "/a/two.ics", "--seal"},
       false,
       "1 path that does not name a calendar file (only .ics files are opened), 1 unknown option "
       "(not understood), 1 file URI (not of a local file, or not a readable path), 1 data-room "
       "link (malformed), 1 value given again (the last one counts), 1 option (last, without its "
       "value)"},
      {{"a.txt", "b.txt"},
       false,
       "2 paths that do not name calendar files (only .ics files are opened)"},
  };
  for (const Case& c : cases) {
    Strings argv = c.args;
    argv.insert(argv.begin(), "tavrin-desktop");
    LaunchNotes notes;
    LaunchArgs args = parse_launch_args(argv, &notes);
    const std::string ignored = launch_ignored(args, notes, c.later);
    EXPECT_EQ(ignored, c.ignored) << argv.size();
    for (const std::string& a : c.args)
      if (a.size() > 4) EXPECT_EQ(ignored.find(a), std::string::npos) << a;
  }
}

// A calendar file the desktop names by a URI of another scheme (a file
// manager's "%u") stays that URI on both roads, wherever the launch ran:
// never a path in its folder, which a later launch would resolve.
TEST(LaunchArgs, ACalendarUriOfAnotherSchemeStaysAUri) {
  struct Case {
    std::string arg;
    std::optional<std::string> ics;  // in the instance, the launch ran in /w
  } cases[] = {
      {"sftp://host/dir/x.ics", "sftp://host/dir/x.ics"},
      {"smb://server/share/X.ICS", "smb://server/share/X.ICS"},
      {"trash:///x.ics", "trash:///x.ics"},
      {"https://example.org/cal.ics?token=t#top", "https://example.org/cal.ics?token=t#top"},
      {"HTTP://x/b.ics", "HTTP://x/b.ics"},
      {"sftp://host/caf\xE9.ics", "sftp://host/caf%E9.ics"},
      {"sftp://host/notes.txt", std::nullopt},
      {"sftp://host/a.ics.txt?x=.ics", std::nullopt},
      // One letter is no scheme, nor is what holds a blank: "A:" and "b c:"
      // are folders here.
      {"A://b.ics", "/w/A://b.ics"},
      {"b c://d.ics", "/w/b c://d.ics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8_lossy(c.arg));
    LaunchArgs first = parse({c.arg});
    resolve_against(first, "/w");
    EXPECT_EQ(first.ics_path, c.ics);
    auto texts = hand_over_args({"tavrin-desktop", c.arg}, "/w");
    ASSERT_TRUE(texts);
    LaunchArgs there = parse_launch_args(*texts);
    resolve_against(there, "/w");
    EXPECT_EQ(there.ics_path, c.ics);
  }
  EXPECT_TRUE(is_other_scheme_uri("sftp://h/x"));
  EXPECT_FALSE(is_other_scheme_uri("FILE:///x.ics"));
  EXPECT_FALSE(is_other_scheme_uri("tavrin://channel/c"));
  EXPECT_FALSE(is_other_scheme_uri("/home/u/sftp://x.ics"));
  EXPECT_EQ(uri_scheme("SMB+x://s/a"), "smb+x");
  LaunchNotes notes;
  parse_launch_args({"tavrin-desktop", "sftp://host/notes.txt"}, &notes);
  EXPECT_EQ(notes, (LaunchNotes{.other_paths = 1}));
}

// GTK takes its own options out of the list at a first launch (and a later
// launch's instance reads the same list): they are no unknown options, and
// the value of one given apart is no path. An empty argument names nothing.
TEST(LaunchArgs, GtkOptionsAndEmptyArgumentsAreNoNotes) {
  struct Case {
    Strings args;
    LaunchNotes notes;
    std::optional<std::string> ics = std::nullopt;
  } cases[] = {
      {{"--display=:987"}, {}},
      {{"--display", ":987"}, {}},
      {{"--name", "x.ics"}, {}},
      {{"--class=C", "--gtk-module=m", "--g-fatal-warnings", "--display"}, {}},
      {{""}, {}},
      {{"", "a.ics", ""}, {}, "a.ics"},
      {{"--displayx"}, {.unknown_options = 1}},
      {{"--", "--display=:1"}, {.other_paths = 1}},
      {{"tavrin-nothing.txt", ""}, {.other_paths = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Strings argv = c.args;
    argv.insert(argv.begin(), "tavrin-desktop");
    LaunchNotes notes;
    LaunchArgs args = parse_launch_args(argv, &notes);
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(args.ics_path, c.ics);
  }
  LaunchNotes notes;
  LaunchArgs args = parse_launch_args({"tavrin-desktop", "--display=:987", ""}, &notes);
  EXPECT_EQ(launch_ignored(args, notes, false), "nothing");
}

// The line a launch says on standard error: which items its rules leave out
// and why, links by their place and kind (their text may hold a token).
TEST(LaunchArgs, LeftOutSaysWhichItemsAndWhy) {
  struct Case {
    Strings args;
    bool later;
    Strings left_out;
  } cases[] = {
      {{"a.ics", "b.ics"}, false, {"a.ics (given again: the last one counts)"}},
      {{"a.ics", "b.ics"}, true, {"a.ics (given again: the last one counts)"}},
      {{"tavrin://channel/secret", "a.ics"}, false, {}},
      {{"a.ics", "tavrin://channel/secret"},
       true,
       {"a.ics (a later launch acts on one item, the channel link)"}},
      {{"tavrin://channel/secret", "tavrin://enroll/secret"},
       true,
       {"argument 1, a channel link (a later launch acts on one item, the enrolment link)"}},
      {{"tavrin://invite?code=one", "https://tavrin.app/i/two"},
       false,
       {"argument 1, an invitation link (given again: the last one counts)"}},
      {{"--seal", "s.pdf", "--share-file", "f", "--share", "g"},
       false,
       {"--seal s.pdf (the files to share shown instead)"}},
      {{"--verify", "v.pdf", "--seal", "s.pdf", "--seal", "t.pdf"},
       false,
       {"--verify v.pdf (the document to seal shown instead)",
        "--seal s.pdf (given again: the last one counts)"}},
      {{"--share-file", "f", "--share-file", "g", "--context", "c", "--context-path", "p"},
       true,
       {"--context (a later launch acts on one item, the files to share)",
        "--context-path p (a later launch acts on one item, the files to share)"}},
      {{"--context", "c", "--context-name", "n"}, true, {}},
      {{"--seal", "s.pdf", "--seal"},
       false,
       {"--seal s.pdf (given again: the last one counts)", "--seal (last, without its value)"}},
      // What nothing takes is named by its place and text, at either launch.
      {{"notes.txt", "--frobnicate", "--display=:1"},
       true,
       {"argument 1, notes.txt (not a link, a calendar file or an option)",
        "argument 2, --frobnicate (an unknown option)"}},
      {{"/home/u/", "-", "--", "--frobnicate", "tavrin://channel/secret"},
       false,
       {"argument 1, /home/u/ (not a link, a calendar file or an option)",
        "argument 2, - (an unknown option)",
        "argument 4, --frobnicate (not a link, a calendar file or an option)"}},
      {{"sftp://u:secret@host/notes.txt?secret", "a.ics"},
       true,
       {"argument 1, sftp://host/notes.txt (not a link, a calendar file or an option)"}},
      // Options with their values, flags and files to share are no such thing.
      {{"--multi-instance", "--context-path", "x", "--context-name", "n", "--display", ":1"},
       true,
       {}},
      {{"--share", "notes.txt", "--frobnicate"}, false, {}},
      {{"", "a.ics"}, true, {}},
      {{}, true, {}},
      // Refused items are named where they stand, beside the one acted on.
      {{"tavrin://auth?purpose=secret%00", "tavrin://channel/secret"},
       true,
       {"argument 1, a sign-in request (an escape in it holds a NUL)"}},
      {{"--share-file", "f", "tavrin://data-rooms?room=secret&x", "file:///secret%2F.ics",
        "--verify"},
       false,
       {"argument 3, a data-room link (malformed)",
        "argument 4, a file URI (an escape in it holds a slash)",
        "--verify (last, without its value)"}},
      // A URI without its user, password, query or fragment.
      {{"https://user:secret@cal.example/a.ics?token=secret", "sftp://u:secret@host/b.ics"},
       false,
       {"https://cal.example/a.ics (given again: the last one counts)"}},
      {{"HTTPS://cal.example/a.ics?token=secret#secret", "https://cal.example/b.ics?token=t"},
       true,
       {"https://cal.example/a.ics (given again: the last one counts)"}},
      {{"--share-file", "f", "--seal", "https://me:secret@h/a.pdf?t=secret"},
       false,
       {"--seal https://h/a.pdf (the files to share shown instead)"}},
  };
  for (const Case& c : cases) {
    Strings argv = c.args;
    argv.insert(argv.begin(), "tavrin-desktop");
    SCOPED_TRACE((c.later ? "later: " : "first: ") + (c.args.empty() ? "" : c.args.front()));
    const Strings left_out = launch_left_out(argv, c.later);
    EXPECT_EQ(left_out, c.left_out);
    for (const std::string& item : left_out) EXPECT_EQ(item.find("secret"), std::string::npos);
  }
  EXPECT_EQ(left_out_line({}), "");
  EXPECT_EQ(left_out_line({"a (x)", "b (y)"}), "tavrin-desktop: left out: a (x); b (y)");
}

// A later launch whose every argument was refused or ignored carries
// nothing the instance could act on: it hands nothing over, says what it
// left out and why (never a link's text), and ends with 1. With an item
// taken, or no argument but flags, it goes as before.
TEST(LaterLaunch, AllItemsRefusedEndsItWithWhy) {
  struct Case {
    Strings args;
    std::string refused;        // "": it hands over
    std::string left_out = "";  // when it hands over
  } cases[] = {
      {{"tavrin://auth?purpose=x%00&token=secret"},
       "argument 1, a sign-in request (an escape in it holds a NUL)"},
      {{"tavrin://invite?code=secret%00"},
       "argument 1, an invitation link (an escape in it holds a NUL)"},
      {{"file:///home/u/secret%00.ics"}, "argument 1, a file URI (an escape in it holds a NUL)"},
      {{"file:///home/u/a%2Fsecret.ics"}, "argument 1, a file URI (an escape in it holds a slash)"},
      {{"file://secret-host/home/u/a.ics"}, "argument 1, a file URI (not of this computer)"},
      {{"file://localhost"}, "argument 1, a file URI (names no file)"},
      {{"file:///home/u/q.ics?token=secret"},
       "argument 1, a file URI (a query follows the file's name)"},
      {{"FILE:///home/u/Q.ICS#secret?x=1"},
       "argument 1, a file URI (a fragment follows the file's name)"},
      {{"file:///home/u/notes.txt?token=secret"},
       "argument 1, file:///home/u/notes.txt (not a link, a calendar file or an option)"},
      {{"tavrin://data-rooms?room=secret&x=1"}, "argument 1, a data-room link (malformed)"},
      {{"--share-file"}, "--share-file (last, without its value)"},
      {{"--seal", "secret\xE9.pdf"}, "--seal names a path that is not UTF-8 text"},
      {{"--seal", "a.pdf", "--seal"},
       "--seal a.pdf (given again: the last one counts); --seal (last, without its value)"},
      // Arguments nothing takes leave nothing to act on either.
      {{"notes.txt"}, "argument 1, notes.txt (not a link, a calendar file or an option)"},
      {{"/home/u/folder/"},
       "argument 1, /home/u/folder/ (not a link, a calendar file or an option)"},
      {{"-"}, "argument 1, - (an unknown option)"},
      {{"--multi-instance", "--frobnicate"}, "argument 2, --frobnicate (an unknown option)"},
      {{"https://user:secret@example.org/page?token=secret"},
       "argument 1, https://example.org/page (not a link, a calendar file or an option)"},
      {{"notes.txt", "tavrin://auth?x=%00"},
       "argument 1, notes.txt (not a link, a calendar file or an option); argument 2, a "
       "sign-in request (an escape in it holds a NUL)"},
      {{}, ""},
      // Flags alone are as no argument: the window comes forward.
      {{"--multi-instance"}, ""},
      {{"--display=:1"}, ""},
      {{"--context-path", "notes.txt"}, ""},
      {{"--share", "notes.txt", "b"}, ""},
      {{"notes.txt", "tavrin://channel/secret", "--frobnicate"},
       "",
       "argument 1, notes.txt (not a link, a calendar file or an option); argument 3, "
       "--frobnicate (an unknown option)"},
      // In share mode it is a file to share, whatever it reads as.
      {{"--share", "tavrin://auth?x=%00"}, ""},
      {{"tavrin://auth?x=%00", "tavrin://channel/secret"},
       "",
       "argument 1, a sign-in request (an escape in it holds a NUL)"},
      {{"file:///a%2Fsecret.ics", "/home/u/c.ics"},
       "",
       "argument 1, a file URI (an escape in it holds a slash)"},
  };
  for (const Case& c : cases) {
    Strings argv = c.args;
    argv.insert(argv.begin(), "tavrin-desktop");
    SCOPED_TRACE(c.args.empty() ? "(none)" : utf8_lossy(c.args.back()));
    Strings left_out;
    ASSERT_TRUE(hand_over_args(argv, "/w", &left_out));
    const LaterLaunchWords said = later_launch_words(argv, left_out);
    EXPECT_EQ(said.refused, c.refused);
    if (!c.refused.empty())
      EXPECT_EQ(said.line, "tavrin-desktop: nothing to hand over: " + c.refused);
    else
      EXPECT_EQ(said.line, c.left_out.empty() ? "" : "tavrin-desktop: left out: " + c.left_out);
    EXPECT_EQ(said.line.find("secret"), std::string::npos);
  }
}

// A file's name reaches the terminal as the log writes it: a line break or
// an escape sequence in it neither breaks the line nor colours the terminal.
TEST(LaunchWords, ControlBytesInPathsAreEscapedAsInTheLog) {
  struct Case {
    Strings args;
    bool later;
    std::string line;
  } cases[] = {
      {{"a\nb.ics", "c.ics"},
       false,
       "tavrin-desktop: left out: a\\nb.ics (given again: the last one counts)"},
      {{"\x1b[31mred\r\t\x7f.txt", "tavrin://channel/c"},
       true,
       "tavrin-desktop: left out: argument 1, \\x1b[31mred\\r\\t\\x7f.txt (not a link, a "
       "calendar file or an option)"},
      {{"--seal", "s\x1b]0;title\x07.pdf", "tavrin://channel/c"},
       true,
       "tavrin-desktop: left out: --seal s\\x1b]0;title\\x07.pdf (a later launch acts on one "
       "item, the channel link)"},
      {{"a\nb.txt"},
       true,
       "tavrin-desktop: nothing to hand over: argument 1, a\\nb.txt (not a link, a calendar "
       "file or an option)"},
  };
  for (const Case& c : cases) {
    Strings argv = c.args;
    argv.insert(argv.begin(), "tavrin-desktop");
    SCOPED_TRACE(c.line);
    const std::string line =
        c.later ? later_launch_words(argv, {}).line : left_out_line(launch_left_out(argv, false));
    EXPECT_EQ(line, c.line);
  }
}

// A launch of thousands of items says one short line all the same: the
// first five, then their count. The log counts refused links by kind.
TEST(LaunchWords, ManyItemsAreCountedPastTheFirstFive) {
  auto channels = [](std::size_t n) {
    Strings out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back("tavrin://channel/secret-" + std::to_string(i));
    return out;
  };
  auto given_again = [](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i <= to; ++i)
      out += (i > from ? "; argument " : "argument ") + std::to_string(i) +
             ", a channel link (given again: the last one counts)";
    return out;
  };
  struct Case {
    Strings args;
    bool later;
    std::string line;
  } cases[] = {
      {channels(7), false, given_again(1, 6)},
      {channels(8), false, given_again(1, 5) + "; and 2 more"},
      {channels(1001), false, given_again(1, 5) + "; and 995 more"},
      {channels(5000), true, given_again(1, 5) + "; and 4,994 more"},
  };
  for (const Case& c : cases) {
    Strings argv = c.args;
    argv.insert(argv.begin(), "tavrin-desktop");
    SCOPED_TRACE(argv.size());
    const std::string line =
        c.later ? later_launch_words(argv, {}).line : left_out_line(launch_left_out(argv, false));
    EXPECT_EQ(line, "tavrin-desktop: left out: " + c.line);
  }
  // Nothing to hand over: the line, and what the log keeps.
  Strings argv(5000, "notes.txt");
  argv.insert(argv.begin(), "tavrin-desktop");
  const LaterLaunchWords said = later_launch_words(argv, {"--seal names a path"});
  std::string refused = "--seal names a path";
  for (int i = 1; i <= 4; ++i)
    refused += "; argument " + std::to_string(i) +
               ", notes.txt (not a link, a calendar file or an option)";
  refused += "; and 4,996 more";
  EXPECT_EQ(said.refused, refused);
  EXPECT_EQ(said.line, "tavrin-desktop: nothing to hand over: " + refused);

  log::TestSink sink(log::Level::Warn);
  log_refused_links(LaunchNotes{.malformed_links = 5000, .nul_links = 1}, true);
  ASSERT_EQ(sink.events().size(), 2u);
  EXPECT_EQ(sink.events()[0].message,
            "ignoring 5,000 malformed data-room links a later launch handed over");
  EXPECT_EQ(sink.events()[1].message,
            "ignoring a link whose escapes hold a NUL (%00) a later launch handed over");
}

TEST(FirstLaunch, LaunchViewPrecedence) {
  EXPECT_FALSE(launch_view_of(parse({})));
  auto v = launch_view_of(parse({"--verify", "v.pdf", "--share-file", "a"}));
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_text(*v),
            R"({"file_hash":null,"file_name":null,"file_path":null,"files":["a"],)"
            R"("privacy_mask_path":null,"verify_path":null,"view":"share"})");
  v = launch_view_of(parse({"--privacy-mask", "m", "--seal", "s"}));
  EXPECT_EQ(*v->find("file_path"), json::Value("s"));
  EXPECT_TRUE(v->find("privacy_mask_path")->is_null());
  v = launch_view_of(parse({"--privacy-mask", "m"}));
  EXPECT_EQ(*v->find("privacy_mask_path"), json::Value("m"));
  EXPECT_EQ(*v->find("view"), json::Value("documents"));
}

TEST(FirstLaunch, LinkEntriesInFixedOrder) {
  auto entries = launch_link_entries(
      parse({"https://tavrin.app/i/i1", "tavrin://channel/c", "tavrin://enroll/e",
             "tavrin://data-rooms?room=r&focus=members", "tavrin://auth?a=1"}));
  ASSERT_EQ(entries.size(), 5u);
  std::vector<std::string> events;
  for (auto& e : entries) events.push_back(*e.find("event")->if_string());
  EXPECT_EQ(events,
            (Strings{"sp-auth-request-received", "notification-route", "enroll-link-received",
                     "channel-link-received", "invite-link-received"}));
  EXPECT_EQ(json::to_text(*entries[1].find("payload")),
            R"({"focus":"members","room":"r","route":"data-rooms"})");
  EXPECT_EQ(json::to_text(*entries[0].find("payload")),
            R"({"link":"tavrin://auth?a=1","params":{"a":"1"}})");
  EXPECT_TRUE(launch_link_entries(parse({})).empty());
}

// A restart runs the first command line without what a page showed
// already: an option goes with its value, GTK's options and the flags stay,
// and what no page has shown yet goes to the restarted app.
TEST(FirstLaunch, ARestartLeavesOutWhatAPageShowed) {
  const Strings argv = {"tavrin-desktop",
                        "--multi-instance",
                        "tavrin://channel/c",
                        "a.ics",
                        "--seal",
                        "s.pdf",
                        "--display",
                        ":3",
                        "--context-path",
                        "notes.txt",
                        "--share-file",
                        "f"};
  const struct {
    const char* what;
    std::vector<Given> shown;
    Strings left;
  } cases[] = {
      {"nothing shown", {}, argv},
      {"the link and the file",
       {Given::Channel, Given::Calendar},
       {"tavrin-desktop", "--multi-instance", "--seal", "s.pdf", "--display", ":3",
        "--context-path", "notes.txt", "--share-file", "f"}},
      {"the view and the context",
       {Given::Seal, Given::ShareFile, Given::ContextPath},
       {"tavrin-desktop", "--multi-instance", "tavrin://channel/c", "a.ics", "--display", ":3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Strings left = restart_args(argv, [&](Given g) {
      return std::find(c.shown.begin(), c.shown.end(), g) != c.shown.end();
    });
    EXPECT_EQ(left, c.left);
  }
  // After "--" nothing is an option: a path named "--seal" is a path.
  EXPECT_EQ(restart_args({"tavrin-desktop", "--", "--seal", "x.ics"},
                         [](Given g) { return g == Given::Calendar; }),
            (Strings{"tavrin-desktop", "--", "--seal"}));
}

TEST(Instance, LabelFromTheEndpointOverrides) {
  struct Case {
    std::optional<std::string> socket, http, label;
  } cases[] = {
      {"/run/user/1/tavrin-dev.sock", std::nullopt, "dev"},
      // The default socket names no instance; TAVRIN_HTTP is asked next.
      {"/run/user/1/tavrin-serviced.sock", std::nullopt, std::nullopt},
      {"/run/user/1/tavrin-serviced.sock", "http://127.0.0.1:58300", ":58300"},
      {"/run/user/1/other.sock", "http://127.0.0.1:58300/", ":58300"},
      {"/run/user/1/tavrin-.sock", std::nullopt, std::nullopt},
      {"  ", "http://127.0.0.1:80//", ":80"},
      {std::nullopt, "http://127.0.0.1:58211", std::nullopt},
      {std::nullopt, "http://localhost", std::nullopt},
      {std::nullopt, "http://h:12a", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(instance_label_from(c.socket, c.http), c.label) << c.socket.value_or("-");
}

TEST(Instance, IdentityByFlagAndLabel) {
  EXPECT_EQ(single_instance_identity(false, std::string("dev")), "global.brantel.tavrin");
  EXPECT_EQ(single_instance_identity(true, std::string(":58300")),
            "global.brantel.tavrin.dev__58300");
  EXPECT_EQ(single_instance_identity(true, std::string("a.b\u00e9")),
            "global.brantel.tavrin.dev_a_b_");
  EXPECT_EQ(single_instance_identity(true, std::nullopt), std::nullopt);
  EXPECT_EQ(single_instance_identity(true, std::string()), std::nullopt);
}

TEST(Instance, ReadsTheEnvironment) {
  tavrin::test::ScopedEnv env{{"TAVRIN_SOCKET", "TAVRIN_HTTP"}};
  env.set("TAVRIN_SOCKET", "/x/tavrin-a1.sock");
  env.unset("TAVRIN_HTTP");
  EXPECT_EQ(instance_label(), "a1");
  // Start-up exports the configured socket, the default one in a default run.
  env.set("TAVRIN_SOCKET", "/run/user/1/tavrin-serviced.sock");
  EXPECT_EQ(tray_tooltip_text(std::nullopt, instance_label(), 0), "Tavrin");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
