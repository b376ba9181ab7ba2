#include "media/page_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "base/base64.hpp"
#include "media/raster_pdf.hpp"
#include "media_test_util.hpp"

namespace tavrin::media {
namespace {
namespace TAVRIN_UNITY_ID {

using ::testing::StartsWith;

std::string contents(const std::filesystem::path& path) {
  const auto bytes = test::read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

TEST(SaveChosenPath, WritesTheDecodedBytes) {
  test::TempDir dir;
  const std::string doc = base64_encode(std::string_view("%PDF-1.5 body"));
  const struct {
    const char* name;
    std::string path;  // relative to the folder
    std::string data;
    std::string expected;
  } cases[] = {
      {"plain", "a.pdf", doc, "%PDF-1.5 body"},
      {"newlines around the data", "b.pdf", "\n" + doc + "\r\n", "%PDF-1.5 body"},
      {"empty data makes an empty file", "c.pdf", " ", ""},
      // Checked trimmed, written exactly as given.
      {"trailing space kept in the name", "d.pdf ", doc, "%PDF-1.5 body"},
  };
  for (const auto& c : cases) {
    const std::string path = (dir / c.path).string();
    auto saved = save_bytes_to_chosen_path(path, c.data);
    ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().message;
    EXPECT_EQ(contents(path), c.expected) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "d.pdf"));

  // Saving again replaces the old content.
  ASSERT_TRUE(
      save_bytes_to_chosen_path((dir / "a.pdf").string(), base64_encode(std::string_view("v2"))));
  EXPECT_EQ(contents(dir / "a.pdf"), "v2");
}

TEST(SaveChosenPath, Refusals) {
  test::TempDir dir;
  const std::string doc = base64_encode(std::string_view("bytes"));
  const struct {
    const char* name;
    std::string path;
    std::string data;
    std::string message;  // prefix
  } cases[] = {
      // The path is looked at before the data.
      {"only spaces", " \t\u3000", "not base64!", "no path to save to"},
      {"missing padding", (dir / "x.pdf").string(), "Ynl0ZXM", "the document is not base64: "},
      {"bad symbol", (dir / "x.pdf").string(),
       "Ynl0*XM=", "the document is not base64: Invalid symbol 42, offset 4."},
      {"relative path", "x.pdf", doc, "could not save the document: the path is not absolute"},
      {"leading space makes it relative", " " + (dir / "x.pdf").string(), doc,
       "could not save the document: the path is not absolute"},
      {"folder missing", (dir / "no/such/x.pdf").string(), doc,
       "could not save the document: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto saved = save_bytes_to_chosen_path(c.path, c.data);
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_THAT(saved.error().message, StartsWith(c.message)) << c.name;
    EXPECT_FALSE(saved.error().trace_id.empty()) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "x.pdf"));
}

// A write that fails half way (here: the file size limit) leaves the old
// file as it was. Runs in a child so the limit stays there.
TEST(SaveChosenPath, FailedSaveKeepsTheOldFile) {
  test::TempDir dir;
  const std::filesystem::path target = dir / "keep.pdf";
  test::write_bytes(target, "old content");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = save_bytes_to_chosen_path(target.string(), base64_encode(std::string(4096, 'n')));
    const bool right_error =
        !saved && saved.error().message.starts_with("could not save the document: ");
    ::_exit(right_error ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contents(target), "old content");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

const std::vector<std::uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x01,
                                         0x00, 0x01, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xD9};

RasterPage page(float width_pt) {
  return RasterPage{base64_encode(std::span<const std::uint8_t>(kJpeg)), 1, 1, width_pt, 100};
}

TEST(BuildPdfFromPages, ThreePagesInOrder) {
  std::vector<RasterPage> pages{page(100), page(200), page(300)};
  pages[1].jpeg_b64 = " \n" + pages[1].jpeg_b64 + "\n";
  auto pdf = build_pdf_from_pages(pages);
  ASSERT_TRUE(pdf.has_value()) << pdf.error().message;
  auto bytes = base64_decode(*pdf);
  ASSERT_TRUE(bytes.has_value());
  const std::vector<PageImage> images{
      {kJpeg, 1, 1, 100, 100}, {kJpeg, 1, 1, 200, 100}, {kJpeg, 1, 1, 300, 100}};
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), build_pdf_from_page_images(images).value());
}

TEST(BuildPdfFromPages, Failures) {
  std::vector<RasterPage> third_bad{page(1), page(2), page(3), page(4)};
  third_bad[2].jpeg_b64 = "abc";
  third_bad[3].jpeg_b64 = "!!!!";
  std::vector<RasterPage> not_jpeg{page(1)};
  not_jpeg[0].jpeg_b64 = base64_encode(std::string_view("GIF89a"));
  std::vector<RasterPage> no_size{page(1), page(0)};
  const struct {
    const char* name;
    std::vector<RasterPage> pages;
    std::string message;
  } cases[] = {
      {"no pages", {}, "no pages to build a PDF from"},
      {"third page", third_bad, "page 3 is not base64: Invalid padding"},
      {"builder", not_jpeg, "could not build the PDF: malformed JPEG: page 1 is not a JPEG"},
      {"builder input", no_size, "could not build the PDF: page 2 has no size"},
  };
  for (const auto& c : cases) {
    auto pdf = build_pdf_from_pages(c.pages);
    ASSERT_FALSE(pdf.has_value()) << c.name;
    EXPECT_EQ(pdf.error().message, c.message) << c.name;
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::media
