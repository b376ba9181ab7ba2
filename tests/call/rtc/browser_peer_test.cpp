// A call with a real WebRTC implementation: headless Chromium on a page
// served from loopback answers our offer (dependency descriptor trial on,
// raw packetisation added to its answer) and Opus and VP8 flow both ways.
// It runs wherever Chromium is installed (CI installs it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/json/reader.hpp"
#include "call/media/opus_codec.hpp"
#include "call/rtc/peer_connection.hpp"
#include "tests/call/browser/chromium.hpp"
#include "tests/call/rtc/support/harness.hpp"
#include "tests/call/rtc/support/sockets.hpp"

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

constexpr char kPage[] = R"html(<!doctype html>
<html><body><script>
const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(body)});
(async () => {
  try {
    const pc = new RTCPeerConnection({});
    const stream = await navigator.mediaDevices.getUserMedia(
        {audio: true, video: {width: 320, height: 240}});
    for (const t of stream.getTracks()) pc.addTrack(t, stream);
    const offer = await (await fetch('/offer')).json();
    await pc.setRemoteDescription({type: 'offer', sdp: offer.sdp});
    let answer = await pc.createAnswer();
    // Raw packetisation for every video payload the answer keeps.
    const lines = answer.sdp.split('\r\n');
    const raw = [];
    let video = false;
    for (const line of lines) {
      if (line.startsWith('m=')) video = line.startsWith('m=video');
      raw.push(line);
      const m = line.match(/^a=rtpmap:(\d+) VP8\//);
      if (video && m) raw.push('a=packetization:' + m[1] + ' raw');
    }
    answer = {type: 'answer', sdp: raw.join('\r\n')};
    await pc.setLocalDescription(answer);
    await new Promise(done => {
      if (pc.iceGatheringState === 'complete') return done();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && done();
      setTimeout(done, 3000);
    });
    await post('/answer', {sdp: pc.localDescription.sdp});
    const deadline = Date.now() + 15000;
    let result = {};
    while (Date.now() < deadline) {
      await new Promise(r => setTimeout(r, 250));
      result = {state: pc.connectionState, audio: 0, frames: 0, width: 0, codec: ''};
      (await pc.getStats()).forEach(s => {
        if (s.type === 'inbound-rtp' && s.kind === 'audio') result.audio = s.packetsReceived;
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          result.frames = s.framesDecoded || 0;
          result.width = s.frameWidth || 0;
        }
      });
      if (result.audio > 50 && result.frames > 30) break;
    }
    await post('/result', result);
  } catch (e) {
    await post('/result', {error: String(e)});
  }
})();
</script></body></html>)html";

// A small HTTP server on loopback for the page: the page, our offer, its
// answer and its findings.
class PageServer {
 public:
  PageServer() {
    fd_ = call::test::open_loopback(SOCK_STREAM, port_);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void set_offer(std::string json) {
    std::lock_guard lock(mutex_);
    offer_ = std::move(json);
  }
  std::optional<std::string> answer() {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  std::optional<std::string> result() {
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }
  void handle(int client) {
    std::string request;
    char chunk[8192];
    std::size_t body_at = std::string::npos;
    std::size_t wanted = 0;
    while (true) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      request.append(chunk, static_cast<std::size_t>(n));
      if (body_at == std::string::npos) {
        const auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_at = end + 4;
        const auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < end) wanted = std::stoul(request.substr(at + 16));
      }
      if (request.size() >= body_at + wanted) break;
    }
    const std::string body = request.substr(body_at, wanted);
    const std::string line = request.substr(0, request.find("\r\n"));
    std::string reply = "{}";
    std::string type = "application/json";
    if (line.starts_with("GET / ")) {
      reply = kPage;
      type = "text/html";
    } else if (line.starts_with("GET /offer ")) {
      std::lock_guard lock(mutex_);
      reply = offer_;
    } else if (line.starts_with("POST /answer ")) {
      std::lock_guard lock(mutex_);
      answer_ = body;
    } else if (line.starts_with("POST /result ")) {
      std::lock_guard lock(mutex_);
      result_ = body;
    }
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                                 "\r\nContent-Length: " + std::to_string(reply.size()) +
                                 "\r\nConnection: close\r\n\r\n" + reply;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string offer_ = "{}";
  std::optional<std::string> answer_;
  std::optional<std::string> result_;
};

std::string json_string(const std::string& text) {
  return json::to_text(json::Value(text));
}

TEST(BrowserPeer, OpusAndVp8FlowBothWaysWithChromium) {
  const auto binary = call::test::find_chromium();
  if (!binary) GTEST_SKIP() << "no Chromium installed (or TAVRIN_BROWSER_PEER=0)";

  auto f = test::make_factory();
  ASSERT_TRUE(f);
  auto peer = test::Peer::make(f);
  auto got_video = std::make_shared<test::RecordingTransformer>();
  auto got_audio = std::make_shared<test::RecordingTransformer>();
  peer.observer->on_track_hook([&](std::shared_ptr<RtpTransceiver> t) {
    t->receiver()->set_frame_transformer(t->media_type() == MediaKind::Audio ? got_audio
                                                                             : got_video);
  });
  auto source = f->create_audio_source({});
  auto mic = f->create_audio_track("mic", *source);
  ASSERT_TRUE(peer.pc->add_track(*mic, {"call"}));
  auto video_source = f->create_video_source(false);
  auto cam = f->create_video_track("cam", video_source);
  ASSERT_TRUE(peer.pc->add_track(*cam, {"call"}));
  test::PatternFeeder feeder(video_source, 320, 240, 30);

  OfferOptions offer_options;
  offer_options.raw_packetization = true;
  auto offer = test::await_description(*peer.pc, true, offer_options);
  ASSERT_TRUE(offer.has_value());
  ASSERT_TRUE(peer.pc->set_local_description(SdpType::Offer, *offer));
  ASSERT_TRUE(peer.observer->wait_for([&] { return peer.observer->gathering_complete(); }));
  // The page gets our candidates inside the offer.
  std::string sdp = *offer;
  std::string lines;
  for (const auto& c : peer.observer->candidates()) lines += "a=" + c.candidate + "\r\n";
  const auto mid = sdp.find("a=mid:");
  sdp.insert(mid, lines);
  PageServer server;
  server.set_offer("{\"sdp\":" + json_string(sdp) + "}");

  // Ended and its folder removed however the test ends.
  call::test::Chromium chromium;
  auto started = chromium.start(*binary, server.url());
  ASSERT_TRUE(started) << started.error();

  const auto until = std::chrono::steady_clock::now() + 40s;
  bool answered = false;
  while (std::chrono::steady_clock::now() < until && !server.result()) {
    if (!answered) {
      if (auto answer = server.answer()) {
        auto parsed = json::parse(*answer);
        ASSERT_TRUE(parsed.has_value());
        const auto* text = parsed->find("sdp");
        ASSERT_TRUE(text != nullptr && text->if_string());
        EXPECT_NE(text->if_string()->find(" raw\r\n"), std::string::npos);
        auto applied = peer.pc->set_remote_description(SdpType::Answer, *text->if_string());
        ASSERT_TRUE(applied.has_value()) << applied.error();
        answered = true;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  const auto result = server.result();
  // Our side counts what it got while the browser still sends.
  got_video->wait_count(31, 5s);
  got_audio->wait_count(51, 5s);
  chromium.stop();
  ASSERT_TRUE(result.has_value()) << "the page did not report; the browser's last words:\n"
                                  << chromium.log_tail(3000);
  auto findings = json::parse(*result);
  ASSERT_TRUE(findings.has_value()) << *result;
  ASSERT_EQ(findings->find("error"), nullptr) << *result;

  // Chromium decoded our VP8 and received our Opus; a count the page did
  // not send reads as none.
  auto count = [&](const char* name) {
    const json::Value* found = findings->find(name);
    return found ? found->as_f64().value_or(0) : 0;
  };
  EXPECT_GT(count("frames"), 30) << *result;
  EXPECT_GT(count("audio"), 50) << *result;
  EXPECT_EQ(count("width"), 320) << *result;

  // We got its VP8 whole, in an order a decoder takes, and its Opus.
  ASSERT_GT(got_video->count(), 30u);
  vpx_codec_ctx_t decoder{};
  ASSERT_EQ(vpx_codec_dec_init(&decoder, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
  int decoded = 0;
  std::optional<std::int64_t> previous;
  for (const auto& frame : got_video->seen()) {
    ASSERT_TRUE(frame.id.has_value());
    if (previous) {
      EXPECT_GT(*frame.id, *previous);
    }
    previous = frame.id;
    if (vpx_codec_decode(&decoder, frame.data.data(), static_cast<unsigned>(frame.data.size()),
                         nullptr, 0) == VPX_CODEC_OK) {
      ++decoded;
    }
  }
  vpx_codec_destroy(&decoder);
  EXPECT_EQ(decoded, static_cast<int>(got_video->count()));
  ASSERT_GT(got_audio->count(), 50u);
  auto opus = media::OpusDecoder::create(1);
  std::vector<std::int16_t> pcm(5760);
  for (const auto& frame : got_audio->seen()) {
    EXPECT_TRUE(opus->decode(frame.data, pcm.data(), 5760).has_value());
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
