#include "base/error_chain.hpp"

#include <array>
#include <cerrno>

namespace tavrin {

// ---------------------------------------------------------------------------
// The chain.

Error::Error(std::string text)
    : head_(std::make_shared<const ErrorLink>(ErrorLink{std::move(text), {}, false, nullptr})) {}

Error::Error(TavrinError error)
    : head_(std::make_shared<const ErrorLink>(
          ErrorLink{error.message, std::move(error), false, nullptr})) {}

Error::Error(std::shared_ptr<const ErrorLink> outermost) : head_(std::move(outermost)) {}

Error Error::context(std::string text) const {
  return Error(std::make_shared<const ErrorLink>(ErrorLink{std::move(text), {}, true, head_}));
}

std::string Error::chain_text() const {
  std::string out;
  for (const ErrorLink* link = head_.get(); link; link = link->cause.get()) {
    if (link != head_.get()) out += ": ";
    out += link->text;
  }
  return out;
}

const std::string& Error::text() const {
  static const std::string empty;
  return head_ ? head_->text : empty;
}

Error io_error(std::error_code code, std::string text) {
  if (text.empty()) text = code.message();
  return Error(std::make_shared<const ErrorLink>(ErrorLink{std::move(text), code, false, nullptr}));
}

Error io_error_from_errno(int errno_value) {
  return io_error(std::error_code(errno_value, std::system_category()));
}

Error http_client_error(std::string text, HttpClientFailure failure, std::optional<Error> cause) {
  return Error(std::make_shared<const ErrorLink>(
      ErrorLink{std::move(text), failure, false, cause ? cause->head() : nullptr}));
}

const ErrorLink& root_link(const Error& error) {
  const ErrorLink* link = &error.outermost();
  while (link->is_context && link->cause) link = link->cause.get();
  return *link;
}

const TavrinError* find_tavrin_error(const Error& error) {
  for (const ErrorLink* link = error.head().get(); link; link = link->cause.get())
    if (const TavrinError* found = link->tavrin_error()) return found;
  return nullptr;
}

bool is_network_io_error(const std::error_code& code) {
  static constexpr std::array kNetworkKinds = {
      std::errc::connection_refused,  std::errc::connection_reset,   std::errc::host_unreachable,
      std::errc::network_unreachable, std::errc::connection_aborted, std::errc::not_connected,
      std::errc::network_down,        std::errc::broken_pipe,        std::errc::timed_out,
  };
  for (std::errc kind : kNetworkKinds)
    if (code == kind) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Classification.

namespace {

// Lower-cases for matching against ASCII fragments. Besides ASCII letters,
// only two code points have a Unicode lowercase mapping that yields ASCII:
// KELVIN SIGN (U+212A -> "k") and U+0130 (-> "i" + U+0307). Mapping those
// two as well makes every fragment match exactly as it would against the
// full Unicode lowercase text, without a Unicode library; other characters
// cannot contribute ASCII bytes and are copied unchanged.
std::string fold_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xE2 && text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (c == 0xC4 && text.substr(i, 2) == "\xC4\xB0") {
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

enum class Match { Any, All, AnyExactCase };

struct Row {
  Match match;
  std::array<std::string_view, 16> fragments;  // unused slots stay empty
  ErrorCode code;
};

// Tried in order; the first match decides. Folded fragments are held in lowercase.
constexpr std::array kRows = {
    Row{Match::Any, {"tavrin_vault_locked"}, ErrorCode::VaultLocked},
    Row{Match::Any, {"client_too_old"}, ErrorCode::ClientTooOld},
    Row{Match::AnyExactCase, {"Channel not found"}, ErrorCode::NotFound},
    Row{Match::All, {"(403 forbidden)", "not a member of this channel"}, ErrorCode::Forbidden},
    Row{Match::Any, {"messaging disabled"}, ErrorCode::NetworkUnavailable},
    Row{Match::Any, {"cloud relay is turned off"}, ErrorCode::NetworkUnavailable},
    Row{Match::Any, {"messaging session not established"}, ErrorCode::NetworkUnavailable},
    Row{Match::Any, {"no watcher configured"}, ErrorCode::WatcherRequired},
    Row{Match::Any, {"no witnesses configured"}, ErrorCode::WitnessesRequired},
    Row{Match::Any, {"can't parse oobi"}, ErrorCode::WitnessesRequired},
    Row{Match::Any, {"is not answering; not asking again"}, ErrorCode::NetworkUnavailable},
    Row{Match::Any, {"is rate limited; retry in"}, ErrorCode::ServiceUnavailable},
    Row{Match::Any, {"timed out", "timeout"}, ErrorCode::Timeout},
    Row{Match::Any,
        {"connection refused", "connection reset", "connection closed", "connection aborted",
         "broken pipe", "network is unreachable", "host is unreachable", "no route to host",
         "os error 111", "dns error", "failed to lookup address", "error sending request",
         "error trying to connect", kHttpLayerMarker, "client error (sendrequest)"},
        ErrorCode::NetworkUnavailable},
    Row{Match::Any, {"bad gateway"}, ErrorCode::BadGateway},
    Row{Match::Any, {"service unavailable"}, ErrorCode::ServiceUnavailable},
};

bool row_matches(const Row& row, std::string_view folded, std::string_view exact) {
  std::string_view haystack = row.match == Match::AnyExactCase ? exact : folded;
  for (std::string_view fragment : row.fragments) {
    if (fragment.empty()) break;
    bool found = haystack.find(fragment) != std::string_view::npos;
    if (row.match == Match::All && !found) return false;
    if (row.match != Match::All && found) return true;
  }
  return row.match == Match::All;
}

// The code a transport error kind gives on its own, if any.
std::optional<ErrorCode> transport_code(const ErrorLink& link) {
  if (const HttpClientFailure* http = link.http_failure()) {
    if (http->is_timeout) return ErrorCode::Timeout;
    if (http->is_connect) return ErrorCode::NetworkUnavailable;
  } else if (const std::error_code* io = link.io_error()) {
    if (is_network_io_error(*io)) return ErrorCode::NetworkUnavailable;
  }
  return std::nullopt;
}

TavrinError new_internal_error(std::string message, std::string_view origin) {
  std::string code(error_code_for_text(message));
  return log_tavrin_error(TavrinError{std::move(code), std::move(message), new_trace_id(), {}, {}},
                          origin);
}

}  // namespace

ErrorCode classify_error_text(std::string_view text) {
  const std::string folded = fold_for_matching(text);
  for (const Row& row : kRows)
    if (row_matches(row, folded, text)) return row.code;
  return ErrorCode::InternalError;
}

std::string_view error_code_for_text(std::string_view text) {
  return error_code_name(classify_error_text(text));
}

// ---------------------------------------------------------------------------
// Conversions.

TavrinError tavrin_error_from_display(std::string_view text) {
  return new_internal_error(std::string(text), kOriginInternal);
}

TavrinError tavrin_error_from_display(const Error& error) {
  return new_internal_error(error.chain_text(), kOriginInternal);
}

TavrinError tavrin_error_from_display(const std::error_code& code) {
  return new_internal_error(code.message(), kOriginInternal);
}

TavrinError tavrin_error_from_foreign(Error error) {
  if (const TavrinError* found = find_tavrin_error(error)) return *found;

  std::string message = error.chain_text();
  std::optional<ErrorCode> code = transport_code(root_link(error));
  for (const ErrorLink* link = error.outermost().cause.get(); !code && link;
       link = link->cause.get())
    code = transport_code(*link);
  if (!code) code = classify_error_text(message);

  return log_tavrin_error(
      TavrinError{std::string(error_code_name(*code)), std::move(message), new_trace_id(), {}, {}},
      kOriginChain);
}

TavrinError describe_service_error(std::string_view context, const json::DecodeError& failure) {
  std::string message(context);
  message += ": ";
  message += failure.text();
  return log_tavrin_error(
      TavrinError{std::string(kIncompatibleResponse), std::move(message), new_trace_id(), {}, {}},
      kOriginInternal);
}

Error service_decode_error(std::string_view context, const json::DecodeError& failure) {
  return Error(describe_service_error(context, failure));
}

}  // namespace tavrin
