// The local file commands through the real dispatcher: hashing and file
// facts, known paths handed to a recording opener, views and the context
// window on a recording port, PDF privacy masks, and opening a synced folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/command_table.hpp"
#include "app/commands/file_local.hpp"
#include "app/commands/files.hpp"
#include "app/shell/openable_paths.hpp"
#include "base/json/value.hpp"
#include "bridge_fixture.hpp"
#include "dispatch_fixture.hpp"
#include "tests/app/shell/recording_opener.hpp"
#include "tests/app/shell/recording_port.hpp"
#include "tests/app/shell/temp_dir.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string one_shot_sha256(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kDigits[out[i] >> 4];
    hex += kDigits[out[i] & 15];
  }
  return hex;
}

std::string quoted(const std::string& text) {
  return json::to_text(json::Value(text));
}

// A one-page PDF with "Visible SECRET words" at (100, 700); `trailer_extra`
// goes into the trailer, where a masked file keeps its blocks.
std::string tiny_pdf(const std::string& trailer_extra = {},
                     const std::string& base_font = "Helvetica") {
  const std::string content = "BT /F1 10 Tf 100 700 Td (Visible SECRET words) Tj ET";
  const std::vector<std::string> objects = {
      "<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
      "/Resources<</Font<</F1 5 0 R>>>>>>",
      "<</Length " + std::to_string(content.size()) + ">>\nstream\n" + content + "\nendstream",
      "<</Type/Font/Subtype/Type1/BaseFont/" + base_font + ">>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string digits = std::to_string(offset);
    pdf += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  pdf += "trailer\n<</Size " + std::to_string(objects.size() + 1) + "/Root 1 0 R" + trailer_extra +
         ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

class FileCommandsTest : public test::DispatchFixture {
 protected:
  FileCommandsTest() {
    register_file_commands(registry_);
    states_.manage(openable_);
    states_.manage<shell::Opener>(opener_);
    states_.manage<shell::AppPort>(port_);
  }

  test::Answer call_with(const std::string& command, const std::string& key,
                         const std::string& value) {
    return call(command, json::Value::object({{key, value}}));
  }

  // The error payload's message, or the whole answer when there is none.
  static std::string message(const test::Answer& a) {
    json::Value payload = a.value();
    const json::Value* m = payload.is_object() ? payload.find("message") : nullptr;
    return m && m->if_string() ? *m->if_string() : a.json;
  }

  shell::test::TempDir dir_;
  std::shared_ptr<shell::OpenablePaths> openable_ = std::make_shared<shell::OpenablePaths>();
  std::shared_ptr<shell::test::RecordingOpener> opener_ =
      std::make_shared<shell::test::RecordingOpener>();
  std::shared_ptr<shell::test::RecordingPort> port_ =
      std::make_shared<shell::test::RecordingPort>();
};

TEST_F(FileCommandsTest, HashesMatchAOneShotDigestAcrossTheReadBlock) {
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    fs::path path = dir_.path / ("f" + std::to_string(size) + ".Bin");
    write_file(path, bytes);

    test::Answer hash = call_with("compute_file_hash", "filePath", path.string());
    ASSERT_TRUE(hash.ok) << hash.json;
    EXPECT_EQ(hash.json, quoted(one_shot_sha256(bytes)));

    test::Answer info = call_with("get_file_info", "filePath", path.string());
    ASSERT_TRUE(info.ok) << info.json;
    EXPECT_EQ(info.json, R"({"hash":")" + one_shot_sha256(bytes) + R"(","size":)" +
                             std::to_string(size) + R"(,"file_type":"bin"})");
  }
  EXPECT_EQ(one_shot_sha256(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A file whose size on disk is not its content, as the kernel's own files:
// the size given is the count of the bytes hashed.
TEST_F(FileCommandsTest, TheSizeCountsTheBytesHashed) {
  const std::string path = "/proc/version";
  ASSERT_EQ(fs::file_size(path), 0u);
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(content.empty());

  test::Answer hash = call_with("compute_file_hash", "filePath", path);
  ASSERT_TRUE(hash.ok) << hash.json;
  EXPECT_EQ(hash.json, quoted(one_shot_sha256(content)));
  test::Answer info = call_with("get_file_info", "filePath", path);
  ASSERT_TRUE(info.ok) << info.json;
  EXPECT_EQ(info.json, R"({"hash":")" + one_shot_sha256(content) + R"(","size":)" +
                           std::to_string(content.size()) + R"(,"file_type":""})");
}

// A FIFO is never opened for a blocking read: without the check the call
// would wait for a writer forever.
TEST_F(FileCommandsTest, OnlyRegularFilesAreReadAndFailuresNameTheStep) {
  fs::path fifo = dir_.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir_.path / "missing.txt").string();
  const std::string nul_path = std::string("a") + '\0' + "b";
  const std::string dir = dir_.path.string();
  struct Case {
    std::string path;
    std::string hash_message;
    std::string info_message;
  } cases[] = {
      {dir, "Failed to read file " + dir + ": Is a directory (os error 21)",
       "Failed to read file " + dir + ": Is a directory (os error 21)"},
      {fifo.string(), "Failed to read file " + fifo.string() + ": not a regular file",
       "Failed to read file " + fifo.string() + ": not a regular file"},
      {missing, "Failed to open file " + missing + ": No such file or directory (os error 2)",
       "Failed to read file metadata " + missing + ": No such file or directory (os error 2)"},
      {nul_path, "Failed to open file " + nul_path + ": file name contained an unexpected NUL byte",
       "Failed to read file metadata " + nul_path + ": file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    test::Answer hash = call_with("compute_file_hash", "filePath", c.path);
    EXPECT_FALSE(hash.ok);
    EXPECT_EQ(message(hash), c.hash_message);
    test::Answer info = call_with("get_file_info", "filePath", c.path);
    EXPECT_FALSE(info.ok);
    EXPECT_EQ(message(info), c.info_message);
  }
  test::Answer no_arg = call("compute_file_hash");
  EXPECT_EQ(no_arg.json, quoted(test::missing_arg("compute_file_hash", "filePath")));
}

TEST(FileTypeOf, TakesTheLastExtensionOfTheLastNameLowerCased) {
  struct Case {
    std::string path;
    std::string type;
  } cases[] = {
      {"photo.JPG", "jpg"},
      {"/x/archive.tar.gz", "gz"},
      {"README", ""},
      {"/home/u/.profile", ""},
      {"name.", ""},
      {"a/b.TXT/", "txt"},
      {"a/b.MD/.", "md"},
      {"a/c.pdf/..", ""},
      {"/", ""},
      {"", ""},
      {"ÄRGER.ÉTÉ", "été"},
      {"x.ΣΑΣ", "σας"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_type_of(c.path), c.type) << c.path;
}

// The allowed file in every form that resolves to it, and what is refused.
TEST_F(FileCommandsTest, KnownPathsOpenOnlyWhatTheAppSavedAndOpenItsCanonicalPath) {
  fs::path file = dir_.path / "saved.txt";
  write_file(file, "x");
  fs::create_directory(dir_.path / "sub");
  fs::create_symlink(file, dir_.path / "link.txt");
  write_file(dir_.path / "other.txt", "y");
  write_file(dir_.path / "gone.txt", "z");
  openable_->allow(file.string());
  openable_->allow((dir_.path / "gone.txt").string());
  fs::remove(dir_.path / "gone.txt");
  const std::string canonical = fs::canonical(file).string();

  for (std::string form :
       {file.string(), (dir_.path / "." / "saved.txt").string(),
        (dir_.path / "sub" / ".." / "saved.txt").string(), (dir_.path / "link.txt").string()}) {
    SCOPED_TRACE(form);
    test::Answer opened = call_with("open_known_path", "path", form);
    EXPECT_TRUE(opened.ok) << opened.json;
    EXPECT_EQ(opened.json, "null");
  }
  test::Answer revealed = call_with("reveal_known_path", "path", file.string());
  EXPECT_EQ(revealed.json, "null");
  EXPECT_EQ(opener_->calls(),
            (std::vector<std::string>{"open " + canonical, "open " + canonical, "open " + canonical,
                                      "open " + canonical, "reveal " + canonical}));

  const std::string other = (dir_.path / "other.txt").string();
  const std::string gone = (dir_.path / "gone.txt").string();
  struct Refusal {
    std::string command;
    std::string path;
    std::string message;
  } refusals[] = {
      {"open_known_path", other, "Not allowed to open " + other + ": Tavrin did not save it"},
      {"reveal_known_path", other, "Not allowed to show " + other + ": Tavrin did not save it"},
      {"open_known_path", gone, gone + " no longer exists"},
      {"open_known_path", "  ", "Not allowed to open   : Tavrin did not save it"},
      {"reveal_known_path", "", "Not allowed to show : Tavrin did not save it"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.command + " " + r.path);
    test::Answer refused = call_with(r.command, "path", r.path);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(message(refused), r.message);
  }
  EXPECT_EQ(opener_->calls().size(), 5u);

  opener_->fails = true;
  test::Answer failed = call_with("open_known_path", "path", file.string());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(message(failed), "no handler for " + canonical);
}

TEST_F(FileCommandsTest, SetViewRaisesTheMainWindowAndEmitsEveryKey) {
  struct Case {
    std::string args;
    std::string payload;
  } cases[] = {
      {R"({"view":"no-such-view"})",
       R"({"file_hash":null,"file_name":null,"file_path":null,"files":null,)"
       R"("privacy_mask_path":null,"verify_path":null,"view":"no-such-view"})"},
      {R"({"view":"verify","fileHash":"h","filePath":"/a","fileName":"a","files":[],)"
       R"("verifyPath":"/v","privacyMaskPath":"/m"})",
       R"({"file_hash":"h","file_name":"a","file_path":"/a","files":[],)"
       R"("privacy_mask_path":"/m","verify_path":"/v","view":"verify"})"},
  };
  for (const Case& c : cases) {
    port_->clear();
    test::Answer done = call("set_view", args(c.args));
    EXPECT_EQ(done.json, "null");
    EXPECT_EQ(port_->calls(),
              (std::vector<std::string>{"focus main", "show main", "emit set-view " + c.payload}));
  }

  port_->clear();
  test::Answer refused = call("set_view", args(R"({"fileHash":"h"})"));
  EXPECT_EQ(refused.json, quoted(test::missing_arg("set_view", "view")));
  test::Answer bad_files = call("set_view", args(R"({"view":"v","files":"a"})"));
  EXPECT_FALSE(bad_files.ok);
  EXPECT_TRUE(port_->calls().empty());

  port_->windows.clear();
  test::Answer no_main = call("set_view", args(R"({"view":"v"})"));
  EXPECT_EQ(no_main.json, "null");
  EXPECT_TRUE(port_->calls().empty());

  port_->windows.insert("main");
  port_->refusing.insert("main:focus");
  test::Answer failed = call("set_view", args(R"({"view":"v"})"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(message(failed), "window refused");
}

TEST_F(FileCommandsTest, ContextWindowOpensOnceThenIsFocusedAndTold) {
  test::Answer first = call("open_context_window", args(R"({"filePath":"/a b/x.pdf"})"));
  EXPECT_EQ(first.json, "null");
  test::Answer focused_only = call("open_context_window", args(R"({"filePath":"/c.pdf"})"));
  EXPECT_EQ(focused_only.json, "null");
  test::Answer told = call("open_context_window", args(R"({"fileHash":"h1","filePath":"/c.pdf"})"));
  EXPECT_EQ(told.json, "null");
  EXPECT_EQ(port_->calls(),
            (std::vector<std::string>{
                "open context Tavrin - Add Context "
                "index.html?view=context&file_path=%2Fa%20b%2Fx.pdf&file_name=x.pdf 900x700",
                "focus context", "focus context",
                "page context index.html?view=context&file_hash=h1&file_path=%2Fc.pdf&"
                "file_name=c.pdf",
                R"(keep_for context context-file-update {"file_hash":"h1","file_name":null,)"
                R"("file_path":"/c.pdf"})"}));

  port_->windows.erase("context");
  port_->clear();
  test::Answer bare = call("open_context_window");
  EXPECT_EQ(bare.json, "null");
  EXPECT_EQ(port_->calls(),
            (std::vector<std::string>{"open context Tavrin - Add Context index.html?view=context "
                                      "900x700"}));
  test::Answer refused = call("open_context_window", args(R"({"fileName":7})"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(port_->calls().size(), 1u);
}

TEST_F(FileCommandsTest, MasksWriteIntoNewFoldersOrInPlaceAndReadBack) {
  write_file(dir_.path / "in.pdf", tiny_pdf());
  const std::string in = (dir_.path / "in.pdf").string();
  const std::string out = (dir_.path / "a" / "b" / "out.pdf").string();
  const std::string block =
      R"({"block_id":"b1","page_index":0,"x":95.5,"y":698,"width":40,"height":12})";

  test::Answer masked =
      call("apply_privacy_mask", args(R"({"inputPath":)" + quoted(in) + R"(,"outputPath":)" +
                                      quoted(out) + R"(,"blocks":[)" + block + "]}"));
  ASSERT_TRUE(masked.ok) << masked.json;
  EXPECT_EQ(masked.json, "null");
  test::Answer stored = call_with("read_privacy_blocks", "pdfPath", out);
  EXPECT_EQ(stored.json,
            R"([{"block_id":"b1","page_index":0,"x":95.5,"y":698.0,"width":40.0,"height":12.0}])");
  EXPECT_EQ(call_with("read_privacy_blocks", "pdfPath", in).json, "[]");

  // The same file in and out; the array form of a block reads the same.
  test::Answer in_place =
      call("apply_privacy_mask", args(R"({"inputPath":)" + quoted(in) + R"(,"outputPath":)" +
                                      quoted(in) + R"(,"blocks":[["b2",0,10,20,30,40]]})"));
  ASSERT_TRUE(in_place.ok) << in_place.json;
  EXPECT_EQ(call_with("read_privacy_blocks", "pdfPath", in).json,
            R"([{"block_id":"b2","page_index":0,"x":10.0,"y":20.0,"width":30.0,"height":40.0}])");
}

TEST_F(FileCommandsTest, AMaskNamesTheTextItRemovedWholeBesideItsBlocks) {
  // A font with no widths that is none of the standard ones: its glyphs
  // cannot be placed, so the whole line near the block goes, and the answer
  // says so; in a standard font only the covered word goes, and null answers.
  const std::string block =
      R"({"block_id":"b1","page_index":0,"x":127,"y":698,"width":40,"height":12})";
  struct Case {
    std::string font;
    std::string answer;
  };
  const Case cases[] = {
      {"Frutiger-Roman",
       R"({"text_removed_whole":[{"page_index":0,"form":"","font":"F1","base_font":"Frutiger-Roman","operations":1}]})"},
      {"Helvetica", "null"},
  };
  for (const Case& c : cases) {
    write_file(dir_.path / "in.pdf", tiny_pdf({}, c.font));
    const std::string in = (dir_.path / "in.pdf").string();
    const std::string out = (dir_.path / "out.pdf").string();
    test::Answer masked =
        call("apply_privacy_mask", args(R"({"inputPath":)" + quoted(in) + R"(,"outputPath":)" +
                                        quoted(out) + R"(,"blocks":[)" + block + "]}"));
    ASSERT_TRUE(masked.ok) << masked.json;
    EXPECT_EQ(masked.json, c.answer) << c.font;
  }
}

TEST_F(FileCommandsTest, AMaskNamesTheImagesItLeftOutWhole) {
  // An image in a colour space the pass does not read, under the block.
  const std::string content = "q 100 0 0 100 100 650 cm /Im1 Do Q";
  const std::string samples(100, 'x');
  const std::vector<std::string> objects = {
      "<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
      "/Resources<</XObject<</Im1 5 0 R>>>>>>",
      "<</Length " + std::to_string(content.size()) + ">>\nstream\n" + content + "\nendstream",
      "<</Type/XObject/Subtype/Image/Width 10/Height 10/BitsPerComponent 8/ColorSpace/Foo"
      "/Length 100>>\nstream\n" +
          samples + "\nendstream"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    const std::string digits = std::to_string(offset);
    pdf += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  pdf += "trailer\n<</Size 6/Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  write_file(dir_.path / "in.pdf", pdf);
  const std::string in = (dir_.path / "in.pdf").string();
  const std::string out = (dir_.path / "out.pdf").string();
  test::Answer masked = call(
      "apply_privacy_mask",
      args(
          R"({"inputPath":)" + quoted(in) + R"(,"outputPath":)" + quoted(out) +
          R"(,"blocks":[{"block_id":"b1","page_index":0,"x":120,"y":680,"width":40,"height":12}]})"));
  ASSERT_TRUE(masked.ok) << masked.json;
  EXPECT_EQ(masked.json,
            R"({"text_removed_whole":[],"images_removed_whole":[{"page_index":0,"form":"",)"
            R"("image":"Im1","reason":"its colour space is missing or not read"}]})");
}

TEST_F(FileCommandsTest, MaskFailuresCarryTheirChainAndBadBlocksTouchNothing) {
  const std::string missing = (dir_.path / "missing.pdf").string();
  const std::string out = (dir_.path / "new" / "out.pdf").string();
  test::Answer no_input =
      call("apply_privacy_mask", args(R"({"inputPath":)" + quoted(missing) + R"(,"outputPath":)" +
                                      quoted(out) + R"(,"blocks":[]})"));
  EXPECT_FALSE(no_input.ok);
  EXPECT_EQ(message(no_input).rfind("read " + missing + ": ", 0), 0u) << message(no_input);
  EXPECT_TRUE(fs::is_directory(dir_.path / "new"));

  const std::string later = (dir_.path / "later" / "out.pdf").string();
  const std::string prefix =
      R"({"inputPath":)" + quoted(missing) + R"(,"outputPath":)" + quoted(later) + ",";
  struct Case {
    std::string blocks;
    std::string reason;
  } cases[] = {
      {R"("blocks":{})", "invalid type: map, expected a sequence"},
      {R"("blocks":[["b",0,1,2,3]])",
       "invalid length 5, expected struct PrivacyBlockPayload with 6 elements"},
      {R"("blocks":[{"block_id":"b","page_index":0,"y":1,"height":1}])", "missing field `x`"},
      {R"("blocks":[{"block_id":"b","page_index":2.5,"x":1,"y":1,"width":1,"height":1}])",
       "invalid type: floating point `2.5`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    test::Answer refused = call("apply_privacy_mask", args(prefix + c.blocks + "}"));
    EXPECT_EQ(refused.json, quoted(test::arg_error("apply_privacy_mask", "blocks", c.reason)));
  }
  EXPECT_FALSE(fs::exists(dir_.path / "later"));

  // A stored coordinate past the float range comes back as null.
  write_file(dir_.path / "huge.pdf",
             tiny_pdf(R"(/TavrinRedactions ([{"block_id":"h","page_index":1,"x":1e39,)"
                      R"("y":0.1,"width":1,"height":1}]))"));
  EXPECT_EQ(call_with("read_privacy_blocks", "pdfPath", (dir_.path / "huge.pdf").string()).json,
            R"([{"block_id":"h","page_index":1,"x":null,"y":0.1,"width":1.0,"height":1.0}])");
  write_file(dir_.path / "not.pdf", "hello");
  test::Answer not_pdf =
      call_with("read_privacy_blocks", "pdfPath", (dir_.path / "not.pdf").string());
  EXPECT_FALSE(not_pdf.ok);
  EXPECT_EQ(message(not_pdf).rfind("load PDF", 0), 0u) << message(not_pdf);
}

class OpenSyncedFolderTest : public test::BridgeAreaTest {
 protected:
  OpenSyncedFolderTest() {
    register_file_commands(registry_);
    states_.manage<shell::Opener>(opener_);
  }

  static std::string folder(const std::string& id, const std::string& root) {
    return R"({"id":)" + quoted(id) + R"(,"owner_aid":"EO","local_alias":"a","local_root":)" +
           quoted(root) + R"(,"role":"owner"})";
  }

  shell::test::TempDir dir_;
  std::shared_ptr<shell::test::RecordingOpener> opener_ =
      std::make_shared<shell::test::RecordingOpener>();
};

TEST_P(OpenSyncedFolderTest, OpensTheFirstFolderOfTheIdWhileItsRootIsThere) {
  const std::string root = dir_.path.string();
  const std::string gone = (dir_.path / "gone").string();
  write_file(dir_.path / "file.txt", "x");
  const std::string file = (dir_.path / "file.txt").string();
  service_.route(
      "GET", "/filesync/folders",
      {200, "[" + folder("f1", root) + "," + folder("f1", "/elsewhere") + "," + folder("f2", gone) +
                "," + folder("f3", "") + "," + folder("f4", file) + "]"});

  test::Answer opened = call("open_synced_folder", args(R"({"folderId":"f1"})"));
  EXPECT_EQ(opened.json, "null");
  EXPECT_EQ(opener_->calls(), std::vector<std::string>{"open " + root});

  const std::string kMissing =
      " is missing: it was moved or deleted. Put it back there, or stop syncing this folder";
  for (auto [id, shown] :
       {std::pair{"f2", gone}, std::pair{"f3", std::string()}, std::pair{"f4", file}}) {
    SCOPED_TRACE(id);
    test::Answer missing = call("open_synced_folder", json::Value::object({{"folderId", id}}));
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(json::to_text(*missing.value().find("code")), R"("not_found")");
    EXPECT_EQ(json::to_text(*missing.value().find("message")), quoted(shown + kMissing));
  }
  test::Answer unknown = call("open_synced_folder", args(R"({"folderId":"F1"})"));
  EXPECT_EQ(json::to_text(*unknown.value().find("message")), R"("no synced folder F1")");
  EXPECT_EQ(opener_->calls().size(), 1u);
}
INSTANTIATE_TEST_SUITE_P(Roads, OpenSyncedFolderTest,
                         ::testing::Values(test::Road::Ws, test::Road::Http), test::road_name);

class FilesWithoutStateTest : public test::DispatchFixture {
 protected:
  FilesWithoutStateTest() { register_file_commands(registry_); }
};

TEST_F(FilesWithoutStateTest, CommandsNameTheirMissingStateBeforeReadingArguments) {
  struct Case {
    const char* command;
    const char* field;
  } cases[] = {{"register_synced_folder", "client"},
               {"get_folder_progress", "client"},
               {"open_synced_folder", "client"},
               {"open_known_path", "openable"},
               {"set_view", "app"},
               {"open_context_window", "app"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    test::Answer answer = call(c.command);
    EXPECT_EQ(answer.value(), json::Value(Command::missing_state_text(c.field, c.command)));
  }
}

TEST(FileCommandsArea, EveryCommandOfTheAreaIsServed) {
  CommandRegistry registry;
  register_file_commands(registry);
  const std::size_t area = test::expect_area_served(registry, CommandArea::Files);
  EXPECT_EQ(area, 29u);
  EXPECT_EQ(registry.handler_count(), 29u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
