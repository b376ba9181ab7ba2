// The envelope of every text frame on the service WebSocket: a JSON object
// whose "type" names one of five kinds. This client writes only requests; it
// acts on responses and events; the batch kinds are read but never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tavrin::daemon {

struct WsRequest {
  std::string id;  // a new version-4 UUID per request
  std::string method;
  std::string path;
  std::optional<json::Value> body;         // written as null when absent
  std::optional<std::string> api_version;  // never set by this client
};

struct WsResponse {
  std::string id;
  std::uint16_t status = 0;
  json::Value body;
};

struct WsEvent {
  std::string event;
  json::Value data;
};

struct BatchItem {
  std::string method;
  std::string path;
  std::optional<json::Value> body;
};

struct BatchItemResponse {
  std::uint16_t status = 0;
  json::Value body;
};

struct WsBatchRequest {
  std::string id;
  std::vector<BatchItem> requests;
};

struct WsBatchResponse {
  std::string id;
  std::vector<BatchItemResponse> responses;
};

struct WsMessage {
  std::variant<WsRequest, WsResponse, WsEvent, WsBatchRequest, WsBatchResponse> kind;
};

// Compact text of one frame, "type" first.
std::string write_ws_message(const WsMessage& message);
// The whole text of one received frame.
json::Decoded<WsMessage> read_ws_message(std::string_view text);

}  // namespace tavrin::daemon

template <>
inline constexpr auto tavrin::json::record_of<tavrin::daemon::WsRequest> = json::record(
    json::struct_variant("WsMessage::Request"), json::member("id", &daemon::WsRequest::id),
    json::member("method", &daemon::WsRequest::method),
    json::member("path", &daemon::WsRequest::path), json::member("body", &daemon::WsRequest::body),
    json::member("api_version", &daemon::WsRequest::api_version, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::daemon::WsResponse> = json::record(
    json::struct_variant("WsMessage::Response"), json::member("id", &daemon::WsResponse::id),
    json::member("status", &daemon::WsResponse::status),
    json::member("body", &daemon::WsResponse::body));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::daemon::WsEvent> = json::record(
    json::struct_variant("WsMessage::Event"), json::member("event", &daemon::WsEvent::event),
    json::member("data", &daemon::WsEvent::data));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::daemon::BatchItem> = json::record(
    "BatchItem", json::member("method", &daemon::BatchItem::method),
    json::member("path", &daemon::BatchItem::path), json::member("body", &daemon::BatchItem::body));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::daemon::BatchItemResponse> =
    json::record("BatchItemResponse", json::member("status", &daemon::BatchItemResponse::status),
                 json::member("body", &daemon::BatchItemResponse::body));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::daemon::WsBatchRequest> =
    json::record(json::struct_variant("WsMessage::BatchRequest"),
                 json::member("id", &daemon::WsBatchRequest::id),
                 json::member("requests", &daemon::WsBatchRequest::requests));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::daemon::WsBatchResponse> =
    json::record(json::struct_variant("WsMessage::BatchResponse"),
                 json::member("id", &daemon::WsBatchResponse::id),
                 json::member("responses", &daemon::WsBatchResponse::responses));

template <>
inline constexpr auto tavrin::json::tagged_of<tavrin::daemon::WsMessage> =
    json::tagged("WsMessage", "type", &daemon::WsMessage::kind,
                 {"request", "response", "event", "batch_request", "batch_response"});
