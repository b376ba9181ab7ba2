// Reading one request from the bytes a peer sends and deciding what becomes
// of it: the parsing limits, the target, the Host, the route, the token and
// the body. No socket is involved, so every decision the server makes can be
// had from raw bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proxy/routes.hpp"

namespace tavrin::proxy {

// The request line and header fields together; past it the answer is 431
// (414 while the request line is still incomplete).
inline constexpr std::size_t kHeadLimit = 16 * 1024;
// Longer targets are answered 414.
inline constexpr std::size_t kTargetLimit = 8 * 1024;

// An admitted request for the service, with its whole body.
struct ForwardRequest {
  std::string method;
  std::string target;
  std::string body;
};

// What becomes of a request: an answer given at once, a request passed on to
// the service, or one of the two pairing routes with its decoded body.
using RequestAction = std::variant<ProxyAnswer, ForwardRequest, PairRequestBody, PairClaimBody>;

struct RequestDecision {
  RequestAction action;
  // What the answer depends on besides the action.
  unsigned version = 11;
  bool head_method = false;  // HEAD: the answer goes without its body
  bool preflight = false;    // OPTIONS: the CORS answer lists methods and headers
  std::optional<std::string> origin;
  // Whether every byte of the request was read. When not (refused before its
  // body, or unreadable), the connection is closed after the answer.
  bool read_whole = false;
  // The peer wants the connection kept and the whole request was read.
  bool keep_alive = false;
};

// Reads one request incrementally: fed the bytes as they arrive, it gives the
// decision as soon as there is one (a refusal does not wait for the body).
class RequestReader {
 public:
  // `state` must outlive the reader; `names` are those the proxy holds.
  RequestReader(const ProxyState& state, ProxyNames names);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes the next bytes; the decision once there is one. Not called again
  // after a decision.
  std::optional<RequestDecision> feed(std::string_view bytes);
  // The peer sent no more: the decision for what came, or none when no byte
  // of a request came.
  std::optional<RequestDecision> finish();
  // The head is complete and the body is being read.
  bool in_body() const;
  // While in_body(): whether the request passed the token check (one for the
  // service), rather than needing no token (a pairing's).
  bool holds_token() const;
  // True once, when the head was admitted with "Expect: 100-continue" and
  // its body has yet to come: the peer waits for a 100 before sending it.
  bool take_continue();
  // After a decision: the bytes past the request, which begin the next one.
  std::string take_rest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The decision for the first request in `bytes`, taken as everything the peer
// sent; none when `bytes` holds no byte of a request. Reads `state`'s token
// and pairing manager (both must be set) and changes nothing.
std::optional<RequestDecision> decide_request(std::string_view bytes, const ProxyState& state,
                                              ProxyNames names);

}  // namespace tavrin::proxy
