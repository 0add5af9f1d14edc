// Port forwards, quick commands and highlight sets: validation texts, host-kind rules,
// replacement by id, list orders, damaged rows and tombstones.
#include <functional>

#include "test_util.hpp"

using namespace quarrin::storage;
using namespace quarrin::storage::testing;
using quarrin::protocol::HighlightRule;
using quarrin::protocol::HostProtocol;
using quarrin::protocol::PortForwardKind;

namespace {

// Each test gets its own database file holding one host per protocol. Members are built in
// declaration order, so dir must stay ahead of path and path ahead of s; the reverse order on
// destruction ends the store before the directory object.
class Assets : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("quarrin.db");
  Storage s = Storage::open(path);

  void SetUp() override {
    // Spelling out std::pair on the first element lets the braced list deduce its type. The ids
    // matter later: port forward checks look up the host and judge its protocol.
    for (auto [id, p] :
         {std::pair{"ssh", HostProtocol::Ssh}, {"rdp", HostProtocol::Rdp}, {"peer", HostProtocol::Brisle}}) {
      auto in = ssh_input(id, std::string(id));
      in.protocol = p;
      s.create_host(in);
    }
  }
  // Opens the file apart from the store, so a check sees what was really written. Columns come
  // back joined by "|".
  std::string raw(const std::string& sql) { return RawDb(path).query(sql); }

  // A valid forward that tests then alter. The id is fixed, so repeated upserts of it replace one
  // row instead of adding more.
  static PortForward rule(PortForwardKind kind = PortForwardKind::Local) {
    PortForward f;
    f.id = "pf";
    f.host_id = "ssh";
    f.kind = kind;
    f.bind_port = 8080;
    f.target_host = "db.internal";
    f.target_port = 5432;
    return f;
  }
};

TEST_F(Assets, PortForwardRules) {
  struct Case {
    std::function<void(PortForward&)> change;
    std::string result;  // the error, or "ok"
  };
  // Some cases break two fields at once to pin the order of the checks: a blank host_id is
  // reported before a zero bind_port, and that before a zero target_port.
  std::vector<Case> cases = {
      {[](auto& f) {
         f.host_id = "  ";
         f.bind_port = 0;
       },
       "invalid input: port forward host_id cannot be empty"},
      {[](auto& f) {
         f.bind_port = 0;
         f.target_port = 0;
       },
       "invalid input: bind_port must be between 1 and 65535"},
      {[](auto& f) {
         // A zero target_port is refused even for a dynamic forward, although a dynamic forward's
         // target is dropped when it is stored.
         f.kind = PortForwardKind::Dynamic;
         f.target_port = 0;
       },
       "invalid input: target_port must be between 1 and 65535"},
      {[](auto& f) { f.bind_addr = "http://0.0.0.0"; },
       "invalid input: bind_addr must be a plain IP address or hostname without spaces or URL scheme"},
      {[](auto& f) { f.bind_addr = "127.0.0.1 x"; },
       "invalid input: bind_addr must be a plain IP address or hostname without spaces or URL scheme"},
      {[](auto& f) { f.bind_addr = "lo\x01"; },
       "invalid input: bind_addr must be a plain IP address or hostname without spaces or URL scheme"},
      {[](auto& f) { f.target_host = " "; },
       "invalid input: target_host is required for local and remote port forwards"},
      {[](auto& f) {
         f.kind = PortForwardKind::Remote;
         f.target_host.reset();
       },
       "invalid input: target_host is required for local and remote port forwards"},
      {[](auto& f) { f.target_host = "a b"; },
       "invalid input: target_host must be a plain IP address or hostname without spaces or URL scheme"},
      {[](auto& f) { f.target_port.reset(); },
       "invalid input: target_port is required for local and remote port forwards"},
      {[](auto& f) { f.host_id = " ghost "; }, "host not found: ghost"},
      {[](auto& f) {
         // Dynamic is used so that the host's protocol, not a target field, decides the result.
         f.host_id = "rdp";
         f.kind = PortForwardKind::Dynamic;
       },
       "invalid input: SSH port forwards cannot be configured on RDP hosts"},
      {[](auto& f) {
         // The same host accepts a local forward in the case after this one, so the kind alone
         // causes the refusal.
         f.host_id = "peer";
         f.kind = PortForwardKind::Remote;
       },
       "invalid input: Brisle hosts support local (-L) TCP port forwards only"},
      {[](auto& f) { f.host_id = "peer"; }, "ok"},
      {[](auto& f) { f.bind_addr = "0.0.0.0"; }, "ok"},
      {[](auto& f) { f.bind_addr = "::1"; }, "ok"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh valid rule, so changes do not add up from one case to the
    // next.
    PortForward f = rule();
    c.change(f);
    EXPECT_EQ(error_of([&] { s.upsert_port_forward(f); }), c.result) << c.result;
  }
}

TEST_F(Assets, PortForwardNormalisationAndReplacement) {
  PortForward f = rule(PortForwardKind::Dynamic);
  // A blank id counts as no id and gets a new UUID, just as a blank bind_addr falls back to
  // loopback.
  f.id = "   ";
  f.bind_addr = "   ";
  f.name = "  socks ";
  f.target_port = 80;
  // The store sets the time itself; a value passed in by the caller must not survive.
  f.updated_at = 1;
  PortForward stored = s.upsert_port_forward(f);
  EXPECT_TRUE(quarrin::is_uuid(stored.id));
  EXPECT_EQ(stored.bind_addr, "127.0.0.1");
  EXPECT_EQ(stored.name, "socks");
  EXPECT_EQ(stored.target_host, std::nullopt);
  EXPECT_EQ(stored.target_port, std::nullopt);
  EXPECT_GT(stored.updated_at, 1);
  // The returned value must equal the stored row, including the generated id and the cleared
  // target fields.
  EXPECT_EQ(s.get_port_forward(stored.id), stored);

  // Replacing by id moves the rule to another host.
  PortForward moved = rule();
  // Reusing the id changes host and kind together, from a dynamic forward on "ssh" to a local one
  // on "peer", and the table still holds one row.
  moved.id = stored.id;
  moved.host_id = "peer";
  s.upsert_port_forward(moved);
  EXPECT_EQ(raw("SELECT COUNT(*), host_id, kind FROM port_forwards"), "1|peer|local");
  EXPECT_EQ(s.list_port_forwards(std::string("ssh")).size(), 0u);

  // Tombstones: delete writes one, upsert of the same id clears it, unknown ids write none.
  EXPECT_TRUE(s.delete_port_forward(stored.id));
  EXPECT_FALSE(s.delete_port_forward(stored.id));
  EXPECT_FALSE(s.delete_port_forward("unknown"));
  EXPECT_EQ(raw("SELECT entity_type, entity_id FROM sync_tombstones"), "port_forward|" + stored.id);
  // A tombstone left beside a live row would mark an existing rule as deleted, so the upsert has
  // to remove it.
  s.upsert_port_forward(moved);
  EXPECT_EQ(raw("SELECT COUNT(*) FROM sync_tombstones"), "0");
}

TEST_F(Assets, PortForwardListOrderAndDamagedRows) {
  // Rows are written out of order on purpose. The expected list has c (port 1), d (port 10), then
  // a and b, which tie on host and port 22 and are settled by id.
  for (auto [id, host, port] : {std::tuple{"b", "ssh", 22}, {"a", "ssh", 22}, {"c", "peer", 1}, {"d", "ssh", 10}}) {
    PortForward f = rule();
    f.id = id;
    f.host_id = host;
    f.bind_port = static_cast<std::uint16_t>(port);
    s.upsert_port_forward(f);
  }
  std::string order;
  for (const auto& f : s.list_port_forwards()) order += f.id;
  EXPECT_EQ(order, "cdab");
  order.clear();
  for (const auto& f : s.list_port_forwards(std::string("ssh"))) order += f.id;
  EXPECT_EQ(order, "dab");

  // Each value must be reported rather than narrowed: cut to 16 bits, 70000 would read as 4464 and
  // -1 as 65535. The upper-case LOCAL shows that kinds are matched with case.
  for (auto [set, error] : {std::pair{"kind = 'LOCAL'", "corrupted database value in column 'kind': LOCAL"},
                            {"bind_port = 70000", "corrupted database value in column 'bind_port': 70000"},
                            {"target_port = -1", "corrupted database value in column 'target_port': -1"}}) {
    RawDb(path).exec(std::string("PRAGMA ignore_check_constraints = ON; UPDATE port_forwards SET ") + set +
                     " WHERE id = 'a'");
    // One bad row fails the whole list, even though b, c and d are still sound.
    EXPECT_EQ(error_of([&] { s.list_port_forwards(); }), error);
    EXPECT_EQ(error_of([&] { s.get_port_forward("a"); }), error);
    // Resets all three columns, so the next round starts with a single damaged value.
    RawDb(path).exec("UPDATE port_forwards SET kind = 'local', bind_port = 22, target_port = 1 WHERE id = 'a'");
  }
}

TEST_F(Assets, QuickCommands) {
  EXPECT_EQ(error_of([&] {
              s.upsert_quick_command({"x", "g", "  ", "", true, 0, 0});
            }),
            "invalid input: quick command title cannot be empty");
  EXPECT_EQ(error_of([&] {
              // A line break counts as blank too, so this command is empty once trimmed.
              s.upsert_quick_command({"x", "g", "t", " \n", true, 0, 0});
            }),
            "invalid input: quick command text cannot be empty");
  QuickCommand q = s.upsert_quick_command({" keep ", "  ", " Title ", " ls -la ", false, 5, 1});
  EXPECT_EQ(q.id, " keep ");  // ids of this kind are stored as given
  EXPECT_EQ(q.group_name, "Default");
  EXPECT_EQ(q.title, "Title");
  EXPECT_EQ(q.command, "ls -la");
  EXPECT_GT(q.updated_at, 1);
  // Sort order and title are equal here, leaving the group to decide. Compared byte by byte,
  // "Default" would come before "beta"; ignoring case gives Alpha, beta, Default.
  s.upsert_quick_command({"z", "beta", "b", "c", true, 5, 0});
  s.upsert_quick_command({"y", "Alpha", "b", "c", true, 5, 0});
  std::string order;
  for (const auto& c : s.list_quick_commands()) order += c.id + ",";
  // sort_order 5 first, then group ignoring case (Alpha, beta, Default), then the seeds.
  EXPECT_EQ(order,
            "y,z, keep ,builtin-qc-disk-usage,builtin-qc-memory,builtin-qc-top-processes,"
            "builtin-qc-listening-ports,builtin-qc-uptime,");
  EXPECT_TRUE(s.delete_quick_command("z"));
  EXPECT_FALSE(s.delete_quick_command("z"));
  // The second, failed delete leaves the single tombstone of the first as it was.
  EXPECT_EQ(raw("SELECT COUNT(*) FROM sync_tombstones WHERE entity_id = 'z'"), "1");
}

TEST_F(Assets, HighlightSetsKeepOneDefault) {
  EXPECT_EQ(error_of([&] {
              s.upsert_highlight_set({"x", " ", {}, false, 0});
            }),
            "invalid input: highlight set name cannot be empty");
  // Saving b as the default takes the flag away from the set a new database already holds, which
  // is why the list has two entries after one write.
  HighlightSet b{"b", " B ", {HighlightRule{"x+", "#FFF", std::nullopt, true, false}}, true, 0};
  HighlightSet stored = s.upsert_highlight_set(b);
  EXPECT_EQ(stored.name, "B");
  auto sets = s.list_highlight_sets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].id, "b");
  EXPECT_EQ(sets[0].rules, b.rules);
  EXPECT_FALSE(sets[1].is_default);
  EXPECT_EQ(sets[1].updated_at, stored.updated_at);  // the former default took the same time
  EXPECT_TRUE(s.delete_highlight_set("b"));
  EXPECT_FALSE(s.list_highlight_sets()[0].is_default);  // no other set became the default

  // This is valid JSON of the wrong shape, an object where the list of rules belongs. Reading must
  // fail instead of giving a set without rules.
  RawDb(path).exec("UPDATE highlight_sets SET rules_json = '{\"pattern\":1}'");
  EXPECT_TRUE(error_of([&] { s.list_highlight_sets(); }).starts_with("json serialization error: "));
}

}  // namespace
