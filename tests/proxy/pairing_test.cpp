#include "proxy/pairing.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "../support/scoped_env.hpp"
#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "fake_clocks.hpp"

namespace tavrin::proxy {
namespace {
namespace TAVRIN_UNITY_ID {

namespace fs = std::filesystem;
using testing::FakeClocks;
using Kind = ClaimOutcome::Kind;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ =
        fs::temp_directory_path() / ("tavrin-proxy-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
    // Whatever the umask: a grants file is read only from a folder of the
    // user's alone.
    fs::permissions(path_, fs::perms::owner_all);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

struct Pairing {
  std::string id;
  std::string secret;
};

Pairing request(PairingManager& m, std::string secret = "s3cret", bool vault = false) {
  auto id = m.request_pairing(sha256(secret), "ABC123", vault);
  EXPECT_TRUE(id);
  return {id ? *id : "", secret};
}

bool approve(PairingManager& m, const std::string& id) {
  auto approved = m.approve_pairing(id);
  EXPECT_TRUE(approved) << (approved ? "" : approved.error().text());
  return approved && *approved;
}

std::string claim_token(PairingManager& m, const Pairing& p) {
  ClaimOutcome out = m.claim_pairing(p.id, bytes_of(p.secret));
  EXPECT_EQ(out.kind, Kind::Token);
  return out.token;
}

TEST(PairingManager, PairingSequence) {
  FakeClocks clock;
  PairingManager m(std::nullopt, clock.clocks());
  Pairing p = request(m);
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_EQ(p.id[14], '4');

  // Undecided: pending whatever the secret.
  EXPECT_EQ(m.claim_pairing(p.id, bytes_of("wrong")).kind, Kind::Pending);
  EXPECT_EQ(m.claim_pairing(p.id, bytes_of(p.secret)).kind, Kind::Pending);

  ASSERT_TRUE(approve(m, p.id));
  EXPECT_FALSE(approve(m, p.id));         // decided once
  EXPECT_FALSE(m.decline_pairing(p.id));  // stays approved

  // A wrong secret is denied and leaves the pairing claimable.
  EXPECT_EQ(m.claim_pairing(p.id, bytes_of("wrong")).kind, Kind::Denied);
  const std::string token = claim_token(m, p);
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // The token is handed out once.
  EXPECT_EQ(m.claim_pairing(p.id, bytes_of(p.secret)).kind, Kind::Denied);
  EXPECT_EQ(m.pending_count(), 0u);

  auto grants = m.list_grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].id, grant_id_for_token(token));
  EXPECT_EQ(grants[0].granted_at, 1'700'000'000u);
  EXPECT_EQ(m.scope_for_token(token), TokenScope{false});
}

TEST(PairingManager, DeclinedAndUnknownPairingsAreDenied) {
  FakeClocks clock;
  PairingManager m(std::nullopt, clock.clocks());
  Pairing p = request(m);
  EXPECT_TRUE(m.decline_pairing(p.id));
  EXPECT_FALSE(m.decline_pairing(p.id));
  EXPECT_FALSE(approve(m, p.id));
  EXPECT_EQ(m.claim_pairing(p.id, bytes_of(p.secret)).kind, Kind::Denied);
  EXPECT_EQ(m.claim_pairing("never-issued", bytes_of(p.secret)).kind, Kind::Denied);
  EXPECT_FALSE(m.decline_pairing("never-issued"));
  EXPECT_TRUE(m.list_grants().empty());
}

TEST(PairingManager, PairingsExpireAfter180Seconds) {
  FakeClocks clock;
  PairingManager m(std::nullopt, clock.clocks());

  // Claimed just inside its life: still works.
  Pairing early = request(m);
  ASSERT_TRUE(approve(m, early.id));
  clock.advance(std::chrono::milliseconds(179'999));
  EXPECT_EQ(m.claim_pairing(early.id, bytes_of(early.secret)).kind, Kind::Token);

  // Approved in time, claimed at exactly 180 s: pruned first, denied.
  Pairing late = request(m);
  ASSERT_TRUE(approve(m, late.id));
  clock.advance(std::chrono::seconds(180));
  EXPECT_EQ(m.claim_pairing(late.id, bytes_of(late.secret)).kind, Kind::Denied);

  // Approving too late is refused the same way.
  Pairing stale = request(m);
  clock.advance(std::chrono::seconds(181));
  EXPECT_FALSE(approve(m, stale.id));

  // Declining does not prune: an old pairing nobody pruned can still be declined.
  Pairing old = request(m);
  clock.advance(std::chrono::seconds(200));
  EXPECT_TRUE(m.decline_pairing(old.id));
}

TEST(PairingManager, PendingPairingsAreCapped) {
  FakeClocks clock;
  PairingManager m(std::nullopt, clock.clocks());
  for (std::size_t i = 0; i < PairingManager::kMaxPendingPairings; ++i)
    ASSERT_TRUE(m.request_pairing(sha256("x"), "CODE", false));
  auto refused = m.request_pairing(sha256("x"), "CODE", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "too many pending pairing requests");
  // Expired ones make room again.
  clock.advance(std::chrono::seconds(180));
  EXPECT_TRUE(m.request_pairing(sha256("x"), "CODE", false));
  EXPECT_EQ(m.pending_count(), 1u);
}

TEST(PairingManager, VaultScopeTravelsToTheGrant) {
  FakeClocks clock;
  PairingManager m(std::nullopt, clock.clocks());
  Pairing p = request(m, "vault-secret", true);
  ASSERT_TRUE(approve(m, p.id));
  const std::string token = claim_token(m, p);
  EXPECT_EQ(m.scope_for_token(token), TokenScope{true});
  EXPECT_EQ(m.scope_for_token(token + "x"), std::nullopt);
}

TEST(PairingManager, ListIsNewestFirstAndRevokeForgetsTheToken) {
  FakeClocks clock;
  PairingManager m(std::nullopt, clock.clocks());
  EXPECT_TRUE(m.list_grants().empty());
  std::vector<std::string> tokens;
  for (std::uint64_t at : {100u, 300u, 200u}) {
    clock.set_unix(at);
    Pairing p = request(m, "secret" + std::to_string(at));
    ASSERT_TRUE(approve(m, p.id));
    tokens.push_back(claim_token(m, p));
  }
  auto grants = m.list_grants();
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(grants[0].granted_at, 300u);
  EXPECT_EQ(grants[1].granted_at, 200u);
  EXPECT_EQ(grants[2].granted_at, 100u);

  EXPECT_EQ(m.revoke_grant("no-such-grant"), false);
  EXPECT_EQ(m.revoke_grant(grant_id_for_token(tokens[0])), true);
  EXPECT_EQ(m.revoke_grant(grant_id_for_token(tokens[0])), false);
  EXPECT_EQ(m.scope_for_token(tokens[0]), std::nullopt);
  EXPECT_EQ(m.list_grants().size(), 2u);
}

// ---------------------------------------------------------------------------
// Grants file

TEST(GrantsFile, WrittenFormIsIndentedWithoutFinalNewline) {
  EXPECT_EQ(write_grant_file({}), "{\n  \"grants\": []\n}");
  EXPECT_EQ(write_grant_file({Grant{"ab", TokenScope{true}, 7}}),
            "{\n"
            "  \"grants\": [\n"
            "    {\n"
            "      \"id\": \"ab\",\n"
            "      \"scope\": {\n"
            "        \"vault\": true\n"
            "      },\n"
            "      \"granted_at\": 7\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(GrantsFile, ReadingRules) {
  struct Case {
    std::string text;
    bool readable;
    std::vector<Grant> grants;
  };
  const std::vector<Case> cases = {
      {"{}", true, {}},
      {"{\"grants\": []}", true, {}},
      {"{\"grants\": [{\"id\": \"a\"}]}", true, {{"a", {false}, 0}}},
      {"{\"grants\": [{\"id\": \"a\", \"x\": 1, \"scope\": {\"vault\": true, \"y\": []}}], \"z\": "
       "0}",
       true,
       {{"a", {true}, 0}}},
      {"[[[\"a\", {\"vault\": true}, 5]]]", true, {{"a", {true}, 5}}},
      {"[[[\"a\"]]]", true, {{"a", {false}, 0}}},
      {"{\"grants\": [{\"id\": \"a\", \"granted_at\": 18446744073709551615}]}",
       true,
       {{"a", {false}, 18446744073709551615u}}},
      {"", false, {}},
      {"{\"grants\": null}", false, {}},
      {"{\"grants\": [{\"scope\": {\"vault\": true}}]}", false, {}},
      {"{\"grants\": [{\"id\": \"a\", \"scope\": {}}]}", false, {}},
      {"{\"grants\": [], \"grants\": []}", false, {}},
      {"{\"grants\": [{\"id\": \"a\", \"granted_at\": -1}]}", false, {}},
      {"{\"grants\": [{\"id\": \"a\", \"granted_at\": 1.5}]}", false, {}},
      {"{\"grants\": [{\"id\": \"a\", \"granted_at\": 1e3}]}", false, {}},
      {"{\"grants\": [{\"id\": \"a\", \"granted_at\": 18446744073709551616}]}", false, {}},
      {"{\"grants\": [{\"id\": \"a\", \"scope\": {\"vault\": 1}}]}", false, {}},
      {"[[[\"a\", {\"vault\": true}, 5, 6]]]", false, {}},
      {"{} x", false, {}},
  };
  for (const Case& c : cases) {
    auto file = read_grant_file(c.text);
    ASSERT_EQ(file.has_value(), c.readable) << c.text;
    if (file) {
      EXPECT_EQ(file->grants, c.grants) << c.text;
    }
  }
}

TEST(GrantsFile, LoadWarnsOnlyForUnreadableFiles) {
  TempDir dir;
  const fs::path path = dir.path() / "extension-grants.json";
  log::TestSink sink(log::Level::Warn);

  auto missing = load_extension_grants(path);
  EXPECT_TRUE(missing->list_grants().empty());
  EXPECT_FALSE(missing->refused_at_start());
  EXPECT_TRUE(sink.events().empty());

  // What does not decode is kept aside whole, so that no save writes over it.
  write_text(path, "");
  auto empty = load_extension_grants(path);
  EXPECT_TRUE(empty->list_grants().empty());
  auto events = sink.events_for(kPairingLogTarget);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0].message, ::testing::StartsWith("ignoring unreadable extension grant file " +
                                                       path.string() + ": "));
  EXPECT_EQ(events[1].message, "kept the refused extension grant file " + path.string() + " as " +
                                   path.string() + ".refused");
  ASSERT_TRUE(empty->refused_at_start());
  EXPECT_EQ(empty->refused_at_start()->kept_as, fs::path(path.string() + ".refused"));
  EXPECT_FALSE(fs::exists(path));

  // One bad grant spoils the whole file; the next free name keeps it.
  sink.clear();
  const std::string bad = "{\"grants\": [{\"id\": \"good\"}, {\"scope\": {\"vault\": false}}]}";
  write_text(path, bad);
  auto spoilt = load_extension_grants(path);
  EXPECT_TRUE(spoilt->list_grants().empty());
  EXPECT_EQ(sink.events().size(), 2u);
  EXPECT_EQ(read_file(path.string() + ".refused-2").value_or(""), bad);
  EXPECT_EQ(read_file(path.string() + ".refused").value_or("?"), "");

  // A later grant with the same id replaces the earlier one.
  sink.clear();
  write_text(path,
             "{\"grants\": [{\"id\": \"a\", \"granted_at\": 1}, {\"id\": \"a\", \"granted_at\": 2, "
             "\"scope\": {\"vault\": true}}]}");
  auto dup = load_extension_grants(path);
  EXPECT_EQ(dup->list_grants(), (std::vector<Grant>{{"a", {true}, 2}}));
  EXPECT_FALSE(dup->refused_at_start());
  EXPECT_TRUE(sink.events().empty());
}

// Whatever stands at the grants file's path is read without waiting on it
// and within a bound; what is no grants file is named, gives no grants and
// is kept aside as it was.
TEST(GrantsFile, WhatIsNoRegularFileOfBoundedSizeGivesNoGrants) {
  TempDir dir;
  const fs::path good = dir.path() / "good.json";
  write_text(good, "{\"grants\": [{\"id\": \"a\"}]}");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::size_t grants;
    bool warned;
    fs::file_type kept;  // not_found: nothing kept aside
  };
  const std::vector<Case> cases = {
      // Opening a FIFO for reading would wait for a writer for ever.
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0, true,
       fs::file_type::fifo},
      // Read to its end, it would take all memory.
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 0,
       true, fs::file_type::symlink},
      {"a file past the bound",
       [](const fs::path& p) { write_text(p, std::string(kGrantFileLimit + 1, ' ')); }, 0, true,
       fs::file_type::regular},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, 0, false,
       fs::file_type::not_found},
      {"a link to a grants file", [&good](const fs::path& p) { fs::create_symlink(good, p); }, 1,
       false, fs::file_type::not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / "extension-grants.json";
    const fs::path aside = path.string() + ".refused";
    c.make(path);
    log::TestSink sink(log::Level::Warn);
    auto m = load_extension_grants(path);
    EXPECT_EQ(m->list_grants().size(), c.grants);
    const auto events = sink.events_for(kPairingLogTarget);
    ASSERT_EQ(events.size(), c.warned ? 2u : 0u);
    if (c.warned)
      EXPECT_THAT(events[0].message,
                  ::testing::StartsWith("ignoring unreadable extension grant file " +
                                        path.string() + ": "));
    EXPECT_EQ(fs::symlink_status(aside).type(), c.kept);
    EXPECT_EQ(m->refused_at_start() != nullptr, c.kept != fs::file_type::not_found);
    if (c.kept != fs::file_type::not_found) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
    fs::remove(path);
    fs::remove(aside);
  }
}

TEST(GrantsFile, RoundTripThroughClaimsAndRevocations) {
  TempDir dir;
  const fs::path path = dir.path() / "config" / "tavrin" / "extension-grants.json";
  FakeClocks clock;
  std::vector<std::string> tokens;
  {
    auto m = load_extension_grants(path, clock.clocks());
    for (std::uint64_t at : {100u, 300u, 200u}) {
      clock.set_unix(at);
      Pairing p = request(*m, "secret" + std::to_string(at), at == 300);
      ASSERT_TRUE(approve(*m, p.id));
      // Approval alone writes nothing.
      if (at == 100) {
        EXPECT_FALSE(fs::exists(path));
      }
      tokens.push_back(claim_token(*m, p));
    }
  }
  // The first claim created the folders and a file only its owner may read.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto text = read_file(path);
  ASSERT_TRUE(text);
  // No token is ever written, only digests.
  for (const std::string& t : tokens) EXPECT_EQ(text->find(t), std::string::npos);
  auto file = read_grant_file(*text);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->grants.size(), 3u);
  EXPECT_EQ(file->grants[0].granted_at, 300u);
  EXPECT_EQ(file->grants[1].granted_at, 200u);
  EXPECT_EQ(file->grants[2].granted_at, 100u);

  // A new run recognises the tokens with their scopes.
  auto reloaded = load_extension_grants(path, clock.clocks());
  EXPECT_EQ(reloaded->scope_for_token(tokens[1]), TokenScope{true});
  EXPECT_EQ(reloaded->scope_for_token(tokens[0]), TokenScope{false});

  // Revoking an unknown id writes nothing.
  ::chmod(path.c_str(), 0640);
  EXPECT_EQ(reloaded->revoke_grant("unknown"), false);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  for (const std::string& t : tokens)
    EXPECT_EQ(reloaded->revoke_grant(grant_id_for_token(t)), true);
  EXPECT_EQ(read_file(path).value(), "{\n  \"grants\": []\n}");
  // A rewrite leaves the file to its owner alone, whatever mode it had.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder made for it too.
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

std::vector<std::string> messages_at(const log::TestSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const auto& e : sink.events_for(kPairingLogTarget))
    if (e.level == level) out.push_back(e.message);
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Another user's process that could write the grants file, or put one in its
// place, could grant its own token: only a file and folder (a link's target
// and its folder too) of this user's are read. Where their only fault is
// that group or others may write them (what an earlier version left under
// umask 002: a 0775 folder and a 0664 file; a group-shared 2775 folder),
// they are closed to them, the log says so, and they are read. Anything
// else is kept aside whole with its reason, and the next save writes a file
// of the user's own in its place.
TEST(GrantsFile, TheUsersOwnGrantsAreReadAndAForgedFileIsKeptAside) {
  constexpr uid_t kOther = 65534;
  const bool can_give_away = ::geteuid() == 0;
  TempDir dir;
  const std::string grants = "{\"grants\": [{\"id\": \"a\"}]}";
  // The folder and the file put at its path, each with its mode and owner.
  struct Place {
    unsigned mode;
    bool other_owner = false;
  };
  struct Case {
    std::string name;
    Place folder, file;
    bool linked = false;  // the path is a link, in a folder of the user's alone, to the file
    std::string why;      // empty: read, and left with these modes
    unsigned folder_after = 0, file_after = 0;
    bool saves = true;  // the next claim's grant is saved
  };
  const std::string foreign = "is owned by user 65534, not by this user";
  const std::vector<Case> cases = {
      {"the user's own", {0700}, {0644}, false, "", 0700, 0644},
      {"an earlier version's, under umask 002", {0775}, {0664}, false, "", 0755, 0644},
      {"in a group-shared folder", {02775}, {0664}, false, "", 02755, 0644},
      {"writable by others", {0700}, {0666}, false, "", 0700, 0644},
      {"writable by its group", {0700}, {0620}, false, "", 0700, 0600},
      {"in a folder others may write", {0777}, {0644}, false, "", 0755, 0644},
      {"a link to the user's own", {0700}, {0644}, true, "", 0700, 0644},
      {"a link into a dotfiles folder, under umask 002", {0775}, {0664}, true, "", 0755, 0644},
      {"a link into a folder others may write", {01777}, {0646}, true, "", 01755, 0644},
      {"another user's (or root's, left by sudo)", {0700}, {0644, true}, false, foreign},
      {"a link to another user's", {0700}, {0600, true}, true, foreign},
      {"a link into another user's folder", {0755, true}, {0644}, true, foreign},
      // Kept aside, but no save goes where the next start would refuse it.
      {"in another user's folder", {0700, true}, {0644}, false, foreign, 0, 0, false},
  };
  int n = 0;
  // Each row on its own: one that fails leaves the next to run.
  const auto row = [&](const Case& c) {
    const fs::path folder = dir.path() / ("case" + std::to_string(++n));
    fs::create_directory(folder);
    const fs::path file = folder / "extension-grants.json";
    write_text(file, grants);
    fs::permissions(file, static_cast<fs::perms>(c.file.mode));
    if (c.file.other_owner) ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
    fs::permissions(folder, static_cast<fs::perms>(c.folder.mode));
    if (c.folder.other_owner) ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
    fs::path path = file;
    if (c.linked) {
      const fs::path links = dir.path() / ("links" + std::to_string(n));
      fs::create_directory(links);
      fs::permissions(links, fs::perms::owner_all);
      path = links / "extension-grants.json";
      fs::create_symlink(file, path);
    }
    const fs::path aside = path.string() + ".refused";

    log::TestSink sink(log::Level::Info);
    FakeClocks clock;
    auto m = load_extension_grants(path, clock.clocks());
    const auto warned = messages_at(sink, log::Level::Warn);
    const auto told = messages_at(sink, log::Level::Info);
    if (c.why.empty()) {
      EXPECT_EQ(m->list_grants().size(), 1u);
      EXPECT_TRUE(warned.empty()) << warned[0];
      EXPECT_FALSE(m->refused_at_start());
      EXPECT_EQ(mode_of(folder), c.folder_after);
      EXPECT_EQ(mode_of(file), c.file_after);
      // One line for each place closed to the others.
      const std::size_t closed = (c.folder.mode != c.folder_after) + (c.file.mode != c.file_after);
      ASSERT_EQ(told.size(), closed);
      for (const std::string& line : told)
        EXPECT_THAT(line, ::testing::MatchesRegex("closed the (folder|extension grant file) .* to "
                                                  "group and others' writes \\(mode [0-7]{4}, now "
                                                  "[0-7]{4}\\)"));
    } else {
      EXPECT_TRUE(m->list_grants().empty());
      ASSERT_EQ(warned.size(), 2u);
      EXPECT_THAT(warned[0],
                  ::testing::StartsWith("ignoring extension grant file " + path.string() + ": "));
      EXPECT_THAT(warned[0], ::testing::EndsWith(c.why));
      EXPECT_EQ(warned[1],
                "kept the refused extension grant file " + path.string() + " as " + aside.string());
      ASSERT_TRUE(m->refused_at_start());
      EXPECT_THAT(m->refused_at_start()->reason, ::testing::EndsWith(c.why));
      EXPECT_EQ(m->refused_at_start()->kept_as, aside);
      // Kept as it was: a link stays a link to the same file.
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(aside)), c.linked);
      EXPECT_EQ(read_file(aside).value_or(""), grants);
    }

    // The next claim.
    Pairing p = request(*m);
    ASSERT_TRUE(approve(*m, p.id));
    ClaimOutcome out = m->claim_pairing(p.id, bytes_of(p.secret));
    if (!c.saves) {
      EXPECT_EQ(out.kind, Kind::NotSaved);
      EXPECT_THAT(out.reason, ::testing::HasSubstr(foreign));
      EXPECT_EQ(read_file(aside).value_or(""), grants);
      return;
    }
    ASSERT_EQ(out.kind, Kind::Token) << out.reason;
    auto again = load_extension_grants(path, clock.clocks());
    EXPECT_EQ(again->scope_for_token(out.token), TokenScope{false});
    if (c.why.empty()) {
      // Saved where the link points, the earlier grant with it.
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), c.linked);
      EXPECT_EQ(again->list_grants().size(), 2u);
      EXPECT_EQ(mode_of(file), 0600u);
      return;
    }
    // A file of the user's own in its place; what was refused is untouched.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(again->list_grants().size(), 1u);
    EXPECT_EQ(read_file(aside).value_or(""), grants);
    if (c.linked) {
      EXPECT_EQ(read_file(file).value_or(""), grants);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.folder.other_owner || c.file.other_owner) && !can_give_away) continue;
    row(c);
  }
}

// Runs `body` in a child process, as user nobody where this one is root, so
// that modes bind it as they bind a user, and gives back what it returned.
std::string in_child_as_a_user(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(2);
    const std::string text = body();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return text;
}

std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::Token:
      return "Token";
    case Kind::Pending:
      return "Pending";
    case Kind::Denied:
      return "Denied";
    case Kind::NotSaved:
      return "NotSaved";
  }
  return "?";
}

// A claim answered with a token whose grant was not saved would see the
// token refused after the next start: the token goes out only once its grant
// is saved. Where the save fails the claim fails with the reason, nothing is
// granted, and the pairing stays approved, so the same claim succeeds once
// the save can be made.
TEST(GrantsFile, AClaimWhoseGrantCannotBeSavedFailsWithTheReason) {
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 65534 : ::geteuid();
  struct Case {
    std::string name;
    bool needs_root;      // to give the folder (or file) to root while the claim runs as nobody
    std::string refused;  // a grants file there that the start refuses, kept whole
    std::function<void(const fs::path& folder)> make;
    std::function<void(const fs::path& folder)> mend;  // in the child; none: it stays
    std::string why;                                   // in the reason; empty: saved
    std::string kept_as = "";  // where the refused file ends, after the path
  };
  struct rlimit unlimited {};
  ::getrlimit(RLIMIT_FSIZE, &unlimited);
  const auto own_alone = [](const fs::path& f) { fs::permissions(f, fs::perms::owner_all); };
  const std::string not_read_back =
      "is owned by user 0, not by this user; a file saved there would not be read back";
  const std::string not_moved =
      "the grant file refused at the start is still there and could not be moved aside: "
      "Permission denied";
  const std::vector<Case> cases = {
      {"the user's own folder", false, "", [](const fs::path&) {}, nullptr, ""},
      {"a config folder made by sudo", true, "",
       [](const fs::path& f) {
         ASSERT_EQ(::chown(f.c_str(), 0, 0), 0);
         fs::permissions(f, static_cast<fs::perms>(0755));
       },
       nullptr, not_read_back},
      {"a config folder made by sudo, holding root's grants file", true,
       "{\"grants\": [{\"id\": \"root's\"}]}",
       [](const fs::path& f) {
         ASSERT_EQ(::chown((f / "extension-grants.json").c_str(), 0, 0), 0);
         ASSERT_EQ(::chown(f.c_str(), 0, 0), 0);
         fs::permissions(f, static_cast<fs::perms>(0755));
       },
       nullptr, not_moved},
      // Writable by this user, but the next start would refuse what is saved.
      {"root's folder open to all", true, "",
       [](const fs::path& f) {
         ASSERT_EQ(::chown(f.c_str(), 0, 0), 0);
         fs::permissions(f, static_cast<fs::perms>(01777));
       },
       nullptr, not_read_back},
      {"a read-only folder", false, "",
       [](const fs::path& f) { fs::permissions(f, static_cast<fs::perms>(0555)); }, own_alone,
       "Permission denied"},
      // Mended, the save first moves the refused file aside, never over it.
      {"a read-only folder holding a grants file the start refused", false, "{\"grants\": [",
       [](const fs::path& f) { fs::permissions(f, static_cast<fs::perms>(0555)); }, own_alone,
       not_moved, ".refused"},
      // A full disk as the writer sees it: a write that takes part of the text.
      {"a full disk", false, "", [](const fs::path&) {},
       [unlimited](const fs::path&) { ::setrlimit(RLIMIT_FSIZE, &unlimited); }, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), user, user), 0);
    const fs::path folder = dir.path() / "tavrin";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
    if (!c.refused.empty()) {
      write_text(folder / "extension-grants.json", c.refused);
      fs::permissions(folder / "extension-grants.json",
                      fs::perms::owner_read | fs::perms::owner_write);
      ASSERT_EQ(::chown((folder / "extension-grants.json").c_str(), user, user), 0);
    }
    c.make(folder);
    const fs::path path = folder / "extension-grants.json";
    const bool full_disk = c.name == "a full disk";

    const std::string report = in_child_as_a_user([&]() -> std::string {
      log::TestSink sink(log::Level::Warn);
      FakeClocks clock;
      auto m = load_extension_grants(path, clock.clocks());
      const std::size_t warned_at_start = sink.events().size();
      Pairing p = request(*m);
      if (!m->approve_pairing(p.id).value_or(false)) return "not approved";
      if (full_disk) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = unlimited;
        small.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &small);
      }
      ClaimOutcome first = m->claim_pairing(p.id, bytes_of(p.secret));
      std::string text = "first " + kind_name(first.kind) + " grants " +
                         std::to_string(m->list_grants().size()) + " warned " +
                         std::to_string(sink.events().size() - warned_at_start);
      if (first.kind != Kind::NotSaved) {
        auto reloaded = load_extension_grants(path, clock.clocks());
        return text + " reloaded " + std::to_string(reloaded->scope_for_token(first.token) ? 1 : 0);
      }
      const auto events = sink.events();
      text += "\nreason " + first.reason + "\nlogged " + events.back().message;
      if (!c.mend) return text;
      c.mend(folder);
      ClaimOutcome again = m->claim_pairing(p.id, bytes_of(p.secret));
      auto reloaded = load_extension_grants(path, clock.clocks());
      return text + "\nagain " + kind_name(again.kind) + " reloaded " +
             std::to_string(reloaded->scope_for_token(again.token) ? 1 : 0);
    });

    if (c.why.empty()) {
      EXPECT_EQ(report, "first Token grants 1 warned 0 reloaded 1");
      continue;
    }
    const auto lines = [&] {
      std::vector<std::string> out;
      std::istringstream in(report);
      for (std::string line; std::getline(in, line);) out.push_back(line);
      return out;
    }();
    if (lines.size() < 3) {
      ADD_FAILURE() << "answered as made: " << report;
      continue;
    }
    EXPECT_EQ(lines[0], "first NotSaved grants 0 warned 1");
    const std::string reason = "could not save extension grants to " + path.string() + ": ";
    EXPECT_THAT(lines[1], ::testing::StartsWith("reason " + reason));
    EXPECT_THAT(lines[1], ::testing::EndsWith(c.why));
    EXPECT_EQ(lines[2], "logged " + lines[1].substr(7));
    if (c.mend) {
      EXPECT_EQ(lines.size(), 4u) << report;
      EXPECT_EQ(lines.back(), "again Token reloaded 1");
    }
    if (!c.refused.empty()) {
      EXPECT_EQ(read_file(path.string() + c.kept_as).value_or(""), c.refused);
    }
  }
}

// The neighbour of a failed claim's save: a revocation that could not be
// saved would see the grant come back at the next start, so it is not made.
TEST(GrantsFile, ARevocationThatCannotBeSavedKeepsTheGrant) {
  TempDir dir;
  const fs::path folder = dir.path() / "tavrin";
  const fs::path path = folder / "extension-grants.json";
  FakeClocks clock;
  auto m = load_extension_grants(path, clock.clocks());
  Pairing p = request(*m);
  ASSERT_TRUE(approve(*m, p.id));
  const std::string token = claim_token(*m, p);
  const std::string saved = read_file(path).value();

  // The folder's place taken by a plain file: no save can be made there.
  fs::rename(folder, dir.path() / "moved");
  write_text(folder, "x");
  log::TestSink sink(log::Level::Warn);
  auto revoked = m->revoke_grant(grant_id_for_token(token));
  ASSERT_FALSE(revoked);
  EXPECT_THAT(revoked.error().text(),
              ::testing::StartsWith("could not save extension grants to " + path.string() + ": "));
  EXPECT_EQ(m->scope_for_token(token), TokenScope{false});
  EXPECT_EQ(m->list_grants().size(), 1u);
  EXPECT_EQ(sink.events_for(kPairingLogTarget).size(), 1u);

  fs::remove(folder);
  fs::rename(dir.path() / "moved", folder);
  EXPECT_EQ(read_file(path).value_or(""), saved);
  EXPECT_EQ(m->revoke_grant(grant_id_for_token(token)), true);
  EXPECT_FALSE(load_extension_grants(path, clock.clocks())->scope_for_token(token));
}

TEST(GrantsFile, ManagerWithoutPathNeverTouchesFiles) {
  auto m = new_pairing_manager();
  EXPECT_FALSE(m->grants_path());
  Pairing p = request(*m);
  ASSERT_TRUE(approve(*m, p.id));
  const std::string token = claim_token(*m, p);
  EXPECT_EQ(m->revoke_grant(grant_id_for_token(token)), true);
}

TEST(GrantsFile, StartupUsesTheConfigFolderOrWarns) {
  TempDir dir;
  test::ScopedEnv env({"XDG_CONFIG_HOME", "HOME"});
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto m = pairing_manager_at_startup();
  ASSERT_TRUE(m->grants_path());
  EXPECT_EQ(*m->grants_path(), dir.path() / "tavrin" / "extension-grants.json");

  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  log::TestSink sink(log::Level::Warn);
  auto without = pairing_manager_at_startup();
  // With no home at all the password database may still name one.
  if (!without->grants_path()) {
    auto events = sink.events_for("tavrin_lib");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message,
              "extension grants will not persist: failed to get config directory");
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::proxy
