// The product error (TavrinError), its codes, the command error payload, and
// the errors read from the local service's error answers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace tavrin {

// Wire names in declaration order; see error_code_name.
enum class ErrorCode : std::uint8_t {
  NotFound,
  ValidationFailed,
  Conflict,
  BadRequest,
  InternalError,
  ServiceUnavailable,
  NetworkUnavailable,
  Timeout,
  BadGateway,
  StorageFailed,
  SerializationFailed,
  ExtractionFailed,
  IndexingFailed,
  VaultLocked,
  UserCancelled,
  QuotaExceeded,
  FileTooLarge,
  RateLimited,
  AccountBlocked,
  FeatureUnavailable,
  PeerNullified,
  WatcherRequired,
  ClientTooOld,
  IntroductionUnverifiable,
  WitnessesRequired,
  Forbidden,
};

inline constexpr std::size_t kErrorCodeCount = 26;

inline constexpr std::array<std::string_view, kErrorCodeCount> kErrorCodeNames = {
    "not_found",
    "validation_failed",
    "conflict",
    "bad_request",
    "internal_error",
    "service_unavailable",
    "network_unavailable",
    "timeout",
    "bad_gateway",
    "storage_failed",
    "serialization_failed",
    "extraction_failed",
    "indexing_failed",
    "vault_locked",
    "user_cancelled",
    "quota_exceeded",
    "file_too_large",
    "rate_limited",
    "account_blocked",
    "feature_unavailable",
    "peer_nullified",
    "watcher_required",
    "client_too_old",
    "introduction_unverifiable",
    "witnesses_required",
    "forbidden",
};

// The code of errors about service answers this client cannot use; it is
// deliberately not an ErrorCode.
inline constexpr std::string_view kIncompatibleResponse = "incompatible_response";

// Origin labels, written to the log only.
inline constexpr std::string_view kOriginInternal = "internal";
inline constexpr std::string_view kOriginDaemon = "daemon";
inline constexpr std::string_view kOriginChain = "chain";

inline constexpr std::string_view kErrorLogTarget = "tavrin_desktop_base::error";

std::string_view error_code_name(ErrorCode code);
// Exactly the 26 names, case-sensitive.
std::optional<ErrorCode> parse_error_code(std::string_view name);

struct TavrinError {
  std::string code;  // an ErrorCode name or kIncompatibleResponse
  std::string message;
  std::string trace_id;
  std::optional<std::string> source;
  std::optional<json::Value> details;

  // Text form: the message alone.
  const std::string& text() const { return message; }
  // "TavrinError { code: "...", message: "...", trace_id: "...", source: ..., details: ... }"
  std::string diagnostic() const;

  friend bool operator==(const TavrinError&, const TavrinError&) = default;
};

// A fresh random version-4 UUID.
std::string new_trace_id();

// Logs the error once (debug for transient transport codes, error otherwise)
// and hands it back. Only constructors of new errors call it.
TavrinError log_tavrin_error(TavrinError error, std::string_view origin);
// The same with `logged` for the message on the log line: the message with
// its secrets masked.
TavrinError log_tavrin_error_as(TavrinError error, std::string_view logged,
                                std::string_view origin);

// Builds and logs an error with a fixed code and a fresh trace id.
TavrinError make_tavrin_error(ErrorCode code, std::string message);
TavrinError tavrin_error_not_found(std::string message);

// The command error payload: "code", "details" (only when present),
// "message", "source" (null when absent), "trace_id".
json::Value to_json_value(const TavrinError& error);

// ---------------------------------------------------------------------------
// Error answers of the local service.

struct ApiError {
  ErrorCode code = ErrorCode::InternalError;
  std::string error;
  std::optional<std::string> trace_id;
  std::optional<std::string> source;
  std::optional<json::Value> details;  // a null value reads as absent
};

// Reads an answer body; a body that is no ApiError gives the reader's failure.
std::expected<TavrinError, json::DecodeError> read_api_error(std::string_view body);
TavrinError tavrin_error_from_api_error(ApiError answer);
// A service path as a log line may show it: the segments that are secrets of
// their own (a room guest link's token, an introduction's nonce) read
// kMaskedSegment; the query and every other path are kept.
inline constexpr std::string_view kMaskedSegment = "<secret>";
std::string loggable_service_path(std::string_view path);

// The service answered 404 or 405 with an empty body. The message names the
// path as given, its log line the loggable path.
TavrinError describe_request_rejected(std::string_view method, std::string_view path,
                                      std::uint16_t status);
// The service answered 422 because it could not read the request body.
TavrinError describe_request_unreadable(std::string_view method, std::string_view path,
                                        std::string_view detail);

// The error of a failed answer. `body` is JSON null for an empty body, the
// parsed JSON, or {"raw": text} for a body that is not JSON. The result holds
// a TavrinError, or a plain text that the chain conversion classifies.
Error service_error_from_answer(std::string_view method, std::string_view path,
                                std::uint16_t status, const json::Value& body);

}  // namespace tavrin
