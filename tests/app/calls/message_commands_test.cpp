// Voice and video messages recorded on the silent audio device and the test
// pattern, written to the user's cache and handed to the fake local service;
// the status and cancel controls; and the safety of the message files.
#include "app/calls/message_commands.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/calls/call_media.hpp"
#include "app/calls/call_windows.hpp"
#include "app/calls/frame_forwarder.hpp"
#include "app/calls/message_recordings.hpp"
#include "base/async/timing.hpp"
#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/json/reader.hpp"
#include "daemon-client/client.hpp"
#include "tests/app/calls/support/page_channel.hpp"
#include "tests/app/commands/dispatch_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using app::test::Answer;
namespace fs = std::filesystem;

// A generous bound, only so that a fault fails instead of hanging.
constexpr auto kEventLimit = 20s;

using tavrin::test::eventually;

// The sources the environment gives a test run: the silent audio device
// and the test pattern as the camera.
call::CallEngineConfig test_sources() {
  call::CallEngineConfig config;
  config.audio = true;
  config.dummy_audio = true;
  config.video_source = call::VideoSource::Pattern;
  return config;
}

// Media and connections run in real time; the poster is chosen sooner and a
// request the service never answers ends sooner.
Timings message_test_timings() {
  Timings t;
  t.poster_delay = 200ms;
  t.request_timeout = 5s;
  return t;
}

class TempFolder {
 public:
  TempFolder() {
    std::string templ = (fs::temp_directory_path() / "message-commands-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void age(const fs::path& path, std::chrono::hours by) {
  const auto then = std::chrono::system_clock::now() - by;
  const timespec times[2] = {
      {std::chrono::system_clock::to_time_t(then), 0},
      {std::chrono::system_clock::to_time_t(then), 0},
  };
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

daemon::DaemonClient client_of(const test::FakeService& service) {
  daemon::ConnectivityConfig config{daemon::UnixConnectivity{service.socket_path(), std::nullopt}};
  return *daemon::DaemonClient::for_connectivity(config);
}

// The command error payload's message, or the rejection text.
std::string failure_text(const Answer& answer) {
  const json::Value value = answer.value();
  if (value.is_string()) return *value.if_string();
  const json::Value* message = value.find("message");
  return message && message->is_string() ? *message->if_string() : answer.json;
}

class MessageCommandsTest : public app::test::DispatchFixture {
 protected:
  MessageCommandsTest() {
    register_message_commands(registry_);
    states_.manage(media_);
    states_.manage(std::make_shared<daemon::DaemonClient>(client_of(service_)));
    env_vars_.set("XDG_CACHE_HOME", cache().string());
    make_channel_ = [page = page_](std::uint32_t id) { return webview::Channel(page, id); };
  }

  std::shared_ptr<RecordingPageSink> page_ = std::make_shared<RecordingPageSink>();

  fs::path cache() const { return home_.path() / "cache"; }
  fs::path voice_folder() const { return cache() / "tavrin" / "voice-messages"; }
  fs::path call_folder() const { return cache() / "tavrin" / "call-messages"; }

  // Starts a recording under `key` and waits until it holds about a second
  // of sound (and of picture).
  void record(const std::string& key, bool video, std::uint64_t limit_ms = kChatMessageLimitMs) {
    Result<void> started = runtime_.block_on(begin_message_recording_from(
        *media_, runtime_, key, test_sources(), video, nullptr, limit_ms));
    ASSERT_TRUE(started.has_value()) << started.error().chain_text();
    std::shared_ptr<call::MessageRecording> recording = recording_of(key);
    ASSERT_NE(recording, nullptr);
    // Past its limit a recording keeps nothing more.
    if (limit_ms < 1000) return;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(recording->recorder->mutex);
      return recording->recorder->audio_frames.size() >= 50 &&
             (!video || recording->recorder->video_frames.size() >= 20);
    }));
  }

  std::shared_ptr<call::MessageRecording> recording_of(const std::string& key) {
    std::lock_guard lock(media_->recordings.mutex);
    auto found = media_->recordings.value.find(key);
    return found == media_->recordings.value.end() ? nullptr : found->second.recording;
  }

  std::vector<test::LoggedRequest> posts() const {
    std::vector<test::LoggedRequest> out;
    for (const test::LoggedRequest& request : service_.requests()) {
      if (request.method == "POST") out.push_back(request);
    }
    return out;
  }

  ScopedTimings timings_{message_test_timings()};
  TempFolder home_;
  tavrin::test::ScopedEnv env_vars_{"XDG_CACHE_HOME", "HOME"};
  test::FakeService service_;
  std::shared_ptr<CallMedia> media_ = std::make_shared<CallMedia>();
};

TEST_F(MessageCommandsTest, ChatMessagesAreWrittenPrivatelyAndSharedWithTheWholeBody) {
  const std::string queued = R"({"op_status":"queued","outbox_id":"o-1","message":"later"})";
  service_.route("POST", "/messaging/channels/S%2F1/share-file", {200, queued});

  struct Case {
    const char* name;
    bool video;
    const char* args;  // besides "key" and "said"
    std::regex file;
    const char* reply_to_sn;  // as JSON
    const char* reply_to_id;
    const char* reply_to_sender;
  } cases[] = {
      {"voice with a reply", false,
       R"({"senderAlias":"me","replyToSn":7,"replyToId":"r-1","replyToSender":"ann"})",
       std::regex("voice-message-m-1_a-[0-9a-f]{16}\\.ogg"), "7", R"("r-1")", R"("ann")"},
      {"video without one", true, R"({"senderAlias":"me","replyToId":null})",
       std::regex("video-message-m-1_a-[0-9a-f]{16}\\.webm"), "null", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    record("chat:m-1_a", c.video);
    json::Value args = *json::parse(c.args);
    json::Object members = *args.if_object();
    members.insert("key", json::Value("m-1_a"));
    members.insert("said", json::Value("S/1"));

    Answer answer = call("voice_message_send", json::Value(members));
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, queued);

    std::vector<test::LoggedRequest> sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    json::Value body = *json::parse(sent[0].body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : *body.if_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"client_temp_id", "confidentiality", "file_path",
                                              "note", "poster", "reply_to_id", "reply_to_sender",
                                              "reply_to_sn", "retention_days", "sender_alias",
                                              "sharing_mode", "sign", "voicemail"}));
    EXPECT_EQ(*body.find("client_temp_id"), json::Value("m-1_a"));
    EXPECT_EQ(*body.find("sender_alias"), json::Value("me"));
    EXPECT_EQ(*body.find("sharing_mode"), json::Value("Read-only"));
    EXPECT_EQ(*body.find("confidentiality"), json::Value("Private"));
    for (const char* absent : {"note", "retention_days", "sign"})
      EXPECT_TRUE(body.find(absent)->is_null()) << absent;
    EXPECT_EQ(*body.find("reply_to_sn"), *json::parse(c.reply_to_sn));
    EXPECT_EQ(*body.find("reply_to_id"), *json::parse(c.reply_to_id));
    EXPECT_EQ(*body.find("reply_to_sender"), *json::parse(c.reply_to_sender));

    const json::Value& voicemail = *body.find("voicemail");
    EXPECT_EQ(*voicemail.find("call_id"), json::Value(""));
    EXPECT_EQ(*voicemail.find("video"), json::Value(c.video));
    ASSERT_NE(voicemail.find("duration_ms")->if_u64(), nullptr);
    EXPECT_GE(*voicemail.find("duration_ms")->if_u64(), 500u);

    // The file: in our own folder, under a name with a random part, ours alone.
    const fs::path file = *body.find("file_path")->if_string();
    EXPECT_EQ(file.parent_path(), voice_folder());
    EXPECT_TRUE(std::regex_match(file.filename().string(), c.file)) << file;
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(voice_folder()), 0700u);
    EXPECT_EQ(mode_of(voice_folder().parent_path()), 0700u);
    const std::string bytes = file_text(file);
    EXPECT_EQ(bytes.substr(0, 4), c.video ? std::string("\x1A\x45\xDF\xA3") : "OggS");
    // The service may read a queued share's file much later: the next send
    // leaves it, however old.
    age(file, std::chrono::hours(24 * 365));

    const json::Value& poster = *body.find("poster");
    if (c.video) {
      ASSERT_TRUE(poster.is_string());
      auto jpeg = base64_decode(*poster.if_string());
      ASSERT_TRUE(jpeg.has_value());
      ASSERT_GE(jpeg->size(), 2u);
      EXPECT_EQ((*jpeg)[0], 0xFF);
      EXPECT_EQ((*jpeg)[1], 0xD8);
    } else {
      EXPECT_TRUE(poster.is_null());
    }

    // The recording went with the first send.
    Answer again = call("voice_message_send", json::Value(members));
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(failure_text(again), "no message is being recorded");
    EXPECT_EQ(posts().size(), 1u);
  }
  // Both files stay after they were sent, the older one too.
  EXPECT_EQ(names_in(voice_folder()).size(), 2u);
}

TEST_F(MessageCommandsTest, CallMessagesGoToTheCallAndAnswerTheRecordingsLength) {
  const std::string call_id = "c 1/x";
  service_.route("POST", "/calls/c%201%2Fx/message", {200, R"({"anything":[1,2]})"});
  record(call_id, false, kCallMessageLimitMs);

  Answer answer = call("call_message_send", json::Value::object({{"callId", call_id}}));
  ASSERT_TRUE(answer.ok) << answer.json;
  json::Value page = answer.value();
  ASSERT_NE(page.find("duration_ms"), nullptr);
  EXPECT_EQ(page.if_object()->size(), 2u);
  EXPECT_EQ(*page.find("video"), json::Value(false));

  std::vector<test::LoggedRequest> sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  json::Value body = *json::parse(sent[0].body);
  EXPECT_EQ(body.if_object()->size(), 4u);
  EXPECT_EQ(*body.find("duration_ms"), *page.find("duration_ms"));
  EXPECT_EQ(*body.find("video"), json::Value(false));
  EXPECT_TRUE(body.find("poster")->is_null());
  const fs::path file = *body.find("file_path")->if_string();
  EXPECT_EQ(file.parent_path(), call_folder());
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex(call_window_label(call_id) + "-[0-9a-f]{16}\\.ogg")))
      << file;
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(file_text(file).substr(0, 4), "OggS");

  Answer again = call("call_message_send", json::Value::object({{"callId", call_id}}));
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(failure_text(again), "no message is being recorded");
  EXPECT_EQ(posts().size(), 1u);

  // A call the service refuses the message of: the error reaches the page,
  // the file stays. So does the first one, however old it is by then.
  age(file, std::chrono::hours(24 * 365));
  service_.route("POST", "/calls/c2/message", {409, R"({"error":"call ended"})"});
  record("c2", false, kCallMessageLimitMs);
  Answer refused = call("call_message_send", json::Value::object({{"callId", "c2"}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value().find("code") != nullptr) << refused.json;
  ASSERT_EQ(posts().size(), 2u);
  const fs::path kept = *json::parse(posts()[1].body)->find("file_path")->if_string();
  EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(file_text(file).substr(0, 4), "OggS") << file;
}

// Without the preview's worker no picture could reach the page: the start
// fails, keeps no recording and sends the page nothing.
TEST_F(MessageCommandsTest, APreviewWhoseThreadCannotStartFailsTheStartAndKeepsNoRecording) {
  int asked = 0;
  const ForwarderThreadStarter refuse =
      [&asked](std::function<void()>) -> std::expected<void, std::string> {
    ++asked;
    return std::unexpected(std::string(std::strerror(EAGAIN)));
  };
  struct Case {
    const char* key;
    bool video;
  } cases[] = {{"chat:p", true}, {"p", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Result<void> started = runtime_.block_on(
        begin_message_recording_from(*media_, runtime_, c.key, test_sources(), c.video,
                                     page_channel_to(page_, 3), kChatMessageLimitMs, refuse));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text(),
              "failed to spawn thread: " + std::string(std::strerror(EAGAIN)));
    EXPECT_EQ(recording_of(c.key), nullptr);
  }
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(page_->messages().empty());
}

TEST_F(MessageCommandsTest, StatusAndCancelShareOneTableAndKeepChatAndCallApart) {
  auto voice_status = [&](const char* key) {
    return call("voice_message_status", json::Value::object({{"key", key}}));
  };
  auto call_status = [&](const char* id) {
    return call("call_message_status", json::Value::object({{"callId", id}}));
  };
  EXPECT_EQ(voice_status("k").json, "null");
  EXPECT_EQ(call_status("k").json, "null");

  // A chat recording under page key "k" and a call recording of call "k";
  // the call's limit is a millisecond, so it is full at once.
  record("chat:k", false);
  record("k", false, 1);
  Answer chat = voice_status("k");
  ASSERT_TRUE(chat.ok) << chat.json;
  json::Value chat_status = chat.value();
  EXPECT_EQ(*chat_status.find("full"), json::Value(false));
  ASSERT_NE(chat_status.find("elapsed_ms")->if_u64(), nullptr);
  EXPECT_LT(*chat_status.find("elapsed_ms")->if_u64(), kChatMessageLimitMs);
  EXPECT_TRUE(eventually([&] {
    Answer full = call_status("k");
    return full.ok && full.value().is_object() && *full.value().find("full") == json::Value(true);
  }));
  // The chat commands never reach a call's recording: "chat:k" is no page key.
  EXPECT_EQ(*voice_status("chat:k").value().find("message"),
            json::Value("not a recording key: chat:k"));

  // Cancelling the call's recording leaves the chat's running, and the
  // other way round; cancelling nothing answers null all the same.
  std::weak_ptr<call::CallEngine> call_engine = recording_of("k")->engine;
  Answer cancelled = call("call_message_cancel", json::Value::object({{"callId", "k"}}));
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "null");
  EXPECT_TRUE(call_engine.expired());
  EXPECT_EQ(call_status("k").json, "null");
  EXPECT_TRUE(voice_status("k").value().is_object());

  EXPECT_EQ(call("voice_message_cancel", json::Value::object({{"key", "k"}})).json, "null");
  EXPECT_EQ(voice_status("k").json, "null");
  EXPECT_EQ(call("voice_message_cancel", json::Value::object({{"key", "k"}})).json, "null");
  EXPECT_EQ(call("call_message_cancel", json::Value::object({{"callId", "k"}})).json, "null");
}

TEST_F(MessageCommandsTest, AStartUnderARecordingKeyReplacesTheRecordingThere) {
  // The camera frames of a video message go to its preview; a voice
  // message has none.
  auto preview_tap = [&](const std::string& key) {
    return recording_of(key)->sending_leg.leg->camera_tap->get();
  };
  record("chat:again", false);
  EXPECT_EQ(preview_tap("chat:again"), nullptr);
  std::weak_ptr<call::CallEngine> first = recording_of("chat:again")->engine;
  record("chat:again", true);
  EXPECT_TRUE(first.expired());
  EXPECT_NE(preview_tap("chat:again"), nullptr);
  service_.route("POST", "/messaging/channels/s/share-file",
                 {200, R"({"op_status":"queued","outbox_id":"o","message":"m"})"});
  Answer sent = call("voice_message_send",
                     json::Value::object({{"key", "again"}, {"said", "s"}, {"senderAlias", "me"}}));
  ASSERT_TRUE(sent.ok) << sent.json;
  json::Value body = *json::parse(posts().at(0).body);
  EXPECT_EQ(*body.find("voicemail")->find("video"), json::Value(true));
}

TEST_F(MessageCommandsTest, StartCommandsRecordUnderTheirKeysWithTheEnvironmentsSources) {
  tavrin::test::ScopedEnv sources{"TAVRIN_CALL_AUDIO", "TAVRIN_CALL_DUMMY_AUDIO",
                                  "TAVRIN_CALL_VIDEO"};
  sources.unset("TAVRIN_CALL_AUDIO");
  sources.set("TAVRIN_CALL_DUMMY_AUDIO", "1");
  sources.set("TAVRIN_CALL_VIDEO", "pattern");
  const std::string page_key(64, 'x');
  Answer chat = call(
      "voice_message_start",
      json::Value::object({{"key", page_key}, {"video", false}, {"onFrame", "__CHANNEL__:3"}}));
  ASSERT_TRUE(chat.ok) << chat.json;
  EXPECT_EQ(chat.json, "null");
  Answer in_call = call("call_message_start",
                        args(R"({"callId":"c1","video":false,"onFrame":"__CHANNEL__:4"})"));
  ASSERT_TRUE(in_call.ok) << in_call.json;
  EXPECT_EQ(in_call.json, "null");
  EXPECT_NE(recording_of("chat:" + page_key), nullptr);
  EXPECT_NE(recording_of("c1"), nullptr);

  // A video message's preview reaches the page's channel with a key frame,
  // although the camera was sending before the preview joined.
  Answer video =
      call("call_message_start", args(R"({"callId":"c2","video":true,"onFrame":"__CHANNEL__:5"})"));
  ASSERT_TRUE(video.ok) << video.json;
  EXPECT_TRUE(eventually([&] {
    for (const auto& message : page_->messages())
      if (!message.empty() && message[0] == 1) return true;
    return false;
  }));
  EXPECT_EQ(call("call_message_cancel", args(R"({"callId":"c2"})")).json, "null");

  EXPECT_TRUE(
      call("voice_message_status", json::Value::object({{"key", page_key}})).value().is_object());
  EXPECT_EQ(call("voice_message_cancel", json::Value::object({{"key", page_key}})).json, "null");
  EXPECT_EQ(recording_of("chat:" + page_key), nullptr);
  EXPECT_TRUE(call("call_message_status", args(R"({"callId":"c1"})")).value().is_object());
  EXPECT_EQ(call("call_message_cancel", args(R"({"callId":"c1"})")).json, "null");
  EXPECT_EQ(recording_of("c1"), nullptr);
}

// A MessageRecording that notes on which thread it goes.
using GoneNote = std::shared_ptr<std::promise<std::thread::id>>;
std::shared_ptr<call::MessageRecording> noting_recording(GoneNote gone) {
  return std::shared_ptr<call::MessageRecording>(new call::MessageRecording(),
                                                 [gone](call::MessageRecording* recording) {
                                                   delete recording;
                                                   gone->set_value(std::this_thread::get_id());
                                                 });
}

TEST_F(MessageCommandsTest, CancelFinishesOffTheCallingThreadAndSucceedsWhenNothingWasRecorded) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  } cases[] = {
      {"voice_message_cancel", R"({"key":"nothing-1"})", "chat:nothing-1"},
      {"call_message_cancel", R"({"callId":"nothing-1"})", "nothing-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto gone = std::make_shared<std::promise<std::thread::id>>();
    {
      std::lock_guard lock(media_->recordings.mutex);
      // Finishing a recording that never started fails; cancel says nothing of it.
      media_->recordings.value[c.key] = RecordingEntry{noting_recording(gone), nullptr};
    }
    // The test thread stands in for the GUI thread that runs inline commands.
    Answer answer = call(c.command, args(c.args));
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    std::future<std::thread::id> where = gone->get_future();
    ASSERT_EQ(where.wait_for(0s), std::future_status::ready) << "released after the answer";
    EXPECT_NE(where.get(), std::this_thread::get_id());
    EXPECT_EQ(recording_of(c.key), nullptr);
  }
}

// Keeps every thread of the blocking pool busy until it is let go.
class BusyPool {
 public:
  BusyPool(Runtime& runtime, unsigned threads) : started_(threads), gate_(open_.get_future()) {
    for (unsigned i = 0; i < threads; ++i) runtime.spawn(hold(runtime, gate_, started_));
    started_.wait();
  }
  ~BusyPool() { release(); }
  void release() {
    if (!released_) open_.set_value();
    released_ = true;
  }

 private:
  static Task<void> hold(Runtime& runtime, std::shared_future<void> gate, std::latch& started) {
    co_await runtime.blocking([gate, &started] {
      started.count_down();
      gate.wait();
    });
  }

  std::latch started_;
  std::promise<void> open_;
  std::shared_future<void> gate_;
  bool released_ = false;
};

// A cancel takes the recording out of the table before it answers: the
// page's next status (or start) finds nothing there although finishing the
// recording still waits for the blocking pool; the answer follows the
// finish.
TEST_F(MessageCommandsTest, CancelTakesTheRecordingOutAtOnceAndAnswersOnceItIsFinished) {
  struct Case {
    const char* cancel;
    const char* status;
    const char* args;
    const char* key;
  } cases[] = {
      {"voice_message_cancel", "voice_message_status", R"({"key":"busy-1"})", "chat:busy-1"},
      {"call_message_cancel", "call_message_status", R"({"callId":"busy-1"})", "busy-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancel);
    auto gone = std::make_shared<std::promise<std::thread::id>>();
    std::future<std::thread::id> where = gone->get_future();
    {
      std::lock_guard lock(media_->recordings.mutex);
      media_->recordings.value[c.key] = RecordingEntry{noting_recording(gone), nullptr};
    }
    BusyPool busy(runtime_, 2);
    std::future<Answer> cancelled = send(c.cancel, args(c.args));
    EXPECT_EQ(recording_of(c.key), nullptr);
    EXPECT_EQ(call(c.status, args(c.args)).json, "null");
    EXPECT_EQ(cancelled.wait_for(0s), std::future_status::timeout) << "answered before finishing";
    busy.release();
    ASSERT_EQ(cancelled.wait_for(kEventLimit), std::future_status::ready);
    EXPECT_EQ(cancelled.get().json, "null");
    ASSERT_EQ(where.wait_for(0s), std::future_status::ready);
    EXPECT_NE(where.get(), std::this_thread::get_id());
  }
}

TEST_F(MessageCommandsTest, RefusedKeysAndArgumentsTouchNothing) {
  auto gone = std::make_shared<std::promise<std::thread::id>>();
  {
    std::lock_guard lock(media_->recordings.mutex);
    media_->recordings.value["chat:kept"] = RecordingEntry{noting_recording(gone), nullptr};
  }
  const std::string long_key(65, 'a');
  struct Case {
    const char* command;
    std::string args;
    std::string error;  // the payload's message or the rejection text
  } cases[] = {
      {"voice_message_start", R"({"key":"a/b","video":false,"onFrame":"__CHANNEL__:1"})",
       "not a recording key: a/b"},
      {"voice_message_start",
       R"({"key":")" + long_key + R"(","video":true,"onFrame":"__CHANNEL__:1"})",
       "not a recording key: " + long_key},
      {"voice_message_start", R"({"key":"kept","video":false,"onFrame":"frames"})",
       "invalid args `onFrame` for command `voice_message_start`: expected a channel reference "
       "\"__CHANNEL__:N\""},
      {"call_message_start", R"({"callId":"kept","onFrame":"__CHANNEL__:1"})",
       "invalid args `video` for command `call_message_start`: command call_message_start "
       "missing required key video"},
      {"voice_message_send", R"({"key":"a b","said":"s","senderAlias":"me"})",
       "not a recording key: a b"},
      {"voice_message_status", R"({"key":""})", "not a recording key: "},
      {"voice_message_cancel", R"({"key":"a b"})", "not a recording key: a b"},
      // A send with nothing recorded under its key.
      {"voice_message_send", R"({"key":"other","said":"s","senderAlias":"me"})",
       "no message is being recorded"},
      {"call_message_send", R"({"callId":"chat:kept-not"})", "no message is being recorded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.args));
    Answer answer = call(c.command, args(c.args));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(failure_text(answer), c.error);
  }
  EXPECT_NE(recording_of("chat:kept"), nullptr);
  EXPECT_TRUE(posts().empty());
  EXPECT_FALSE(fs::exists(cache() / "tavrin"));
}

TEST_F(MessageCommandsTest, ASendWhoseFileCannotBeWrittenSendsNothingAndLosesTheRecording) {
  // A cache path that is not UTF-8: the service would read another path.
  const fs::path odd = home_.path() / "\xff\xfe";
  env_vars_.set("XDG_CACHE_HOME", odd.string());
  record("chat:lost", false);
  const json::Value send_args =
      json::Value::object({{"key", "lost"}, {"said", "s"}, {"senderAlias", "me"}});
  Answer answer = call("voice_message_send", send_args);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(failure_text(answer).rfind("the message folder's path is not UTF-8: ", 0), 0u)
      << answer.json;
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(failure_text(call("voice_message_send", send_args)), "no message is being recorded");
}

TEST(MessageFolder, CacheFromXdgOrHomeAndNeverATemporaryFolder) {
  tavrin::test::ScopedEnv env{"XDG_CACHE_HOME", "HOME"};
  env.set("XDG_CACHE_HOME", "/var/cache-of-me");
  env.set("HOME", "/home/me");
  EXPECT_EQ(message_folder_path(kVoiceMessageFolder).value(),
            fs::path("/var/cache-of-me/tavrin/voice-messages"));
  // A relative XDG_CACHE_HOME counts as unset.
  env.set("XDG_CACHE_HOME", "relative/cache");
  EXPECT_EQ(message_folder_path(kCallMessageFolder).value(),
            fs::path("/home/me/.cache/tavrin/call-messages"));
  env.unset("XDG_CACHE_HOME");
  EXPECT_EQ(message_folder_path(kVoiceMessageFolder).value(),
            fs::path("/home/me/.cache/tavrin/voice-messages"));
  env.set("HOME", "/home/\xc3(");
  auto odd = message_folder_path(kVoiceMessageFolder);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().text(),
            "the message folder's path is not UTF-8: /home/\xEF\xBF\xBD(/.cache/"
            "tavrin/voice-messages");
}

TEST(MessageFiles, CreatedNewWithOurModeAndNeverThroughAnExistingName) {
  TempFolder folder;
  UniqueFd fd(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  const std::vector<std::uint8_t> bytes{'O', 'g', 'g', 'S'};

  ASSERT_TRUE(create_message_file(fd.get(), "m.ogg", bytes).has_value());
  EXPECT_EQ(mode_of(folder.path() / "m.ogg"), 0600u);
  EXPECT_EQ(file_text(folder.path() / "m.ogg"), "OggS");

  // A file under the name stays as it is.
  write_text(folder.path() / "taken.ogg", "theirs");
  auto over_file = create_message_file(fd.get(), "taken.ogg", bytes);
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error().chain_text(), "File exists");
  EXPECT_EQ(file_text(folder.path() / "taken.ogg"), "theirs");

  // A link under the name is not followed, not even to a missing target.
  fs::create_symlink(folder.path() / "target", folder.path() / "link.ogg");
  EXPECT_FALSE(create_message_file(fd.get(), "link.ogg", bytes).has_value());
  EXPECT_FALSE(fs::exists(folder.path() / "target"));
  // The refused writes left nothing of their own.
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"link.ogg", "m.ogg", "taken.ogg"}));
}

// The folder a test shares with the child that runs it again, which finds
// it by `variable`; the messages go under it either way. `own` keeps the
// parent's.
fs::path home_shared_with_child(const char* variable, tavrin::test::ScopedEnv& env,
                                std::optional<TempFolder>& own) {
  fs::path home;
  if (const char* shared = std::getenv(variable)) {
    home = shared;
  } else {
    home = own.emplace().path();
    env.set(variable, home.string());
  }
  env.set("XDG_CACHE_HOME", (home / "cache").string());
  return home;
}

// Past 4 KiB a write gets SIGXFSZ; no core file when it ends the child.
void limit_files_to_4_kib() {
  const rlimit no_core{0, 0};
  const rlimit small{4096, 4096};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::setrlimit(RLIMIT_FSIZE, &small);
}

// A write cut short: beyond the file size limit set here the process gets
// SIGXFSZ, which ends it partway into the file as a quit would; ignored, the
// write fails instead. Neither leaves a file under a message name.
TEST(MessageFiles, AWriteCutShortLeavesNoFileUnderAMessageName) {
  // The child that runs the cut write runs this test again: it finds the
  // parent's folder by this variable.
  static constexpr const char* kFolderVariable = "TAVRIN_TEST_CUT_WRITE_HOME";
  tavrin::test::ScopedEnv env{"XDG_CACHE_HOME", kFolderVariable};
  std::optional<TempFolder> own;
  const fs::path home = home_shared_with_child(kFolderVariable, env, own);
  const auto write_cut_short = [] {
    limit_files_to_4_kib();
    const std::vector<std::uint8_t> bytes(64 << 10, 'x');
    std::signal(SIGXFSZ, SIG_IGN);
    const bool failed = !write_message_file(kCallMessageFolder, "call-cut", "ogg", bytes);
    std::signal(SIGXFSZ, SIG_DFL);
    if (failed) (void)write_message_file(kCallMessageFolder, "call-cut", "ogg", bytes);
    std::_Exit(failed ? 0 : 1);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(write_cut_short(), ::testing::KilledBySignal(SIGXFSZ), "");
  // At most the hidden part of the write the end cut short.
  const fs::path folder = home / "cache" / "tavrin" / "call-messages";
  const std::vector<std::string> left = names_in(folder);
  EXPECT_LE(left.size(), 1u);
  for (const std::string& name : left) EXPECT_EQ(name.rfind('.', 0), 0u) << name;
  // The next write there removes it: nothing else would, and it can be as
  // large as a recording.
  const std::vector<std::uint8_t> next{'x'};
  Result<std::string> written = write_message_file(kCallMessageFolder, "call-next", "ogg", next);
  ASSERT_TRUE(written.has_value()) << written.error().chain_text();
  EXPECT_EQ(names_in(folder), std::vector<std::string>{fs::path(*written).filename().string()});
}

// A second write while the first is under way: past the file size limit set
// here the process gets SIGXFSZ inside the first's write, whose handler makes
// the second. It leaves the first's hidden file, which its write holds.
TEST(MessageFiles, AWriteDuringAnotherLeavesTheOthersHiddenFile) {
  // The child that runs the two writes runs this test again: it finds the
  // parent's folder by this variable.
  static constexpr const char* kFolderVariable = "TAVRIN_TEST_SECOND_WRITE_HOME";
  tavrin::test::ScopedEnv env{"XDG_CACHE_HOME", kFolderVariable};
  std::optional<TempFolder> own;
  const fs::path home = home_shared_with_child(kFolderVariable, env, own);
  const auto write_another_inside = [] {
    limit_files_to_4_kib();
    std::signal(SIGXFSZ, [](int) {
      const std::vector<std::uint8_t> one{'x'};
      const bool second =
          write_message_file(kVoiceMessageFolder, "voice-second", "ogg", one).has_value();
      bool first_kept = false;
      for (const std::string& name : names_in(*message_folder_path(kVoiceMessageFolder)))
        first_kept |= name.rfind(".message-", 0) == 0;
      std::_Exit(!second ? 3 : first_kept ? 0 : 1);
    });
    const std::vector<std::uint8_t> bytes(64 << 10, 'x');
    (void)write_message_file(kVoiceMessageFolder, "voice-first", "ogg", bytes);
    std::_Exit(2);  // the limit was not reached
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(write_another_inside(), ::testing::ExitedWithCode(0), "");
}

// Hidden files of writes: the next write in the folder removes those that
// quits left, but not one whose write still holds it (here or in another
// process), nor anything that only looks like one, nor a link or what it
// points at.
TEST(MessageFiles, AWriteRemovesTheHiddenFilesOfCutWritesAndNothingElse) {
  TempFolder home;
  tavrin::test::ScopedEnv env{"XDG_CACHE_HOME"};
  env.set("XDG_CACHE_HOME", (home.path() / "cache").string());
  const fs::path folder = home.path() / "cache" / "tavrin" / "voice-messages";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0700));
  write_text(home.path() / "outside", "kept");

  enum class Kind { File, Link, Folder, Pipe };
  struct Entry {
    const char* name;
    Kind kind;
    bool stays;
  };
  const Entry entries[] = {
      {".message-0123456789abcdef.part", Kind::File, false},
      {".message-fedcba9876543210.part", Kind::File, false},
      {".message-0123456789ABCDEF.part", Kind::File, true},
      {".message-0123456789abcde.part", Kind::File, true},
      {".message-0123456789abcdef0.part", Kind::File, true},
      {".message-0123456789abcdeg.part", Kind::File, true},
      {".message-0123456789abcdef.part~", Kind::File, true},
      {".message-0123456789abcdef.partial", Kind::File, true},
      {".Message-0123456789abcdef.part", Kind::File, true},
      {"message-0123456789abcdef.part", Kind::File, true},
      {"x.message-0123456789abcdef.part", Kind::File, true},
      {"voice-message-k-0123456789abcdef.ogg", Kind::File, true},
      {".message-1111111111111111.part", Kind::Link, true},
      {".message-2222222222222222.part", Kind::Folder, true},
      {".message-3333333333333333.part", Kind::Pipe, true},
  };
  for (const Entry& entry : entries) {
    const fs::path path = folder / entry.name;
    switch (entry.kind) {
      case Kind::File:
        write_text(path, std::string(4096, 'x'));
        break;
      case Kind::Link:
        fs::create_symlink(home.path() / "outside", path);
        break;
      case Kind::Folder:
        fs::create_directory(path);
        break;
      case Kind::Pipe:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        break;
    }
  }
  // A write under way holds the lock of its hidden file.
  const std::string busy = ".message-4444444444444444.part";
  UniqueFd held(::open((folder / busy).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_GE(held.get(), 0);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  const std::vector<std::uint8_t> bytes{'x'};
  Result<std::string> written =
      write_message_file(kVoiceMessageFolder, "voice-message-k", "ogg", bytes);
  ASSERT_TRUE(written.has_value()) << written.error().chain_text();
  std::vector<std::string> left{busy, fs::path(*written).filename().string()};
  for (const Entry& entry : entries)
    if (entry.stays) left.push_back(entry.name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(folder), left);
  EXPECT_EQ(file_text(home.path() / "outside"), "kept");

  // Its write gone without renaming it, as a quit goes, the next one removes it.
  held.reset();
  ASSERT_TRUE(write_message_file(kVoiceMessageFolder, "voice-message-k", "ogg", bytes));
  EXPECT_FALSE(fs::exists(folder / busy));
}

TEST(MessageFiles, OldFilesStayAndTheFolderIsMadeOurs) {
  TempFolder home;
  tavrin::test::ScopedEnv env{"XDG_CACHE_HOME"};
  env.set("XDG_CACHE_HOME", (home.path() / "cache").string());
  const fs::path folder = home.path() / "cache" / "tavrin" / "call-messages";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  write_text(folder / "call-old-1.ogg", "old");
  write_text(folder / "call-fresh.ogg", "fresh");
  write_text(home.path() / "outside", "kept");
  fs::create_symlink(home.path() / "outside", folder / "old-link");
  age(folder / "call-old-1.ogg", std::chrono::hours(25));
  age(folder / "call-fresh.ogg", std::chrono::hours(23));
  age(folder / "old-link", std::chrono::hours(48));

  const std::vector<std::uint8_t> bytes{'x'};
  Result<std::string> written = write_message_file(kCallMessageFolder, "call-abc", "ogg", bytes);
  ASSERT_TRUE(written.has_value()) << written.error().chain_text();
  const std::string name = fs::path(*written).filename();
  std::vector<std::string> left{"call-fresh.ogg", "call-old-1.ogg", name, "old-link"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(folder), left);
  EXPECT_EQ(file_text(home.path() / "outside"), "kept");
  EXPECT_EQ(mode_of(folder), 0700u);

  // Two writes of one stem never meet.
  Result<std::string> second = write_message_file(kCallMessageFolder, "call-abc", "ogg", bytes);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *written);

  // The label of a long call id is cut to fit a file name.
  const std::string long_label = call_window_label(std::string(120, '.'));
  Result<std::string> long_one = write_message_file(kCallMessageFolder, long_label, "ogg", bytes);
  ASSERT_TRUE(long_one.has_value()) << long_one.error().chain_text();
  EXPECT_EQ(fs::path(*long_one).filename().string().rfind(long_label.substr(0, 200) + "-", 0), 0u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
