#include "proxy/request.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "fakes.hpp"

namespace tavrin::proxy {
namespace {
namespace TAVRIN_UNITY_ID {

constexpr ProxyNames kNames{58210, true};
const std::string kHost = "Host: 127.0.0.1:58210\r\n";
const std::string kAuth = "Authorization: Bearer own-token\r\n";

struct RequestFixture : ::testing::Test {
  ProxyState state{std::make_shared<testing::FakeEmitter>(),
                   std::make_shared<testing::FakeForwarder>(),
                   std::make_shared<const std::string>("own-token"), new_pairing_manager()};

  std::optional<RequestDecision> decide(std::string_view bytes) {
    return decide_request(bytes, state, kNames);
  }
};

// One line naming everything a decision holds, for comparing decisions.
std::string describe(const std::optional<RequestDecision>& d) {
  if (!d) return "none";
  std::string out = std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ProxyAnswer>) {
          std::string s = "answer " + std::to_string(a.status) + " " + a.body;
          for (const auto& [k, v] : a.headers) s += " [" + k + ": " + v + "]";
          return s;
        } else if constexpr (std::is_same_v<A, ForwardRequest>) {
          return "forward " + a.method + " " + a.target + " body=" + a.body;
        } else if constexpr (std::is_same_v<A, PairRequestBody>) {
          return "pair request " + a.verifier + " " + a.code;
        } else {
          return "pair claim " + a.id + " " + a.secret;
        }
      },
      d->action);
  out += " v" + std::to_string(d->version);
  if (d->head_method) out += " head";
  if (d->preflight) out += " preflight";
  if (d->origin) out += " origin=" + *d->origin;
  out += d->read_whole ? " whole" : " part";
  out += d->keep_alive ? " keep" : " close";
  return out;
}

using RequestDecisions = RequestFixture;

TEST_F(RequestDecisions, RefusedHeadsAreAnsweredWithTheirReason) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Bytes outside visible ASCII never reach the service's text frames.
      {"UTF-8 in the path", "GET /verify-cert/\xc3\xa9 HTTP/1.1\r\n" + kHost + kAuth + "\r\n", 400,
       "Invalid request target"},
      {"high byte in the query", "GET /verify-cert?q=\xff HTTP/1.1\r\n" + kHost + kAuth + "\r\n",
       400, "Invalid request target"},
      {"DEL byte", "GET /verify-cert\x7f HTTP/1.1\r\n" + kHost + kAuth + "\r\n", 400,
       "Invalid request target"},
      {"control byte", "GET /verify\x01-cert HTTP/1.1\r\n" + kHost + kAuth + "\r\n", 400,
       "Invalid request target"},
      {"high byte on a pairing route",
       "POST /pair/claim?\x80 HTTP/1.1\r\n" + kHost +
           "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       400, "Invalid request target"},
      {"absolute form", "GET http://127.0.0.1:58210/a HTTP/1.1\r\n" + kHost + kAuth + "\r\n", 400,
       "Invalid request target"},
      // Heads that cannot be read at all.
      {"long target", "GET /" + std::string(kTargetLimit, 'a') + " HTTP/1.1\r\n" + kHost + "\r\n",
       414, "Request target too long"},
      {"request line past the head limit",
       "GET /" + std::string(kHeadLimit + 10, 'a') + " HTTP/1.1\r\n" + kHost + "\r\n", 414,
       "Request target too long"},
      {"large header fields",
       "GET / HTTP/1.1\r\n" + kHost + "X-Big: " + std::string(kHeadLimit, 'b') + "\r\n\r\n", 431,
       "Request header fields too large"},
      {"not HTTP", "HELLO\r\n\r\n", 400, "Malformed request"},
      {"bad version", "GET / HTTX/1.1\r\n" + kHost + "\r\n", 400, "Malformed request"},
      {"field without colon", "GET / HTTP/1.1\r\n" + kHost + "no colon\r\n\r\n", 400,
       "Malformed request"},
      {"head cut short", "GET /verify-cert HTTP/1.1\r\nHost: 127.0.0.1:58", 400,
       "Malformed request"},
      {"bad chunk size",
       "POST /rooms HTTP/1.1\r\n" + kHost + kAuth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "Failed to read request body"},
      // Exactly one Host.
      {"no Host", "GET /verify-cert HTTP/1.1\r\n" + kAuth + "\r\n", 400, "Invalid Host header"},
      {"no Host in HTTP/1.0", "GET /verify-cert HTTP/1.0\r\n" + kAuth + "\r\n", 400,
       "Invalid Host header"},
      {"two equal Hosts", "GET /verify-cert HTTP/1.1\r\n" + kHost + kHost + kAuth + "\r\n", 400,
       "Invalid Host header"},
      {"a second, foreign Host",
       "GET /verify-cert HTTP/1.1\r\n" + kHost + "Host: evil.example\r\n" + kAuth + "\r\n", 400,
       "Invalid Host header"},
      {"foreign Host", "GET /verify-cert HTTP/1.1\r\nHost: evil.example:58210\r\n\r\n", 403,
       "Host not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decide(c.bytes);
    ASSERT_TRUE(d);
    const auto* answer = std::get_if<ProxyAnswer>(&d->action);
    ASSERT_TRUE(answer) << describe(d);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.text);
    EXPECT_EQ(*answer->header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(RequestDecisions, WhatBecomesOfEachRequest) {
  const std::string claim = R"({"id":"p1","secret":""})";
  struct Case {
    std::string bytes;
    std::string decision;
  };
  const std::vector<Case> cases = {
      {"POST /rooms?x=1 HTTP/1.1\r\n" + kHost + kAuth + "Content-Length: 7\r\n\r\n{\"a\":1}",
       "forward POST /rooms?x=1 body={\"a\":1} v11 whole keep"},
      {"PUT /rooms HTTP/1.1\r\n" + kHost + kAuth +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "forward PUT /rooms body=abcde v11 whole keep"},
      {"GET /verify-cert HTTP/1.1\r\n" + kHost + kAuth + "Connection: close\r\n\r\n",
       "forward GET /verify-cert body= v11 whole close"},
      {"HEAD /verify-cert HTTP/1.0\r\n" + kHost + kAuth + "\r\n",
       "forward HEAD /verify-cert body= v10 head whole close"},
      {"POST /pair/claim HTTP/1.1\r\n" + kHost +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(claim.size()) +
           "\r\n\r\n" + claim,
       "pair claim p1  v11 whole keep"},
      {"OPTIONS /keeper/status HTTP/1.1\r\n" + kHost + "Origin: app://localhost\r\n\r\n",
       "answer 200  v11 preflight origin=app://localhost whole keep"},
      // Refused before the body: the rest of the request is never read.
      {"POST /rooms HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\n\r\nhello",
       "answer 401 Invalid or missing proxy token [content-type: text/plain; charset=utf-8] v11 "
       "part close"},
      {"POST /rooms HTTP/1.1\r\n" + kHost + kAuth + "Content-Length: 16777217\r\n\r\n",
       "answer 400 Failed to read request body [content-type: text/plain; charset=utf-8] v11 "
       "part close"},
      {"POST /pair/claim HTTP/1.1\r\n" + kHost +
           "Content-Type: application/json\r\nContent-Length: 2097153\r\n\r\n",
       "answer 413 Failed to buffer the request body: length limit exceeded [content-type: "
       "text/plain; charset=utf-8] v11 part close"},
      {"GET /pair/request HTTP/1.1\r\n" + kHost + "\r\n",
       "answer 405  [allow: POST] v11 whole keep"},
      // The body stops short: the peer sent no more.
      {"POST /rooms HTTP/1.1\r\n" + kHost + kAuth + "Content-Length: 10\r\n\r\nabc",
       "answer 400 Failed to read request body [content-type: text/plain; charset=utf-8] v11 "
       "part close"},
      {"POST /pair/claim HTTP/1.1\r\n" + kHost +
           "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{",
       "answer 400 Failed to buffer the request body [content-type: text/plain; charset=utf-8] "
       "v11 part close"},
      {"", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(decide(c.bytes)), c.decision) << c.bytes;
}

// Only a lone "chunked" on HTTP/1.1 frames a body here: with any other
// coding the parser reads no body, and its bytes would be taken for the next
// request on the connection. Refused, whatever the token, and closed.
TEST_F(RequestDecisions, TransferCodingsOtherThanALoneChunkedAreRefused) {
  const std::string smuggled = "GET /verify-cert?SMUGGLED HTTP/1.1\r\n" + kHost + kAuth + "\r\n";
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  auto refused = [](std::string_view text) {
    return "answer 400 " + std::string(text) +
           " [content-type: text/plain; charset=utf-8] v11 part close";
  };
  const std::string unsupported = refused("Unsupported Transfer-Encoding");
  struct Case {
    std::string codings;  // the Transfer-Encoding lines
    std::string body;
    std::string decision;
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding: identity\r\n", smuggled, unsupported},
      {"Transfer-Encoding: chunked, identity\r\n", smuggled, unsupported},
      {"Transfer-Encoding: xchunked\r\n", smuggled, unsupported},
      {"Transfer-Encoding: gzip\r\n", smuggled, unsupported},
      {"Transfer-Encoding: gzip, chunked\r\n", chunks, unsupported},
      {"Transfer-Encoding: chunked, chunked\r\n", chunks, unsupported},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunks, unsupported},
      // The parser itself refuses a second chunked.
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunks,
       refused("Malformed request")},
      {"Transfer-Encoding:\r\n", smuggled, unsupported},
      {"Transfer-Encoding: identity\r\nContent-Length: 3\r\n", "abc", unsupported},
      // Accepted: the lone coding, in any case, with blanks around it.
      {"Transfer-Encoding: chunked\r\n", chunks, "forward POST /rooms body=abc v11 whole keep"},
      {"Transfer-Encoding: Chunked \r\n", chunks, "forward POST /rooms body=abc v11 whole keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codings);
    EXPECT_EQ(
        describe(decide("POST /rooms HTTP/1.1\r\n" + kHost + kAuth + c.codings + "\r\n" + c.body)),
        c.decision);
    // Refused before the token is looked at: nothing of it reaches a route.
    if (!c.decision.starts_with("forward"))
      EXPECT_EQ(describe(decide("POST /rooms HTTP/1.1\r\n" + kHost + c.codings + "\r\n" + c.body)),
                c.decision);
  }
  // HTTP/1.0 knows no transfer codings.
  EXPECT_EQ(describe(decide("POST /rooms HTTP/1.0\r\n" + kHost + kAuth +
                            "Transfer-Encoding: chunked\r\n\r\n" + chunks)),
            "answer 400 Transfer-Encoding is not allowed in HTTP/1.0 [content-type: text/plain; "
            "charset=utf-8] v10 part close");
}

TEST_F(RequestDecisions, AHeadWithAFoldedLineIsRefusedHoweverItArrives) {
  const std::string line = "GET /verify-cert?x=1 HTTP/1.1\r\n";
  const std::string refused =
      "answer 400 Malformed request [content-type: text/plain; charset=utf-8] v11 part close";
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      // The parser would join the token to "Bearer" and pass the request on.
      {"folded Authorization", line + kHost + "Authorization: Bearer \r\n\t\town-token\r\n\r\n"},
      {"folded Authorization, space", line + kHost + "Authorization: Bearer\r\n own-token\r\n\r\n"},
      {"another field folded", line + kHost + kAuth + "X-Note: one\r\n two\r\n\r\n"},
      {"folded Host", line + "Host: 127.0.0.1:\r\n 58210\r\n" + kAuth + "\r\n"},
      {"right after the request line", line + " " + kHost + kAuth + "\r\n"},
      {"a pairing route",
       "POST /pair/claim HTTP/1.1\r\n" + kHost +
           "Content-Type: application/json\r\n\tx\r\nContent-Length: 2\r\n\r\n{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(decide(c.bytes)), refused);
    RequestReader reader(state, kNames);
    std::optional<RequestDecision> d;
    for (std::size_t i = 0; i < c.bytes.size() && !d; ++i)
      d = reader.feed(std::string_view(c.bytes).substr(i, 1));
    EXPECT_EQ(describe(d), refused);
  }
  // Blanks after CRLF in the body are not a fold.
  EXPECT_EQ(describe(decide("POST /rooms HTTP/1.1\r\n" + kHost + kAuth +
                            "Content-Length: 5\r\n\r\na\r\n b")),
            "forward POST /rooms body=a\r\n b v11 whole keep");
}

TEST_F(RequestDecisions, BytesMayArriveInAnyPieces) {
  const std::string first =
      "POST /rooms HTTP/1.1\r\n" + kHost + kAuth + "Content-Length: 7\r\n\r\n{\"a\":1}";
  const std::string second = "GET /verify-cert?n=2 HTTP/1.1\r\n" + kHost + kAuth + "\r\n";
  const std::string chunked = "PUT /r HTTP/1.1\r\n" + kHost + kAuth +
                              "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  for (const std::string& request : {first, second, chunked}) {
    RequestReader reader(state, kNames);
    std::optional<RequestDecision> d;
    for (std::size_t i = 0; i < request.size() && !d; ++i)
      d = reader.feed(std::string_view(request).substr(i, 1));
    EXPECT_EQ(describe(d), describe(decide(request))) << request;
    EXPECT_EQ(reader.take_rest(), "");
  }

  // Two requests in one read: the second is left for the next reader whole.
  RequestReader reader(state, kNames);
  EXPECT_EQ(describe(reader.feed(first + second)), describe(decide(first)));
  const std::string rest = reader.take_rest();
  EXPECT_EQ(rest, second);
  RequestReader next(state, kNames);
  EXPECT_EQ(describe(next.feed(rest)), describe(decide(second)));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::proxy
