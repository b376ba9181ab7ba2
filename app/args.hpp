// Reading a command's arguments from the page's invocation. Every command
// reads each argument it declares, in order, before doing any work; the
// first rejection ends the invocation with ArgError::text, sent to the page
// as a JSON string (not as the command error payload).
//
//   CommandArgs args("set_tray_unread", payload);
//   auto count = args.required<json::Usize>("count");
//   auto limit = args.optional<std::uint32_t>("limit");
//
// Any type the record kit reads works. The kinds the commands use, and the
// type that gives each its rejection texts:
//   text                      std::string
//   boolean                   bool
//   unsigned size             json::Usize ("usize"; std::uint64_t says "u64")
//   integers                  std::uint32_t, std::uint64_t, std::int32_t, std::int64_t
//   64-bit float              double
//   list of text              std::vector<std::string>
//   list of text-or-null      std::vector<std::optional<std::string>>
//   bytes                     std::vector<std::uint8_t> (a list of numbers, never Base64)
//   untyped JSON value        json::Value (a required one accepts null)
//   map of text               std::map<std::string, std::string>
//   map of JSON values        std::map<std::string, json::Value>
//   enumeration words         the enum (json::words_of), e.g. MeasurementSystem
//   records, lists of them    the record (json::record_of), e.g. std::vector<MailAttachment>
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tavrin {

// The body of one invocation: JSON arguments, or a block of raw bytes that
// no command of ours accepts.
using RawPayload = std::vector<std::uint8_t>;
using InvokePayload = std::variant<json::Value, RawPayload>;

struct ArgError {
  // "invalid args `{key}` for command `{command}`: {reason}"
  std::string text;
  friend bool operator==(const ArgError&, const ArgError&) = default;
};

template <class T>
using ArgResult = std::expected<T, ArgError>;

class CommandArgs {
 public:
  // Both are borrowed and must outlive the reader.
  CommandArgs(std::string_view command, const InvokePayload& payload)
      : command_(command), payload_(&payload) {}

  // A present value converted to T; null is refused except for json::Value.
  template <class T>
  ArgResult<T> required(std::string_view key) const {
    auto found = find_required_command_arg(key);
    if (!found) return std::unexpected(reject(key, std::move(found.error())));
    T out{};
    std::string err;
    if (!json::Codec<T>::read(**found, out, err)) return std::unexpected(reject(key, err));
    return out;
  }

  // None when the key is absent, null, or the payload is not an object; a
  // present value of the wrong type is an error, never none.
  template <class T>
  ArgResult<std::optional<T>> optional(std::string_view key) const {
    auto found = find_optional_command_arg(key);
    if (!found) return std::unexpected(reject(key, std::move(found.error())));
    if (*found == nullptr) return std::optional<T>();
    T out{};
    std::string err;
    if (!json::Codec<T>::read(**found, out, err)) return std::unexpected(reject(key, err));
    return std::optional<T>(std::move(out));
  }

  std::string_view command() const { return command_; }

 private:
  // The value under the key (null included), or why there is none.
  std::expected<const json::Value*, std::string> find_required_command_arg(
      std::string_view key) const;
  // The non-null value under the key, nullptr for none, or the raw-payload reason.
  std::expected<const json::Value*, std::string> find_optional_command_arg(
      std::string_view key) const;
  ArgError reject(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const InvokePayload* payload_;
};

}  // namespace tavrin
