#include "proxy/pairing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/error_chain.hpp"
#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "base/uuid.hpp"

namespace tavrin::proxy {

namespace fs = std::filesystem;

namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string errno_text(int code) {
  return std::error_code(code, std::system_category()).message();
}

void log_info(const std::string& message) {
  log::event(log::Level::Info, kPairingLogTarget, message);
}

// Why another user could have written what stands at `path` (a file, or a
// folder when `folder`), or none when only this user could have. A folder or
// file of this user's whose only fault is group or others' write is closed
// to them first, with a line in the log: a loose umask made it so (0775 and
// 0664 under umask 002, a group-shared 2775), not another user.
std::optional<std::string> not_users_alone(const fs::path& path, bool folder) {
  const std::string what = (folder ? "its folder " : "") + path.string();
  struct stat st {};
  if ((folder ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return "cannot check " + path.string() + ": " + errno_text(errno);
  if (st.st_uid != ::geteuid())
    return what + " is owned by user " + std::to_string(st.st_uid) + ", not by this user";
  const mode_t loose = st.st_mode & (S_IWGRP | S_IWOTH);
  if (loose == 0) return std::nullopt;
  const mode_t tight = (st.st_mode & 07777) & ~loose;
  const std::string refused =
      what + " is writable by group or others (mode " + mode_text(st.st_mode) + ")";
  // Changed through a descriptor of what was checked. A file is opened
  // without following a link: its folder, checked first, is closed to
  // others, so nobody else can put one in its place meanwhile.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                       (folder ? O_DIRECTORY : O_NOFOLLOW)));
  struct stat held {};
  if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0)
    return refused + " and could not be closed to them: " + errno_text(errno);
  if (held.st_dev != st.st_dev || held.st_ino != st.st_ino)
    return refused + " and was replaced while it was checked";
  if (::fchmod(fd.get(), tight) != 0)
    return refused + " and could not be closed to them: " + errno_text(errno);
  log_info(std::string(folder ? "closed the folder " : "closed the extension grant file ") +
           path.string() + " to group and others' writes (mode " + mode_text(st.st_mode) +
           ", now " + mode_text(tight) + ")");
  return std::nullopt;
}

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Grants name tokens that get into the service: the file is taken only where
// nobody but this user could have written it or put it there, a link's target
// included.
std::optional<std::string> foreign_grant_file(const fs::path& path) {
  if (auto why = not_users_alone(folder_of(path), true)) return why;
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    target = fs::canonical(path, ec);
    if (ec) return "cannot follow the link " + path.string() + ": " + ec.message();
    if (auto why = not_users_alone(target.parent_path(), true)) return why;
  }
  return not_users_alone(target, false);
}

// Where a save of `path` writes: the file a link (and a link it names)
// points to, whether that file exists yet or not, in its folder with the
// folder's links resolved.
Result<fs::path> save_target(const fs::path& path) {
  fs::path at = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(io_error_from_errno(errno));
      break;
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (hops == 40) return std::unexpected(io_error_from_errno(ELOOP));
    std::error_code ec;
    const fs::path points = fs::read_symlink(at, ec);
    if (ec) return std::unexpected(io_error(ec));
    at = points.is_absolute() ? points : folder_of(at) / points;
  }
  if (at == path) return path;
  std::error_code ec;
  const fs::path folder = fs::canonical(folder_of(at), ec);
  if (ec)
    return std::unexpected(Error("the link " + path.string() + " points to " + at.string() +
                                 ", whose folder cannot be reached: " + ec.message()));
  return folder / at.filename();
}

// Moves a refused grants file (or the link standing for it) to a free name
// beside it, never over another file.
Result<fs::path> keep_aside(const fs::path& path) {
  for (int n = 1; n <= 100; ++n) {
    fs::path aside = path;
    aside += n == 1 ? std::string(".refused") : ".refused-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      if (errno != EINVAL && errno != ENOSYS) return std::unexpected(io_error_from_errno(errno));
      // A file system without the no-replace rename: only this user can add
      // a name in the folder checked before, so a free name stays free.
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), aside.c_str()) != 0)
        return std::unexpected(io_error_from_errno(errno));
    }
    UniqueFd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return aside;
  }
  return std::unexpected(Error("no free name beside it"));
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
    if (n == 0) return fail(EIO);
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
  std::string key(id);
  PendingPairing taken;
  {
    std::lock_guard lock(pairing_mutex_);
    prune_expired(now);
    auto it = pairings_.find(key);
    if (it == pairings_.end()) return {ClaimOutcome::Kind::Denied, {}, {}};
    switch (it->second.state) {
      case PendingPairing::State::Pending:
        return {ClaimOutcome::Kind::Pending, {}, {}};
      case PendingPairing::State::Declined:
        return {ClaimOutcome::Kind::Denied, {}, {}};
      case PendingPairing::State::Approved:
        break;
    }
    const Digest digest = sha256(secret);
    if (!constant_time_equal(std::span<const std::uint8_t>(digest),
                             std::span<const std::uint8_t>(it->second.verifier)))
      return {ClaimOutcome::Kind::Denied, {}, {}};
    // Out of the table, so that a second claim meanwhile is denied: the
    // token goes out once.
    taken = std::move(it->second);
    pairings_.erase(it);
  }

  Grant grant{grant_id_for_token(taken.token), taken.scope, clocks_.unix_seconds()};
  // A token whose grant is not saved would be refused after the next start:
  // it goes out only once the file holds its grant.
  std::lock_guard saving(save_mutex_);
  std::optional<Grant> replaced;
  {
    std::lock_guard lock(enrolled_mutex_);
    auto [it, fresh] = enrolled_.try_emplace(grant.id, grant);
    if (!fresh) replaced = std::exchange(it->second, grant);
  }
  if (auto saved = save_locked(); !saved) {
    {
      std::lock_guard lock(enrolled_mutex_);
      if (replaced)
        enrolled_.insert_or_assign(grant.id, std::move(*replaced));
      else
        enrolled_.erase(grant.id);
    }
    // Approved still, for its time: the extension may claim again once the
    // save can be made.
    {
      std::lock_guard lock(pairing_mutex_);
      pairings_.insert_or_assign(std::move(key), std::move(taken));
    }
    return {ClaimOutcome::Kind::NotSaved, {}, saved.error().text()};
  }
  return {ClaimOutcome::Kind::Token, std::move(taken.token), {}};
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

Result<bool> PairingManager::revoke_grant(std::string_view id) {
  std::lock_guard saving(save_mutex_);
  std::optional<Grant> removed;
  {
    std::lock_guard lock(enrolled_mutex_);
    auto it = enrolled_.find(std::string(id));
    if (it == enrolled_.end()) return false;
    removed = std::move(it->second);
    enrolled_.erase(it);
  }
  // Kept where the file still holds it: a grant that came back at the next
  // start would have been reported gone.
  if (auto saved = save_locked(); !saved) {
    std::lock_guard lock(enrolled_mutex_);
    std::string key = removed->id;
    enrolled_.insert_or_assign(std::move(key), std::move(*removed));
    return std::unexpected(std::move(saved.error()));
  }
  return true;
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

void PairingManager::set_refused_at_start(RefusedGrantFile refused) {
  std::lock_guard saving(save_mutex_);
  const bool in_place = !refused.kept_as;
  refused_ = std::make_unique<Refused>(Refused{std::move(refused), in_place});
}

Result<void> PairingManager::save_extension_grants() const {
  std::lock_guard saving(save_mutex_);
  return save_locked();
}

Result<void> PairingManager::save_locked() const {
  if (!grants_path_) return {};
  const fs::path& path = *grants_path_;
  auto fail = [&path](const std::string& why) -> Result<void> {
    std::string text = "could not save extension grants to " + path.string() + ": " + why;
    log::event(log::Level::Warn, kPairingLogTarget, text);
    return std::unexpected(Error(std::move(text)));
  };

  // What was refused at the start is never written over: it goes aside
  // first, or the save does not happen.
  if (refused_ && refused_->in_place) {
    auto kept = keep_aside(path);
    const std::error_code* code = kept ? nullptr : kept.error().outermost().io_error();
    if (!kept && !(code && *code == std::errc::no_such_file_or_directory))
      return fail(
          "the grant file refused at the start is still there and could not be moved "
          "aside: " +
          kept.error().chain_text());
    if (kept)
      log_info("moved the extension grant file " + path.string() +
               " refused at the start aside to " + kept->string());
    refused_->in_place = false;
  }

  const std::string text = write_grant_file(list_grants());
  const fs::path folder = folder_of(path);
  std::error_code ec;
  if (path.has_parent_path()) {
    // A folder made here is this user's alone, as the file's reading wants.
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (!ec && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      ec = std::error_code(errno, std::system_category());
    if (ec) return fail(ec.message());
  }
  // Saved only where the next start reads it back: a folder another user
  // owns, or one open to others' writes that cannot be closed, would have
  // the file refused then, and the grants with it.
  constexpr std::string_view kNotReadBack = "; a file saved there would not be read back";
  if (auto why = not_users_alone(folder, true)) return fail(*why + std::string(kNotReadBack));
  // A link (a dotfiles folder's) stays: the file it points to is replaced.
  auto target = save_target(path);
  if (!target) return fail(target.error().chain_text());
  if (*target != path) {
    if (auto why = not_users_alone(folder_of(*target), true))
      return fail(*why + std::string(kNotReadBack));
  }
  struct stat held {};
  if (::lstat(target->c_str(), &held) == 0 && held.st_uid != ::geteuid())
    return fail(target->string() + " is owned by user " + std::to_string(held.st_uid) +
                ", not by this user; it is not written over");
  // Atomic replacement: a failed save leaves the previous file whole.
  if (auto written = save_private_file(*target, text); !written)
    return fail(written.error().chain_text());
  return {};
}

std::shared_ptr<PairingManager> new_pairing_manager() {
  return std::make_shared<PairingManager>(std::nullopt);
}

namespace {

// What loading found at the grants file's path: grants, nothing, or a
// warning to log, with the file refused when `keep_aside`.
struct FoundGrants {
  std::optional<std::vector<Grant>> grants;
  std::optional<std::string> warning;
  std::string reason;  // the warning's
  bool keep_aside = false;
};

FoundGrants refused_file(std::string warning_head, const fs::path& path, std::string reason) {
  return {std::nullopt, warning_head + path.string() + ": " + reason, reason, true};
}

FoundGrants find_grants(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    // Nothing there, a link to nothing yet (the first save writes where it
    // points), or no folder: no grants.
    if (error == ENOENT || error == ENOTDIR) return {};
    if (error == ELOOP)
      return refused_file("ignoring unreadable extension grant file ", path, errno_text(error));
    // What cannot be looked at cannot be written over either: a save fails
    // there with its own reason.
    return {std::nullopt,
            "cannot look at the extension grant file " + path.string() + ": " + errno_text(error),
            errno_text(error), false};
  }
  // A directory is no file to keep aside; a save names it when it fails.
  if (S_ISDIR(st.st_mode)) return {};
  // Checked only for a regular file; what else stands there is named below.
  if (S_ISREG(st.st_mode)) {
    if (auto why = foreign_grant_file(path))
      return refused_file("ignoring extension grant file ", path, *why);
  }
  // Anyone able to put a FIFO or a link to a device in its place must not
  // stall the start or fill memory: a regular file of a bounded size only.
  auto bytes = read_regular_file(path, kGrantFileLimit);
  if (!bytes) {
    const std::error_code* code = bytes.error().outermost().io_error();
    if (code && *code == std::errc::is_a_directory) return {};
    return refused_file("ignoring unreadable extension grant file ", path,
                        bytes.error().chain_text());
  }
  auto file = read_grant_file(*bytes);
  if (!file)
    return refused_file("ignoring unreadable extension grant file ", path, file.error().text());
  return {std::move(file->grants), std::nullopt, {}, false};
}

}  // namespace

std::shared_ptr<PairingManager> load_extension_grants(const fs::path& path,
                                                      PairingManager::Clocks clocks) {
  auto manager = std::make_shared<PairingManager>(path, std::move(clocks));
  FoundGrants found = find_grants(path);
  if (found.grants) manager->set_grants(std::move(*found.grants));
  if (found.warning) log::event(log::Level::Warn, kPairingLogTarget, *found.warning);
  if (!found.keep_aside) return manager;

  // Kept, not overwritten by the next save: the grants an earlier version
  // or another run wrote are not lost, and can be looked at.
  RefusedGrantFile refused{path, std::move(found.reason), std::nullopt};
  if (auto kept = keep_aside(path)) {
    log::event(log::Level::Warn, kPairingLogTarget,
               "kept the refused extension grant file " + path.string() + " as " + kept->string());
    refused.kept_as = std::move(*kept);
  } else {
    log::event(log::Level::Warn, kPairingLogTarget,
               "could not move the refused extension grant file " + path.string() + " aside: " +
                   kept.error().chain_text() + "; grants are not saved while it stands there");
  }
  manager->set_refused_at_start(std::move(refused));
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
