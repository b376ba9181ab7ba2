// Pasted images and temporary files, with a private runtime directory and
// home: the names and modes of the files written, what a share leaves
// behind, what delete_temp_file agrees to remove, the preview's limits, and
// the clipboard through a fake one.
#include "app/commands/paste_image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/shell/clipboard.hpp"
#include "base/base64.hpp"
#include "bridge_fixture.hpp"
#include "media/image_encode.hpp"
#include "media/rgba_image.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using test::missing_arg;

class FakeClipboard final : public shell::Clipboard {
 public:
  std::optional<shell::ClipboardImage> held;
  std::optional<shell::ClipboardImage> image() override { return held; }
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> as_bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

media::RgbaImage two_by_one() {
  return {2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
}

class PasteImageTest : public test::BridgeAreaTest {
 protected:
  PasteImageTest() {
    register_paste_commands(registry_);
    states_.manage(std::static_pointer_cast<shell::Clipboard>(clipboard_));
    std::string pattern = (fs::temp_directory_path() / "tavrin-paste-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "xdg");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
    paths_env_.set("XDG_RUNTIME_DIR", (root_ / "xdg").string());
    paths_env_.set("HOME", (root_ / "home").string());
    paths_env_.set("TMPDIR", (root_ / "tmp").string());
  }
  ~PasteImageTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Without <xdg>/tavrin the runtime directory is <home>/.tavrin/tmp.
  fs::path runtime_dir() const { return root_ / "home" / ".tavrin" / "tmp"; }

  std::vector<fs::path> runtime_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(runtime_dir(), ec)) files.push_back(e.path());
    return files;
  }

  std::string save(const std::string& bytes_json, const std::string& extension) {
    test::Answer answer =
        call("save_pasted_image_to_temp",
             json::Value::object({{"bytes", *json::parse(bytes_json)}, {"extension", extension}}));
    EXPECT_TRUE(answer.ok) << answer.json;
    const json::Value value = answer.value();
    const std::string* path = value.if_string();
    return path ? *path : std::string();
  }

  // The share request as the service saw it.
  json::Value shared_body() {
    std::vector<tavrin::test::LoggedRequest> log = service_.requests();
    EXPECT_EQ(log.size(), 1u);
    if (log.empty()) return {};
    EXPECT_EQ(log.front().method, "POST");
    EXPECT_EQ(log.front().path, "/messaging/channels/S%2F1/share-file");
    return *json::parse(log.front().body);
  }

  tavrin::test::ScopedEnv paths_env_{"XDG_RUNTIME_DIR", "HOME", "TMPDIR"};
  std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
  fs::path root_;
};

TEST_P(PasteImageTest, PastedBytesGoToAPrivateFileNamedByUuidAndExtension) {
  struct Case {
    std::string extension;
    std::string kept;
  };
  const std::regex name(
      "paste-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const Case& c : std::vector<Case>{{".PNG", "png"},
                                         {"", "png"},
                                         {"???", "png"},
                                         {"heic2024xyz", "heic2024"},
                                         {"\u00c4.jpg", "jpg"},
                                         {"tar.gz", "targz"},
                                         {"jpeg-large", "jpeglarg"}}) {
    SCOPED_TRACE(c.extension);
    const fs::path path = save("[1,2,255]", c.extension);
    EXPECT_EQ(path.parent_path(), runtime_dir());
    EXPECT_EQ(path.extension().string(), "." + c.kept);
    EXPECT_TRUE(std::regex_match(path.stem().string(), name)) << path;
    EXPECT_EQ(read_all(path), "\x01\x02\xff");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat dir {};
  ASSERT_EQ(::stat(runtime_dir().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  // Two pastes of the same bytes are two files; no bytes make an empty one.
  EXPECT_NE(save("[7]", "png"), save("[7]", "png"));
  EXPECT_EQ(read_all(save("[]", "png")), "");
}

TEST_P(PasteImageTest, BadBytesAndAForeignRuntimeDirectoryWriteNothing) {
  const std::size_t before = runtime_files().size();
  for (const char* bytes : {"[256]", "[-1]", "[1.5]", R"("AAE=")"}) {
    test::Answer answer =
        call("save_pasted_image_to_temp",
             json::Value::object({{"bytes", *json::parse(bytes)}, {"extension", "png"}}));
    EXPECT_FALSE(answer.ok) << bytes;
    EXPECT_NE(answer.json.find("invalid args `bytes` for command `save_pasted_image_to_temp`"),
              std::string::npos)
        << answer.json;
  }
  EXPECT_EQ(runtime_files().size(), before);

  // <xdg>/tavrin exists but is a link elsewhere: it is not ours to write in.
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "xdg" / "tavrin");
  test::Answer answer =
      call("save_pasted_image_to_temp",
           json::Value::object({{"bytes", json::Value::array({1})}, {"extension", "png"}}));
  EXPECT_FALSE(answer.ok);
  const json::Value payload = answer.value();
  const json::Value* message = payload.find("message");
  ASSERT_NE(message, nullptr) << answer.json;
  EXPECT_TRUE(message->if_string()->starts_with("Failed to write pasted image: ")) << answer.json;
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_P(PasteImageTest, ASharedOrFailedShareRemovesTheFileAQueuedOneKeepsIt) {
  struct Case {
    const char* name;
    tavrin::test::FakeRoute answer;
    bool ok;
    bool file_kept;
  };
  const std::string entry =
      R"({"op_status":"shared","id":"e","channel_said":"S","message_id":"m","sender_aid":"A",)"
      R"("payload":{"content_hash":"h","filename":"a.png","file_type":"image/png","file_size":3,)"
      R"("manifest_said":"M","file_key":"k","home_url":"u"},"shared_at":"t",)"
      R"("download_status":"available"})";
  for (const Case& c : std::vector<Case>{
           {"shared", {200, entry}, true, false},
           {"queued",
            {200, R"({"op_status":"queued","outbox_id":"o","message":"later"})"},
            true,
            true},
           {"failed", {404, R"({"code":"not_found","error":"no channel"})"}, false, false}}) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    service_.route("POST", "/messaging/channels/S%2F1/share-file", c.answer);
    test::Answer answer =
        call("share_pasted_image_in_channel",
             args(R"({"said":"S/1","senderAlias":"me","bytes":[1,2],"extension":"JPG",)"
                  R"("retentionDays":7})"));
    EXPECT_EQ(answer.ok, c.ok) << answer.json;
    json::Value body = shared_body();
    const std::string* path = body.find("file_path")->if_string();
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(fs::path(*path).parent_path(), runtime_dir());
    EXPECT_EQ(fs::path(*path).extension(), ".jpg");
    EXPECT_EQ(fs::exists(*path), c.file_kept);
    EXPECT_EQ(*body.find("sender_alias"), json::Value("me"));
    EXPECT_EQ(*body.find("retention_days"), json::Value(7));
    for (const char* key : {"note", "client_temp_id", "reply_to_sn", "sign", "voicemail"})
      EXPECT_EQ(*body.find(key), json::Value()) << key;
    EXPECT_EQ(body.if_object()->size(), 13u);
  }
  test::Answer answer =
      call("share_pasted_image_in_channel", args(R"({"said":"S","bytes":[1],"extension":"png"})"));
  EXPECT_EQ(answer.value(),
            json::Value(missing_arg("share_pasted_image_in_channel", "senderAlias")));
}

TEST_P(PasteImageTest, DeleteRemovesOnlyOurOwnTemporaryFiles) {
  const std::string own = save("[1]", "png");
  const fs::path dir = runtime_dir();
  std::ofstream(root_ / "outside.txt") << "keep";
  const fs::path link = dir / "paste-00000000-0000-4000-8000-000000000000.png";
  fs::create_symlink(root_ / "outside.txt", link);
  const fs::path folder = dir / "paste-00000000-0000-4000-8000-000000000001.png";
  fs::create_directory(folder);

  const std::string refusal = R"("Refusing to delete file outside the temp directory")";
  auto remove = [&](const std::string& path) {
    test::Answer answer = call("delete_temp_file", json::Value::object({{"path", path}}));
    json::Value payload = answer.value();
    const json::Value* message = payload.find("message");
    return answer.ok ? answer.json : message ? json::to_text(*message) : answer.json;
  };
  EXPECT_EQ(remove(own), "null");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(remove(own), "null");  // already gone
  EXPECT_EQ(remove(link.string()), "null");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_all(root_ / "outside.txt"), "keep");
  EXPECT_EQ(remove(folder.string()), "null");
  EXPECT_TRUE(fs::is_directory(folder));
  for (const std::string& path :
       {std::string("/etc/hosts"), (dir / ".." / "tmp" / link.filename()).string(),
        (dir / "x" / ".." / link.filename()).string(), (root_ / "outside.txt").string(),
        (dir / "notes.txt").string(), link.filename().string(),
        (dir / "paste-00000000-0000-4000-8000-000000000000.PNG").string(),
        (root_ / "tmp" / link.filename()).string()}) {
    EXPECT_EQ(remove(path), refusal) << path;
  }
  EXPECT_TRUE(fs::exists("/etc/hosts"));
}

TEST_P(PasteImageTest, PreviewIsADataUrlOrNull) {
  auto preview = [&](const fs::path& path) {
    return call("generate_pending_file_preview", json::Value::object({{"path", path.string()}}));
  };
  Result<std::vector<std::uint8_t>> png = media::encode_png(two_by_one());
  ASSERT_TRUE(png);
  const fs::path image = root_ / "image.bin";
  std::ofstream(image, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));

  const json::Value answer = preview(image).value();
  const std::string* url = answer.if_string();
  ASSERT_NE(url, nullptr) << json::to_text(answer);
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(url->starts_with(prefix));
  auto jpeg = base64_decode(url->substr(prefix.size()));
  ASSERT_TRUE(jpeg);
  Result<media::RgbaImage> shown = media::decode_rgba_image(*jpeg);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 96u);
  EXPECT_EQ(shown->height, 48u);

  // Exactly the largest size is still read; one byte more is not.
  fs::resize_file(image, 52'428'800);
  EXPECT_TRUE(preview(image).value().is_string());
  fs::resize_file(image, 52'428'801);
  EXPECT_EQ(preview(image).json, "null");

  std::ofstream(root_ / "anim.gif", std::ios::binary) << "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  std::ofstream(root_ / "notes.txt") << "text";
  for (const fs::path& path :
       {root_ / "anim.gif", root_ / "notes.txt", root_ / "missing.png", root_ / "home"})
    EXPECT_EQ(preview(path).json, "null") << path;
}

TEST_P(PasteImageTest, TheClipboardImageBecomesAPngOrNothing) {
  clipboard_->held.reset();
  test::Answer none = call("save_clipboard_image_to_temp");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.json, "null");
  EXPECT_TRUE(runtime_files().empty());

  const media::RgbaImage pixels = two_by_one();
  clipboard_->held = shell::ClipboardImage{pixels.width, pixels.height, pixels.rgba};
  test::Answer saved = call("save_clipboard_image_to_temp");
  ASSERT_TRUE(saved.ok) << saved.json;
  const fs::path path = *saved.value().if_string();  // copied before the value goes
  EXPECT_EQ(path.parent_path(), runtime_dir());
  EXPECT_EQ(path.extension(), ".png");
  const std::string bytes = read_all(path);
  Result<media::RgbaImage> back = media::decode_rgba_image(as_bytes(bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba, pixels.rgba);
}

TEST_P(PasteImageTest, PastingTheClipboardSharesItsImageByPath) {
  clipboard_->held.reset();
  test::Answer none =
      call("paste_clipboard_image_into_channel", args(R"({"said":"S/1","senderAlias":"me"})"));
  EXPECT_EQ(none.json, "null");
  EXPECT_TRUE(service_.requests().empty());

  const media::RgbaImage pixels = two_by_one();
  clipboard_->held = shell::ClipboardImage{pixels.width, pixels.height, pixels.rgba};
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued);
    service_.clear_requests();
    service_.route("POST", "/messaging/channels/S%2F1/share-file",
                   queued ? tavrin::test::FakeRoute(
                                200, R"({"op_status":"queued","outbox_id":"o","message":"m"})")
                          : tavrin::test::FakeRoute(500, R"({"error":"broken"})"));
    test::Answer answer = call("paste_clipboard_image_into_channel",
                               args(R"({"said":"S/1","senderAlias":"me","note":"n"})"));
    EXPECT_EQ(answer.ok, queued) << answer.json;
    json::Value body = shared_body();
    const std::string path = *body.find("file_path")->if_string();
    EXPECT_EQ(fs::path(path).extension(), ".png");
    EXPECT_EQ(*body.find("note"), json::Value("n"));
    EXPECT_EQ(*body.find("retention_days"), json::Value());
    EXPECT_EQ(fs::exists(path), queued);
  }
  test::Answer rejected = call("paste_clipboard_image_into_channel", args(R"({"said":"S"})"));
  EXPECT_EQ(rejected.value(),
            json::Value(missing_arg("paste_clipboard_image_into_channel", "senderAlias")));
}

INSTANTIATE_TEST_SUITE_P(Roads, PasteImageTest, ::testing::Values(test::Road::Ws, test::Road::Http),
                         test::road_name);

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
