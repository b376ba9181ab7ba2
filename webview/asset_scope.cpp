#include "webview/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "webview/app_scheme.hpp"
#include "webview/url.hpp"

namespace tavrin::webview {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// "$HOME/x/**" with HOME=/h gives "/h/x/**"; nullopt when the variable is unknown.
std::optional<std::string> expand(std::string_view pattern, const DirectoryResolver& resolve) {
  if (!pattern.starts_with('$')) return std::string(pattern);
  std::size_t slash = pattern.find('/');
  std::string_view name = pattern.substr(1, slash == std::string_view::npos ? slash : slash - 1);
  auto dir = resolve(name);
  if (!dir) return std::nullopt;
  std::string out = *dir;
  if (slash != std::string_view::npos) {
    while (out.size() > 1 && out.ends_with('/')) out.pop_back();
    out += pattern.substr(slash);
  }
  return out;
}

std::string joined(std::string_view path) {
  std::string out;
  for (std::string_view part : path_components(path)) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string canonical_or_same(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

std::optional<std::string> known_directory(std::string_view name) {
  auto home = env("HOME");
  auto xdg = [&](const char* var, const char* fallback) -> std::optional<std::string> {
    if (auto v = env(var)) return v;
    if (!home) return std::nullopt;
    return *home + fallback;
  };
  if (name == "HOME") return home;
  if (name == "CACHE") return xdg("XDG_CACHE_HOME", "/.cache");
  if (name == "CONFIG") return xdg("XDG_CONFIG_HOME", "/.config");
  if (name == "DATA") return xdg("XDG_DATA_HOME", "/.local/share");
  if (name == "RUNTIME") return env("XDG_RUNTIME_DIR");
  if (name == "TEMP") return env("TMPDIR").value_or("/tmp");
  return std::nullopt;
}

Result<std::unique_ptr<AssetScope>> AssetScope::create(const AssetProtocolScope& config,
                                                       const DirectoryResolver& resolve) {
  auto scope = std::make_unique<AssetScope>();
  const std::vector<std::string>* allow = nullptr;
  const std::vector<std::string>* deny = nullptr;
  if (const auto* a = std::get_if<AllowedPaths>(&config)) {
    allow = &a->allow;
  } else {
    const auto& full = std::get<FullAssetScope>(config);
    allow = &full.allow;
    deny = &full.deny;
    scope->options_.literal_leading_dot = full.require_literal_leading_dot.value_or(true);
  }
  auto add = [&](const std::string& pattern, std::vector<PathGlob>& into) -> Result<void> {
    auto expanded = expand(pattern, resolve);
    if (!expanded) return {};
    // A directory reached through a symbolic link is also allowed by its real path,
    // so files keep matching once their links are resolved.
    std::vector<std::string> forms{*expanded};
    if (pattern.starts_with('$')) {
      std::size_t slash = pattern.find('/');
      auto dir = resolve(pattern.substr(1, slash == std::string::npos ? slash : slash - 1));
      std::string real = canonical_or_same(*dir);
      if (real != *dir) {
        forms.push_back(*expand(pattern, [&](std::string_view) { return std::optional(real); }));
      }
    }
    for (const auto& form : forms) {
      auto glob = PathGlob::compile(form, scope->options_);
      if (!glob) return std::unexpected(glob.error());
      into.push_back(std::move(*glob));
    }
    return {};
  };
  for (const auto& p : *allow) {
    if (auto r = add(p, scope->allow_); !r) return std::unexpected(r.error());
  }
  if (deny) {
    for (const auto& p : *deny) {
      if (auto r = add(p, scope->deny_); !r) return std::unexpected(r.error());
    }
  }
  return scope;
}

Result<void> AssetScope::allow(std::string_view pattern) {
  auto glob = PathGlob::compile(pattern, options_);
  if (!glob) return std::unexpected(glob.error());
  std::lock_guard lock(allow_mu_);
  allow_.push_back(std::move(*glob));
  return {};
}

bool AssetScope::allows(std::string_view absolute_path) const {
  std::string path = joined(absolute_path);
  {
    std::lock_guard lock(deny_mu_);
    for (const auto& g : deny_) {
      if (g.matches(path)) return false;
    }
  }
  std::lock_guard lock(allow_mu_);
  for (const auto& g : allow_) {
    if (g.matches(path)) return true;
  }
  return false;
}

std::string asset_url_for(std::string_view path) {
  return std::string(kAssetOrigin) + "/" + percent_encode(path);
}

AssetDecision decide_asset_request(std::string_view uri, const AssetScope& scope) {
  AssetDecision d;
  std::string_view rest = uri.substr(0, uri.find_first_of("?#"));
  if (rest.starts_with(kAssetOrigin)) rest.remove_prefix(kAssetOrigin.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string path = percent_decode(rest);
  // "asset://localhost/home/u/f" and the encoded "%2Fhome%2Fu%2Ff" name the same file.
  if (!path.starts_with('/')) path.insert(0, "/");

  auto refuse = [&](int status, std::string message) {
    d.status = status;
    d.message = std::move(message);
    return d;
  };
  if (path.find('\0') != std::string::npos) {
    return refuse(403, "asset protocol path \"" + utf8_lossy(path) +
                           "\" is not valid: it contains a NUL byte");
  }
  if (utf8_lossy(path) != path) {
    return refuse(403, "asset protocol path \"" + utf8_lossy(path) + "\" is not valid: not UTF-8");
  }
  std::string lexical = joined(path);
  if (!scope.allows(lexical)) {
    return refuse(403, "asset protocol not configured to allow the path: " + lexical);
  }
  auto os_failure = [&](int err) {
    if (err == EACCES || err == EPERM) {
      return refuse(
          403, "Missing OS permission to access path \"" + lexical + "\": " + std::strerror(err));
    }
    return refuse(404, "File does not exist at path: " + lexical);
  };
  char buf[PATH_MAX];
  if (!realpath(lexical.c_str(), buf)) return os_failure(errno);
  std::string resolved = buf;
  if (resolved != lexical && !scope.allows(resolved)) {
    return refuse(403, "asset protocol not configured to allow the path: " + resolved);
  }
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_failure(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse(404, "File does not exist at path: " + lexical);
  }
  char head[64];
  ssize_t n = pread(fd, head, sizeof head, 0);
  std::string type = content_type_for(resolved, std::string_view(head, n > 0 ? n : 0));
  // Files without an extension are not documents here.
  if (type == "text/html" && !resolved.ends_with(".html") && !resolved.ends_with(".htm") &&
      (n <= 0 || content_type_for("x.bin", std::string_view(head, n)) != "text/html")) {
    type = "application/octet-stream";
  }
  d.path = std::move(resolved);
  d.fd = fd;
  d.content_type = std::move(type);
  return d;
}

}  // namespace tavrin::webview
