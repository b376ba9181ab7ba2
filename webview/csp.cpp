#include "webview/csp.hpp"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "webview/assets.hpp"

namespace tavrin::webview {
namespace {

void append_sources(std::string& out, const CspSources& sources) {
  if (const auto* text = std::get_if<std::string>(&sources)) {
    out += *text;
    return;
  }
  const auto& list = std::get<std::vector<std::string>>(sources);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i];
  }
}

bool has_self(const CspSources& sources) {
  if (const auto* text = std::get_if<std::string>(&sources)) {
    // Whole sources only, so a text that is just "'self'" counts too.
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t space = rest.find(' ');
      if (rest.substr(0, space) == "'self'") return true;
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    return false;
  }
  for (const auto& s : std::get<std::vector<std::string>>(sources)) {
    if (s == "'self'") return true;
  }
  return false;
}

void add_source(CspSources& sources, std::string source) {
  if (auto* text = std::get_if<std::string>(&sources)) {
    *text += ' ';
    *text += source;
  } else {
    std::get<std::vector<std::string>>(sources).push_back(std::move(source));
  }
}

void complete_directive(std::string& document, CspDirectiveMap& policy, const char* directive,
                        std::string_view placeholder, const std::vector<std::string>& hashes,
                        const std::function<std::uint64_t()>& random64) {
  std::vector<std::string> nonces;
  for (std::size_t at = document.find(placeholder); at != std::string::npos;
       at = document.find(placeholder, at)) {
    std::string nonce = std::to_string(random64());
    document.replace(at, placeholder.size(), nonce);
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  if (nonces.empty() && hashes.empty()) return;
  auto [it, inserted] = policy.try_emplace(directive, std::vector<std::string>{});
  CspSources& sources = it->second;
  if (!has_self(sources)) add_source(sources, "'self'");
  for (const auto& n : nonces) add_source(sources, "'nonce-" + n + "'");
  for (const auto& h : hashes) add_source(sources, h);
}

}  // namespace

std::string csp_text(const CspDirectiveMap& map) {
  std::string out;
  for (const auto& [name, sources] : map) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    append_sources(out, sources);
  }
  return out;
}

bool may_change_directive(const CspChangeExemption& exemption, std::string_view directive) {
  if (const bool* all = std::get_if<bool>(&exemption)) return !*all;
  for (const auto& name : std::get<std::vector<std::string>>(exemption)) {
    if (name == directive) return false;
  }
  return true;
}

CompletedDocument complete_document_policy(std::string document, const CspDirectiveMap& configured,
                                           const CspChangeExemption& exemption,
                                           const std::vector<PolicyHash>& hashes,
                                           const std::function<std::uint64_t()>& random64) {
  CompletedDocument out{std::move(document), configured};
  std::vector<std::string> scripts, styles;
  for (const PolicyHash& h : hashes) {
    (h.kind == PolicyHash::Kind::Script ? scripts : styles).emplace_back(h.source);
  }
  if (may_change_directive(exemption, "script-src")) {
    complete_directive(out.body, out.policy, "script-src", kScriptNoncePlaceholder, scripts,
                       random64);
  }
  if (may_change_directive(exemption, "style-src")) {
    complete_directive(out.body, out.policy, "style-src", kStyleNoncePlaceholder, styles, random64);
  }
  return out;
}

std::uint64_t os_random64() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value) {
    std::fputs("failed to get random bytes\n", stderr);
    std::abort();
  }
  return value;
}

}  // namespace tavrin::webview
