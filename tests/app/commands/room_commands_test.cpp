// The local room commands: saving a download and building a page-image PDF,
// both on the blocking pool, through the real dispatcher.
#include <gtest/gtest.h>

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
           ("rooms-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
