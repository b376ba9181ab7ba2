#include "app/shell/launch_links.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "base/log/log.hpp"
#include "tests/app/shell/temp_dir.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using shell::test::TempDir;

TEST(LinkQueryParams, Table) {
  EXPECT_EQ(json::to_text(link_query_params("tavrin://auth?a=1&&b=x%20y&a=2&flag")),
            R"({"a":"2","b":"x y","flag":""})");
  EXPECT_EQ(json::to_text(link_query_params("tavrin://auth")), "{}");
  EXPECT_EQ(json::to_text(link_query_params("tavrin://authx?a=1")), "{}");
  EXPECT_EQ(json::to_text(link_query_params("tavrin://auth/?a=1")), R"({"a":"1"})");
  EXPECT_EQ(json::to_text(link_query_params("tavrin://auth?k%41=v%FF+w")), R"({"k%41":"v%FF+w"})");
  EXPECT_EQ(json::to_text(link_query_params("tavrin://auth?k=a+b=c")), R"({"k":"a+b=c"})");
}

TEST(RoutePayload, RoomAndFocusOnlyWithARoom) {
  EXPECT_EQ(json::to_text(route_payload("calendar", std::nullopt, std::nullopt)),
            R"({"route":"calendar"})");
  EXPECT_EQ(json::to_text(route_payload("data-rooms", "r", std::nullopt)),
            R"({"room":"r","route":"data-rooms"})");
  EXPECT_EQ(json::to_text(route_payload("data-rooms", std::nullopt, "members")),
            R"({"route":"data-rooms"})");
}

TEST(ViewRequest, SevenKeysAbsentAsNull) {
  EXPECT_EQ(json::to_text(view_request({.view = "documents", .verify_path = "/v"})),
            R"({"file_hash":null,"file_name":null,"file_path":null,"files":null,)"
            R"("privacy_mask_path":null,"verify_path":"/v","view":"documents"})");
}

// What of a URI a launch, the log and the page name: never a user, a
// password, a query or a fragment.
TEST(ShownUri, KeepsSchemeHostAndPathOnly) {
  struct Case {
    std::string uri, shown;
  } cases[] = {
      {"https://user:pw@cal.example/a.ics?token=T1#f", "https://cal.example/a.ics"},
      {"SFTP://u@host:2222/dir/b.ics", "sftp://host:2222/dir/b.ics"},
      {"smb://[fe80::1]/share/c.ics#x", "smb://[fe80::1]/share/c.ics"},
      {"https://cal.example?token=T2", "https://cal.example"},
      {"sftp://host/caf\xE9@x.ics", "sftp://host/caf\uFFFD@x.ics"},
      {"file:///home/u/My%20Cal.ics", "file:///home/u/My%20Cal.ics"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_uri(c.uri), c.shown) << c.shown;
}

class IcsPayload : public ::testing::Test {
 protected:
  TempDir dir;
  log::TestSink sink{log::Level::Warn};
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir.path / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST_F(IcsPayload, AcceptsByteOrderMarksAndBlankLinesBeforeTheHeader) {
  std::string text = "\xEF\xBB\xBF\xEF\xBB\xBF\r\n \u3000begin:vcalendar\r\nEND:VCALENDAR\r\n";
  auto got = read_ics_payload(write("cal.ics", text).string());
  EXPECT_EQ(*got.find("name"), json::Value("cal.ics"));
  EXPECT_EQ(*got.find("text"), json::Value(text));
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(IcsPayload, ErrorsNameOnlyTheLastComponentAndAreLogged) {
  std::string missing = (dir.path / "gone.ics").string();
  auto got = read_ics_payload(missing);
  ASSERT_TRUE(got.find("error"));
  EXPECT_TRUE(got.find("error")->if_string()->starts_with("cannot open gone.ics: "));
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].message, "opened .ics could not be read");
  EXPECT_EQ(*sink.events()[0].field("path"), missing);

  fs::create_directory(dir.path / "d.ics");
  got = read_ics_payload((dir.path / "d.ics").string());
  EXPECT_TRUE(got.find("error")->if_string()->starts_with("cannot read d.ics: "));

  got = read_ics_payload(write("notes.ics", "hello").string());
  EXPECT_EQ(*got.find("error"), json::Value("notes.ics is not an iCalendar file"));
}

TEST_F(IcsPayload, OnlyRegularFilesAreReadAndLinksAreFollowed) {
  fs::path cal = write("cal.ics", "BEGIN:VCALENDAR\n");
  fs::create_symlink(cal, dir.path / "link.ics");
  EXPECT_EQ(*read_ics_payload((dir.path / "link.ics").string()).find("text"),
            json::Value("BEGIN:VCALENDAR\n"));

  // A device behind a link, and a FIFO without a writer, which must not hold
  // the reader (were it held, the guard below opens a writer to end it).
  fs::create_symlink("/dev/null", dir.path / "null.ics");
  ASSERT_EQ(::mkfifo((dir.path / "fifo.ics").c_str(), 0600), 0);
  for (const char* name : {"null.ics", "fifo.ics"}) {
    std::string path = (dir.path / name).string();
    auto read = std::async(std::launch::async, [path] { return read_ics_payload(path); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << name << " held the reader";
    }
    EXPECT_EQ(*read.get().find("error"),
              json::Value(std::string("cannot read ") + name + ": not a regular file"));
  }
}

TEST_F(IcsPayload, SizeLimitIsThirtyTwoMebibytes) {
  fs::path big = dir.path / "big.ics";
  std::ofstream(big) << "BEGIN:VCALENDAR";
  fs::resize_file(big, kMaxIcsBytes + 1);
  EXPECT_EQ(*read_ics_payload(big.string()).find("error"),
            json::Value("big.ics is too large to be a calendar file"));
  fs::resize_file(big, kMaxIcsBytes);
  EXPECT_TRUE(read_ics_payload(big.string()).find("text"));
}

// A URI is read through GIO with the checks and the cap of a path; "file://"
// stands here for any scheme GIO reads. Errors say which scheme.
TEST_F(IcsPayload, AUriIsReadThroughGioAsAPathIs) {
  write("My Cal.ics", "BEGIN:VCALENDAR\r\n");
  write("notes.ics", "hello");
  fs::create_directory(dir.path / "d.ics");
  ASSERT_EQ(::mkfifo((dir.path / "fifo.ics").c_str(), 0600), 0);
  std::ofstream(dir.path / "big.ics") << "BEGIN:VCALENDAR";
  fs::resize_file(dir.path / "big.ics", kMaxIcsBytes + 1);
  const std::string at = "file://" + dir.path.string() + "/";
  struct Case {
    std::string uri;
    std::string key;
    std::string starts;  // of the value
    std::string ends = "";
  } cases[] = {
      {at + "My%20Cal.ics", "text", "BEGIN:VCALENDAR\r\n"},
      {at + "My%20Cal.ics", "name", "My Cal.ics"},
      {at + "notes.ics", "error", "notes.ics is not an iCalendar file"},
      {at + "gone.ics", "error", "cannot open gone.ics: ", "No such file or directory (file URI)"},
      {at + "d.ics", "error", "cannot read d.ics: Is a directory (file URI)"},
      {at + "fifo.ics", "error", "cannot read fifo.ics: not a regular file (file URI)"},
      {at + "big.ics", "error", "big.ics is too large to be a calendar file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // A FIFO without a writer must not hold the reader: were it held, a
    // writer ends it.
    auto read =
        std::async(std::launch::async, [&c] { return read_ics_payload_through_gio(c.uri); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ::close(::open((dir.path / "fifo.ics").c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "the reader was held";
    }
    const json::Value got = read.get();
    ASSERT_TRUE(got.find(c.key)) << json::to_text(got);
    const std::string& value = *got.find(c.key)->if_string();
    EXPECT_TRUE(value.starts_with(c.starts)) << value;
    EXPECT_TRUE(value.ends_with(c.ends)) << value;
  }
}

// A URI of another scheme (as a file manager passes "sftp://host/x.ics") is
// read through GIO, never as a path in this folder; one of a scheme GIO
// cannot read gives a line that names it. The scheme below is GIO's
// stand-in for one the desktop mounts: its paths are files in `dir`.
TEST_F(IcsPayload, AnotherSchemesUriGoesThroughGioOrSaysItsScheme) {
  write("x.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  GVfs* vfs = g_vfs_get_default();
  ASSERT_TRUE(g_vfs_register_uri_scheme(
      vfs, "tavrin-mount",
      [](GVfs*, const char* uri, gpointer root) -> GFile* {
        std::string path = std::string(uri).substr(std::string("tavrin-mount://").size());
        return g_file_new_for_path((*static_cast<fs::path*>(root) / path.substr(1)).c_str());
      },
      &dir.path, nullptr, nullptr, nullptr, nullptr));
  const json::Value mounted = read_ics_payload("tavrin-mount:///x.ics");
  g_vfs_unregister_uri_scheme(vfs, "tavrin-mount");
  EXPECT_EQ(json::to_text(mounted),
            R"({"name":"x.ics","text":"BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"})");

  // Its user and password, query and fragment are never told.
  const json::Value unread = read_ics_payload("tavrin-nowhere://me:pw@host/dir/y.ics?t=s#f");
  EXPECT_EQ(json::to_text(unread),
            R"({"error":"cannot open y.ics: this system cannot read tavrin-nowhere URIs"})");
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(*sink.events()[0].field("path"), "tavrin-nowhere://host/dir/y.ics");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
