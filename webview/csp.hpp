// Content security policy: the configured directive map, its text form, and
// the per-document completion with nonces and embedded script digests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tavrin::webview {

struct PolicyHash;

// One text of space-separated sources, or a list of single sources.
using CspSources = std::variant<std::string, std::vector<std::string>>;

// Hashed: directives come out in no fixed order; nothing may rely on it.
using CspDirectiveMap = std::unordered_map<std::string, CspSources>;

// Either a switch (on: no directive may change) or a list of exempt names.
using CspChangeExemption = std::variant<bool, std::vector<std::string>>;

// "name sources; name sources", in the map's order.
std::string csp_text(const CspDirectiveMap& map);

bool may_change_directive(const CspChangeExemption& exemption, std::string_view directive);

// Placeholders a document may carry where a fresh nonce belongs.
inline constexpr std::string_view kScriptNoncePlaceholder = "__WEBVIEW_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__WEBVIEW_STYLE_NONCE__";

struct CompletedDocument {
  std::string body;
  CspDirectiveMap policy;
};

// Completes a copy of `configured` for one HTML document: placeholders become
// fresh nonces (from `random64`), and nonces plus `hashes` are added to
// "script-src" and "style-src" unless `exemption` keeps them as configured.
CompletedDocument complete_document_policy(std::string document, const CspDirectiveMap& configured,
                                           const CspChangeExemption& exemption,
                                           const std::vector<PolicyHash>& hashes,
                                           const std::function<std::uint64_t()>& random64);

// 8 bytes from the operating system's random source; aborts when it fails.
std::uint64_t os_random64();

}  // namespace tavrin::webview
