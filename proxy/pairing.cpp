#include "proxy/pairing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/error_chain.hpp"
#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "base/uuid.hpp"

namespace tavrin::proxy {

namespace fs = std::filesystem;

namespace {

// Why another user could have written what stands at `path` (a file, or a
// folder when `folder`), or none when only this user and root could have.
std::optional<std::string> foreign_write(const fs::path& path, bool folder) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return "cannot check " + path.string() + ": " +
           std::error_code(errno, std::system_category()).message();
  const std::string what = (folder ? "its folder " : "") + path.string();
  if (st.st_uid != ::geteuid())
    return what + " is owned by user " + std::to_string(st.st_uid) + ", not by this user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return what + " is writable by group or others (mode " + mode + ")";
  }
  return std::nullopt;
}

// Grants name tokens that get into the service: the file is taken only where
// nobody but this user could have written it or put it there, a link's target
// included.
std::optional<std::string> foreign_grant_file(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto why = foreign_write(folder, true)) return why;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    const fs::path target = fs::canonical(path, ec);
    if (ec) return "cannot follow the link " + path.string() + ": " + ec.message();
    if (auto why = foreign_write(target.parent_path(), true)) return why;
    return foreign_write(target, false);
  }
  return foreign_write(path, false);
}

// Replaces `target` with `text` in a file only its owner may read or write,
// whatever mode the file it replaces had: a temporary file made 0600 beside
// it, synced, then renamed over it.
Result<void> save_private_file(const fs::path& target, std::string_view text) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno(errno));
  auto fail = [&temp](int saved) -> Result<void> {
    ::unlink(temp.c_str());
    return std::unexpected(io_error_from_errno(saved));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (!fd.close()) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename itself made durable, where the file system can sync folders.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0 && ::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
    return std::unexpected(io_error_from_errno(errno));
  return {};
}

}  // namespace

json::Decoded<GrantFile> read_grant_file(std::string_view text) {
  return json::read_text<GrantFile>(text);
}

std::string write_grant_file(const std::vector<Grant>& grants) {
  GrantFile file{grants};
  return json::write_pretty_text(file);
}

PairingManager::Clocks PairingManager::system_clocks() {
  return Clocks{
      [] { return Clock::now(); },
      [] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
        return secs < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(secs);
      },
  };
}

PairingManager::PairingManager(std::optional<fs::path> grants_path, Clocks clocks)
    : grants_path_(std::move(grants_path)), clocks_(std::move(clocks)) {}

void PairingManager::prune_expired(TimePoint now) {
  std::erase_if(pairings_, [&](const auto& entry) {
    const TimePoint created = entry.second.created;
    const Duration age = now > created ? now - created : Duration::zero();
    return age >= kPairingTtl;
  });
}

Result<std::string> PairingManager::request_pairing(const Digest& verifier, std::string code,
                                                    bool wants_vault) {
  const TimePoint now = clocks_.monotonic();
  std::string id = new_uuid_v4();
  std::lock_guard lock(pairing_mutex_);
  prune_expired(now);
  if (pairings_.size() >= kMaxPendingPairings)
    return std::unexpected(Error("too many pending pairing requests"));
  PendingPairing pairing;
  pairing.code = std::move(code);
  pairing.created = now;
  pairing.verifier = verifier;
  pairing.scope = TokenScope{wants_vault};
  pairings_.insert_or_assign(id, std::move(pairing));
  return id;
}

Result<bool> PairingManager::approve_pairing(std::string_view id) {
  const TimePoint now = clocks_.monotonic();
  std::lock_guard lock(pairing_mutex_);
  prune_expired(now);
  auto it = pairings_.find(std::string(id));
  if (it == pairings_.end() || it->second.state != PendingPairing::State::Pending) return false;
  // Minted under the lock so two approvals cannot both mint a token.
  auto token = new_random_token();
  if (!token) return std::unexpected(Error("failed to generate pairing token"));
  it->second.state = PendingPairing::State::Approved;
  it->second.token = std::move(*token);
  return true;
}

bool PairingManager::decline_pairing(std::string_view id) {
  std::lock_guard lock(pairing_mutex_);
  auto it = pairings_.find(std::string(id));
  if (it == pairings_.end() || it->second.state != PendingPairing::State::Pending) return false;
  it->second.state = PendingPairing::State::Declined;
  return true;
}

ClaimOutcome PairingManager::claim_pairing(std::string_view id,
                                           std::span<const std::uint8_t> secret) {
  const TimePoint now = clocks_.monotonic();
  std::string token;
  TokenScope scope;
  {
    std::lock_guard lock(pairing_mutex_);
    prune_expired(now);
    auto it = pairings_.find(std::string(id));
    if (it == pairings_.end()) return {ClaimOutcome::Kind::Denied, {}};
    switch (it->second.state) {
      case PendingPairing::State::Pending:
        return {ClaimOutcome::Kind::Pending, {}};
      case PendingPairing::State::Declined:
        return {ClaimOutcome::Kind::Denied, {}};
      case PendingPairing::State::Approved:
        break;
    }
    const Digest digest = sha256(secret);
    if (!constant_time_equal(std::span<const std::uint8_t>(digest),
                             std::span<const std::uint8_t>(it->second.verifier)))
      return {ClaimOutcome::Kind::Denied, {}};
    token = std::move(it->second.token);
    scope = it->second.scope;
    pairings_.erase(it);
  }

  Grant grant{grant_id_for_token(token), scope, clocks_.unix_seconds()};
  {
    std::lock_guard lock(enrolled_mutex_);
    std::string key = grant.id;
    enrolled_.insert_or_assign(std::move(key), std::move(grant));
  }
  save_extension_grants();
  return {ClaimOutcome::Kind::Token, std::move(token)};
}

std::vector<Grant> PairingManager::list_grants() const {
  std::vector<Grant> out;
  {
    std::lock_guard lock(enrolled_mutex_);
    out.reserve(enrolled_.size());
    for (const auto& [id, grant] : enrolled_) out.push_back(grant);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Grant& a, const Grant& b) { return a.granted_at > b.granted_at; });
  return out;
}

bool PairingManager::revoke_grant(std::string_view id) {
  bool removed;
  {
    std::lock_guard lock(enrolled_mutex_);
    removed = enrolled_.erase(std::string(id)) > 0;
  }
  if (removed) save_extension_grants();
  return removed;
}

std::optional<TokenScope> PairingManager::scope_for_token(std::string_view token) const {
  const std::string id = grant_id_for_token(token);
  std::lock_guard lock(enrolled_mutex_);
  auto it = enrolled_.find(id);
  if (it == enrolled_.end()) return std::nullopt;
  return it->second.scope;
}

std::size_t PairingManager::pending_count() const {
  std::lock_guard lock(pairing_mutex_);
  return pairings_.size();
}

void PairingManager::set_grants(std::vector<Grant> grants) {
  std::lock_guard lock(enrolled_mutex_);
  enrolled_.clear();
  for (Grant& grant : grants) {
    std::string key = grant.id;
    enrolled_.insert_or_assign(std::move(key), std::move(grant));
  }
}

void PairingManager::save_extension_grants() const {
  if (!grants_path_) return;
  const fs::path& path = *grants_path_;
  std::lock_guard saving(save_mutex_);
  const std::string text = write_grant_file(list_grants());

  auto warn = [&path](const std::string& why) {
    log::event(log::Level::Warn, kPairingLogTarget,
               "could not save extension grants to " + path.string() + ": " + why);
  };
  std::error_code ec;
  if (path.has_parent_path()) {
    // A folder made here is this user's alone, as the file's reading wants.
    const fs::path folder = path.parent_path();
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (!ec && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      ec = std::error_code(errno, std::system_category());
    if (ec) return warn(ec.message());
    // A folder of this user's that a loose umask left writable by its group
    // (or by others) is closed to them, so that what is saved is read back.
    struct stat held {};
    if (::stat(folder.c_str(), &held) == 0 && S_ISDIR(held.st_mode) && held.st_uid == ::geteuid() &&
        (held.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      ::chmod(folder.c_str(), held.st_mode & 07755);
  }
  // Atomic replacement: a failed save leaves the previous file whole.
  if (auto written = save_private_file(path, text); !written)
    return warn(written.error().chain_text());
}

std::shared_ptr<PairingManager> new_pairing_manager() {
  return std::make_shared<PairingManager>(std::nullopt);
}

std::shared_ptr<PairingManager> load_extension_grants(const fs::path& path,
                                                      PairingManager::Clocks clocks) {
  auto manager = std::make_shared<PairingManager>(path, std::move(clocks));
  // Checked only for a regular file; what else stands there is named below.
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    if (auto why = foreign_grant_file(path)) {
      log::event(log::Level::Warn, kPairingLogTarget,
                 "ignoring extension grant file " + path.string() + ": " + *why);
      return manager;
    }
  }
  // Anyone able to put a FIFO or a link to a device in its place must not
  // stall the start or fill memory: a regular file of a bounded size only.
  auto bytes = read_regular_file(path, kGrantFileLimit);
  if (!bytes) {
    // A file that cannot be read (none, no permission, a directory) means no
    // grants, silently; one that is no regular file or too large is named.
    const std::error_code* code = bytes.error().outermost().io_error();
    if (!code || *code == std::errc::file_too_large)
      log::event(log::Level::Warn, kPairingLogTarget,
                 "ignoring unreadable extension grant file " + path.string() + ": " +
                     bytes.error().chain_text());
    return manager;
  }
  auto file = read_grant_file(*bytes);
  if (!file) {
    log::event(
        log::Level::Warn, kPairingLogTarget,
        "ignoring unreadable extension grant file " + path.string() + ": " + file.error().text());
    return manager;
  }
  manager->set_grants(std::move(file->grants));
  return manager;
}

std::shared_ptr<PairingManager> pairing_manager_at_startup() {
  auto path = extension_grants_path();
  if (!path) {
    log::event(log::Level::Warn, "tavrin_lib",
               "extension grants will not persist: " + path.error().chain_text());
    return new_pairing_manager();
  }
  return load_extension_grants(*path);
}

}  // namespace tavrin::proxy
