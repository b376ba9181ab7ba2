#include "daemon-client/service_path.hpp"

#include "base/error.hpp"
#include "base/json/writer.hpp"

namespace tavrin::daemon {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_encoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

std::optional<Error> refuse_segment(std::string_view value) {
  if (!value.empty() && value != "." && value != "..") return std::nullopt;
  std::string message = "invalid path segment \"";
  message += value;
  message += "\": a value placed in a service path may not be empty, \".\" or \"..\"";
  return Error(make_tavrin_error(ErrorCode::ValidationFailed, std::move(message)));
}

void append_pair(std::string& out, std::string_view key, std::string_view value) {
  out += out.empty() ? '?' : '&';
  append_encoded(out, key);
  out += '=';
  append_encoded(out, value);
}

}  // namespace

std::string percent_encode_path_segment(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_encoded(out, value);
  return out;
}

Result<std::string> service_path_parts(std::initializer_list<std::string_view> parts) {
  std::string path;
  bool is_value = false;
  for (std::string_view part : parts) {
    if (is_value) {
      if (auto refused = refuse_segment(part)) return std::unexpected(std::move(*refused));
      path += '/';
      append_encoded(path, part);
    } else {
      path += part;
    }
    is_value = !is_value;
  }
  return path;
}

Result<std::string> service_path_with_segment(std::string_view file_hash) {
  return service_path("/file-context", file_hash);
}

Result<std::string> service_path_with_two_segments(std::string_view desk,
                                                   std::string_view visitor) {
  return service_path("/contact_desks", desk, "/conversations", visitor);
}

Result<std::string> service_path_with_three_segments(std::string_view room_id,
                                                     std::string_view agreement_id,
                                                     std::string_view suffix) {
  return service_path("/rooms", room_id, "/agreements", agreement_id, suffix);
}

std::string query_suffix(std::initializer_list<QueryParam> params) {
  std::string out;
  for (const QueryParam& param : params)
    if (param.value) append_pair(out, param.key, *param.value);
  return out;
}

std::string as_aid_query_suffix(std::optional<std::string_view> aid) {
  if (!aid || aid->empty()) return {};
  return query_suffix({{"as_aid", aid}});
}

std::string room_capability_path(std::optional<std::string_view> aid, bool force) {
  if (aid && aid->empty()) aid.reset();
  std::optional<std::string_view> force_value;
  if (force) force_value = "true";
  return "/rooms/capability" + query_suffix({{"aid", aid}, {"force", force_value}});
}

std::string query_string_from_json(const json::Value& params) {
  const json::Object* object = params.if_object();
  if (!object) return {};
  std::string out;
  for (const auto& [key, value] : *object) {
    std::string text;
    switch (value.kind()) {
      case json::Kind::Bool:
        text = *value.if_bool() ? "true" : "false";
        break;
      case json::Kind::U64:
      case json::Kind::I64:
      case json::Kind::F64:
        text = json::to_text(value);
        break;
      case json::Kind::String:
        text = *value.if_string();
        break;
      default:
        continue;
    }
    append_pair(out, key, text);
  }
  return out;
}

}  // namespace tavrin::daemon
