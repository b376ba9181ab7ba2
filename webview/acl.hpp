// Permissions and access rules: the catalogue of what each namespace's
// entries allow or deny, the resolved command access tables, and the
// authority that checks every command a page invokes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "webview/glob.hpp"

namespace tavrin::webview {

struct CommandLists {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  friend bool operator==(const CommandLists&, const CommandLists&) = default;
};

struct ScopeLists {
  std::optional<std::vector<json::Value>> allow;
  std::optional<std::vector<json::Value>> deny;
  friend bool operator==(const ScopeLists&, const ScopeLists&) = default;
};

struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  CommandLists commands;
  ScopeLists scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
  friend bool operator==(const PermissionEntry&, const PermissionEntry&) = default;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  // Own identifiers, or "namespace:identifier" (the namespace is everything
  // before the last colon).
  std::vector<std::string> members;
};

template <class V>
using ByteOrderMap = std::map<std::string, V, std::less<>>;

struct CatalogueNamespace {
  std::optional<PermissionGroup> default_group;
  ByteOrderMap<PermissionEntry> entries;
  ByteOrderMap<PermissionGroup> groups;
  std::optional<json::Value> scope_schema;
};

using PermissionCatalogue = ByteOrderMap<CatalogueNamespace>;

// Splits "core:path:default" into {"core:path", "default"}; a member without
// a colon gives an empty namespace.
std::pair<std::string_view, std::string_view> split_member(std::string_view member);

struct GrantOrigin {
  bool local = true;
  std::optional<StarPattern> url_pattern;  // remote grants only
};

struct CommandGrant {
  std::optional<std::uint64_t> scope_number;
  std::vector<StarPattern> window_patterns;
  std::vector<StarPattern> webview_patterns;
  GrantOrigin origin;
};

// Keys: "plugin:" name "|" command.
using CommandAccessTable = ByteOrderMap<std::vector<CommandGrant>>;

struct CommandScope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

struct AccessTables {
  CommandAccessTable allowed;
  CommandAccessTable denied;
  std::map<std::uint64_t, CommandScope> numbered_scopes;
  ByteOrderMap<CommandScope> namespace_scopes;
  bool check_app_commands = false;
};

struct PageOrigin {
  bool local = true;
  std::string url;  // remote pages
};

inline constexpr std::string_view kPluginPrefix = "plugin:";

// "Command <command> not allowed by ACL"
std::string refusal_text(std::string_view command);

class AccessAuthority {
 public:
  AccessAuthority(PermissionCatalogue catalogue, AccessTables tables)
      : catalogue_(std::move(catalogue)), tables_(std::move(tables)) {}

  // The grants that let this page run `command`, or nullopt.
  std::optional<std::vector<CommandGrant>> grants_for(std::string_view command,
                                                      std::string_view window_label,
                                                      std::string_view webview_label,
                                                      const PageOrigin& origin) const;

  struct Decision {
    bool allowed = false;
    std::vector<CommandGrant> grants;  // framework commands only
  };
  // Framework commands need a grant; application commands pass from the
  // app's own pages (unless check_app_commands) and never from others.
  Decision decide(std::string_view command, std::string_view window_label,
                  std::string_view webview_label, const PageOrigin& origin) const;

  const CommandScope* namespace_scope(std::string_view plugin) const;
  const PermissionCatalogue& catalogue() const { return catalogue_; }
  const AccessTables& tables() const { return tables_; }

 private:
  // Both are read-only once built, so checks need no lock.
  PermissionCatalogue catalogue_;
  AccessTables tables_;
};

}  // namespace tavrin::webview
