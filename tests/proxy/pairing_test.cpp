#include "proxy/pairing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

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

  EXPECT_FALSE(m.revoke_grant("no-such-grant"));
  EXPECT_TRUE(m.revoke_grant(grant_id_for_token(tokens[0])));
  EXPECT_FALSE(m.revoke_grant(grant_id_for_token(tokens[0])));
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
  EXPECT_TRUE(sink.events().empty());

  write_text(path, "");
  auto empty = load_extension_grants(path);
  EXPECT_TRUE(empty->list_grants().empty());
  auto events = sink.events_for(kPairingLogTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].message, ::testing::StartsWith("ignoring unreadable extension grant file " +
                                                       path.string() + ": "));

  // One bad grant spoils the whole file.
  sink.clear();
  write_text(path, "{\"grants\": [{\"id\": \"good\"}, {\"scope\": {\"vault\": false}}]}");
  EXPECT_TRUE(load_extension_grants(path)->list_grants().empty());
  EXPECT_EQ(sink.events().size(), 1u);

  // A later grant with the same id replaces the earlier one.
  sink.clear();
  write_text(path,
             "{\"grants\": [{\"id\": \"a\", \"granted_at\": 1}, {\"id\": \"a\", \"granted_at\": 2, "
             "\"scope\": {\"vault\": true}}]}");
  auto dup = load_extension_grants(path);
  EXPECT_EQ(dup->list_grants(), (std::vector<Grant>{{"a", {true}, 2}}));
  EXPECT_TRUE(sink.events().empty());
}

// Whatever stands at the grants file's path is read without waiting on it
// and within a bound; what is no grants file is named and gives no grants.
TEST(GrantsFile, WhatIsNoRegularFileOfBoundedSizeGivesNoGrants) {
  TempDir dir;
  const fs::path good = dir.path() / "good.json";
  write_text(good, "{\"grants\": [{\"id\": \"a\"}]}");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::size_t grants;
    bool warned;
  };
  const std::vector<Case> cases = {
      // Opening a FIFO for reading would wait for a writer for ever.
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0, true},
      // Read to its end, it would take all memory.
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 0,
       true},
      {"a file past the bound",
       [](const fs::path& p) { write_text(p, std::string(kGrantFileLimit + 1, ' ')); }, 0, true},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, 0, false},
      {"a link to a grants file", [&good](const fs::path& p) { fs::create_symlink(good, p); }, 1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / "extension-grants.json";
    c.make(path);
    log::TestSink sink(log::Level::Warn);
    EXPECT_EQ(load_extension_grants(path)->list_grants().size(), c.grants);
    const auto events = sink.events_for(kPairingLogTarget);
    ASSERT_EQ(events.size(), c.warned ? 1u : 0u);
    if (c.warned)
      EXPECT_THAT(events[0].message,
                  ::testing::StartsWith("ignoring unreadable extension grant file " +
                                        path.string() + ": "));
    fs::remove(path);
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
  EXPECT_FALSE(reloaded->revoke_grant("unknown"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  for (const std::string& t : tokens) EXPECT_TRUE(reloaded->revoke_grant(grant_id_for_token(t)));
  EXPECT_EQ(read_file(path).value(), "{\n  \"grants\": []\n}");
  // A rewrite leaves the file to its owner alone, whatever mode it had.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder made for it too.
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Another user's process that could write the grants file, or put one in its
// place, could grant its own token: only a file and folder (a link's target
// and its folder too) of this user's, writable by nobody else, is read, and
// the log says why another is not.
TEST(GrantsFile, OnlyAFileNoOtherUserCouldWriteIsRead) {
  constexpr uid_t kOther = 65534;
  const bool can_give_away = ::geteuid() == 0;
  TempDir dir;
  const std::string grants = "{\"grants\": [{\"id\": \"a\"}]}";
  // The folder and the file put at its path, each with its mode and owner.
  struct Place {
    fs::perms mode;
    bool other_owner = false;
  };
  struct Case {
    std::string name;
    Place folder, file;
    bool linked = false;  // the path is a link, in a good folder, to the file
    std::string why;      // empty: read
  };
  const Place own_folder{fs::perms::owner_all};
  const Place own_file{static_cast<fs::perms>(0644)};
  const std::vector<Case> cases = {
      {"the user's own", own_folder, own_file, false, ""},
      {"writable by others",
       own_folder,
       {static_cast<fs::perms>(0666)},
       false,
       "is writable by group or others (mode 0666)"},
      {"writable by its group",
       own_folder,
       {static_cast<fs::perms>(0620)},
       false,
       "is writable by group or others (mode 0620)"},
      {"in a folder others may write",
       {static_cast<fs::perms>(0777)},
       own_file,
       false,
       "is writable by group or others (mode 0777)"},
      {"another user's",
       own_folder,
       {static_cast<fs::perms>(0644), true},
       false,
       "is owned by user 65534, not by this user"},
      {"in another user's folder",
       {fs::perms::owner_all, true},
       own_file,
       false,
       "is owned by user 65534, not by this user"},
      {"a link to the user's own", own_folder, own_file, true, ""},
      {"a link to a file others may write",
       own_folder,
       {static_cast<fs::perms>(0646)},
       true,
       "is writable by group or others (mode 0646)"},
      {"a link to another user's",
       own_folder,
       {static_cast<fs::perms>(0600), true},
       true,
       "is owned by user 65534, not by this user"},
      {"a link into a folder others may write",
       {static_cast<fs::perms>(01777)},
       own_file,
       true,
       "is writable by group or others (mode 1777)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.folder.other_owner || c.file.other_owner) && !can_give_away) continue;
    const fs::path folder = dir.path() / ("case" + std::to_string(++n));
    fs::create_directory(folder);
    const fs::path file = folder / "extension-grants.json";
    write_text(file, grants);
    fs::permissions(file, c.file.mode);
    if (c.file.other_owner) ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
    fs::permissions(folder, c.folder.mode);
    if (c.folder.other_owner) ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
    fs::path path = file;
    if (c.linked) {
      const fs::path links = dir.path() / ("links" + std::to_string(n));
      fs::create_directory(links);
      fs::permissions(links, fs::perms::owner_all);
      path = links / "extension-grants.json";
      fs::create_symlink(file, path);
    }

    log::TestSink sink(log::Level::Warn);
    FakeClocks clock;
    auto m = load_extension_grants(path, clock.clocks());
    const auto events = sink.events_for(kPairingLogTarget);
    if (c.why.empty()) {
      EXPECT_EQ(m->list_grants().size(), 1u);
      EXPECT_TRUE(events.empty());
      continue;
    }
    EXPECT_TRUE(m->list_grants().empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].message,
                ::testing::StartsWith("ignoring extension grant file " + path.string() + ": "));
    EXPECT_THAT(events[0].message, ::testing::EndsWith(c.why));

    // The next save replaces what was refused with the user's own 0600 file,
    // and closes a folder of the user's own to the others, so it reads back.
    if (c.linked || c.folder.other_owner) continue;
    Pairing p = request(*m);
    ASSERT_TRUE(approve(*m, p.id));
    const std::string token = claim_token(*m, p);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    EXPECT_EQ(load_extension_grants(path, clock.clocks())->scope_for_token(token),
              TokenScope{false});
  }
}

TEST(GrantsFile, FailedSaveKeepsGrantsInMemory) {
  TempDir dir;
  // A plain file where the folder should be: the folder cannot be made.
  write_text(dir.path() / "blocker", "x");
  const fs::path path = dir.path() / "blocker" / "extension-grants.json";
  FakeClocks clock;
  log::TestSink sink(log::Level::Warn);
  auto m = load_extension_grants(path, clock.clocks());
  Pairing p = request(*m);
  ASSERT_TRUE(approve(*m, p.id));
  const std::string token = claim_token(*m, p);
  EXPECT_EQ(m->scope_for_token(token), TokenScope{false});
  auto events = sink.events_for(kPairingLogTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].message,
              ::testing::StartsWith("could not save extension grants to " + path.string() + ": "));
  EXPECT_EQ(events[0].message.find(token), std::string::npos);
}

TEST(GrantsFile, ManagerWithoutPathNeverTouchesFiles) {
  auto m = new_pairing_manager();
  EXPECT_FALSE(m->grants_path());
  Pairing p = request(*m);
  ASSERT_TRUE(approve(*m, p.id));
  const std::string token = claim_token(*m, p);
  EXPECT_TRUE(m->revoke_grant(grant_id_for_token(token)));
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
