// Saved self-hosted hub nodes (at most one active) and the hub mode.
#include <algorithm>

#include "internal.hpp"

namespace quarrin::storage {
namespace detail {

using protocol::SorvaneKind;

namespace {

// The position of each name matters: read_node_row reads the columns by index 0 to 11, and
// upsert_hub_node_row binds them as ?1 to ?12. A column added or moved here has to change in both.
const std::string kNodeColumns =
    "id, name, signal_addr, relay_addr, server_pubkey_hex, wss_url, has_access_key, keychain_ref, is_active, "
    "updated_at, hub_kind, region";

BrisleP2pNodeConfig read_node_row(const sql::Stmt& st) {
  BrisleP2pNodeConfig n;
  n.id = st.text(0);
  n.name = st.text(1);
  n.signal_addr = st.text(2);
  n.relay_addr = st.text(3);
  n.server_pubkey_hex = st.text(4);
  n.wss_url = st.opt_text(5);
  n.has_access_key = st.i64(6) != 0;
  n.keychain_ref = st.opt_text(7);
  n.is_active = st.i64(8) != 0;
  n.updated_at = st.i64(9);
  // A hub_kind this build cannot parse reads as self-hosted, so the row still loads instead of
  // failing the whole list.
  n.hub_kind = protocol::parse_sorvane_kind(st.text(10)).value_or(SorvaneKind::SelfHosted);
  n.region = st.opt_text(11);
  n.is_builtin = false;
  return n;
}

// Only rows that are active now are touched, so idle nodes keep their time. MAX makes a row's own
// time move forward even when ?2 is behind it: with ?2 = 400, a row at 500 goes to 501 and a row
// at 300 goes to 400.
constexpr const char* kDeactivateOthers =
    "UPDATE brisle_p2p_nodes SET is_active = 0, updated_at = MAX(updated_at + 1, ?2) WHERE id != ?1 AND is_active != "
    "0";

// One stamp for a change that also takes the active flag from the other nodes: after each record
// it replaces, theirs included, so that every row the change touches carries the same time.
std::int64_t stamp_after_active_others(sql::Db& db, std::string_view id, std::int64_t stamp) {
  auto st = db.prepare("SELECT MAX(updated_at) FROM brisle_p2p_nodes WHERE id != ?1 AND is_active != 0");
  st.bind(1, id);
  // MAX over no rows still yields one row, holding NULL, so without the null check "no other
  // active node" would be read as a time. With another active node at 1000, a stamp of 900 becomes
  // 1001, while a stamp of 1200 stays.
  if (st.step() && !st.is_null(0) && st.i64(0) >= stamp) stamp = st.i64(0) + 1;
  return stamp;
}

}  // namespace

bool is_builtin_hub_node(const BrisleP2pNodeConfig& node) {
  // Any one of the three signs is enough. The id is compared trimmed and without ASCII case, so a
  // respelled built-in id is recognised too.
  return node.is_builtin || node.hub_kind == SorvaneKind::BuiltIn || iequals_ascii(trim(node.id), kBuiltinHubNodeId);
}

std::vector<BrisleP2pNodeConfig> list_brisle_p2p_nodes_inner(sql::Db& db) {
  // get_active_brisle_p2p_node relies on this order: when no node is active, the front of the list
  // is the one updated last.
  auto st = db.prepare("SELECT " + kNodeColumns +
                       " FROM brisle_p2p_nodes ORDER BY is_active DESC, updated_at DESC, name COLLATE NOCASE ASC");
  std::vector<BrisleP2pNodeConfig> out;
  while (st.step()) out.push_back(read_node_row(st));
  return out;
}

std::optional<BrisleP2pNodeConfig> get_brisle_p2p_node_inner(sql::Db& db, std::string_view id) {
  auto st = db.prepare("SELECT " + kNodeColumns + " FROM brisle_p2p_nodes WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return read_node_row(st);
}

// Only self-hosted nodes are stored: the built-in one is made where it is read.
void upsert_hub_node_row(sql::Db& db, const BrisleP2pNodeConfig& n) {
  // The kind is written as the literal "self_hosted", whatever `n` holds. This statement leaves
  // the active flag of other rows alone, so a caller storing an active node has to run
  // kDeactivateOthers first, in the same transaction.
  db.prepare("INSERT INTO brisle_p2p_nodes (" + kNodeColumns +
             ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT(id) DO UPDATE SET "
             "name = excluded.name, signal_addr = excluded.signal_addr, relay_addr = excluded.relay_addr, "
             "server_pubkey_hex = excluded.server_pubkey_hex, wss_url = excluded.wss_url, "
             "has_access_key = excluded.has_access_key, keychain_ref = excluded.keychain_ref, "
             "is_active = excluded.is_active, updated_at = excluded.updated_at, hub_kind = excluded.hub_kind, "
             "region = excluded.region")
      .bind_all(n.id, n.name, n.signal_addr, n.relay_addr, n.server_pubkey_hex, n.wss_url,
                std::int64_t{n.has_access_key ? 1 : 0}, n.keychain_ref, std::int64_t{n.is_active ? 1 : 0}, n.updated_at,
                "self_hosted", n.region)
      .run();
}

// The mode is one row under the key "hub_mode", and the time is stored exactly as given. Nothing
// here compares it with the stored one; set_sorvane_mode does that before it calls.
void write_hub_mode(sql::Db& db, SorvaneMode mode, std::int64_t updated_at) {
  db.prepare(
        "INSERT INTO sorvane_settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at")
      .bind_all("hub_mode", protocol::wire_name(mode), updated_at)
      .run();
}

std::optional<std::pair<SorvaneMode, std::int64_t>> get_persisted_sorvane_mode_inner(sql::Db& db) {
  auto st = db.prepare("SELECT value, updated_at FROM sorvane_settings WHERE key = ?1");
  st.bind(1, "hub_mode");
  if (!st.step()) return std::nullopt;
  // A stored word that does not parse counts as BuiltIn but keeps its time. That differs from
  // nullopt, which means no mode was ever stored and lets get_sorvane_mode_with_timestamp infer
  // one.
  return std::pair{protocol::parse_sorvane_mode(st.text(0)).value_or(SorvaneMode::BuiltIn), st.i64(1)};
}

}  // namespace detail

using namespace detail;

std::vector<BrisleP2pNodeConfig> Storage::list_brisle_p2p_nodes() const {
  return with_read(*this, [](sql::Db& db) { return list_brisle_p2p_nodes_inner(db); });
}

std::optional<BrisleP2pNodeConfig> Storage::get_brisle_p2p_node(std::string_view id) const {
  return with_read(*this, [&](sql::Db& db) { return get_brisle_p2p_node_inner(db, id); });
}

// Falls back to the most recently updated node when none is marked active, so the node returned
// may have is_active false. It is nullopt only when no node is stored.
std::optional<BrisleP2pNodeConfig> Storage::get_active_brisle_p2p_node() const {
  auto nodes = list_brisle_p2p_nodes();
  for (auto& n : nodes) {
    if (n.is_active) return std::move(n);
  }
  if (nodes.empty()) return std::nullopt;
  return std::move(nodes.front());
}

BrisleP2pNodeConfig Storage::upsert_brisle_p2p_node(BrisleP2pNodeConfig n) const {
  n.name = trimmed(n.name);
  n.signal_addr = trimmed(n.signal_addr);
  n.relay_addr = trimmed(n.relay_addr);
  // Lowered before is_lower_hex_key looks at it, so a key typed in upper case is accepted and
  // stored in one form.
  n.server_pubkey_hex = ascii_lower(trim(n.server_pubkey_hex));
  n.wss_url = normalize_optional_str(n.wss_url);
  n.keychain_ref = normalize_optional_str(n.keychain_ref);
  n.region = normalize_optional_str(n.region);
  // This has to come before hub_kind and is_builtin are overwritten below; after that, two of the
  // three signs of a built-in node would be gone.
  if (is_builtin_hub_node(n)) {
    throw StorageError::invalid_input(
        text::both("built-in Sorvane node is synthesized dynamically and cannot be stored in SQLite",
                   "内置 Sorvane 节点为动态生成，不能存入 SQLite"));
  }
  n.hub_kind = protocol::SorvaneKind::SelfHosted;
  n.is_builtin = false;
  if (n.name.empty())
    throw StorageError::invalid_input(
        text::both("Brisle P2P node name cannot be empty", "Brisle P2P 节点名称不能为空"));
  if (n.signal_addr.empty())
    throw StorageError::invalid_input(
        text::both("Brisle P2P signal_addr cannot be empty", "Brisle P2P 的 signal_addr 不能为空"));
  if (n.relay_addr.empty())
    throw StorageError::invalid_input(
        text::both("Brisle P2P relay_addr cannot be empty", "Brisle P2P 的 relay_addr 不能为空"));
  if (!is_lower_hex_key(n.server_pubkey_hex)) {
    throw StorageError::invalid_input(text::both("Brisle P2P server_pubkey_hex must be 64 hex characters",
                                                 "Brisle P2P 的 server_pubkey_hex 必须是 64 个十六进制字符"));
  }
  // A blank id becomes a new random UUID. It must be settled before the transaction, where the
  // stamp, the deactivation, the row and the tombstone all use it.
  n.id = resolve_optional_id(n.id);
  return with_write(*this, [&](sql::Db& db) {
    sql::Transaction tx(db, sql::kBeginWrite);
    // Taken before anything is written, because it compares with the stored record or its
    // tombstone, and both are replaced below.
    n.updated_at = local_change_stamp(db, SyncEntityType::BrisleP2pNode, n.id);
    // Saving a node as inactive leaves the others as they are, so saving the active node this way
    // can leave none active.
    if (n.is_active) {
      n.updated_at = stamp_after_active_others(db, n.id, n.updated_at);
      db.prepare(kDeactivateOthers).bind_all(n.id, n.updated_at).run();
    }
    upsert_hub_node_row(db, n);
    clear_tombstone(db, SyncEntityType::BrisleP2pNode, n.id);
    tx.commit();
    return n;
  });
}

std::optional<BrisleP2pNodeConfig> Storage::set_active_brisle_p2p_node(std::string_view id_view) const {
  std::string id = trimmed(id_view);
  if (id.empty()) return std::nullopt;
  return with_write(*this, [&](sql::Db& db) -> std::optional<BrisleP2pNodeConfig> {
    sql::Transaction tx(db, sql::kBeginWrite);
    if (!get_brisle_p2p_node_inner(db, id)) return std::nullopt;  // rolled back when `tx` goes
    // Both stamps are worked out before kDeactivateOthers runs: stamp_after_active_others looks
    // only at rows still active, and would find none afterwards. The chosen node and the ones it
    // replaces then share one time.
    const std::int64_t now =
        stamp_after_active_others(db, id, local_change_stamp(db, SyncEntityType::BrisleP2pNode, id));
    db.prepare(kDeactivateOthers).bind_all(id, now).run();
    db.prepare("UPDATE brisle_p2p_nodes SET is_active = 1, updated_at = ?2 WHERE id = ?1").bind_all(id, now).run();
    auto node = get_brisle_p2p_node_inner(db, id);
    tx.commit();
    return node;
  });
}

// Deletes the node, leaves a tombstone for sync and, when no active node remains, promotes
// another, all in one transaction. The id is matched as given, without trimming. An unknown id
// writes nothing and returns false.
bool Storage::delete_brisle_p2p_node(std::string_view id) const {
  return with_write(*this, [&](sql::Db& db) {
    sql::Transaction tx(db, sql::kBeginWrite);
    // Read while the row still exists, so the tombstone is later than the record it replaces even
    // if another device's clock had stamped that record ahead.
    const std::int64_t stamp = local_change_stamp(db, SyncEntityType::BrisleP2pNode, id);
    db.prepare("DELETE FROM brisle_p2p_nodes WHERE id = ?1").bind_all(id).run();
    // Has to be read right after the DELETE: the next statement that changes rows replaces this
    // count.
    bool deleted = db.changes() > 0;
    if (deleted) {
      record_tombstone(db, SyncEntityType::BrisleP2pNode, id, stamp);
      auto st = db.prepare("SELECT COUNT(*) FROM brisle_p2p_nodes WHERE is_active != 0");
      st.step();
      bool none_active = st.i64(0) == 0;
      if (none_active) {
        try {
          // The successor is the node updated last, and its own updated_at is left unchanged. If
          // the deleted node was the only one, the subquery gives NULL and no row matches. Only a
          // StorageError is swallowed; any other exception leaves the lambda, and StorageImpl::run
          // then marks the connection broken.
          db.prepare(
                "UPDATE brisle_p2p_nodes SET is_active = 1 WHERE id = "
                "(SELECT id FROM brisle_p2p_nodes ORDER BY updated_at DESC LIMIT 1)")
              .run();
        } catch (const StorageError&) {
          // Choosing a successor is a courtesy; the deletion stands without it.
        }
      }
    }
    tx.commit();
    return deleted;
  });
}

std::uint64_t Storage::clear_brisle_p2p_nodes() const {
  return with_write(*this, [&](sql::Db& db) {
    sql::Transaction tx(db, sql::kBeginWrite);
    std::vector<std::string> ids;
    {
      // The ids are collected first because the tombstones need them after the rows are gone. The
      // inner scope ends this statement before the DELETE runs.
      auto st = db.prepare("SELECT id FROM brisle_p2p_nodes");
      while (st.step()) ids.push_back(st.text(0));
    }
    std::int64_t stamp = 0;
    // One time for all the tombstones, the latest any node needs: stamps of 100, 250 and 180 give
    // 250 for each, so none is older than the record it replaces. With no nodes it stays 0 and is
    // not used.
    for (const auto& id : ids) stamp = std::max(stamp, local_change_stamp(db, SyncEntityType::BrisleP2pNode, id));
    db.prepare("DELETE FROM brisle_p2p_nodes").run();
    auto deleted = static_cast<std::uint64_t>(db.changes());
    if (deleted > 0) {
      for (const auto& id : ids) record_tombstone(db, SyncEntityType::BrisleP2pNode, id, stamp);
    }
    tx.commit();
    return deleted;
  });
}

std::pair<SorvaneMode, std::int64_t> Storage::get_sorvane_mode_with_timestamp() const {
  return with_read(*this, [](sql::Db& db) {
    // Without a stored mode, the answer is inferred: SelfHosted when any node is saved, else
    // BuiltIn. Its time of 0 tells the inferred mode from a stored one and lets any real change
    // count as newer.
    if (auto m = get_persisted_sorvane_mode_inner(db)) return *m;
    auto st = db.prepare("SELECT COUNT(*) FROM brisle_p2p_nodes");
    st.step();
    return std::pair{st.i64(0) > 0 ? SorvaneMode::SelfHosted : SorvaneMode::BuiltIn, std::int64_t{0}};
  });
}

SorvaneMode Storage::set_sorvane_mode(SorvaneMode mode) const {
  return with_write(*this, [&](sql::Db& db) {
    // After the mode it replaces, as every change here is (`local_change_stamp`).
    std::int64_t now = now_ms();
    // With a stored time of 1005 and a clock at 1000, the new time is 1006. The read and the write
    // share one hold of the write lock, so no other write of this process comes between them.
    if (auto stored = get_persisted_sorvane_mode_inner(db); stored && stored->second >= now) now = stored->second + 1;
    write_hub_mode(db, mode, now);
    return mode;
  });
}

}  // namespace quarrin::storage
