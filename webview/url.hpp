// The small part of URL handling the framework needs: parsing the scheme,
// host, port and path of absolute URLs, and percent coding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::webview {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty for URLs without an authority
  std::optional<std::uint16_t> port;
  std::string path;      // "/" for an authority URL with an empty path
  std::string query;     // without "?"
  std::string fragment;  // without "#"
  bool has_authority = false;

  // Port written in the URL, or the scheme's default.
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised form: scheme ":" ["//" host [":" port]] path ["?" query] ["#" fragment].
  std::string text() const;
  // scheme "://" host [":" port]
  std::string origin() const;
  friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute URL (it must start with a scheme and ":"). Relative
// paths such as "index.html" give nullopt.
std::optional<Url> parse_url(std::string_view text);

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);
// Escapes every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavrin::webview
