// The local room commands: saving a download and building a page-image PDF,
// both on the blocking pool, through the real dispatcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/commands/rooms.hpp"
#include "base/base64.hpp"
#include "base/json/value.hpp"
#include "dispatch_fixture.hpp"
#include "tests/support/tool_util.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

class RoomLocalCommandsTest : public test::DispatchFixture {
 protected:
  RoomLocalCommandsTest() {
    register_room_commands(registry_);
    dir_ = std::filesystem::temp_directory_path() /
           ("rooms-test-" + std::to_string(::getpid()) + "-" +
            std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  ~RoomLocalCommandsTest() override { std::filesystem::remove_all(dir_); }

  static std::string message(const test::Answer& a) {
    json::Value payload = a.value();
    const json::Value* m = payload.is_object() ? payload.find("message") : nullptr;
    return m && m->if_string() ? *m->if_string() : a.json;
  }

  std::filesystem::path dir_;
};

TEST_F(RoomLocalCommandsTest, SaveWritesTheDecodedBytesToAnAbsolutePath) {
  std::string path = (dir_ / "a b.txt").string();
  test::Answer saved =
      call("save_room_download", args(R"({"path":")" + path + R"(","bytesB64":"aGVsbG8="})"));
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json, "null");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "hello");
}

// Sets the process's file creation mask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The user's document is created as any program creates one, 0666 less the
// umask, not private to this app; a file saved over keeps its own mode.
TEST_F(RoomLocalCommandsTest, SaveCreatesTheFileWith0666LessTheUmask) {
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {002, 0664}};
  for (const auto& c : cases) {
    const std::filesystem::path path = dir_ / ("mask-" + std::to_string(c.umask) + ".pdf");
    SCOPED_TRACE(path.string());
    {
      UmaskScope mask(c.umask);
      test::Answer saved = call("save_room_download", args(R"({"path":")" + path.string() +
                                                           R"(","bytesB64":"aGVsbG8="})"));
      ASSERT_TRUE(saved.ok) << saved.json;
    }
    EXPECT_EQ(mode_of(path), c.mode);
  }
  const std::filesystem::path kept = dir_ / "kept.pdf";
  std::ofstream(kept) << "old";
  std::filesystem::permissions(kept, std::filesystem::perms(0604));
  UmaskScope mask(077);
  ASSERT_TRUE(call("save_room_download",
                   args(R"({"path":")" + kept.string() + R"(","bytesB64":"aGVsbG8="})"))
                  .ok);
  EXPECT_EQ(mode_of(kept), 0604u);
}

// Holds the process's file size limit low for one scope, with the signal for
// crossing it ignored, so a write past it fails with EFBIG.
class FileSizeLimitScope {
 public:
  explicit FileSizeLimitScope(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    const rlimit low{bytes, old_limit_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimitScope() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimitScope(const FileSizeLimitScope&) = delete;
  FileSizeLimitScope& operator=(const FileSizeLimitScope&) = delete;

 private:
  rlimit old_limit_{};
  struct sigaction old_action_ {};
};

// A save that fails half way through writing leaves the old file as it was,
// with nothing left beside it: the new bytes never replace the old in part.
TEST_F(RoomLocalCommandsTest, AFailedSaveLeavesTheOldFileWhole) {
  const std::filesystem::path path = dir_ / "report.pdf";
  std::ofstream(path) << "the old report";
  const std::string big = base64_encode(std::string(4096, 'n'));
  test::Answer failed;
  {
    FileSizeLimitScope limit(16);
    failed = call("save_room_download",
                  args(R"({"path":")" + path.string() + R"(","bytesB64":")" + big + R"("})"));
  }
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(message(failed), "could not save the document: File too large");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "the old report");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  // Without the limit the same save goes through.
  ASSERT_TRUE(call("save_room_download",
                   args(R"({"path":")" + path.string() + R"(","bytesB64":")" + big + R"("})"))
                  .ok);
  EXPECT_EQ(std::filesystem::file_size(path), 4096u);
}

TEST_F(RoomLocalCommandsTest, SaveRefusesBadPathsAndBadBase64AndWritesNothing) {
  std::string missing_dir = (dir_ / "no" / "x.txt").string();
  struct Case {
    std::string args;
    std::string message_prefix;
  } cases[] = {
      {R"({"path":"   ","bytesB64":"aGVsbG8="})", "no path to save to"},
      {R"({"path":")" + (dir_ / "x.txt").string() + R"(","bytesB64":"a-_"})",
       "the document is not base64: "},
      {R"({"path":")" + missing_dir + R"(","bytesB64":"aGVsbG8="})",
       "could not save the document: "},
      {R"({"path":"relative.txt","bytesB64":"aGVsbG8="})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    test::Answer a = call("save_room_download", args(c.args));
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(message(a).rfind(c.message_prefix, 0), 0u) << message(a);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));
  EXPECT_FALSE(std::filesystem::exists("relative.txt"));
}

TEST_F(RoomLocalCommandsTest, SaveNeedsBothArguments) {
  test::Answer a = call("save_room_download", args(R"({"path":"/tmp/x"})"));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.json, json::to_text(json::Value(
                        "invalid args `bytesB64` for command `save_room_download`: command "
                        "save_room_download missing required key bytesB64")));
}

TEST_F(RoomLocalCommandsTest, PdfPagesAreReadStrictlyAndBuilt) {
  struct Case {
    std::string pages;
    bool ok;
    std::string text;  // the rejection, or the failure message
  } cases[] = {
      {R"([{"jpeg_b64":"QQ==","width_px":1,"height_px":1,"width_pt":612}])", false,
       "invalid args `pages` for command `room_build_raster_pdf`: missing field `height_pt`"},
      {R"([["QQ==",1,1,612]])", false,
       "invalid args `pages` for command `room_build_raster_pdf`: invalid length 4, expected "
       "struct RasterPage with 5 elements"},
      {R"([{"jpeg_b64":"QQ==","width_px":-1,"height_px":1,"width_pt":1,"height_pt":1}])", false,
       "invalid args `pages` for command `room_build_raster_pdf`: invalid value: integer `-1`, "
       "expected u32"},
      {R"([{"jpeg_b64":"QQ==","width_px":1.5,"height_px":1,"width_pt":1,"height_pt":1}])", false,
       "invalid args `pages` for command `room_build_raster_pdf`: invalid type: floating point "
       "`1.5`, expected u32"},
      {R"([{"jpeg_b64":"/9j/wAALCAABAAEBAREA/9k=","width_px":1,"height_px":1,"width_pt":1e39,"height_pt":1}])",
       false, "could not build the PDF: page 1 has no size"},
      {"[]", false, "no pages to build a PDF from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pages);
    test::Answer a = call("room_build_raster_pdf", args(R"({"pages":)" + c.pages + "}"));
    ASSERT_FALSE(a.ok);
    if (a.value().is_string())
      EXPECT_EQ(a.json, json::to_text(json::Value(c.text)));
    else
      EXPECT_EQ(message(a), c.text);
  }
  // An 8x8 baseline JPEG, which the checker below decodes.
  const std::string jpeg =
      "/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgEBAQEBAUFBQUFBQYGBgYGBgYGBgYGBgYH"
      "BwcICAgHBwcGBgcHCAgICAkJCQgICAgJCQoKCgwMCwsODg4RERT/xABMAAEBAAAAAAAAAAAAAAAAAAAABgEBAQAAAAAA"
      "AAAAAAAAAAAABgcQAQAAAAAAAAAAAAAAAAAAAAARAQAAAAAAAAAAAAAAAAAAAAD/wAARCAAIAAgDASIAAhEAAxEA/"
      "9oADAMB"
      "AAIRAxEAPwCLAFF/f//Z";
  test::Answer built =
      call("room_build_raster_pdf",
           args(R"({"pages":[{"jpeg_b64":")" + jpeg +
                R"(","width_px":8,"height_px":8,"width_pt":612,"height_pt":792},[")" + jpeg +
                R"(",8,8,300.5,400]]})"));
  ASSERT_TRUE(built.ok) << built.json;
  ASSERT_TRUE(built.value().is_string());
  EXPECT_EQ(built.value().if_string()->rfind("JVBERi", 0), 0u);  // "%PDF-"
  if (!tavrin::test::have_tool("qpdf")) GTEST_SKIP() << "qpdf missing";
  auto bytes = base64_decode(*built.value().if_string());
  ASSERT_TRUE(bytes.has_value());
  const auto check = tavrin::test::run_tool("qpdf --check", *bytes, "pdf");
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_EQ(tavrin::test::run_tool("qpdf --show-npages", *bytes, "pdf").output, "2\n");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
