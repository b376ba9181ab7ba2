// The pairing manager: pending pairings of browser extensions (waiting for
// the user's decision and for the extension to claim its token) and the
// grants of paired extensions, persisted in the grants file.
//
// A grant is kept under the SHA-256 digest of its token; once claimed, the
// token itself is held nowhere in this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async/task.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"
#include "proxy/secrets.hpp"

namespace tavrin::proxy {

inline constexpr std::string_view kPairingLogTarget = "tavrin_desktop_proxy::pairing";
// The grants file's size bound: a grant takes about 120 bytes written, so
// thousands fit.
inline constexpr std::uint64_t kGrantFileLimit = 1024 * 1024;

struct TokenScope {
  bool vault = false;
  friend bool operator==(const TokenScope&, const TokenScope&) = default;
};

struct Grant {
  std::string id;  // SHA-256 of the token, 64 lower-case hex digits
  TokenScope scope;
  std::uint64_t granted_at = 0;  // Unix seconds of the claim
  friend bool operator==(const Grant&, const Grant&) = default;
};

// The grants file's document.
struct GrantFile {
  std::vector<Grant> grants;
};

struct ClaimOutcome {
  // NotSaved: the pairing was approved and the secret matched, but its grant
  // could not be saved; the pairing stays approved, so it may be claimed
  // again once the save can be made.
  enum class Kind : std::uint8_t { Token, Pending, Denied, NotSaved };
  Kind kind = Kind::Denied;
  std::string token;   // Token only
  std::string reason;  // NotSaved only: "could not save extension grants to <path>: <why>"
};

// A grants file found at the start and not read: why, and the name it was
// moved to beside it (none when it could not be moved: then it still stands
// at the path, and no save writes over it).
struct RefusedGrantFile {
  std::filesystem::path path;
  std::string reason;
  std::optional<std::filesystem::path> kept_as;
};

// Reads the grants file's text; any shape error makes the whole file unreadable.
json::Decoded<GrantFile> read_grant_file(std::string_view text);
// The file's text: two-space indented, grants in the order given, no final newline.
std::string write_grant_file(const std::vector<Grant>& grants);

class PairingManager {
 public:
  static constexpr std::chrono::seconds kPairingTtl{180};
  // Pending pairings past this many are refused, so a local page that keeps
  // asking cannot fill memory or flood the user with prompts.
  static constexpr std::size_t kMaxPendingPairings = 16;

  // The clocks the manager reads; tests move them by hand.
  struct Clocks {
    std::function<TimePoint()> monotonic;
    std::function<std::uint64_t()> unix_seconds;
  };
  static Clocks system_clocks();

  explicit PairingManager(std::optional<std::filesystem::path> grants_path,
                          Clocks clocks = system_clocks());

  // Fails only with "too many pending pairing requests".
  Result<std::string> request_pairing(const Digest& verifier, std::string code, bool wants_vault);
  // Fails only with "failed to generate pairing token".
  Result<bool> approve_pairing(std::string_view id);
  bool decline_pairing(std::string_view id);
  // The token is handed out only once its grant is saved.
  ClaimOutcome claim_pairing(std::string_view id, std::span<const std::uint8_t> secret);

  // Newest granted_at first; equal times keep no particular order.
  std::vector<Grant> list_grants() const;
  // Whether a grant was removed; fails with the save's reason, the grant
  // kept, when the table without it could not be saved.
  Result<bool> revoke_grant(std::string_view id);
  std::optional<TokenScope> scope_for_token(std::string_view token) const;

  // Writes the grants file, 0600 whatever mode it had, its folder made 0700
  // when missing; where the path is a link, the file it points to is
  // replaced. Fails (and logs the warning "could not save extension grants
  // to <path>: <why>") where the file could not be written, or would not be
  // read back at the next start: a folder another user owns, a file there of
  // another user's, or the file refused at the start still in its place.
  Result<void> save_extension_grants() const;

  const std::optional<std::filesystem::path>& grants_path() const { return grants_path_; }
  std::size_t pending_count() const;

  // Replaces the grant table; loading uses it before the manager is shared.
  void set_grants(std::vector<Grant> grants);
  // The grants file refused at the start; loading sets it before the
  // manager is shared.
  void set_refused_at_start(RefusedGrantFile refused);
  const RefusedGrantFile* refused_at_start() const { return refused_ ? &refused_->file : nullptr; }

 private:
  struct PendingPairing {
    enum class State : std::uint8_t { Pending, Approved, Declined };
    std::string code;
    State state = State::Pending;
    std::string token;  // Approved only
    TimePoint created;
    Digest verifier{};
    TokenScope scope;
  };

  void prune_expired(TimePoint now);  // pairing lock held
  Result<void> save_locked() const;   // save lock held

  std::optional<std::filesystem::path> grants_path_;
  Clocks clocks_;

  mutable std::mutex pairing_mutex_;
  std::unordered_map<std::string, PendingPairing> pairings_;

  mutable std::mutex enrolled_mutex_;
  std::unordered_map<std::string, Grant> enrolled_;

  // Orders saves: the snapshot is taken after this is held, so the file ends
  // with the table as it stood after the later change. A claim or a
  // revocation changes the table under it too, so that a change whose save
  // failed is undone before any other save sees it.
  mutable std::mutex save_mutex_;

  // Apart, as it is seldom there: the manager keeps its size.
  struct Refused {
    RefusedGrantFile file;
    bool in_place = false;  // it still stands at the path (save lock held)
  };
  std::unique_ptr<Refused> refused_;
};

// A manager without a grants file: nothing is ever read or written.
std::shared_ptr<PairingManager> new_pairing_manager();
// A manager keeping its grants at `path`, starting with the file's grants.
// Never fails. A missing file (or a link to none yet) or a directory gives no
// grants silently. A folder or file of this user's (a link's target and its
// folder too) whose only fault is that group or others may write it is
// closed to them, with a line in the log, and read. Any other file found
// there and not read gives no grants with a warning, and is moved aside
// under a free name beside it ("extension-grants.json.refused", then
// ".refused-2" ...), so that no save writes over it: one that another user
// could have written (the file, a link's target or a folder not owned by
// this user), one that cannot be read, is no regular file (a FIFO, a
// device), is over kGrantFileLimit or does not decode. The manager's
// refused_at_start() says so.
std::shared_ptr<PairingManager> load_extension_grants(
    const std::filesystem::path& path,
    PairingManager::Clocks clocks = PairingManager::system_clocks());

// The start-up choice: the manager over the user's grants file, or, when
// its path cannot be formed, one without a file after the warning
// "extension grants will not persist: <error>" (target "tavrin_lib").
std::shared_ptr<PairingManager> pairing_manager_at_startup();

}  // namespace tavrin::proxy

template <>
inline constexpr auto tavrin::json::record_of<tavrin::proxy::TokenScope> =
    json::record("TokenScope", json::member("vault", &proxy::TokenScope::vault));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::proxy::Grant> =
    json::record("Grant", json::member("id", &proxy::Grant::id),
                 json::member("scope", &proxy::Grant::scope, json::defaulted),
                 json::member("granted_at", &proxy::Grant::granted_at, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::proxy::GrantFile> =
    json::record("GrantFile", json::member("grants", &proxy::GrantFile::grants, json::defaulted));
