// Masking files on disk and reading the stored block list back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "pdf/redact.hpp"

namespace tavrin::pdf {
namespace {

using test::Builder;
using test::TempDir;
namespace fs = std::filesystem;

std::string one_page_pdf() {
  Builder b;
  b.page(b.stream("BT /F1 10 Tf 100 700 Td (Visible SECRET words) Tj ET"),
         b.fonts({{"F1", b.simple_font()}}));
  return b.bytes();
}

// An id with non-ASCII letters and PDF string delimiters comes back as given.
const std::vector<PrivacyBlockPayload> kBlocks{{"blk-1 \"żółw\" (x\\", 0, 141.3f, 699, 28, 6}};

// No stray temp files or outputs beside the target.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ApplyMask, WritesIntoNewFoldersAndReadsBack) {
  TempDir dir;
  test::write_bytes(dir / "in.pdf", one_page_pdf());
  fs::path out = dir / "a" / "b" / "out.pdf";
  ASSERT_TRUE(ensure_parent_directory(out).has_value());
  Result<void> done = apply_pdf_privacy_mask(dir / "in.pdf", out, kBlocks);
  ASSERT_TRUE(done.has_value()) << done.error().chain_text();
  EXPECT_EQ(test::extract_text(out).find("SECRET"), std::string::npos);
  EXPECT_NE(test::extract_text(dir / "in.pdf").find("SECRET"), std::string::npos);
  // A new file gets 0666 less the umask, as a plain create would.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(names_in(out.parent_path()), std::vector<std::string>{"out.pdf"});

  Result<std::vector<PrivacyBlockPayload>> back = read_pdf_redaction_blocks(out);
  ASSERT_TRUE(back.has_value()) << back.error().chain_text();
  EXPECT_EQ(*back, kBlocks);
}

TEST(ApplyMask, SamePathIsReplacedAndBareNamesNeedNoFolder) {
  TempDir dir;
  test::write_bytes(dir / "doc.pdf", one_page_pdf());
  ASSERT_TRUE(apply_pdf_privacy_mask(dir / "doc.pdf", dir / "doc.pdf", kBlocks).has_value());
  EXPECT_EQ(test::extract_text(dir / "doc.pdf").find("SECRET"), std::string::npos);
  EXPECT_NE(test::extract_text(dir / "doc.pdf").find("Visible"), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.pdf"});

  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_TRUE(ensure_parent_directory("bare.pdf").has_value());
  EXPECT_TRUE(ensure_parent_directory("").has_value());
  EXPECT_TRUE(apply_pdf_privacy_mask("doc.pdf", "bare.pdf", kBlocks).has_value());
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(dir / "bare.pdf"));
}

TEST(ApplyMask, FailuresLeaveNoOutputAndKeepTheOldFile) {
  TempDir dir;
  test::write_bytes(dir / "in.pdf", one_page_pdf());
  // Missing input.
  Result<void> missing = apply_pdf_privacy_mask(dir / "none.pdf", dir / "out.pdf", kBlocks);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().chain_text(),
            "read " + (dir / "none.pdf").string() + ": No such file or directory");
  // Encrypted input: the pass's own text, and the old output stays whole.
  Builder b;
  b.page(b.stream("BT ET"), QPDFObjectHandle::newDictionary());
  test::write_bytes(dir / "locked.pdf", b.encrypted_bytes(""));
  test::write_bytes(dir / "out.pdf", "old output");
  Result<void> locked = apply_pdf_privacy_mask(dir / "locked.pdf", dir / "out.pdf", kBlocks);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().chain_text(), "encrypted PDFs cannot be redacted");
  EXPECT_EQ(test::read_bytes(dir / "out.pdf"), "old output");
  // An output that is a folder.
  fs::create_directory(dir / "folder");
  test::write_bytes(dir / "folder" / "keep", "x");
  Result<void> folder = apply_pdf_privacy_mask(dir / "in.pdf", dir / "folder", kBlocks);
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(
      folder.error().chain_text().starts_with("save PDF to " + (dir / "folder").string() + ": "))
      << folder.error().chain_text();
  EXPECT_EQ(test::read_bytes(dir / "folder" / "keep"), "x");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"folder", "in.pdf", "locked.pdf", "out.pdf"}));
  // A parent that is a file.
  Result<void> parent = ensure_parent_directory(dir / "in.pdf" / "x" / "out.pdf");
  ASSERT_FALSE(parent.has_value());
  EXPECT_TRUE(parent.error().chain_text().starts_with("create directory " +
                                                      (dir / "in.pdf" / "x").string() + ": "))
      << parent.error().chain_text();
}

TEST(ApplyMask, PathsInErrorsAreShownAsText) {
  TempDir dir;
  fs::path odd = dir / std::string("bad\xff.pdf");
  Result<void> r = apply_pdf_privacy_mask(odd, dir / "out.pdf", kBlocks);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain_text(),
            "read " + dir.path().string() + "/bad\xEF\xBF\xBD.pdf: No such file or directory");
}

// A one-page file whose trailer carries `entry` after /TavrinRedactions
// (or nothing when empty); object 6 is a string holding the list.
std::string with_stored(const std::string& entry) {
  return test::raw_pdf(test::one_page_objects("", {"([])"}),
                       entry.empty() ? "" : "/TavrinRedactions " + entry);
}

TEST(StoredBlocks, ReadsEveryStoredForm) {
  struct Case {
    std::string entry;
    std::string expected;  // full error text, or "" for the list below
    std::vector<PrivacyBlockPayload> list;
  };
  const std::string type_error = "object has wrong type; expected type String but found type ";
  const Case cases[] = {
      {"", "", {}},
      {"([])", "", {}},
      {"([[\"a\",1,2,3,4,5]]\n   )", "", {{"a", 1, 2, 3, 4, 5}}},
      // The same list as a hexadecimal string.
      {"<5b5b2261222c312c322c332c342c355d5d>", "", {{"a", 1, 2, 3, 4, 5}}},
      {"5", "TavrinRedactions not a string: " + type_error + "Integer", {}},
      {"/X", "TavrinRedactions not a string: " + type_error + "Name", {}},
      {"6 0 R", "TavrinRedactions not a string: " + type_error + "Reference", {}},
      {"({})",
       "parse TavrinRedactions JSON: invalid type: map, expected a sequence at line 1 column 1",
       {}},
      {"([] x)", "parse TavrinRedactions JSON: trailing characters at line 1 column 4", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    test::write_bytes(dir / "s.pdf", with_stored(c.entry));
    Result<std::vector<PrivacyBlockPayload>> r = read_pdf_redaction_blocks(dir / "s.pdf");
    if (c.expected.empty()) {
      ASSERT_TRUE(r.has_value()) << c.entry << ": " << r.error().chain_text();
      EXPECT_EQ(*r, c.list) << c.entry;
    } else {
      ASSERT_FALSE(r.has_value()) << c.entry;
      EXPECT_EQ(r.error().chain_text(), c.expected);
    }
  }
  // Only the old entry: nothing stored.
  test::write_bytes(dir / "old.pdf", test::raw_pdf(test::one_page_objects(""),
                                                   "/TavrinProtectedBlocks ([[\"a\",1,2,3,4,5]])"));
  Result<std::vector<PrivacyBlockPayload>> old = read_pdf_redaction_blocks(dir / "old.pdf");
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->empty());
}

TEST(StoredBlocks, UnreadableFilesFailWithLoadPdf) {
  TempDir dir;
  test::write_bytes(dir / "text.pdf", "hello, not a PDF\n");
  for (const fs::path& path : {dir / "text.pdf", dir / "missing.pdf"}) {
    Result<std::vector<PrivacyBlockPayload>> r = read_pdf_redaction_blocks(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(r.error().chain_text().starts_with("load PDF: ")) << r.error().chain_text();
  }
}

}  // namespace
}  // namespace tavrin::pdf
