// Tombstones: the record of deleted assets that lets a deletion win a sync merge.
#include <limits>

#include "internal.hpp"

namespace quarrin::storage {
namespace detail {

// Stamps local changes and keeps at most one deletion row per entity type and id in
// sync_tombstones. Rows hold the type as its wire word, written through entity_word and parsed
// back when listed. The detail functions work on a connection the caller passes in, while the
// Storage methods get theirs from with_read or with_write.
std::string_view entity_word(SyncEntityType type) { return protocol::wire_name(type); }

const char* entity_table(SyncEntityType type) {
  switch (type) {
    case SyncEntityType::Folder: return "folders";
    case SyncEntityType::Host: return "hosts";
    case SyncEntityType::QuickCommand: return "quick_commands";
    case SyncEntityType::HighlightSet: return "highlight_sets";
    case SyncEntityType::PortForward: return "port_forwards";
    case SyncEntityType::BrisleP2pNode: return "brisle_p2p_nodes";
  }
  return "";
}

std::int64_t local_change_stamp(sql::Db& db, SyncEntityType type, std::string_view id) {
  std::int64_t at = now_ms();
  // Pushes the result past a stamp already stored, even when the clock is behind it: with the
  // clock at 100, updated_at 105 gives 106, then deleted_at 110 gives 111. At the largest 64-bit
  // value it stays put, as adding one would overflow.
  const auto after = [&at](std::int64_t stamp) {
    if (stamp >= at) at = stamp == std::numeric_limits<std::int64_t>::max() ? stamp : stamp + 1;
  };
  {
    // SQL cannot bind a table name, so it is joined in from entity_table's fixed literals; the id
    // is bound.
    auto st = db.prepare(std::string("SELECT updated_at FROM ") + entity_table(type) + " WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) after(st.i64(0));
  }
  auto st = db.prepare("SELECT deleted_at FROM sync_tombstones WHERE entity_type = ?1 AND entity_id = ?2");
  st.bind_all(entity_word(type), id);
  if (st.step()) after(st.i64(0));
  return at;
}

void record_tombstone(sql::Db& db, SyncEntityType type, std::string_view id, std::int64_t deleted_at) {
  // The later deletion wins whatever the order of arrival: 150 recorded over 200 leaves 200.
  db.prepare(
        "INSERT INTO sync_tombstones (entity_type, entity_id, deleted_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(entity_type, entity_id) DO UPDATE SET deleted_at = MAX(deleted_at, excluded.deleted_at)")
      .bind_all(entity_word(type), id, deleted_at)
      .run();
}

void clear_tombstone(sql::Db& db, SyncEntityType type, std::string_view id) {
  db.prepare("DELETE FROM sync_tombstones WHERE entity_type = ?1 AND entity_id = ?2")
      .bind_all(entity_word(type), id)
      .run();
}

std::vector<SyncTombstone> list_sync_tombstones_inner(sql::Db& db) {
  auto st = db.prepare(
      "SELECT entity_type, entity_id, deleted_at FROM sync_tombstones ORDER BY entity_type ASC, entity_id ASC");
  std::vector<SyncTombstone> out;
  while (st.step()) {
    std::string word = st.text(0);
    auto type = protocol::from_wire<SyncEntityType>(word);
    // One unknown type word fails the whole listing, so no caller takes a partial list for a full
    // one.
    if (!type) throw StorageError::corrupt_value("entity_type", word);
    out.push_back(SyncTombstone{*type, st.text(1), st.i64(2)});
  }
  return out;
}

}  // namespace detail

std::vector<SyncTombstone> Storage::list_sync_tombstones() const {
  return detail::with_read(*this, [](sql::Db& db) { return detail::list_sync_tombstones_inner(db); });
}

std::uint64_t Storage::prune_sync_tombstones(std::int64_t older_than_ms) const {
  return detail::with_write(*this, [&](sql::Db& db) {
    // The bound is exclusive: a tombstone stamped exactly older_than_ms stays.
    db.prepare("DELETE FROM sync_tombstones WHERE deleted_at < ?1").bind_all(older_than_ms).run();
    // Read straight after the DELETE, because SQLite's change count is that of the latest such
    // statement.
    return static_cast<std::uint64_t>(db.changes());
  });
}

}  // namespace quarrin::storage
