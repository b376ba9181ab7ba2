// The local file commands through the real dispatcher: hashing and file
// facts, known paths handed to a recording opener, views and the context
// window on a recording port, PDF privacy masks, and opening a synced folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
                R"(emit context-file-update {"file_hash":"h1","file_name":null,)"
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

}  // namespace
}  // namespace tavrin::app
