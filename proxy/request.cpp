#include "proxy/request.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/text.hpp"

namespace tavrin::proxy {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

using Parser = http::request_parser<http::string_body>;

enum class Route : std::uint8_t { PairRequest, PairClaim, Forward };

// Only visible ASCII may reach the service: other bytes would end up in a
// WebSocket text frame that must be UTF-8.
bool visible_ascii_target(std::string_view target) {
  for (char c : target) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7e) return false;
  }
  return true;
}

// Whether `raw`, whole lines of a head as the parser took them, holds an
// obsolete fold: a header line beginning with SP or HTAB. The parser joins it
// to the field above, while anything reading the raw bytes (a peer, a log, a
// check downstream) may read it as a line of its own or drop it: one head, two
// readings.
bool holds_line_fold(std::string_view raw, bool begins_a_line) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (begins_a_line && !raw.empty() && blank(raw.front())) return true;
  for (std::size_t at = raw.find("\r\n"); at != std::string_view::npos;
       at = raw.find("\r\n", at + 2))
    if (at + 2 < raw.size() && blank(raw[at + 2])) return true;
  return false;
}

}  // namespace

struct RequestReader::Impl {
  Impl(const ProxyState& s, ProxyNames n) : state(s), names(n) {
    parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
    // A route sets its own limit once it knows it wants the body.
    parser.body_limit(boost::none);
  }

  const ProxyState& state;
  ProxyNames names;
  Parser parser;
  std::string pending;  // bytes the parser has not taken yet
  bool line_read = false;
  bool folded = false;  // the head read so far holds an obsolete fold
  bool decided = false;
  bool continue_due = false;  // a 100 is owed before the body comes

  // Known once the head is read.
  RequestDecision shape;
  Route route = Route::Forward;
  std::string method;
  std::string target;
  std::optional<std::string> content_type;

  RequestDecision decide(RequestAction action) {
    decided = true;
    RequestDecision out = shape;
    out.action = std::move(action);
    out.read_whole = parser.is_done();
    out.keep_alive = out.read_whole && parser.is_header_done() && parser.keep_alive();
    return out;
  }

  RequestDecision refuse(unsigned status, std::string_view text) {
    return decide(text_answer(status, text));
  }

  // A refusal after which nothing more of the connection is read as a
  // request, since where this one ends is not known for sure.
  RequestDecision refuse_and_close(std::string_view text) {
    RequestDecision out = refuse(400, text);
    out.read_whole = false;
    out.keep_alive = false;
    return out;
  }

  // A head with a folded line, refused before any of its fields is read.
  // Read two ways, it says nothing sure about where the request ends either.
  RequestDecision unreadable_head() { return refuse_and_close("Malformed request"); }

  RequestDecision head_failure(const error_code& ec) {
    if (ec == http::error::header_limit)
      return line_read ? refuse(431, "Request header fields too large")
                       : refuse(414, "Request target too long");
    if (ec == http::error::bad_target) return refuse(400, "Invalid request target");
    return refuse(400, "Malformed request");
  }

  // The head is read: a decision when the request is answered without its
  // body, none when the body is to be read.
  std::optional<RequestDecision> decide_head() {
    const auto& req = parser.get();
    shape.version = req.version();
    method = std::string(req.method_string());
    target = std::string(req.target());
    shape.head_method = method == "HEAD";
    shape.preflight = method == "OPTIONS";
    HeaderList headers;
    std::size_t hosts = 0;
    std::size_t codings = 0;  // Transfer-Encoding fields
    bool lone_chunked = false;
    bool expects_continue = false;
    for (const auto& field : req) {
      const std::string_view name = field.name_string();
      if (!shape.origin && ascii_iequal(name, "origin")) shape.origin = std::string(field.value());
      if (!content_type && ascii_iequal(name, "content-type"))
        content_type = std::string(field.value());
      if (ascii_iequal(name, "host")) ++hosts;
      if (ascii_iequal(name, "transfer-encoding")) {
        ++codings;
        lone_chunked = codings == 1 && ascii_iequal(field.value(), "chunked");
      }
      // HTTP/1.0 peers know no 100 and send the body without waiting.
      if (ascii_iequal(name, "expect") && ascii_iequal(field.value(), "100-continue"))
        expects_continue = shape.version >= 11;
      headers.emplace_back(std::string(name), std::string(field.value()));
    }

    // Only a lone "chunked" frames a body this reader can read: with another
    // coding last the parser reads no body at all, and the body's bytes would
    // be taken for the next request; before chunked, another coding would
    // need decoding. HTTP/1.0 has no transfer codings at all.
    if (codings > 0 && shape.version < 11)
      return refuse_and_close("Transfer-Encoding is not allowed in HTTP/1.0");
    if (codings > 0 && !(lone_chunked && parser.chunked()))
      return refuse_and_close("Unsupported Transfer-Encoding");

    if (!visible_ascii_target(target)) return refuse(400, "Invalid request target");
    if (target.size() > kTargetLimit) return refuse(414, "Request target too long");
    // One Host exactly: with two, a check of one could be undone by the other.
    if (hosts != 1) return refuse(400, "Invalid Host header");
    if (!is_allowed_host(req[http::field::host], names)) return refuse(403, "Host not allowed");
    if (shape.preflight) return decide(ProxyAnswer{200, {}, {}});

    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    if (path == "/pair/request" || path == "/pair/claim") {
      if (method != "POST") return decide(ProxyAnswer{405, {{"allow", "POST"}}, {}});
      route = path == "/pair/request" ? Route::PairRequest : Route::PairClaim;
      const std::string* type = content_type ? &*content_type : nullptr;
      if (!type || !is_json_content_type(*type))
        return decide(read_json_body<PairClaimBody>(type, {}, false).error());
      // A declared length past the limit is refused before anything is read.
      if (auto length = parser.content_length(); length && *length > kPairBodyLimit)
        return decide(read_json_body<PairClaimBody>(type, {}, true).error());
      parser.body_limit(kPairBodyLimit);
      continue_due = expects_continue;
      return std::nullopt;
    }

    // Only origin-form targets: anything else would be glued to the service's
    // base URL as something other than a path.
    if (target.front() != '/') return refuse(400, "Invalid request target");
    if (auto refused = check_forward_access(state, target, headers))
      return decide(std::move(*refused));
    if (auto length = parser.content_length(); length && *length > kForwardBodyLimit)
      return refuse(400, "Failed to read request body");
    route = Route::Forward;
    parser.body_limit(kForwardBodyLimit);
    continue_due = expects_continue;
    return std::nullopt;
  }

  template <class Body>
  RequestDecision decide_json_body() {
    const std::string* type = content_type ? &*content_type : nullptr;
    auto body = read_json_body<Body>(type, parser.get().body(), false);
    if (!body) return decide(std::move(body.error()));
    return decide(std::move(*body));
  }

  RequestDecision decide_body() {
    switch (route) {
      case Route::PairRequest:
        return decide_json_body<PairRequestBody>();
      case Route::PairClaim:
        return decide_json_body<PairClaimBody>();
      case Route::Forward:
        break;
    }
    return decide(ForwardRequest{method, target, std::move(parser.get().body())});
  }

  RequestDecision body_failure(bool too_large) {
    if (route == Route::Forward) return refuse(400, "Failed to read request body");
    if (too_large) {
      const std::string* type = content_type ? &*content_type : nullptr;
      return decide(read_json_body<PairClaimBody>(type, {}, true).error());
    }
    return refuse(400, "Failed to buffer the request body");
  }

  // Runs the parser over `in` as far as it goes; `used` counts what it took.
  std::optional<RequestDecision> advance(std::string_view in, std::size_t& used) {
    while (true) {
      if (!parser.is_header_done()) {
        error_code ec;
        const std::size_t n =
            parser.put(boost::asio::const_buffer(in.data() + used, in.size() - used), ec);
        // It takes whole lines only, so each piece after the first begins one.
        folded = folded || holds_line_fold(in.substr(used, n), line_read);
        used += n;
        // The parser takes the request line as soon as it is whole.
        if (n > 0) line_read = true;
        if (ec == http::error::need_more) return std::nullopt;
        if (ec) return head_failure(ec);
        if (folded) return unreadable_head();
        if (auto decision = decide_head()) return decision;
      }
      if (parser.is_done()) return decide_body();
      if (used == in.size()) return std::nullopt;
      error_code ec;
      const std::size_t n =
          parser.put(boost::asio::const_buffer(in.data() + used, in.size() - used), ec);
      used += n;
      if (ec == http::error::body_limit) return body_failure(true);
      if (ec && ec != http::error::need_more) return body_failure(false);
      // What the parser left (part of a chunk header) waits for more bytes.
      if (n == 0 && !parser.is_done()) return std::nullopt;
    }
  }

  std::optional<RequestDecision> feed(std::string_view bytes) {
    if (decided) {
      pending.append(bytes);
      return std::nullopt;
    }
    // The head must reach the parser in one piece, so what it leaves is kept
    // and handed to it again with what comes next.
    const bool direct = pending.empty();
    if (!direct) pending.append(bytes);
    const std::string_view in = direct ? bytes : std::string_view(pending);
    std::size_t used = 0;
    std::optional<RequestDecision> decision = advance(in, used);
    if (direct)
      pending.assign(in.substr(used));
    else
      pending.erase(0, used);
    return decision;
  }

  std::optional<RequestDecision> finish() {
    if (decided) return std::nullopt;
    if (!parser.is_header_done()) {
      if (pending.empty() && !line_read) return std::nullopt;
      return refuse(400, "Malformed request");
    }
    return body_failure(false);
  }
};

RequestReader::RequestReader(const ProxyState& state, ProxyNames names)
    : impl_(std::make_unique<Impl>(state, names)) {}

RequestReader::~RequestReader() = default;

std::optional<RequestDecision> RequestReader::feed(std::string_view bytes) {
  return impl_->feed(bytes);
}

std::optional<RequestDecision> RequestReader::finish() {
  return impl_->finish();
}

bool RequestReader::in_body() const {
  return impl_->parser.is_header_done() && !impl_->decided;
}

bool RequestReader::holds_token() const {
  return impl_->route == Route::Forward;
}

bool RequestReader::take_continue() {
  const bool due = impl_->continue_due && !impl_->decided;
  impl_->continue_due = false;
  return due;
}

std::string RequestReader::take_rest() {
  return std::move(impl_->pending);
}

std::optional<RequestDecision> decide_request(std::string_view bytes, const ProxyState& state,
                                              ProxyNames names) {
  RequestReader reader(state, names);
  if (auto decision = reader.feed(bytes)) return decision;
  return reader.finish();
}

}  // namespace tavrin::proxy
