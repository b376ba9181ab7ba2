#include "webview/acl.hpp"

namespace tavrin::webview {
namespace {

bool origin_matches(const GrantOrigin& grant, const PageOrigin& page) {
  if (grant.local) return page.local;
  return !page.local && grant.url_pattern && grant.url_pattern->matches(page.url);
}

bool any_matches(const std::vector<StarPattern>& patterns, std::string_view subject) {
  for (const auto& p : patterns) {
    if (p.matches(subject)) return true;
  }
  return false;
}

}  // namespace

std::pair<std::string_view, std::string_view> split_member(std::string_view member) {
  std::size_t colon = member.rfind(':');
  if (colon == std::string_view::npos) return {{}, member};
  return {member.substr(0, colon), member.substr(colon + 1)};
}

std::string refusal_text(std::string_view command) {
  std::string out = "Command ";
  out += command;
  out += " not allowed by ACL";
  return out;
}

std::optional<std::vector<CommandGrant>> AccessAuthority::grants_for(
    std::string_view command, std::string_view window_label, std::string_view webview_label,
    const PageOrigin& origin) const {
  if (auto denied = tables_.denied.find(command); denied != tables_.denied.end()) {
    for (const auto& grant : denied->second) {
      if (origin_matches(grant.origin, origin)) return std::nullopt;
    }
  }
  auto allowed = tables_.allowed.find(command);
  if (allowed == tables_.allowed.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const auto& grant : allowed->second) {
    if (!origin_matches(grant.origin, origin)) continue;
    if (any_matches(grant.webview_patterns, webview_label) ||
        any_matches(grant.window_patterns, window_label)) {
      kept.push_back(grant);
    }
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

AccessAuthority::Decision AccessAuthority::decide(std::string_view command,
                                                  std::string_view window_label,
                                                  std::string_view webview_label,
                                                  const PageOrigin& origin) const {
  bool framework = command.starts_with(kPluginPrefix);
  if (!framework && origin.local && !tables_.check_app_commands) return {true, {}};
  auto grants = grants_for(command, window_label, webview_label, origin);
  if (!grants) return {false, {}};
  if (!framework) return {true, {}};
  return {true, std::move(*grants)};
}

const CommandScope* AccessAuthority::namespace_scope(std::string_view plugin) const {
  auto it = tables_.namespace_scopes.find(plugin);
  return it == tables_.namespace_scopes.end() ? nullptr : &it->second;
}

}  // namespace tavrin::webview
