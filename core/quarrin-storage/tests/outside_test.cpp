// What another program of the user does to the store's file while the store has it open (bytes
// written into it, the file replaced, removed or an older copy put back), what the store serves
// then, what it puts back and what it names; and that its own writes never read as any of these.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal.hpp"
#include "test_util.hpp"

using namespace quarrin::storage;
using namespace quarrin::storage::testing;
using quarrin::protocol::HostEnv;
using quarrin::protocol::McpPolicyOverride;
using Change = StoreFileNotice::Change;

namespace {

NewAuditLogEntry call(int i) {
  NewAuditLogEntry e;
  e.timestamp_ms = 100 * i;
  e.client_name = "claude";
  e.transport = "stdio";
  e.tool_name = "exec_command";
  e.raw_input = "uptime " + std::to_string(i);
  e.host_id = "prod";
  return e;
}

// "prod" (production, agents refused above L1 by its policy) and "dev" (open to agents), and five
// audit rows, written and the store closed, so all of it stands in the file itself.
void make_store(const std::string& path) {
  Storage s = Storage::open(path);
  auto prod = ssh_input("prod-db", "prod");
  prod.env = HostEnv::Prod;
  prod.mcp_policy_override = McpPolicyOverride::ReadonlyOnly;
  s.create_host(prod);
  auto dev = ssh_input("dev-box", "dev");
  dev.mcp_enabled = true;
  s.create_host(dev);
  for (int i = 1; i <= 5; ++i) s.append_audit_log(call(i));
}

// Another store's log whose first two rows are make_store's and whose rows 3 to 5 differ, each
// sealed on its own.
void make_other_log(const std::string& path) {
  Storage other = Storage::open(path);
  for (int i = 1; i <= 5; ++i) {
    auto e = call(i);
    if (i >= 3) e.decision = quarrin::protocol::PolicyDecision::UserApproved;
    other.append_audit_log(e);
  }
}

std::string fields_of(const HeldHost& h) {
  std::string out;
  for (const auto& f : h.fields) out += (out.empty() ? "" : " ") + f.name + ":" + f.found + ">" + f.kept;
  return out;
}

const std::string kUnlockAudit = "DROP TRIGGER trg_audit_no_update; DROP TRIGGER trg_audit_no_delete; ";
const std::string kLockAudit =
    "; CREATE TRIGGER trg_audit_no_update BEFORE UPDATE ON mcp_audit_logs BEGIN SELECT RAISE(ABORT, 'the MCP audit "
    "log is append-only'); END; CREATE TRIGGER trg_audit_no_delete BEFORE DELETE ON mcp_audit_logs BEGIN SELECT "
    "RAISE(ABORT, 'the MCP audit log is append-only'); END;";

// Raw bytes that change a host's environment, AI access or policy while the store is open: the
// host is served at the safer value at once (the file check reads the file), the safer values go
// back into the file, and the host is named with what was found and what is kept.
TEST(OutsideWrites, AHostChangedUnderneathIsHeldAtTheSaferValueAndNamed) {
  struct Case {
    std::string sql;
    std::string id;
    HostEnv env;
    bool mcp_enabled;
    std::optional<McpPolicyOverride> policy;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"UPDATE hosts SET env = 'dev' WHERE id = 'prod'", "prod", HostEnv::Prod, false, McpPolicyOverride::ReadonlyOnly,
       "env:dev>prod"},
      {"UPDATE hosts SET mcp_enabled = 1 WHERE id = 'prod'", "prod", HostEnv::Prod, false,
       McpPolicyOverride::ReadonlyOnly, "mcp_enabled:true>false"},
      {"UPDATE hosts SET mcp_policy_override = NULL, env = 'local' WHERE id = 'prod'", "prod", HostEnv::Prod, false,
       McpPolicyOverride::ReadonlyOnly, "env:local>prod mcp_policy_override:none>readonly_only"},
      {"UPDATE hosts SET mcp_policy_override = 'standard' WHERE id = 'dev'", "dev", HostEnv::Dev, true, std::nullopt,
       "mcp_policy_override:standard>none"},
      {"UPDATE hosts SET mcp_policy_override = 'strict_approve' WHERE id = 'prod'", "prod", HostEnv::Prod, false,
       McpPolicyOverride::ReadonlyOnly, "mcp_policy_override:strict_approve>readonly_only"},
      // Made safer underneath: taken as found, and still named.
      {"UPDATE hosts SET env = 'prod', mcp_enabled = 0, mcp_policy_override = 'readonly_only' WHERE id = 'dev'", "dev",
       HostEnv::Prod, false, McpPolicyOverride::ReadonlyOnly,
       "env:prod>prod mcp_enabled:false>false mcp_policy_override:readonly_only>readonly_only"},
      // A host no process of the store wrote, open to agents: kept from them.
      {"INSERT INTO hosts (id, name, hostname, username, auth_type, mcp_enabled, created_at, updated_at) "
       "VALUES ('new', 'planted', 'h.example', 'ops', 'agent', 1, 1, 1)",
       "new", HostEnv::Dev, false, std::nullopt, "mcp_enabled:true>false"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("quarrin.db");
    make_store(path);
    {
      Storage s = Storage::open(path);
      int told = 0;
      s.on_outside_change([&] { ++told; });
      EXPECT_GT(write_raw_edit(path, c.sql), 0u) << c.sql;
      s.check_file();
      const auto found = s.outside_changes();
      ASSERT_EQ(found.hosts.size(), 1u) << c.sql;
      EXPECT_EQ(found.hosts[0].id, c.id);
      EXPECT_EQ(fields_of(found.hosts[0]), c.fields) << c.sql;
      ASSERT_EQ(found.file.size(), 1u);
      EXPECT_EQ(found.file[0].change, Change::Written);
      EXPECT_GT(told, 0);

      const auto host = s.get_host(c.id);
      ASSERT_TRUE(host) << c.sql;
      EXPECT_EQ(host->env, c.env) << c.sql;
      EXPECT_EQ(host->mcp_enabled, c.mcp_enabled) << c.sql;
      EXPECT_EQ(host->mcp_policy_override, c.policy) << c.sql;
      EXPECT_EQ(s.resolve_jump_chain(c.id).back().env, c.env);
      std::vector<std::string> open_to_agents;
      for (const auto& h : s.list_hosts(std::nullopt, std::nullopt, std::nullopt, true)) open_to_agents.push_back(h.id);
      EXPECT_EQ(std::count(open_to_agents.begin(), open_to_agents.end(), c.id), c.mcp_enabled ? 1 : 0) << c.sql;
      EXPECT_EQ(s.list_hosts(std::nullopt, HostEnv::Dev).size() + s.list_hosts(std::nullopt, HostEnv::Prod).size() +
                    s.list_hosts(std::nullopt, HostEnv::Local).size(),
                s.list_hosts().size());
      // Named once: reads after it find the file as the store put it back.
      EXPECT_EQ(s.outside_changes().hosts.size(), 1u);
    }
    // The file keeps the safer values for the next start.
    const std::string policy = c.policy ? std::string(quarrin::protocol::wire_name(*c.policy)) : "NULL";
    EXPECT_EQ(RawDb(path).query("SELECT env, mcp_enabled, COALESCE(mcp_policy_override, 'NULL') FROM hosts WHERE id "
                                "= '" +
                                c.id + "'"),
              std::string(quarrin::protocol::wire_name(c.env)) + "|" + (c.mcp_enabled ? "1" : "0") + "|" + policy)
        << c.sql;
  }
}

// A read that meets the changed row first (an agent's call, before any look at the file) holds it
// just the same, and so does a sync merge, which neither takes the changed value as this device's
// nor writes it.
TEST(OutsideWrites, EveryReadHoldsAChangedHost) {
  TempDir dir;
  const std::string path = dir.file("quarrin.db");
  make_store(path);
  {
    Storage s = Storage::open(path);
    write_raw_edit(path, "UPDATE hosts SET env = 'dev', mcp_enabled = 1 WHERE id = 'prod'");
    auto host = s.get_host("prod");
    EXPECT_EQ(host->env, HostEnv::Prod);
    EXPECT_FALSE(host->mcp_enabled);
    EXPECT_EQ(fields_of(s.outside_changes().hosts.at(0)), "env:dev>prod mcp_enabled:true>false");
    EXPECT_TRUE(s.list_hosts(std::nullopt, std::nullopt, std::nullopt, true).size() == 1);
  }
  {
    Storage s = Storage::open(path);
    write_raw_edit(path, "UPDATE hosts SET env = 'dev' WHERE id = 'prod'");
    SyncSnapshot snap;
    Host incoming = *s.get_host("dev");
    incoming.name = "renamed on another device";
    incoming.updated_at += 10;
    Host prod = *s.get_host("prod");
    prod.env = HostEnv::Dev;
    prod.updated_at += 10;
    snap.hosts = {incoming, prod};
    s.apply_sync_snapshot(snap);
    EXPECT_EQ(s.get_host("prod")->env, HostEnv::Prod);
    EXPECT_EQ(s.get_host("dev")->name, "renamed on another device");
  }
}

// The store's own writes, from several threads while others read, never read as another
// program's: nothing is named and nothing held.
TEST(OutsideWrites, TheStoresOwnWritesAreNeverTakenForAnotherProgram) {
  TempDir dir;
  const std::string path = dir.file("quarrin.db");
  make_store(path);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  Storage s = Storage::open(path);
  EXPECT_TRUE(std::filesystem::exists(path + "-wal")) << "after open";
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      s.list_hosts();
      s.get_host("prod");
      s.query_audit_logs({.limit = 3});
    }
  });
  for (int i = 0; i < 150; ++i) {
    auto in = ssh_input("prod-db", "prod");
    in.env = i % 2 ? HostEnv::Dev : HostEnv::Prod;
    in.mcp_enabled = i % 3 == 0;
    in.mcp_policy_override = i % 2 ? std::nullopt : std::optional(McpPolicyOverride::StrictApprove);
    s.update_host("prod", in);
    s.create_host(ssh_input("h" + std::to_string(i), "h" + std::to_string(i)));
    if (i % 5 == 0) s.delete_host("h" + std::to_string(i - 1));
    s.append_audit_log(call(10 + i));
    if (i % 30 == 0) s.check_file();
  }
  s.import_ssh_config("Host imported\n  HostName 10.0.0.9\n  User ops\n", std::nullopt);
  SyncSnapshot snap;
  Host synced = *s.get_host("dev");
  synced.updated_at += 100;
  synced.env = HostEnv::Stg;
  snap.hosts = {synced};
  s.apply_sync_snapshot(snap);
  stop = true;
  reader.join();
  s.check_file();
  for (const auto& h : s.outside_changes().hosts) ADD_FAILURE() << h.id << " " << fields_of(h);
  for (const auto& f : s.outside_changes().file) ADD_FAILURE() << "file " << static_cast<int>(f.change);
  if (s.outside_changes().audit_changed_after) ADD_FAILURE() << "audit " << *s.outside_changes().audit_changed_after;
  EXPECT_TRUE(s.outside_changes().empty());
  EXPECT_EQ(s.check_audit_log(), std::nullopt);
  EXPECT_EQ(chain_of(s.query_audit_logs({.limit = 2})), "154 155");
}

// A raw edit of an audit row reads as changed in the next answer, without a new start; a row
// rewritten with a seal of its own (its link and every later row's made to match) too, by what the
// store knows of the seals it walked.
TEST(OutsideWrites, AnAuditRowEditedWhileOpenReadsAsChanged) {
  struct Case {
    std::string sql;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {kUnlockAudit + "UPDATE mcp_audit_logs SET raw_input = 'rm -rf /' WHERE id = 3" + kLockAudit,
       "1 2 3! 4 5 after 2"},
      // Rows 3 to 5 of another log whose first two rows are the same: every seal holds on its own.
      {kUnlockAudit + "DELETE FROM mcp_audit_logs WHERE id >= 3; INSERT INTO mcp_audit_logs SELECT * FROM other." +
           "mcp_audit_logs WHERE id >= 3" + kLockAudit,
       "1 2 3! 4! 5! after 2"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("quarrin.db");
    make_store(path);
    make_other_log(dir.file("other.db"));
    Storage s = Storage::open(path);
    EXPECT_EQ(s.check_audit_log(), std::nullopt);
    EXPECT_EQ(chain_of(s.query_audit_logs({})), "1 2 3 4 5");
    write_raw_edit(path, "ATTACH '" + dir.file("other.db") + "' AS other; " + c.sql);
    s.append_audit_log(call(6));
    EXPECT_EQ(chain_of(s.query_audit_logs({.until_ms = 500})), c.chain) << c.sql;
    EXPECT_EQ(s.outside_changes().audit_changed_after, 2);
  }
}

// The audit view's first page after a start does not wait for the whole log's check: it checks
// its own rows, and says what the whole log holds once the check has run.
TEST(OutsideWrites, TheFirstPageChecksItsRowsAndTheWholeLogFollows) {
  TempDir dir;
  const std::string path = dir.file("quarrin.db");
  make_store(path);
  RawDb(path).exec(kUnlockAudit + "UPDATE mcp_audit_logs SET tool_name = 'x' WHERE id = 1" + kLockAudit);
  Storage s = Storage::open(path);
  int told = 0;
  s.on_outside_change([&] { ++told; });
  const auto first = s.query_audit_logs({.limit = 2});
  EXPECT_EQ(chain_of(first), "4 5");
  EXPECT_FALSE(first.whole_log_checked);
  EXPECT_EQ(s.check_audit_log(), 0);
  EXPECT_EQ(told, 1);
  const auto again = s.query_audit_logs({.limit = 2});
  EXPECT_EQ(chain_of(again), "4 5 after 0");
  EXPECT_TRUE(again.whole_log_checked);
}

// Another file put in the store's place (a copy edited and moved over it, or the file removed):
// the store puts its own copy back, with what it wrote since, and keeps the other file beside it.
TEST(OutsideWrites, AReplacedOrRemovedFileIsPutBack) {
  for (const Change change : {Change::Replaced, Change::Removed}) {
    TempDir dir;
    const std::string path = dir.file("quarrin.db");
    make_store(path);
    std::optional<std::string> kept_as;
    {
      Storage s = Storage::open(path);
      const std::string copy = dir.file("edited.db");
      std::filesystem::copy_file(path, copy);
      RawDb(copy).exec("UPDATE hosts SET env = 'dev' WHERE id = 'prod'");
      if (change == Change::Replaced) {
        ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
      } else {
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
      }
      // Written to the store's own file after it was moved away.
      s.append_audit_log(call(6));
      s.check_file();
      const auto found = s.outside_changes();
      ASSERT_EQ(found.file.size(), 1u);
      EXPECT_EQ(found.file[0].change, change);
      EXPECT_EQ(found.file[0].error, std::nullopt);
      kept_as = found.file[0].kept_as;
      EXPECT_EQ(kept_as.has_value(), change == Change::Replaced);
      // The store goes on, on its file again.
      s.append_audit_log(call(7));
      EXPECT_EQ(chain_of(s.query_audit_logs({})), "1 2 3 4 5 6 7");
      EXPECT_EQ(s.get_host("prod")->env, HostEnv::Prod);
      s.check_file();
      EXPECT_EQ(s.outside_changes().file.size(), 1u);
    }
    EXPECT_EQ(RawDb(path).query("SELECT env FROM hosts WHERE id = 'prod'"), "prod");
    EXPECT_EQ(RawDb(path).query("SELECT COUNT(*) FROM mcp_audit_logs"), "7");
    if (kept_as) {
      EXPECT_EQ(RawDb(*kept_as).query("SELECT env FROM hosts WHERE id = 'prod'"), "dev");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(chain_of(Storage::open(path).query_audit_logs({})), "1 2 3 4 5 6 7");
  }
}

// An older copy put back over the file in place (cp): the rows it lacks read as removed after its
// last, and a host it holds at a lower protection is held.
TEST(OutsideWrites, AnOlderCopyPutBackInPlaceIsSeen) {
  TempDir dir;
  const std::string path = dir.file("quarrin.db");
  const std::string older = dir.file("older.db");
  make_store(path);
  std::filesystem::copy_file(path, older);
  RawDb(older).exec("UPDATE hosts SET env = 'stg' WHERE id = 'prod'");
  {
    Storage s = Storage::open(path);
    s.append_audit_log(call(6));
    s.append_audit_log(call(7));
  }
  Storage s = Storage::open(path);
  EXPECT_EQ(s.check_audit_log(), std::nullopt);
  {
    std::ifstream in(older, std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out << in.rdbuf();
  }
  s.check_file();
  const auto found = s.outside_changes();
  ASSERT_EQ(found.file.size(), 1u);
  EXPECT_EQ(found.file[0].change, Change::Written);
  EXPECT_EQ(found.audit_changed_after, 5);
  ASSERT_EQ(found.hosts.size(), 1u);
  EXPECT_EQ(fields_of(found.hosts[0]), "env:stg>prod");
  EXPECT_EQ(chain_of(s.query_audit_logs({})), "1 2 3 4 5~ after 5");
}

// The production host's latest page written into the write-ahead log by the store itself, so a
// program that lowers the host there has to write into the log's frames too.
void host_page_into_log(const Storage& s) {
  auto prod = ssh_input("prod-db", "prod");
  prod.env = HostEnv::Prod;
  prod.mcp_policy_override = McpPolicyOverride::ReadonlyOnly;
  s.update_host("prod", prod);
}

std::string guard_in_file(const std::string& path, const std::string& id) {
  return RawDb(path).query("SELECT env, mcp_enabled, COALESCE(mcp_policy_override, 'NULL') FROM hosts WHERE id = '" +
                           id + "'");
}

// Raw bytes that lower the production host in the file and over its frames in the log, breaking
// them: the store holds the host, puts it back and writes its log into the file at once, so a crash
// right after (the files as they stand on disk, opened again) finds the host as held and every
// audit row, the later ones among them.
TEST(OutsideWrites, WhatIsHeldAgainstABrokenLogStandsInTheFileAfterACrash) {
  for (const std::string sql :
       {"UPDATE hosts SET env = 'dev' WHERE id = 'prod'", "UPDATE hosts SET mcp_enabled = 1 WHERE id = 'prod'"}) {
    TempDir dir;
    const std::string path = dir.file("quarrin.db");
    make_store(path);
    Storage s = Storage::open(path);
    host_page_into_log(s);
    s.append_audit_log(call(6));
    EXPECT_GT(write_raw_edit_with_log(path, sql), 0u) << sql;
    ASSERT_TRUE(detail::read_wal(path + "-wal").cut()) << sql;
    s.check_file();
    const auto found = s.outside_changes();
    ASSERT_EQ(found.hosts.size(), 1u) << sql;
    ASSERT_EQ(found.file.size(), 1u);
    EXPECT_TRUE(found.file[0].log_broken);
    s.append_audit_log(call(7));
    const std::string crashed = crash_copy(path, dir.file("crashed.db"));
    EXPECT_EQ(guard_in_file(crashed, "prod"), "prod|0|readonly_only") << sql;
    Storage after = Storage::open(crashed);
    EXPECT_EQ(after.get_host("prod")->env, HostEnv::Prod);
    EXPECT_FALSE(after.get_host("prod")->mcp_enabled);
    EXPECT_EQ(chain_of(after.query_audit_logs({})), "1 2 3 4 5 6 7") << sql;
    EXPECT_EQ(after.check_audit_log(), std::nullopt);
    EXPECT_TRUE(after.outside_changes().empty());
  }
}

// Another program's write is named whatever the store writes next: one followed at once by an
// audit row of the store's own (which stamps the file as its own), one that only the log's page
// hides, one whose time is set back after it, and one that only the daemon's watch, which sees who
// writes, could tell.
TEST(OutsideWrites, AWriteOfAnotherProgramIsNamedWhateverTheStoreWritesNext) {
  enum class How { ThenOwnWrite, HiddenByTheLog, TimeSetBack, ToldByTheWatch };
  for (const How how : {How::ThenOwnWrite, How::HiddenByTheLog, How::TimeSetBack, How::ToldByTheWatch}) {
    TempDir dir;
    const std::string path = dir.file("quarrin.db");
    make_store(path);
    Storage s = Storage::open(path);
    if (how == How::HiddenByTheLog) host_page_into_log(s);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    if (how != How::ToldByTheWatch) {
      EXPECT_GT(write_raw_edit(path, "UPDATE hosts SET env = 'dev' WHERE id = 'prod'"), 0u);
    }
    if (how == How::TimeSetBack) {
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    if (how == How::ThenOwnWrite || how == How::HiddenByTheLog) s.append_audit_log(call(6));
    if (how == How::ToldByTheWatch) s.note_written_by_another();
    s.check_file();
    const auto found = s.outside_changes();
    ASSERT_EQ(found.file.size(), 1u) << static_cast<int>(how);
    EXPECT_EQ(found.file[0].change, Change::Written);
    // Where the store's reads meet the lowered row, it is held and named.
    const bool lowered_seen = how == How::ThenOwnWrite || how == How::TimeSetBack;
    EXPECT_EQ(found.hosts.size(), lowered_seen ? 1u : 0u) << static_cast<int>(how);
    EXPECT_EQ(s.get_host("prod")->env, HostEnv::Prod);
    // Looked at once: the next look finds nothing new.
    s.append_audit_log(call(7));
    s.check_file();
    EXPECT_EQ(s.outside_changes().file.size(), 1u);
  }
}

// What the store holds, kept outside it and compared at the next start: a store rolled back whole
// to an older copy while it was closed (restored by the person, or put back by another program)
// comes back with the production host lowered and the later audit rows gone. The comparison keeps
// the host at the safer values (in the file too) and names the rows gone, once: rows appended after
// take ids after them and read intact, and the next start names nothing.
TEST(KeptOutside, AStoreRolledBackWholeIsNamedAndKeptAtTheSaferValues) {
  TempDir dir;
  const std::string path = dir.file("quarrin.db");
  const std::string older = dir.file("older.db");
  make_store(path);
  std::filesystem::copy_file(path, older);
  RawDb(older).exec("UPDATE hosts SET env = 'dev', mcp_enabled = 1 WHERE id = 'prod'");
  StoreKept kept;
  {
    Storage s = Storage::open(path);
    s.append_audit_log(call(6));
    s.append_audit_log(call(7));
    kept = s.kept();
  }
  EXPECT_EQ(kept.audit_id, 7);
  EXPECT_EQ(kept.audit_seal.size(), 64u);
  EXPECT_EQ(kept.hosts.size(), 2 * 18u);
  std::filesystem::copy_file(older, path, std::filesystem::copy_options::overwrite_existing);
  {
    Storage s = Storage::open(path);
    EXPECT_EQ(s.outside_changes().start.comparison, StartFindings::Comparison::Pending);
    int told = 0;
    s.on_outside_change([&] { ++told; });
    s.compare_kept(kept);
    EXPECT_GT(told, 0);
    const auto start = s.outside_changes().start;
    EXPECT_EQ(start.comparison, StartFindings::Comparison::Compared);
    ASSERT_EQ(start.hosts.size(), 1u);
    EXPECT_EQ(start.hosts[0].id, "prod");
    EXPECT_EQ(fields_of(start.hosts[0]), "env:dev>prod mcp_enabled:true>false");
    EXPECT_EQ(start.audit_lost_after, 5);
    EXPECT_EQ(start.audit_lost_through, 7);
    EXPECT_EQ(s.get_host("prod")->env, HostEnv::Prod);
    EXPECT_FALSE(s.get_host("prod")->mcp_enabled);
    // Named by the start, not as a log changed outside Quarrin: the last row there says rows after
    // it are gone.
    EXPECT_EQ(s.outside_changes().audit_changed_after, std::nullopt);
    EXPECT_EQ(chain_of(s.query_audit_logs({})), "1 2 3 4 5~");
    EXPECT_EQ(s.check_audit_log(), std::nullopt);
    EXPECT_EQ(s.append_audit_log(call(8)), 8);
    EXPECT_EQ(s.kept(false).audit_id, 8);
    EXPECT_EQ(chain_of(s.query_audit_logs({})), "1 2 3 4 5~ 8");
    kept = s.kept();
  }
  EXPECT_EQ(guard_in_file(path, "prod"), "prod|0|readonly_only");
  // The next start finds it as it was kept, and the rows after the gap as they were written; the
  // record of the start before (which still names row 7) names nothing again either.
  for (const auto& record : {kept, [&] {
                               StoreKept before = kept;
                               before.audit_id = 7;
                               before.audit_seal = std::string(64, 'a');
                               return before;
                             }()}) {
    Storage s = Storage::open(path);
    EXPECT_EQ(s.check_audit_log(), std::nullopt);
    s.compare_kept(record);
    EXPECT_TRUE(s.outside_changes().empty()) << record.audit_id;
    EXPECT_EQ(chain_of(s.query_audit_logs({})), "1 2 3 4 5~ 8");
  }
  EXPECT_EQ(Storage::open(path).append_audit_log(call(9)), 9);
}

// A store that comes back as it was kept names nothing, with hosts of every kind of protection
// among them; a host added since (which nothing kept) is left as it is.
TEST(KeptOutside, AStoreAsItWasKeptComparesClean) {
  TempDir dir;
  const std::string path = dir.file("quarrin.db");
  make_store(path);
  StoreKept kept;
  {
    Storage s = Storage::open(path);
    auto rdp = ssh_input("desk", "desk");
    rdp.protocol = quarrin::protocol::HostProtocol::Rdp;
    rdp.port = 3389;
    rdp.env = HostEnv::Stg;
    s.create_host(rdp);
    auto strict = ssh_input("strict", "strict");
    strict.env = HostEnv::Local;
    strict.mcp_enabled = true;
    strict.mcp_policy_override = McpPolicyOverride::StrictApprove;
    s.create_host(strict);
    auto standard = ssh_input("standard", "standard");
    standard.mcp_policy_override = McpPolicyOverride::Standard;
    s.create_host(standard);
    kept = s.kept();
  }
  RawDb(path).exec(
      "INSERT INTO hosts (id, name, hostname, username, auth_type, mcp_enabled, created_at, updated_at) "
      "VALUES ('later', 'later', 'h.example', 'ops', 'agent', 1, 1, 1)");
  Storage s = Storage::open(path);
  EXPECT_EQ(s.kept(), [&] {
    StoreKept with_later = kept;
    with_later.hosts = s.kept().hosts;
    return with_later;
  }());
  s.compare_kept(kept);
  EXPECT_TRUE(s.outside_changes().empty());
  EXPECT_EQ(s.outside_changes().start.comparison, StartFindings::Comparison::Compared);
  EXPECT_TRUE(s.get_host("later")->mcp_enabled);
  EXPECT_EQ(chain_of(s.query_audit_logs({})), "1 2 3 4 5");
}

// The log broken under the store and the store ended before it looked (a kill right after the
// write): the next open names the cut log and keeps it beside the store, and the comparison with
// what was kept names the rows it took and keeps the host at the safer values.
TEST(KeptOutside, ALogCutBeforeTheStoreLookedIsNamedAtTheNextStart) {
  TempDir dir;
  const std::string path = dir.file("quarrin.db");
  make_store(path);
  Storage s = Storage::open(path);
  host_page_into_log(s);
  s.append_audit_log(call(6));
  s.append_audit_log(call(7));
  const StoreKept kept = s.kept();
  write_raw_edit_with_log(path, "UPDATE hosts SET env = 'dev', mcp_enabled = 1 WHERE id = 'prod'");
  const std::string crashed = crash_copy(path, dir.file("crashed.db"));

  Storage after = Storage::open(crashed);
  const auto cut = after.outside_changes().start.log_cut;
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->changes_lost, 3u);  // the host's update, whose page was broken, and rows 6 and 7
  ASSERT_TRUE(cut->kept_as);
  EXPECT_TRUE(std::filesystem::exists(*cut->kept_as));
  EXPECT_TRUE(detail::read_wal(*cut->kept_as).cut());
  EXPECT_EQ(after.get_host("prod")->env, HostEnv::Dev);  // what SQLite's recovery left
  after.compare_kept(kept);
  const auto start = after.outside_changes().start;
  ASSERT_EQ(start.hosts.size(), 1u);
  EXPECT_EQ(fields_of(start.hosts[0]), "env:dev>prod mcp_enabled:true>false");
  EXPECT_EQ(start.audit_lost_after, 5);
  EXPECT_EQ(start.audit_lost_through, 7);
  EXPECT_EQ(after.get_host("prod")->env, HostEnv::Prod);
  EXPECT_EQ(chain_of(after.query_audit_logs({})), "1 2 3 4 5~");
  EXPECT_EQ(guard_in_file(crashed, "prod"), "prod|0|readonly_only");
}

// The kept newest row there with another seal (the log rewritten with seals of its own while the
// store was closed, which its own check cannot tell) reads as changed.
TEST(KeptOutside, ANewestRowWithAnotherSealReadsChanged) {
  TempDir dir;
  const std::string path = dir.file("quarrin.db");
  make_store(path);
  make_other_log(dir.file("other.db"));
  const StoreKept kept = Storage::open(path).kept();
  RawDb(path).exec("ATTACH '" + dir.file("other.db") + "' AS other; " + kUnlockAudit +
                   "DELETE FROM mcp_audit_logs WHERE id >= 3; INSERT INTO mcp_audit_logs SELECT * FROM "
                   "other.mcp_audit_logs WHERE id >= 3" +
                   kLockAudit);
  Storage s = Storage::open(path);
  EXPECT_EQ(s.check_audit_log(), std::nullopt);
  s.compare_kept(kept);
  EXPECT_EQ(s.outside_changes().start.audit_changed_at, 5);
  EXPECT_EQ(s.check_audit_log(), 4);
  EXPECT_EQ(chain_of(s.query_audit_logs({})), "1 2 3 4 5! after 4");
}

// One byte of the write-ahead log changed, wherever it is (a page, a frame's stored checksum or
// salts, the log's header), and the store ended before it looked: SQLite's recovery drops the log
// from there. The next open names the cut and keeps the log aside, whatever byte it was.
TEST(KeptOutside, ALogBrokenInAnyWayIsNamedAndKeptAside) {
  struct Case {
    const char* what;
    std::size_t at;
  };
  constexpr std::size_t kHeader = 32, kFrameHeader = 24;
  const std::vector<Case> cases{
      {"the first frame's page", kHeader + kFrameHeader + 300},
      {"the first frame's stored checksum", kHeader + 16},
      {"the first frame's salts", kHeader + 8},
      {"the log's header checksum", 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("quarrin.db");
    make_store(path);
    Storage s = Storage::open(path);
    // Changes that live in the log alone until a checkpoint: quick commands.
    for (const char* title : {"one", "two"}) {
      QuickCommand qc;
      qc.title = title;
      qc.command = "uptime";
      s.upsert_quick_command(qc);
    }
    const std::string crashed = crash_copy(path, dir.file("crashed.db"));
    {
      std::fstream log(crashed + "-wal", std::ios::binary | std::ios::in | std::ios::out);
      log.seekg(static_cast<std::streamoff>(c.at));
      const char was = static_cast<char>(log.get());
      log.seekp(static_cast<std::streamoff>(c.at));
      log.put(static_cast<char>(was ^ 0x20));
    }
    ASSERT_TRUE(detail::read_wal(crashed + "-wal").cut());
    Storage after = Storage::open(crashed);
    const auto cut = after.outside_changes().start.log_cut;
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->changes_lost, 2u);
    ASSERT_TRUE(cut->kept_as);
    EXPECT_TRUE(std::filesystem::exists(*cut->kept_as));
  }
  // A change of protection stood in the file before its log was broken: kept aside and named, and
  // nothing lost with it.
  {
    TempDir dir;
    const std::string path = dir.file("quarrin.db");
    make_store(path);
    Storage s = Storage::open(path);
    auto dev = ssh_input("dev-box", "dev");
    s.update_host("dev", dev);  // AI access off
    const std::string crashed = crash_copy(path, dir.file("crashed.db"));
    {
      std::fstream log(crashed + "-wal", std::ios::binary | std::ios::in | std::ios::out);
      log.seekp(static_cast<std::streamoff>(kHeader + 16));
      log.put('\x5a');
    }
    Storage after = Storage::open(crashed);
    const auto cut = after.outside_changes().start.log_cut;
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->changes_lost, 0u);
    EXPECT_EQ(cut->changes_in_file, 1u);
    EXPECT_FALSE(after.get_host("dev")->mcp_enabled);
  }
  // A log as the store leaves it, also one cut short in the middle of a frame (a crash while it
  // wrote), is no break.
  TempDir dir;
  const std::string path = dir.file("quarrin.db");
  make_store(path);
  Storage s = Storage::open(path);
  s.upsert_quick_command(QuickCommand{.title = "one", .command = "uptime"});
  const std::string crashed = crash_copy(path, dir.file("crashed.db"));
  EXPECT_FALSE(detail::read_wal(crashed + "-wal").cut());
  std::filesystem::resize_file(crashed + "-wal", std::filesystem::file_size(crashed + "-wal") - 100);
  EXPECT_FALSE(detail::read_wal(crashed + "-wal").cut());
  EXPECT_FALSE(Storage::open(crashed).outside_changes().start.log_cut);
}

// A change of a host's protection stands in the store's file itself before any read serves it: a
// program that polls the hosts and, the moment it sees the change, breaks the log and ends the
// store (here: takes the file alone, as SQLite's recovery leaves it once the log's first frame is
// broken) finds the change there every time, lowered and raised.
TEST(KeptOutside, AChangeOfProtectionStandsInTheFileBeforeAnyReadServesIt) {
  TempDir dir;
  const std::string path = dir.file("quarrin.db");
  make_store(path);
  Storage s = Storage::open(path);
  auto dev = ssh_input("dev-box", "dev");
  for (int round = 0; round < 6; ++round) {
    const bool open = round % 2 == 1;
    dev.mcp_enabled = open;
    dev.env = open ? HostEnv::Dev : HostEnv::Prod;
    std::atomic<bool> seen{false};
    std::string copied;
    std::thread poller([&] {
      for (int i = 0; i < 200000 && !seen; ++i) {
        const auto h = s.get_host("dev");
        if (h && h->mcp_enabled == open) {
          copied = dir.file("seen-" + std::to_string(round) + ".db");
          std::filesystem::copy_file(path, copied);
          seen = true;
        }
      }
    });
    s.update_host("dev", dev);
    poller.join();
    ASSERT_TRUE(seen) << round;
    EXPECT_EQ(guard_in_file(copied, "dev"), std::string(open ? "dev|1|NULL" : "prod|0|NULL")) << round;
  }
}

// An audit row reaches the record beside the store before it commits, in place in the record's
// head: a broken log and a kill right after it leave the row named as gone at the next start, and
// its id is never given again.
TEST(KeptOutside, AnAuditRowIsRecordedBeforeItCommits) {
  TempDir dir;
  const std::string path = dir.file("quarrin.db");
  const std::string record = dir.file("quarrin.kept");
  make_store(path);
  Storage s = Storage::open(path);
  s.keep_record_at(record);
  EXPECT_EQ(s.outside_changes().start.comparison, StartFindings::Comparison::NothingKept);
  struct stat first {};
  ASSERT_EQ(::stat(record.c_str(), &first), 0);
  const std::int64_t id = s.append_audit_log(call(6));
  EXPECT_EQ(id, 6);
  const auto kept = detail::read_record(record).kept;
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->audit_id, 6);
  EXPECT_EQ(kept->audit_seal, s.kept().audit_seal);
  EXPECT_EQ(kept->store_id, s.store_id());
  EXPECT_EQ(kept->hosts, s.kept().hosts);
  struct stat after_row {};
  ASSERT_EQ(::stat(record.c_str(), &after_row), 0);
  EXPECT_EQ(after_row.st_ino, first.st_ino);  // written in place, not whole
  EXPECT_EQ(after_row.st_size, first.st_size);

  // The log dropped (its first frame broken), the store ended: row 6 is gone from the file.
  const std::string crashed = dir.file("crashed.db");
  std::filesystem::copy_file(path, crashed);
  std::filesystem::copy_file(record, dir.file("crashed.kept"));
  Storage after = Storage::open(crashed);
  after.keep_record_at(dir.file("crashed.kept"));
  const auto start = after.outside_changes().start;
  EXPECT_EQ(start.audit_lost_after, 5);
  EXPECT_EQ(start.audit_lost_through, 6);
  EXPECT_EQ(after.append_audit_log(call(7)), 7);
  EXPECT_EQ(chain_of(after.query_audit_logs({})), "1 2 3 4 5~ 7");
}

// The record names the store it describes. A store made at this start, beside the record of the
// one before it (its data folder removed), is a new start, said once, with nothing of the other
// held or marked. A record of another store holds its hosts all the same and leaves the audit log
// alone. A store made before stores had ids takes the record for its own. Nothing kept beside a
// store that held rows is said; beside a new store it is not.
TEST(KeptOutside, TheRecordNamesTheStoreItDescribes) {
  TempDir dir;
  const std::string path = dir.file("quarrin.db");
  const std::string record = dir.file("quarrin.kept");
  make_store(path);
  {
    Storage s = Storage::open(path);
    s.keep_record_at(record);
    EXPECT_TRUE(s.outside_changes().start.record_missing);
    EXPECT_FALSE(s.outside_changes().empty());
  }
  const std::string earlier = dir.file("earlier.kept");
  std::filesystem::copy_file(record, earlier);

  // The data folder removed and made anew.
  for (const char* suffix : {"", "-wal"}) std::filesystem::remove(path + suffix);
  {
    Storage s = Storage::open(path);
    s.keep_record_at(record);
    const auto start = s.outside_changes().start;
    EXPECT_EQ(start.store, StartFindings::Store::NewStore);
    EXPECT_EQ(start.earlier_audit_id, 5);
    EXPECT_EQ(start.earlier_hosts, 2u);
    EXPECT_FALSE(start.audit_lost_through);
    EXPECT_EQ(s.append_audit_log(call(1)), 1);
    EXPECT_EQ(chain_of(s.query_audit_logs({})), "1");
    EXPECT_EQ(detail::read_record(record).kept->store_id, s.store_id());
  }
  {
    Storage s = Storage::open(path);
    s.keep_record_at(record);
    EXPECT_TRUE(s.outside_changes().empty());
  }

  // The earlier store's record beside this one: its hosts (the same ids, lowered here) are held.
  {
    Storage s = Storage::open(path);
    auto prod = ssh_input("prod-db", "prod");
    s.create_host(prod);
  }
  {
    Storage s = Storage::open(path);
    s.keep_record_at(earlier);
    const auto start = s.outside_changes().start;
    EXPECT_EQ(start.store, StartFindings::Store::OtherStore);
    ASSERT_EQ(start.hosts.size(), 1u);
    EXPECT_EQ(fields_of(start.hosts[0]), "env:dev>prod mcp_policy_override:none>readonly_only");
    EXPECT_FALSE(start.audit_lost_through);
    EXPECT_FALSE(start.audit_changed_at);
    EXPECT_EQ(chain_of(s.query_audit_logs({})), "1");
  }

  // A store of the version before ids, restored over this one with the record of this one: an
  // earlier copy, whose rows after its last are gone.
  const std::string old_store = dir.file("old.db");
  make_store(old_store);
  RawDb(old_store).exec(
      "DROP TABLE store_identity; DROP TABLE mcp_audit_gaps; DELETE FROM schema_migrations WHERE version = 12");
  const std::string kept_of_later = dir.file("later.kept");
  std::filesystem::copy_file(earlier, kept_of_later);
  {
    auto text = detail::read_record(kept_of_later).kept;
    ASSERT_TRUE(text);
    text->audit_id = 9;
    std::ofstream(kept_of_later, std::ios::trunc) << detail::record_text(*text);
  }
  {
    Storage s = Storage::open(old_store);
    s.keep_record_at(kept_of_later);
    const auto start = s.outside_changes().start;
    EXPECT_EQ(start.store, StartFindings::Store::Same);
    EXPECT_EQ(start.audit_lost_after, 5);
    EXPECT_EQ(start.audit_lost_through, 9);
  }
  // A record of an older version, which names no store, is compared as before.
  {
    Storage s = Storage::open(old_store);
    StoreKept unnamed = s.kept();
    unnamed.store_id.clear();
    s.compare_kept(unnamed);
    EXPECT_TRUE(s.outside_changes().empty());
  }
}

}  // namespace
