// Folders and hosts: validation texts, protocol-change rules, jump chains and cycles, the
// list filters and orders, row conversion of damaged rows, and the tombstones of each write.
#include <functional>

#include "internal.hpp"
#include "quarrin/base/person_text.hpp"
#include "test_util.hpp"

using namespace quarrin::storage;
using namespace quarrin::storage::testing;
using quarrin::protocol::AuthType;
using quarrin::protocol::HostProtocol;
using quarrin::protocol::McpPolicyOverride;
using quarrin::protocol::PortForwardKind;

namespace {

// Each test starts with a new file and no hosts. The store is opened on path, which is built from
// dir, so the three members must keep this order.
class Hosts : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("quarrin.db");
  Storage s = Storage::open(path);

  std::string raw(const std::string& sql) { return RawDb(path).query(sql); }
  // Writes around the store's own checks. Tests use it to set old times, damaged values and links
  // that the store's methods would refuse.
  void exec(const std::string& sql) { RawDb(path).exec(sql); }
  // The name serves as the id too, so tests can refer to a host by the name they gave it. A jump
  // host must be added before the hosts that use it.
  Host add(const std::string& name, HostProtocol p = HostProtocol::Ssh, std::optional<std::string> jump = {}) {
    auto in = ssh_input(name, name);
    in.protocol = p;
    in.jump_host_id = std::move(jump);
    return s.create_host(in);
  }
  // Goes through the normal upsert, so the host must exist and its protocol must allow the kind. A
  // dynamic forward has no target, while the other kinds are refused without one.
  void forward(const std::string& id, const std::string& host, PortForwardKind kind) {
    PortForward f;
    f.id = id;
    f.host_id = host;
    f.kind = kind;
    f.bind_port = 9000;
    if (kind != PortForwardKind::Dynamic) {
      f.target_host = "localhost";
      f.target_port = 80;
    }
    s.upsert_port_forward(f);
  }
};

TEST_F(Hosts, ValidationTextsInOrder) {
  struct Case {
    std::function<void(UpsertHostInput&)> change;
    std::string error;
  };
  // Cases with two faults pin the order of the checks: name, hostname, username, port, then the
  // MCP rule. The first two cases show that an id is trimmed before its prefix is tested, and that
  // the prefix needs its final underscore.
  std::vector<Case> cases = {
      {[](auto& in) { in.id = "  __ephemeral_x"; },
       "invalid input: reserved ephemeral host ID prefix '__ephemeral_' cannot be persisted"},
      {[](auto& in) { in.id = "__ephemeral"; }, "ok"},
      {[](auto& in) {
         in.name = " \t";
         in.hostname = "";
       },
       "invalid input: host name cannot be empty"},
      {[](auto& in) {
         in.hostname = "  ";
         in.username = "";
       },
       "invalid input: hostname cannot be empty"},
      {[](auto& in) {
         in.username = "   ";
         in.port = 0;
       },
       "invalid input: username cannot be empty"},
      {[](auto& in) {
         // An empty username is refused for RDP as it is for SSH; the next case shows that only
         // Brisle may go without one.
         in.username = "";
         in.protocol = HostProtocol::Rdp;
       },
       "invalid input: username cannot be empty"},
      {[](auto& in) {
         in.username = "";
         in.protocol = HostProtocol::Brisle;
       },
       "ok"},
      {[](auto& in) {
         // The zero port is reported ahead of the MCP conflict, although both are present.
         in.port = 0;
         in.protocol = HostProtocol::Rdp;
         in.mcp_enabled = true;
       },
       "invalid input: port must be between 1 and 65535"},
      {[](auto& in) {
         in.protocol = HostProtocol::Rdp;
         in.mcp_enabled = true;
       },
       "invalid input: MCP cannot be enabled on RDP hosts"},
      {[](auto& in) { in.folder_id = "nowhere"; }, "folder not found: nowhere"},
      {[](auto& in) { in.jump_host_id = "ghost"; }, "host not found: ghost"},
      {[](auto& in) {
         // The id is compared after trimming, and before the jump host is looked up: no host
         // "self" exists yet, so a lookup first would have said "host not found".
         in.id = "self";
         in.jump_host_id = " self ";
       },
       "jump host cycle detected involving host 'self'"},
      {[](auto& in) { in.jump_host_id = "win"; },
       "invalid input: jump host 'win' uses protocol 'rdp'; only SSH hosts can be used as jump hosts"},
      {[](auto& in) { in.id = "win"; }, "sqlite error: UNIQUE constraint failed: hosts.id"},
  };
  // Must exist before the loop, since one case uses it as a jump host of the wrong protocol and
  // another as an id already taken.
  add("win", HostProtocol::Rdp);
  for (const auto& c : cases) {
    auto in = ssh_input("web");
    c.change(in);
    EXPECT_EQ(error_of([&] { s.create_host(in); }), c.error) << c.error;
  }
  // Only the two "ok" cases and the fixture wrote rows; no failure left a tombstone change.
  EXPECT_EQ(raw("SELECT COUNT(*) FROM hosts"), "3");
  // The message names only the column. SQLite's extended code tells a clash on the primary key
  // from one on another unique column.
  try {
    add("win");
  } catch (const StorageError& e) {
    EXPECT_EQ(e.sqlite_extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
}

TEST_F(Hosts, CreateStoresTrimmedValuesAndDropsMcpFromRdp) {
  // The host below names this folder, and creating a host in an unknown folder fails.
  s.create_folder({"f1", std::nullopt, "Folder", 0});
  UpsertHostInput in = ssh_input("  Web  ");
  in.id = "  ";
  in.hostname = " web.lan ";
  in.username = " root ";
  in.folder_id = " f1 ";
  // Blank optional text becomes null, not an empty string, while text with content such as " ref "
  // is only trimmed.
  in.key_path = "  ";
  in.keychain_ref = " ref ";
  in.tags = {"a", "b c"};
  in.extra = {{"k", 1}};
  in.protocol = HostProtocol::Rdp;
  // On an RDP host the override is dropped silently, whereas mcp_enabled on such a host is an
  // error.
  in.mcp_policy_override = McpPolicyOverride::Standard;
  Host h = s.create_host(in);
  EXPECT_TRUE(quarrin::is_uuid(h.id));
  EXPECT_EQ(h.name, "Web");
  EXPECT_EQ(h.hostname, "web.lan");
  EXPECT_EQ(h.username, "root");
  EXPECT_EQ(h.folder_id, "f1");
  EXPECT_EQ(h.key_path, std::nullopt);
  EXPECT_EQ(h.keychain_ref, "ref");
  EXPECT_EQ(h.mcp_policy_override, std::nullopt);
  EXPECT_EQ(h.created_at, h.updated_at);
  EXPECT_EQ(s.get_host(h.id), h);
  EXPECT_EQ(raw("SELECT tags_json, extra_json, mcp_policy_override FROM hosts"), "[\"a\",\"b c\"]|{\"k\":1}|NULL");
  // Reading by id does not trim. Only input to the writers is cleaned, so an id with a leading
  // space finds nothing.
  EXPECT_EQ(s.get_host(" " + h.id), std::nullopt);
}

TEST_F(Hosts, ProtocolChangeRules) {
  add("bastion");
  // This reference is what locks "bastion" to SSH in the first two cases.
  add("user", HostProtocol::Ssh, "bastion");
  add("fwd-local");
  forward("l1", "fwd-local", PortForwardKind::Local);
  add("fwd-dyn");
  forward("d1", "fwd-dyn", PortForwardKind::Dynamic);
  add("plain");
  add("desk", HostProtocol::Rdp);
  add("peer", HostProtocol::Brisle);
  forward("p1", "peer", PortForwardKind::Local);

  struct Case {
    std::string host;
    HostProtocol to;
    std::string error;
  };
  // The cases share one store and run in order. "fwd-local" is refused for RDP, stays SSH, and may
  // then become Brisle because its only forward is local. "fwd-dyn" is refused for Brisle, and
  // writing it again as SSH passes, as its protocol does not change.
  std::vector<Case> cases = {
      {"bastion", HostProtocol::Rdp,
       "invalid input: cannot change host protocol away from SSH while other hosts reference it as a jump host"},
      {"bastion", HostProtocol::Brisle,
       "invalid input: cannot change host protocol away from SSH while other hosts reference it as a jump host"},
      {"fwd-local", HostProtocol::Rdp,
       "invalid input: cannot change host protocol to RDP while port forwards exist for this host"},
      {"peer", HostProtocol::Rdp,
       "invalid input: cannot change host protocol to RDP while port forwards exist for this host"},
      {"fwd-dyn", HostProtocol::Brisle,
       "invalid input: cannot change host protocol to Brisle while remote/dynamic SSH port forwards exist"},
      {"fwd-local", HostProtocol::Brisle, "ok"},
      {"desk", HostProtocol::Brisle, "ok"},
      {"plain", HostProtocol::Rdp, "ok"},
      {"fwd-dyn", HostProtocol::Ssh, "ok"},
  };
  for (const auto& c : cases) {
    auto in = ssh_input(c.host);
    in.protocol = c.to;
    EXPECT_EQ(error_of([&] { s.update_host(c.host, in); }), c.error) << c.host;
  }
  EXPECT_EQ(error_of([&] { s.update_host("nope", ssh_input("nope")); }), "host not found: nope");
}

TEST_F(Hosts, UpdateKeepsCreatedAtAndAllowsSelfJumpThatResolvingReports) {
  Host a = add("a");
  // Backdating both times makes the check certain: created_at must stay 5 and updated_at must
  // grow, however quickly the update follows the insert.
  exec("UPDATE hosts SET created_at = 5, updated_at = 5 WHERE id = 'a'");
  auto in = ssh_input("a2");
  // Creating a host that jumps through itself is refused, but an update accepts it. Code that
  // follows jump links therefore has to find cycles itself.
  in.jump_host_id = "a";
  Host u = s.update_host("a", in);
  EXPECT_EQ(u.created_at, 5);
  EXPECT_GT(u.updated_at, 5);
  EXPECT_EQ(u.jump_host_id, "a");
  EXPECT_EQ(error_of([&] { s.resolve_jump_chain("a"); }), "jump host cycle detected involving host 'a'");
  // The host is its own jump host here, so the refusal differs from the one given when other hosts
  // reference it.
  in.protocol = HostProtocol::Rdp;
  EXPECT_EQ(error_of([&] { s.update_host("a", in); }), "invalid input: non-SSH hosts cannot be used as jump hosts");
}

TEST_F(Hosts, JumpChains) {
  add("hop1");
  add("hop2", HostProtocol::Ssh, "hop1");
  add("desk", HostProtocol::Rdp, "hop2");
  // The chain runs in connection order, from the outermost hop to the target: hop1, hop2, desk.
  // The target may be RDP; only the hops before it must be SSH.
  auto chain = s.resolve_jump_chain("desk");
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].id, "hop1");
  EXPECT_EQ(chain[2].id, "desk");
  EXPECT_EQ(s.resolve_jump_chain("hop1").size(), 1u);
  EXPECT_EQ(error_of([&] { s.resolve_jump_chain("zzz"); }), "host not found: zzz");
  // A middle hop that is not SSH (written around the writers' checks).
  exec("UPDATE hosts SET protocol = 'brisle' WHERE id = 'hop2'");
  EXPECT_EQ(
      error_of([&] { s.resolve_jump_chain("desk"); }),
      "invalid input: intermediate jump host 'hop2' (hop2) uses protocol 'brisle'; only SSH hosts can be jump hosts");
  {
    // Made while the window reads Chinese, agents still read it whole in English.
    const quarrin::text::PersonLanguageScope chinese(quarrin::text::PersonLanguage::SimplifiedChinese);
    // The exception object itself is needed here to read its English text, and ADD_FAILURE catches
    // the case where nothing is thrown.
    try {
      s.resolve_jump_chain("desk");
      ADD_FAILURE() << "no error";
    } catch (const StorageError& e) {
      EXPECT_EQ(
          e.english(),
          "invalid input: intermediate jump host 'hop2' (hop2) uses protocol 'brisle'; only SSH hosts can be jump "
          "hosts");
    }
  }
  // Foreign keys are switched off for this connection so that a dangling id can be written. hop2
  // is still Brisle, yet the missing host is what gets reported: the links are followed to their
  // end before the hops' protocols are judged.
  exec("PRAGMA foreign_keys = OFF; UPDATE hosts SET jump_host_id = 'missing' WHERE id = 'hop1'");
  EXPECT_EQ(error_of([&] { s.resolve_jump_chain("desk"); }), "host not found: missing");
}

TEST_F(Hosts, DeleteHostClearsReferencesAndTombstonesItsForwardsWithOneTime) {
  add("bastion");
  add("app", HostProtocol::Ssh, "bastion");
  // An old, known time shows whether deleting the jump host touches this row.
  exec("UPDATE hosts SET updated_at = 42 WHERE id = 'app'");
  forward("pf-a", "bastion", PortForwardKind::Local);
  forward("pf-b", "bastion", PortForwardKind::Dynamic);
  EXPECT_TRUE(s.delete_host("bastion"));
  EXPECT_FALSE(s.delete_host("bastion"));
  auto app = s.get_host("app");
  EXPECT_EQ(app->jump_host_id, std::nullopt);
  // Losing its jump host does not count as an edit of "app", so its time stays at 42 and it gets
  // no tombstone.
  EXPECT_EQ(app->updated_at, 42);
  EXPECT_EQ(raw("SELECT entity_type, entity_id FROM sync_tombstones ORDER BY entity_type, entity_id"),
            "host|bastion\nport_forward|pf-a\nport_forward|pf-b");
  // The host and its forwards are deleted as one event, so all three tombstones must carry the
  // same time.
  EXPECT_EQ(raw("SELECT COUNT(DISTINCT deleted_at) FROM sync_tombstones"), "1");
  EXPECT_EQ(raw("SELECT COUNT(*) FROM port_forwards"), "0");
  // Re-creating the host removes its tombstone.
  add("bastion");
  // Limited to hosts because the forwards are not created again with it.
  EXPECT_EQ(raw("SELECT COUNT(*) FROM sync_tombstones WHERE entity_type = 'host'"), "0");
}

TEST_F(Hosts, ListFiltersAndOrder) {
  s.create_folder({"f", std::nullopt, "F", 0});
  // Each host starts from the same valid input and the callback changes only what its filter test
  // needs.
  auto mk = [&](std::string name, auto change) {
    auto in = ssh_input(name);
    change(in);
    return s.create_host(in);
  };
  mk("beta 50%", [](auto&) {});
  // Differs from "beta 50%" in the character after 50, so it shows whether a search treats the
  // percent sign as a wildcard.
  mk("alpha 500", [](auto& in) {
    in.env = HostEnv::Prod;
    in.folder_id = "f";
  });
  mk("Alpha", [](auto& in) {
    in.mcp_enabled = true;
    in.tags = {"db_main"};
  });
  mk("gamma", [](auto& in) {
    in.protocol = HostProtocol::Rdp;
    in.username = "x";
  });
  mk("delta", [](auto& in) {
    in.protocol = HostProtocol::Brisle;
    in.mcp_enabled = true;
    in.username = "";
  });
  auto names = [](const std::vector<Host>& hs) {
    std::string out;
    for (const auto& h : hs) out += (out.empty() ? "" : ",") + h.name;
    return out;
  };
  EXPECT_EQ(names(s.list_hosts()), "Alpha,alpha 500,beta 50%,delta,gamma");
  EXPECT_EQ(names(s.list_hosts(std::string("f"))), "alpha 500");
  EXPECT_EQ(names(s.list_hosts(std::nullopt, HostEnv::Prod)), "alpha 500");
  EXPECT_EQ(names(s.list_hosts(std::nullopt, std::nullopt, std::nullopt, true)), "Alpha,delta");
  // The search text is trimmed and the percent sign is literal. As a LIKE wildcard it would also
  // have found "alpha 500".
  EXPECT_EQ(names(s.list_hosts(std::nullopt, std::nullopt, std::string(" 50% "))), "beta 50%");
  // Matches "db_main" regardless of case.
  EXPECT_EQ(names(s.list_hosts(std::nullopt, std::nullopt, std::string("B_M"))), "Alpha");  // in the tags text
  // The underscore is literal too: as a wildcard for one character, "A_P" would match the "alp" in
  // "alpha".
  EXPECT_EQ(names(s.list_hosts(std::nullopt, std::nullopt, std::string("A_P"))), "");
  // Blank search text means no filter, not a search for spaces.
  EXPECT_EQ(names(s.list_hosts(std::nullopt, std::nullopt, std::string("   "))),
            "Alpha,alpha 500,beta 50%,delta,gamma");
  // The quote and the SQL after it are plain search text, which no host contains.
  EXPECT_EQ(names(s.list_hosts(std::nullopt, std::nullopt, std::string("'; DROP TABLE hosts; --"))), "");
  // Pages of the same order, filters applied before the page is cut.
  const std::nullopt_t none = std::nullopt;
  // The last two arguments are the offset and the limit: skip one row, then take two.
  EXPECT_EQ(names(s.list_hosts(none, none, none, false, 1, 2)), "alpha 500,beta 50%");
  EXPECT_EQ(names(s.list_hosts(none, none, none, false, 3)), "delta,gamma");
  EXPECT_EQ(names(s.list_hosts(none, none, none, false, 5, 10)), "");
  // A limit of 0 gives no rows; leaving the limit out, as in the offset 3 call, runs to the end.
  EXPECT_EQ(names(s.list_hosts(none, none, none, false, 0, 0)), "");
  // The filter leaves Alpha and delta, and skipping one leaves delta.
  EXPECT_EQ(names(s.list_hosts(none, none, none, true, 1, 5)), "delta");
}

TEST_F(Hosts, DamagedRowsFailTheRead) {
  add("h");
  struct Case {
    std::string set;
    std::string error;
  };
  // Reading is looser than writing in places: port 0 and the protocol 'SSH' load, though port 0
  // cannot be written through the store. The other enum columns shown here need their exact
  // spelling. Tags must be a JSON array of strings, so both an object and an array of numbers
  // fail.
  std::vector<Case> cases = {
      {"port = 0", "ok"},
      {"port = 65536", "corrupted database value in column 'port': 65536"},
      {"protocol = 'SSH'", "ok"},
      {"auth_type = 'Agent'", "corrupted database value in column 'auth_type': Agent"},
      {"proxy_type = 'socks4'", "corrupted database value in column 'proxy_type': socks4"},
      {"crypto_profile = ''", "corrupted database value in column 'crypto_profile': "},
      {"env = 'qa'", "corrupted database value in column 'env': qa"},
      {"mcp_policy_override = 'STANDARD'", "corrupted database value in column 'mcp_policy_override': STANDARD"},
      {"keepalive_sec = -1", "corrupted database value in column 'keepalive_sec': -1"},
      {"tags_json = '{}'", "json serialization error: invalid type: map, expected a sequence"},
      {"tags_json = '[1]'", "json serialization error: invalid type: integer `1`, expected a string"},
      {"extra_json = '{'", "json serialization error: "},
      {"port = 'abc'", "sqlite error: "},
  };
  for (const auto& c : cases) {
    exec("PRAGMA ignore_check_constraints = ON; UPDATE hosts SET " + c.set + " WHERE id = 'h'");
    auto err = error_of([&] { s.list_hosts(); });
    // Only the start is compared, because some expected texts stop before the detail that the JSON
    // parser or SQLite adds.
    EXPECT_EQ(err.substr(0, c.error.size()), c.error) << c.set;
    // Both reads must report the same full text, so a damaged row looks alike in a list and on its
    // own.
    EXPECT_EQ(error_of([&] { s.get_host("h"); }), err);
    // Replacing the row is simpler than repairing whichever column the case damaged, and it frees
    // the id for the next add.
    exec("DELETE FROM hosts; ");
    add("h");
  }
}

// ---- folders ------------------------------------------------------------------------------

TEST_F(Hosts, FolderWritesAndCycles) {
  EXPECT_EQ(error_of([&] {
              s.create_folder({std::nullopt, std::nullopt, "  ", 0});
            }),
            "invalid input: folder name cannot be empty");
  EXPECT_EQ(error_of([&] { s.create_folder({std::nullopt, std::string("nope"), "X", 0}); }), "folder not found: nope");
  Folder a = s.create_folder({std::string(" a "), std::nullopt, " A ", 0});
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.name, "A");
  s.create_folder({std::string("b"), std::string("a"), "B", 0});
  s.create_folder({std::string("c"), std::string("b"), "C", 0});
  // Creating never replaces: an id already in use is an error, and changes go through
  // update_folder.
  EXPECT_EQ(error_of([&] {
              s.create_folder({std::string("a"), std::nullopt, "dup", 0});
            }),
            "sqlite error: UNIQUE constraint failed: folders.id");

  EXPECT_EQ(error_of([&] {
              // The folders stand as a, then b, then c below it. Moving a under c would close the
              // loop, so the check must look past the direct parent.
              s.update_folder({"a", std::string("c"), "A", 0});
            }),
            "folder cycle detected involving folder 'a'");
  EXPECT_EQ(error_of([&] {
              s.update_folder({"a", std::string("a"), "A", 0});
            }),
            "folder cycle detected involving folder 'a'");
  EXPECT_EQ(error_of([&] { s.update_folder({"zz", std::nullopt, "A", 0}); }), "folder not found: zz");
  EXPECT_EQ(error_of([&] { s.update_folder({"a", std::string("zz"), "A", 0}); }), "folder not found: zz");
  // A blank parent moves the folder to the top level. Negative sort orders are allowed, and -1
  // puts c ahead of the folders at 0.
  Folder moved = s.update_folder({"c", std::string("  "), "C2", -1});
  EXPECT_EQ(moved.parent_id, std::nullopt);
  EXPECT_EQ(moved.sort_order, -1);
  EXPECT_EQ(s.list_folders().front().id, "c");
}

TEST_F(Hosts, DeletingAFolderTreeTombstonesEveryFolderAndDetachesHosts) {
  s.create_folder({std::string("a"), std::nullopt, "A", 0});
  s.create_folder({std::string("b"), std::string("a"), "B", 0});
  s.create_folder({std::string("c"), std::string("b"), "C", 0});
  s.create_folder({std::string("other"), std::nullopt, "O", 0});
  // The host sits in the deepest folder, so it is detached only if the delete reaches the whole
  // tree.
  auto in = ssh_input("deep", "deep");
  in.folder_id = "c";
  s.create_host(in);
  exec("UPDATE hosts SET updated_at = 7");
  EXPECT_TRUE(s.delete_folder("a"));
  EXPECT_EQ(raw("SELECT id FROM folders"), "other");
  EXPECT_EQ(raw("SELECT entity_id FROM sync_tombstones WHERE entity_type = 'folder' ORDER BY entity_id"), "a\nb\nc");
  // The host outlives its folder and keeps its time of 7: being detached is not an edit.
  EXPECT_EQ(raw("SELECT folder_id, updated_at FROM hosts"), "NULL|7");
  EXPECT_FALSE(s.delete_folder("a"));
}

TEST_F(Hosts, DeletingAFolderEndsEvenOnACycleInTheTable) {
  s.create_folder({std::string("x"), std::nullopt, "X", 0});
  s.create_folder({std::string("y"), std::string("x"), "Y", 0});
  // Written directly because update_folder refuses cycles. Now x and y are each other's parent.
  exec("UPDATE folders SET parent_id = 'y' WHERE id = 'x'");
  // Collecting the subfolders must stop at one already seen, or the walk from x to y and back
  // would never end.
  EXPECT_TRUE(s.delete_folder("x"));
  EXPECT_EQ(raw("SELECT COUNT(*) FROM folders"), "0");
  EXPECT_EQ(raw("SELECT entity_id FROM sync_tombstones ORDER BY entity_id"), "x\ny");
}

// ---- tombstones -------------------------------------------------------------------------

TEST_F(Hosts, TombstonesKeepTheLaterTimeAndPruneBeforeTheCutOff) {
  using quarrin::protocol::SyncEntityType;
  // Runs on the store's own writing connection, so the test can choose the times that a normal
  // delete would take from the clock.
  StorageTestAccess::on_writer(s, [](sql::Db& db) {
    detail::record_tombstone(db, SyncEntityType::QuickCommand, "q", 80);
    // An earlier time must not replace a later one: q stays at 80, whereas h below moves from 90
    // to 999.
    detail::record_tombstone(db, SyncEntityType::QuickCommand, "q", 50);
    detail::record_tombstone(db, SyncEntityType::Host, "h", 90);
    detail::record_tombstone(db, SyncEntityType::Host, "h", 999);
    detail::record_tombstone(db, SyncEntityType::Folder, "f", 1000);
  });
  auto list = s.list_sync_tombstones();
  ASSERT_EQ(list.size(), 3u);
  // Newest first: 1000, 999, 80.
  EXPECT_EQ(list[0], (SyncTombstone{SyncEntityType::Folder, "f", 1000}));
  EXPECT_EQ(list[2], (SyncTombstone{SyncEntityType::QuickCommand, "q", 80}));
  // The cut-off itself is kept. The entries at 80 and 999 go, and the one at exactly 1000 stays.
  EXPECT_EQ(s.prune_sync_tombstones(1000), 2u);
  EXPECT_EQ(s.list_sync_tombstones().size(), 1u);
  // An unknown entity type fails the whole list instead of being skipped, even with a valid
  // tombstone beside it.
  exec("PRAGMA ignore_check_constraints = ON; INSERT INTO sync_tombstones VALUES ('widget', 'w', 1)");
  EXPECT_EQ(error_of([&] { s.list_sync_tombstones(); }), "corrupted database value in column 'entity_type': widget");
}

}  // namespace
