#include "proxy/pairing.hpp"

#include <algorithm>
#include <system_error>

#include "base/error_chain.hpp"
#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "base/uuid.hpp"

namespace tavrin::proxy {

namespace fs = std::filesystem;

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
    fs::create_directories(path.parent_path(), ec);
    if (ec) return warn(ec.message());
  }
  // Atomic replacement: a failed save leaves the previous file whole.
  if (auto written = write_file_atomically(path, text); !written)
    return warn(written.error().chain_text());
}

std::shared_ptr<PairingManager> new_pairing_manager() {
  return std::make_shared<PairingManager>(std::nullopt);
}

std::shared_ptr<PairingManager> load_extension_grants(const fs::path& path,
                                                      PairingManager::Clocks clocks) {
  auto manager = std::make_shared<PairingManager>(path, std::move(clocks));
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
