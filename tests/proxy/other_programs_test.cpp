// What another program of the machine does with its own connections to the
// proxy costs it places in the table, never the service: peers that read no
// answer, uploads still arriving, a row given up as its request is read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/base64.hpp"
#include "honest_clients.hpp"
#include "other_users.hpp"
#include "server_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace tavrin::proxy {
namespace {
namespace TAVRIN_UNITY_ID {

using testing::OtherUsersConnections;
using testing::RawConnection;
using testing::TestResponse;

std::string head_of(std::uint16_t port, std::string_view line, std::string_view fields = "") {
  return std::string(line) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         std::string(fields) + "\r\n";
}

std::string verify_request(std::uint16_t port, std::string_view query = "") {
  return head_of(port, "GET /verify-cert" + std::string(query),
                 "Authorization: Bearer own-proxy-token\r\n");
}

// The default cap and a head deadline far off: only giving way makes room.
struct ServerAtTheCap : testing::ServerFixture {
  void SetUp() override {
    service->set_ws(testing::ws_answer(200, json::Value()));
    start(service, ServerLimits{256, std::chrono::seconds(1), std::chrono::minutes(5)});
  }
};

// Another user's process opens 300 connections with small receive buffers,
// each sends 4,000 requests at once (148 KB, as far as they go) and reads no
// answer, and reopens whatever the proxy closes: every place is taken by a
// write that does not move. A paired request is still answered, at once.
TEST_F(ServerAtTheCap, PeersThatReadNoAnswerCostTheirPlacesNotTheService) {
  std::string pipelined;
  const std::string options = head_of(port(), "OPTIONS /");
  for (int i = 0; i < 4000; ++i) pipelined += options;
  OtherUsersConnections peers(port(), {300, pipelined, true, 256, 0});
  ASSERT_TRUE(peers.ready());

  for (int round = 0; round < 3; ++round) {
    RawConnection client(port());
    const auto sent = std::chrono::steady_clock::now();
    client.send(verify_request(port()));
    std::optional<TestResponse> res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
    const auto took = std::chrono::steady_clock::now() - sent;
    std::printf("paired request answered in %.1f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
  }
}

// Another user's 300 connections sending nothing, reopened as the proxy
// closes them, keep the table full and give way thousands of times a
// second. A slow reader's write stands still between the openings of its
// window for longer than a peer that reads nothing takes to count as
// stalled; a paired answer is still never the one given up while an idle
// row remains.
TEST_F(ServerAtTheCap, ASlowPairedDownloadKeepsItsPlaceBesideIdleConnections) {
  testing::serve_downloads(*service);
  OtherUsersConnections peers(port(), {300, "", false, 0, 100});
  ASSERT_TRUE(peers.ready());
  testing::expect_honest_clients_served(port());
}

// Another user's 600 connections pipeline requests that need no token and
// read 8 KiB of their answers every 20 to 40 ms: their writes keep moving
// and none waits for a request, so none of them is idle or stalled. Paired
// requests still get their turn, and the slow paired download keeps its own.
TEST_F(ServerAtTheCap, PeersThatReadJustOftenEnoughHoldNoPairedRequestBack) {
  testing::serve_downloads(*service);
  std::string pipelined;
  const std::string options = head_of(port(), "OPTIONS /");
  for (int i = 0; i < 200; ++i) pipelined += options;
  OtherUsersConnections peers(port(), {600, pipelined, false, 200, 0, 8 * 1024});
  ASSERT_TRUE(peers.ready());
  testing::expect_honest_clients_served(port());
}

// The pairing routes' heads need no token, so their bodies may be anyone's:
// they give way, but only once no connection waits for a request.
TEST_F(ServerAtTheCap, AnUploadStillArrivingIsNotIdle) {
  const std::string secret = "s3cret";
  const Digest digest = sha256(secret);
  const std::string pairing_body = "{\"verifier\":\"" +
                                   base64_encode(std::span<const std::uint8_t>(digest)) +
                                   "\",\"code\":\"AB-12\"}";
  struct Case {
    std::string name, line, fields, body;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"a paired request's 8 MB", "POST /rooms", "Authorization: Bearer own-proxy-token\r\n",
       "\"" + std::string(8 * 1024 * 1024, 'x') + "\"", 200},
      {"a pairing's", "POST /pair/request", "",
       pairing_body + std::string(256 * 1024 - pairing_body.size(), ' '), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The head is admitted once its 100 comes; half the body follows.
    RawConnection upload(port());
    upload.send(head_of(port(), c.line,
                        c.fields + "Content-Type: application/json\r\nExpect: 100-continue\r\n" +
                            "Content-Length: " + std::to_string(c.body.size()) + "\r\n"));
    std::optional<TestResponse> res = upload.read();
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 100u);
    const std::size_t half = c.body.size() / 2;
    upload.send(std::string_view(c.body).substr(0, half));
    {
      // Other users' 300 connections sending nothing, reopened as they are
      // closed: the table is full and its idle rows are taken.
      OtherUsersConnections peers(port(), {300, "", false, 0, 100});
      ASSERT_TRUE(peers.ready());
      RawConnection client(port());
      const auto sent = std::chrono::steady_clock::now();
      client.send(verify_request(port()));
      res = client.read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200u);
      const auto took = std::chrono::steady_clock::now() - sent;
      std::printf("paired request answered in %.1f ms\n",
                  std::chrono::duration<double, std::milli>(took).count());
      // A connection shut on the peer fails its write or gives no answer.
      bool whole = true;
      try {
        upload.send(std::string_view(c.body).substr(half));
      } catch (const std::exception& e) {
        whole = false;
        ADD_FAILURE() << "the upload's connection was shut: " << e.what();
      }
      res = whole ? upload.read() : std::nullopt;
      EXPECT_TRUE(res);
      if (res) EXPECT_EQ(res->status, c.status) << res->body;
    }
  }
  // The paired request's whole body reached the service, once.
  std::size_t uploads = 0;
  for (const testing::ForwardCall& call : service->calls()) {
    if (call.path != "/rooms") continue;
    ++uploads;
    const std::string* text = call.ws_body.if_string();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 8u * 1024 * 1024);
  }
  EXPECT_EQ(uploads, 1u);
}

// One place, given up only by a connection waiting for a request: a write
// never counts as stalled here.
struct ServerOfOnePlace : testing::ServerFixture {
  void SetUp() override {
    service->set_ws(testing::ws_answer(200, json::Value()));
    start(service, ServerLimits{1, std::chrono::seconds(1), std::chrono::minutes(5),
                                std::chrono::minutes(5)});
  }
};

// A connection sends paired requests one after another without waiting, and
// reads their answers; a second connection takes its place between two of
// them, as the first turns to its next request, whose bytes have come (the
// shut socket still gives them). Shut, the first can answer nothing more, so
// it must forward nothing more: the service got exactly the requests whose
// answers came.
TEST_F(ServerOfOnePlace, AConnectionGivenUpForwardsNothingMore) {
  constexpr int kRequests = 3000;
  RawConnection pipelining(port());
  std::thread sender([&] {
    for (int i = 0; i < kRequests; ++i) {
      try {
        pipelining.send(head_of(port(), "GET /verify-cert?i=" + std::to_string(i),
                                "Authorization: Bearer own-proxy-token\r\n"));
      } catch (const std::exception&) {
        break;  // shut by the proxy
      }
    }
  });
  int answered = 0;
  std::optional<RawConnection> newcomer;
  while (true) {
    std::optional<TestResponse> res = pipelining.read();
    if (!res) break;
    EXPECT_EQ(res->status, 200u);
    // Once answers flow, the second connection comes.
    if (++answered == 20) {
      newcomer.emplace(port());
      newcomer->send(verify_request(port(), "?newcomer"));
    }
  }
  sender.join();
  ASSERT_TRUE(newcomer);
  std::optional<TestResponse> res = newcomer->read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  int forwarded = 0;
  for (const testing::ForwardCall& call : service->calls())
    if (call.path.starts_with("/verify-cert?i=")) ++forwarded;
  EXPECT_LT(answered, kRequests);
  EXPECT_EQ(forwarded, answered);
}

// Five places, three held by paired requests whose answers keep every
// worker busy: the first request that came meanwhile on a new connection
// that waited for one is that connection's turn to be served, not an idle
// row for the newcomer that asks beside it; the other program's idle row
// goes.
struct ServerWithFivePlaces : testing::ServerFixture {
  std::atomic<int> busy{0};
  void SetUp() override {
    service->set_ws_answer([this](const testing::ForwardCall& call) {
      if (call.path == "/busy") {
        ++busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      return testing::ws_answer(200, json::Value());
    });
    start(service, ServerLimits{5, std::chrono::minutes(5), std::chrono::minutes(5)});
  }
  // A server of its own for the next round: the last round's connections,
  // closed on this side, may keep their places there a while yet (their
  // rows still writing on busy cores), and a new connection that has not
  // sent its request is then rightly the one to give way.
  void restart() {
    TearDown();
    start(service, ServerLimits{5, std::chrono::minutes(5), std::chrono::minutes(5)});
  }
};

TEST_F(ServerWithFivePlaces, ARequestThatCameIsServedBeforeANewcomerTakesAPlace) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) restart();
    // The honest client's new connection, then the other program's, idle
    // after an answer: the client's is the older.
    RawConnection client(port());
    RawConnection other(port());
    other.send(head_of(port(), "OPTIONS /"));
    ASSERT_TRUE(other.read());
    busy = 0;
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int k = 0; k < 3; ++k) {
      held.push_back(std::make_unique<RawConnection>(port()));
      held.back()->send(head_of(port(), "GET /busy", "Authorization: Bearer own-proxy-token\r\n"));
    }
    ASSERT_TRUE(test::eventually([&] { return busy.load() == 3; }));
    // While every worker is busy: the client's first request, then a
    // newcomer. (A newcomer accepted before the request came finds the
    // client's row idle, and may take it.)
    client.send(verify_request(port()));
    RawConnection newcomer(port());
    newcomer.send(verify_request(port()));
    std::optional<TestResponse> res = client.read();
    ASSERT_TRUE(res) << "the client's connection was given up";
    EXPECT_EQ(res->status, 200u);
    res = newcomer.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
    for (auto& connection : held) EXPECT_TRUE(connection->read());
    EXPECT_TRUE(other.closed_by_server());
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::proxy
