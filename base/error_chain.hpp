// Links of the generic error chain, and the conversion of chains, texts and
// foreign errors into TavrinError with a fitting code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/error.hpp"
#include "base/json/reader.hpp"
#include "base/result.hpp"

namespace tavrin {

// What the HTTP client says about one of its errors.
struct HttpClientFailure {
  bool is_timeout = false;  // a time-out anywhere among its own causes
  bool is_connect = false;  // its connection layer failed to connect
};

struct ErrorLink {
  // A context text, a plain text, a product error, an I/O error or an HTTP
  // client error.
  using Kind = std::variant<std::monostate, TavrinError, std::error_code, HttpClientFailure>;

  std::string text;
  Kind kind;
  // Context links are looked through when asking what the failure itself was.
  bool is_context = false;
  std::shared_ptr<const ErrorLink> cause;

  const TavrinError* tavrin_error() const { return std::get_if<TavrinError>(&kind); }
  const std::error_code* io_error() const { return std::get_if<std::error_code>(&kind); }
  const HttpClientFailure* http_failure() const { return std::get_if<HttpClientFailure>(&kind); }
};

// An I/O error; the text defaults to the code's message.
Error io_error(std::error_code code, std::string text = {});
Error io_error_from_errno(int errno_value);
// An error of the HTTP client, optionally with the error underneath it.
Error http_client_error(std::string text, HttpClientFailure failure,
                        std::optional<Error> cause = std::nullopt);

// The failure itself: the outermost link seen through its context links.
const ErrorLink& root_link(const Error& error);
// The first TavrinError in the chain, outermost first.
const TavrinError* find_tavrin_error(const Error& error);

// Connection refused, reset or aborted, host or network unreachable, not
// connected, network down, broken pipe, timed out.
bool is_network_io_error(const std::error_code& code);

// The marker that HTTP protocol errors carry in their text: the HTTP client
// renders Boost.Beast's protocol errors with their category ("beast.http:N").
inline constexpr std::string_view kHttpLayerMarker = "beast.http";

ErrorCode classify_error_text(std::string_view text);
std::string_view error_code_for_text(std::string_view text);

// Conversions of values with a text form; each builds and logs a new error.
TavrinError tavrin_error_from_display(std::string_view text);
TavrinError tavrin_error_from_display(const Error& error);  // uses the chain text
TavrinError tavrin_error_from_display(const std::error_code& code);

// The conversion at the end of a command: a TavrinError found in the chain
// comes back unchanged (and is not logged again); otherwise a new error from
// the transport kinds or the classified chain text.
TavrinError tavrin_error_from_foreign(Error error);

// An answer of the service that did not decode into the expected record.
TavrinError describe_service_error(std::string_view context, const json::DecodeError& failure);
Error service_decode_error(std::string_view context, const json::DecodeError& failure);

}  // namespace tavrin
