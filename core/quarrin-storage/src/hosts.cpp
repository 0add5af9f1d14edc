// Folders and hosts: validation, writes with their tombstones, row conversion, jump chains.
#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "internal.hpp"
#include "quarrin/base/json.hpp"

namespace quarrin::storage {
namespace detail {

using protocol::AuthType;
using protocol::CryptoProfile;
using protocol::McpPolicyOverride;
using protocol::ProxyType;
using protocol::from_wire;
using protocol::wire_name;

// The order is a contract: read_host_row reads these 22 columns by index, 0 for id to 21 for
// updated_at, and insert_host_row numbers its placeholders ?1 to ?22 in the same order. A column
// added or moved here must change in both, and in bind_host_columns.
const std::string kHostColumns =
    "id, folder_id, name, hostname, port, username, protocol, auth_type, key_path, keychain_ref, jump_host_id, "
    "proxy_type, proxy_addr, crypto_profile, env, tags_json, mcp_enabled, mcp_policy_override, keepalive_sec, "
    "extra_json, created_at, updated_at";
// Read by position in read_folder_row and bound by position in insert_folder_row, so the three
// change together.
const std::string kFolderColumns = "id, parent_id, name, sort_order, created_at, updated_at";

namespace {

// Turns a stored word into its enum value and throws on an unknown one, naming the column, so a
// damaged row is reported rather than served with a default.
template <class E>
E exact_word(const std::string& text, const char* column) {
  if (auto e = from_wire<E>(text)) return *e;
  throw StorageError::corrupt_value(column, text);
}

}  // namespace

// Needs a statement standing on a row selected with kHostColumns. It is all or nothing: one bad
// value throws and no half-filled Host is returned. The values are those of the file; callers that
// serve the host pass it through HostSeals::hold afterwards.
Host read_host_row(const sql::Stmt& st) {
  // Read every column first (a wrong storage class is an SQLite error), then convert.
  std::string id = st.text(0);
  auto folder_id = st.opt_text(1);
  std::string name = st.text(2), hostname = st.text(3);
  std::int64_t port = st.i64(4);
  std::string username = st.text(5), protocol = st.text(6), auth_type = st.text(7);
  auto key_path = st.opt_text(8), keychain_ref = st.opt_text(9), jump_host_id = st.opt_text(10);
  std::string proxy_type = st.text(11);
  auto proxy_addr = st.opt_text(12);
  std::string crypto_profile = st.text(13), env = st.text(14), tags_json = st.text(15);
  std::int64_t mcp_enabled = st.i64(16);
  auto mcp_policy_override = st.opt_text(17);
  std::int64_t keepalive = st.i64(18);
  std::string extra_json = st.text(19);
  std::int64_t created_at = st.i64(20), updated_at = st.i64(21);

  Host h;
  // Checked before the cast to 16 bits below, which would turn 65536 into 0. A stored port of 0 is
  // accepted here, although validate_host_input refuses it for new input.
  if (port < 0 || port > 65535) throw StorageError::corrupt_value("port", std::to_string(port));
  auto proto = protocol::parse_host_protocol(protocol);
  if (!proto) throw StorageError::corrupt_value("protocol", protocol);
  h.auth_type = exact_word<AuthType>(auth_type, "auth_type");
  h.proxy_type = exact_word<ProxyType>(proxy_type, "proxy_type");
  h.crypto_profile = exact_word<CryptoProfile>(crypto_profile, "crypto_profile");
  auto e = protocol::parse_host_env(env);
  if (!e) throw StorageError::corrupt_value("env", env);
  if (mcp_policy_override)
    h.mcp_policy_override = exact_word<McpPolicyOverride>(*mcp_policy_override, "mcp_policy_override");
  // The upper bound is the largest 32-bit unsigned value; 4294967296 would otherwise become 0 in
  // the cast below.
  if (keepalive < 0 || keepalive > 4294967295LL)
    throw StorageError::corrupt_value("keepalive_sec", std::to_string(keepalive));
  // A JSON error in either column leaves as a StorageError, so callers deal with one error type
  // for an unreadable row.
  try {
    h.tags = json::decode<std::vector<std::string>>(json::parse_strict(tags_json));
    h.extra = json::parse_strict(extra_json);
  } catch (const json::Error& err) {
    throw StorageError::json(err.what());
  }
  h.id = std::move(id);
  h.folder_id = std::move(folder_id);
  h.name = std::move(name);
  h.hostname = std::move(hostname);
  h.port = static_cast<std::uint16_t>(port);
  h.username = std::move(username);
  h.protocol = *proto;
  h.key_path = std::move(key_path);
  h.keychain_ref = std::move(keychain_ref);
  h.jump_host_id = std::move(jump_host_id);
  h.proxy_addr = std::move(proxy_addr);
  h.env = *e;
  h.mcp_enabled = mcp_enabled != 0;
  h.keepalive_sec = static_cast<std::uint32_t>(keepalive);
  h.created_at = created_at;
  h.updated_at = updated_at;
  return h;
}

Folder read_folder_row(const sql::Stmt& st) {
  Folder f;
  f.id = st.text(0);
  f.parent_id = st.opt_text(1);
  f.name = st.text(2);
  f.sort_order = st.i64(3);
  f.created_at = st.i64(4);
  f.updated_at = st.i64(5);
  return f;
}

// Returns nullopt for a missing id and throws for an unreadable row. When the stored protective
// fields differ from the known ones, hold replaces them in `h` with the safer values and adds the
// id to `found`. The caller passes `found` to confirm_held_hosts once its own read or write has
// ended.
std::optional<Host> get_host_inner(sql::Db& db, std::string_view id, HostSeals& seals,
                                   std::vector<std::string>& found) {
  auto st = db.prepare("SELECT " + kHostColumns + " FROM hosts WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  Host h = read_host_row(st);
  seals.hold(h, found);
  return h;
}

std::optional<Folder> get_folder_inner(sql::Db& db, std::string_view id) {
  auto st = db.prepare("SELECT " + kFolderColumns + " FROM folders WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return read_folder_row(st);
}

bool folder_exists(sql::Db& db, std::string_view id) {
  auto st = db.prepare("SELECT 1 FROM folders WHERE id = ?1");
  st.bind(1, id);
  return st.step();
}

// Reads the one column, so damage elsewhere in the row does not matter here. A missing host gives
// nullopt, while an unknown protocol word throws.
std::optional<HostProtocol> get_host_protocol(sql::Db& db, std::string_view id) {
  auto st = db.prepare("SELECT protocol FROM hosts WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  std::string text = st.text(0);
  auto p = protocol::parse_host_protocol(text);
  if (!p) throw StorageError::corrupt_value("protocol", text);
  return p;
}

// Tells a missing jump host (host_not_found) from one of the wrong protocol (invalid_input). It
// looks at this one hop only and does not follow the jump host's own chain.
void ensure_ssh_jump_host(sql::Db& db, std::string_view jump_id) {
  auto p = get_host_protocol(db, jump_id);
  if (!p) throw StorageError::host_not_found(std::string(jump_id));
  if (*p != HostProtocol::Ssh) {
    throw StorageError::invalid_input(
        text::both("jump host '", "跳板机 '") + std::string(jump_id) +
        text::both("' uses protocol '", "' 使用的协议是 '") + std::string(wire_name(*p)) +
        text::both("'; only SSH hosts can be used as jump hosts", "'；只有 SSH 主机可以用作跳板机"));
  }
}

namespace {

// Walks the links of `sql` (one id in, the next id out) from `candidate`; true when the walk
// reaches `start` or revisits an id.
bool walk_would_cycle(sql::Db& db, const std::string& sql, std::string_view start, std::string_view candidate) {
  // Remembers each id passed, so the walk ends even when the table already holds a loop that does
  // not contain `start`.
  std::unordered_set<std::string> visited;
  std::string current(candidate);
  for (;;) {
    // With stored links C to B and B to A, start A and candidate C, the walk passes C and B, then
    // meets A and returns true. A candidate equal to `start` returns true before any query.
    if (current == start || !visited.insert(current).second) return true;
    auto st = db.prepare(sql);
    st.bind(1, current);
    // A null link is the end of the chain. A link to a row that does not exist ends it too and
    // counts as no cycle, so callers that need the candidate to exist check that separately.
    if (!st.step() || st.is_null(0)) return false;
    current = st.text(0);
  }
}

}  // namespace

// Answers whether pointing `host_id` at `candidate` would close a loop. It follows the links as
// stored, so it has to be asked before the new link is written.
bool host_jump_would_cycle(sql::Db& db, std::string_view host_id, std::string_view candidate) {
  return walk_would_cycle(db, "SELECT jump_host_id FROM hosts WHERE id = ?1", host_id, candidate);
}

// The same walk over parent folders: true when `candidate` is the folder itself or lies somewhere
// below it.
bool folder_parent_would_cycle(sql::Db& db, std::string_view folder_id, std::string_view candidate) {
  return walk_would_cycle(db, "SELECT parent_id FROM folders WHERE id = ?1", folder_id, candidate);
}

std::vector<Host> list_all_hosts_inner(sql::Db& db, HostSeals& seals, std::vector<std::string>& found) {
  auto st = db.prepare("SELECT " + kHostColumns + " FROM hosts ORDER BY name COLLATE NOCASE ASC, created_at ASC");
  std::vector<Host> out;
  while (st.step()) out.push_back(read_host_row(st));
  // The whole list goes in one call, which takes the seals' lock once instead of once per host.
  seals.hold(out, found);
  return out;
}

std::vector<Folder> list_folders_inner(sql::Db& db) {
  auto st = db.prepare("SELECT " + kFolderColumns +
                       " FROM folders ORDER BY sort_order ASC, name COLLATE NOCASE ASC, created_at ASC");
  std::vector<Folder> out;
  while (st.step()) out.push_back(read_folder_row(st));
  return out;
}

namespace {

// Holds the checks that need nothing but the input, so create_host and update_host can refuse it
// before they ask for a connection.
void validate_host_input(const UpsertHostInput& in) {
  // Trimmed before the comparison, so leading blanks cannot hide the reserved prefix.
  if (in.id && trim(*in.id).starts_with(protocol::kEphemeralHostPrefix)) {
    throw StorageError::invalid_input(text::both("reserved ephemeral host ID prefix '__ephemeral_' cannot be persisted",
                                                 "不能保存带保留的临时主机 ID 前缀 '__ephemeral_' 的主机"));
  }
  if (is_blank(in.name)) throw StorageError::invalid_input(text::both("host name cannot be empty", "主机名称不能为空"));
  if (is_blank(in.hostname))
    throw StorageError::invalid_input(text::both("hostname cannot be empty", "主机地址不能为空"));
  // A Brisle host may have a blank username; the other protocols need one.
  if (in.protocol != HostProtocol::Brisle && is_blank(in.username)) {
    throw StorageError::invalid_input(text::both("username cannot be empty", "用户名不能为空"));
  }
  if (in.port == 0)
    throw StorageError::invalid_input(text::both("port must be between 1 and 65535", "端口必须在 1 至 65535 之间"));
  // Asking for MCP on an RDP host is an error, not something quietly switched off. A policy
  // override on such a host is not refused; normalize_host drops it.
  if (in.protocol == HostProtocol::Rdp && in.mcp_enabled) {
    throw StorageError::invalid_input(text::both("MCP cannot be enabled on RDP hosts", "RDP 主机不能启用 MCP"));
  }
}

// Expects input that validate_host_input has passed. The id and both timestamps are left for the
// caller to fill in, because they depend on the operation and on the database.
HostValues normalize_host(const UpsertHostInput& in) {
  HostValues v;
  Host& h = v.host;
  h.folder_id = normalize_optional_str(in.folder_id);
  h.name = trimmed(in.name);
  h.hostname = trimmed(in.hostname);
  h.port = in.port;
  h.username = trimmed(in.username);
  h.protocol = in.protocol;
  h.auth_type = in.auth_type;
  h.key_path = normalize_optional_str(in.key_path);
  h.keychain_ref = normalize_optional_str(in.keychain_ref);
  h.jump_host_id = normalize_optional_str(in.jump_host_id);
  h.proxy_type = in.proxy_type;
  h.proxy_addr = normalize_optional_str(in.proxy_addr);
  h.crypto_profile = in.crypto_profile;
  h.env = in.env;
  h.tags = in.tags;
  h.mcp_enabled = in.mcp_enabled;
  h.mcp_policy_override = in.mcp_policy_override;
  h.keepalive_sec = in.keepalive_sec;
  h.extra = in.extra;
  // Gives an RDP host the same fields that HostSeals::load assumes for one. If an override were
  // written to the file, the next load would know the host without it, and reading the row would
  // then look like an outside change.
  if (h.protocol == HostProtocol::Rdp) {
    h.mcp_enabled = false;
    h.mcp_policy_override.reset();
  }
  // Encoded here, before any write begins, and kept beside the host so that binding the row only
  // has to pass on finished text.
  v.tags_json = encode_tags(h.tags);
  v.extra_json = encode_extra(h.extra);
  return v;
}

// An absent override stays absent instead of becoming a word, so read_host_row has nothing to
// convert when it reads the row back.
std::optional<std::string> override_word(const std::optional<protocol::McpPolicyOverride>& o) {
  if (!o) return std::nullopt;
  return std::string(wire_name(*o));
}

// Binds 19 consecutive parameters. Both callers pass first = 2, which fills ?2 to ?20; they bind
// the id at ?1 and the timestamps from ?21 on themselves.
void bind_host_columns(sql::Stmt& st, int first, const HostValues& v) {
  // folder_id .. extra_json and the timestamps, in the column order after `id`, with
  // protocol in its record place.
  const Host& h = v.host;
  // Each bind takes the next number, so the order of these lines is what ties a value to its
  // column. Swapping two text fields would raise no error and store them in each other's place.
  int p = first;
  st.bind(p++, h.folder_id);
  st.bind(p++, h.name);
  st.bind(p++, h.hostname);
  st.bind(p++, std::int64_t{h.port});
  st.bind(p++, h.username);
  st.bind(p++, protocol::wire_name(h.protocol));
  st.bind(p++, protocol::wire_name(h.auth_type));
  st.bind(p++, h.key_path);
  st.bind(p++, h.keychain_ref);
  st.bind(p++, h.jump_host_id);
  st.bind(p++, protocol::wire_name(h.proxy_type));
  st.bind(p++, h.proxy_addr);
  st.bind(p++, protocol::wire_name(h.crypto_profile));
  st.bind(p++, protocol::wire_name(h.env));
  st.bind(p++, v.tags_json);
  st.bind(p++, std::int64_t{h.mcp_enabled ? 1 : 0});
  st.bind(p++, override_word(h.mcp_policy_override));
  st.bind(p++, std::int64_t{h.keepalive_sec});
  st.bind(p++, v.extra_json);
}

}  // namespace

// For a Host that is already complete, with id and timestamps. Unlike normalize_host it trims
// nothing and leaves the fields of an RDP host as they are.
HostValues encode_host(Host host) {
  HostValues v{std::move(host), {}, {}};
  v.tags_json = encode_tags(v.host.tags);
  v.extra_json = encode_extra(v.host.extra);
  return v;
}

// Expects to run inside the caller's transaction. The protective fields are staged before the row
// is written, so that a read meeting the new row before the commit is settled recognises this
// process's own write. HostSeals::committed later makes them the known values, and rolled_back
// drops them.
void insert_host_row(sql::Db& db, const HostValues& v, HostSeals& seals) {
  seals.stage(v.host.id, guard_of(v.host));
  auto st = db.prepare("INSERT INTO hosts (" + kHostColumns +
                       ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
                       "?19, ?20, ?21, ?22)");
  st.bind(1, v.host.id);
  bind_host_columns(st, 2, v);
  st.bind(21, v.host.created_at);
  st.bind(22, v.host.updated_at);
  st.run();
}

// Stages first for the same reason as insert_host_row. created_at is not among the columns
// written, so the stored one stays. An id without a row changes nothing and is not reported here,
// which is why update_host looks the host up beforehand.
void update_host_row(sql::Db& db, const HostValues& v, HostSeals& seals) {
  seals.stage(v.host.id, guard_of(v.host));
  auto st = db.prepare(
      "UPDATE hosts SET folder_id = ?2, name = ?3, hostname = ?4, port = ?5, username = ?6, protocol = ?7, "
      "auth_type = ?8, key_path = ?9, keychain_ref = ?10, jump_host_id = ?11, proxy_type = ?12, proxy_addr = ?13, "
      "crypto_profile = ?14, env = ?15, tags_json = ?16, mcp_enabled = ?17, mcp_policy_override = ?18, "
      "keepalive_sec = ?19, extra_json = ?20, updated_at = ?21 WHERE id = ?1");
  st.bind(1, v.host.id);
  bind_host_columns(st, 2, v);
  st.bind(21, v.host.updated_at);
  st.run();
}

void insert_folder_row(sql::Db& db, const Folder& f) {
  db.prepare("INSERT INTO folders (" + kFolderColumns + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind_all(f.id, f.parent_id, f.name, f.sort_order, f.created_at, f.updated_at)
      .run();
}

// Leaves created_at alone. An absent parent_id is written as such and makes the folder a top-level
// one.
void update_folder_row(sql::Db& db, const Folder& f) {
  db.prepare("UPDATE folders SET parent_id = ?1, name = ?2, sort_order = ?3, updated_at = ?4 WHERE id = ?5")
      .bind_all(f.parent_id, f.name, f.sort_order, f.updated_at, f.id)
      .run();
}

namespace {

// `sql` must be a COUNT query with one parameter. Such a query yields a row even when nothing
// matches, so the result of step needs no check.
std::int64_t count(sql::Db& db, const std::string& sql, std::string_view id) {
  auto st = db.prepare(sql);
  st.bind(1, id);
  st.step();
  return st.i64(0);
}

}  // namespace
}  // namespace detail

using namespace detail;

// ---- hosts --------------------------------------------------------------------------------

std::vector<Host> Storage::list_hosts(const std::optional<std::string>& folder_id, std::optional<HostEnv> env,
                                      const std::optional<std::string>& query, bool mcp_only, std::uint64_t offset,
                                      std::optional<std::uint64_t> limit) const {
  // The filters run in SQL, the rows found then pass through the seals, and differences are
  // confirmed only after the read has ended. Filters not given add no condition.
  auto& impl = StorageImpl::of(*this);
  auto& seals = impl.host_seals;
  std::vector<std::string> found;
  auto hosts = with_read(*this, [&](sql::Db& db) {
    std::vector<std::string> conditions;
    std::string pattern;
    if (folder_id) conditions.emplace_back("folder_id = ?");
    if (env) conditions.emplace_back("env = ?");
    // The protocol test keeps RDP hosts out even when their row says mcp_enabled = 1.
    if (mcp_only) conditions.emplace_back("protocol IN ('ssh', 'brisle') AND mcp_enabled = 1");
    // A view into the caller's string, which outlives the read. A query of blanks only counts as
    // no query.
    std::string_view q = query ? trim(*query) : std::string_view{};
    if (!q.empty()) {
      pattern = "%";
      for (char c : q) {
        // Makes LIKE wildcards in the query literal, using the escape character declared in the
        // condition below: the query 50%_a becomes the pattern %50\%\_a%.
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
      }
      pattern += '%';
      // Four placeholders, all bound to the same pattern further down; a column added here needs
      // one more round in that loop. Tags are matched against their stored JSON text, not one tag
      // at a time.
      conditions.emplace_back(
          "(LOWER(name) LIKE LOWER(?) ESCAPE '\\' OR LOWER(hostname) LIKE LOWER(?) ESCAPE '\\' OR "
          "LOWER(username) LIKE LOWER(?) ESCAPE '\\' OR LOWER(tags_json) LIKE LOWER(?) ESCAPE '\\')");
    }
    std::string sql = "SELECT " + kHostColumns + " FROM hosts";
    // Joins fixed fragments only; user values are bound, not pasted in. Folder and mcp_only
    // together give WHERE folder_id = ? AND protocol IN ..., and so on.
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
    // The id as last key makes the order total. Without it, hosts with equal name and creation
    // time could change places between two queries, and a page could repeat one or miss another.
    sql += " ORDER BY name COLLATE NOCASE ASC, created_at ASC, id ASC";
    // SQLite accepts OFFSET only after a LIMIT, so an offset alone also takes this path, with the
    // largest possible limit: offset 20 becomes LIMIT 9223372036854775807 OFFSET 20.
    const bool paged = offset > 0 || limit;
    if (paged) sql += " LIMIT ? OFFSET ?";
    auto st = db.prepare(sql);
    // The placeholders carry no numbers, so values are bound in the order the conditions were
    // added: folder, environment, four patterns, then limit and offset. mcp_only has no value to
    // bind.
    int pos = 0;
    if (folder_id) st.bind(++pos, *folder_id);
    if (env) st.bind(++pos, protocol::wire_name(*env));
    if (!q.empty()) {
      for (int i = 0; i < 4; ++i) st.bind(++pos, pattern);
    }
    if (paged) {
      // Both values are capped before the cast to a signed type. A larger one would turn negative,
      // which SQLite reads as no limit, or as an offset of zero.
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      st.bind(++pos, static_cast<std::int64_t>(std::min(limit.value_or(kMax), kMax)));
      st.bind(++pos, static_cast<std::int64_t>(std::min(offset, kMax)));
    }
    std::vector<Host> out;
    while (st.step()) out.push_back(read_host_row(st));
    seals.hold(out, found);
    // The filters read the file's columns; a host held at other values answers by those.
    if (!found.empty()) {
      // A row stored with mcp_enabled = 1 but held at false matched the SQL filter and is dropped
      // here when mcp_only is set. LIMIT has been applied by then, so such a page can hold fewer
      // hosts than the limit.
      std::erase_if(out, [&](const Host& h) { return (mcp_only && !h.mcp_enabled) || (env && h.env != *env); });
    }
    return out;
  });
  // Waits for the read to end because it starts a write of its own. The hosts returned already
  // carry the safer values, so they need no second read.
  impl.confirm_held_hosts(std::move(found));
  return hosts;
}

std::optional<Host> Storage::get_host(std::string_view id) const {
  auto& impl = StorageImpl::of(*this);
  std::vector<std::string> found;
  auto host = with_read(*this, [&](sql::Db& db) { return get_host_inner(db, id, impl.host_seals, found); });
  impl.confirm_held_hosts(std::move(found));
  return host;
}

// `h` refers into `v`, so the id and timestamps set through it reach the row that insert_host_row
// writes.
Host Storage::create_host(const UpsertHostInput& input) const {
  validate_host_input(input);
  HostValues v = normalize_host(input);
  Host& h = v.host;
  h.id = resolve_optional_id(input.id);
  // Caught here because, for a new id, the jump host lookup below would only report a missing
  // host.
  if (h.jump_host_id && *h.jump_host_id == h.id) throw StorageError::jump_host_cycle(h.id);
  return with_write(*this, [&](sql::Db& db) {
    // The lookups come before the transaction begins, so a refused input leaves nothing to undo.
    if (h.folder_id && !folder_exists(db, *h.folder_id)) throw StorageError::folder_not_found(*h.folder_id);
    if (h.jump_host_id) ensure_ssh_jump_host(db, *h.jump_host_id);
    sql::Transaction tx(db, sql::kBeginWrite);
    // A new host starts with equal creation and update times, taken from one stamp inside the
    // transaction.
    h.created_at = h.updated_at = local_change_stamp(db, SyncEntityType::Host, h.id);
    insert_host_row(db, v, StorageImpl::of(*this).host_seals);
    // An id may have been deleted earlier and is now in use again. Removing its tombstone in the
    // same transaction means the row and the record of its deletion do not both remain after the
    // commit.
    clear_tombstone(db, SyncEntityType::Host, h.id);
    tx.commit();
    return h;
  });
}

// Replaces the whole record: an optional field missing from the input is cleared, not kept. The
// host changed is the one named by `id_view`; an id inside the input does not choose it.
Host Storage::update_host(std::string_view id_view, const UpsertHostInput& input) const {
  validate_host_input(input);
  HostValues v = normalize_host(input);
  Host& h = v.host;
  h.id = std::string(id_view);
  auto& impl = StorageImpl::of(*this);
  std::vector<std::string> found;
  Host updated = with_write(*this, [&](sql::Db& db) {
    // Supplies the old protocol and the creation time, and proves that the host exists. The
    // protective fields written later come from the input, not from this copy.
    auto stored = get_host_inner(db, h.id, impl.host_seals, found);
    if (!stored) throw StorageError::host_not_found(h.id);
    if (h.folder_id && !folder_exists(db, *h.folder_id)) throw StorageError::folder_not_found(*h.folder_id);
    if (h.jump_host_id) {
      // A host that names itself while leaving SSH needs its own test: ensure_ssh_jump_host reads
      // the stored row, which can still say SSH, and would let it pass.
      if (*h.jump_host_id == h.id && h.protocol != HostProtocol::Ssh) {
        throw StorageError::invalid_input(
            text::both("non-SSH hosts cannot be used as jump hosts", "非 SSH 主机不能用作跳板机"));
      }
      ensure_ssh_jump_host(db, *h.jump_host_id);
    }
    HostProtocol old_p = stored->protocol, new_p = h.protocol;
    // Only leaving SSH matters here, since hosts that jump through this one need it to stay SSH.
    if (new_p != HostProtocol::Ssh && old_p == HostProtocol::Ssh &&
        count(db, "SELECT COUNT(*) FROM hosts WHERE jump_host_id = ?1", h.id) > 0) {
      throw StorageError::invalid_input(
          text::both("cannot change host protocol away from SSH while other hosts reference it as a jump host",
                     "其他主机仍把它用作跳板机时，不能把主机协议从 SSH 改为其他协议"));
    }
    // Changing to RDP is refused while the host has a port forward of whatever kind.
    if (new_p == HostProtocol::Rdp && old_p != HostProtocol::Rdp) {
      if (count(db, "SELECT COUNT(*) FROM port_forwards WHERE host_id = ?1", h.id) > 0) {
        throw StorageError::invalid_input(
            text::both("cannot change host protocol to RDP while port forwards exist for this host",
                       "此主机仍有端口转发时，不能把主机协议改为 RDP"));
      }
    } else if (new_p == HostProtocol::Brisle && old_p == HostProtocol::Ssh) {
      // Local forwards may stay when SSH becomes Brisle: a host with one local forward passes,
      // while one with a dynamic forward is refused.
      if (count(db, "SELECT COUNT(*) FROM port_forwards WHERE host_id = ?1 AND kind != 'local'", h.id) > 0) {
        throw StorageError::invalid_input(
            text::both("cannot change host protocol to Brisle while remote/dynamic SSH port forwards exist",
                       "仍有远程或动态 SSH 端口转发时，不能把主机协议改为 Brisle"));
      }
    }
    sql::Transaction tx(db, sql::kBeginWrite);
    // Only for the Host returned; update_host_row does not write this field.
    h.created_at = stored->created_at;
    h.updated_at = local_change_stamp(db, SyncEntityType::Host, h.id);
    update_host_row(db, v, impl.host_seals);
    clear_tombstone(db, SyncEntityType::Host, h.id);
    tx.commit();
    return h;
  });
  // Runs after the write has ended and reads the row again, so it judges the fields now in the
  // file and not those met at the start of the update.
  impl.confirm_held_hosts(std::move(found));
  return updated;
}

bool Storage::delete_host(std::string_view id) const {
  return with_write(*this, [&](sql::Db& db) {
    sql::Transaction tx(db, sql::kBeginWrite);
    // Collected before the DELETE, while the forwards can still be found by their host, because
    // each gets a tombstone of its own.
    std::vector<std::string> forwards;
    {
      auto st = db.prepare("SELECT id FROM port_forwards WHERE host_id = ?1");
      st.bind(1, id);
      while (st.step()) forwards.push_back(st.text(0));
    }
    // One deletion, one time: after the host and each of its forwards.
    std::int64_t stamp = local_change_stamp(db, SyncEntityType::Host, id);
    // Takes the latest of the stamps: 100 for the host with 105 and 98 for two forwards records
    // all three deletions at 105.
    for (const auto& f : forwards) stamp = std::max(stamp, local_change_stamp(db, SyncEntityType::PortForward, f));
    // An empty value stands for a deletion; HostSeals::committed then forgets the host. For an id
    // that was not known this changes nothing.
    StorageImpl::of(*this).host_seals.stage(std::string(id), std::nullopt);
    db.prepare("DELETE FROM hosts WHERE id = ?1").bind_all(id).run();
    // Read straight after the DELETE, before the tombstone statements can change the count. False
    // means there was no such host, and then no tombstone is written.
    bool deleted = db.changes() > 0;
    if (deleted) {
      record_tombstone(db, SyncEntityType::Host, id, stamp);
      for (const auto& f : forwards) record_tombstone(db, SyncEntityType::PortForward, f, stamp);
    }
    tx.commit();
    return deleted;
  });
}

// Returns the hosts in connection order, the outermost jump host first and the requested host
// last. If A jumps through B and B through C, the walk collects A, B, C and the result is C, B, A.
std::vector<Host> Storage::resolve_jump_chain(std::string_view id) const {
  auto& impl = StorageImpl::of(*this);
  std::vector<std::string> found;
  auto resolved = with_read(*this, [&](sql::Db& db) {
    std::unordered_set<std::string> visited;
    std::vector<Host> chain;
    std::string current(id);
    for (;;) {
      // A second visit means the stored links loop. Throwing here is what keeps the walk from
      // running forever.
      if (!visited.insert(current).second) throw StorageError::jump_host_cycle(current);
      auto host = get_host_inner(db, current, impl.host_seals, found);
      if (!host) throw StorageError::host_not_found(current);
      // Copied before the host is moved into the chain, after which `host` must not be read.
      std::optional<std::string> next = host->jump_host_id;
      chain.push_back(std::move(*host));
      if (!next) break;
      current = std::move(*next);
    }
    std::reverse(chain.begin(), chain.end());
    // Stops before the last entry, the requested host, which may use another protocol. A chain of
    // one host is therefore not checked at all.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      if (chain[i].protocol != HostProtocol::Ssh) {
        throw StorageError::invalid_input(
            text::both("intermediate jump host '", "中间跳板机 '") + chain[i].name + "' (" + chain[i].id +
            text::both(") uses protocol '", ") 使用的协议是 '") + std::string(protocol::wire_name(chain[i].protocol)) +
            text::both("'; only SSH hosts can be jump hosts", "'；只有 SSH 主机可以用作跳板机"));
      }
    }
    return chain;
  });
  impl.confirm_held_hosts(std::move(found));
  return resolved;
}

// ---- folders ------------------------------------------------------------------------------

std::vector<Folder> Storage::list_folders() const {
  return with_read(*this, [&](sql::Db& db) { return list_folders_inner(db); });
}

Folder Storage::create_folder(const CreateFolderInput& input) const {
  Folder f;
  f.name = trimmed(input.name);
  if (f.name.empty())
    throw StorageError::invalid_input(text::both("folder name cannot be empty", "文件夹名称不能为空"));
  f.id = resolve_optional_id(input.id);
  f.parent_id = normalize_optional_str(input.parent_id);
  f.sort_order = input.sort_order;
  return with_write(*this, [&](sql::Db& db) {
    // A new folder that names itself as parent fails here as well, since its row does not exist
    // yet.
    if (f.parent_id && !folder_exists(db, *f.parent_id)) throw StorageError::folder_not_found(*f.parent_id);
    sql::Transaction tx(db, sql::kBeginWrite);
    f.created_at = f.updated_at = local_change_stamp(db, SyncEntityType::Folder, f.id);
    insert_folder_row(db, f);
    clear_tombstone(db, SyncEntityType::Folder, f.id);
    tx.commit();
    return f;
  });
}

// Replaces name, parent and sort order together. Input without a parent moves the folder to the
// top level.
Folder Storage::update_folder(const UpdateFolderInput& input) const {
  Folder f;
  f.name = trimmed(input.name);
  if (f.name.empty())
    throw StorageError::invalid_input(text::both("folder name cannot be empty", "文件夹名称不能为空"));
  f.id = input.id;
  f.parent_id = normalize_optional_str(input.parent_id);
  f.sort_order = input.sort_order;
  return with_write(*this, [&](sql::Db& db) {
    auto stored = get_folder_inner(db, f.id);
    if (!stored) throw StorageError::folder_not_found(f.id);
    if (f.parent_id) {
      if (*f.parent_id == f.id) throw StorageError::folder_cycle(f.id);
      // Existence is tested before the walk, because the walk takes a missing row for the end of a
      // chain and would report no cycle.
      if (!folder_exists(db, *f.parent_id)) throw StorageError::folder_not_found(*f.parent_id);
      // With B inside A and C inside B, moving A under C is refused: the walk from C passes B and
      // reaches A.
      if (folder_parent_would_cycle(db, f.id, *f.parent_id)) throw StorageError::folder_cycle(f.id);
    }
    f.created_at = stored->created_at;
    sql::Transaction tx(db, sql::kBeginWrite);
    f.updated_at = local_change_stamp(db, SyncEntityType::Folder, f.id);
    update_folder_row(db, f);
    clear_tombstone(db, SyncEntityType::Folder, f.id);
    tx.commit();
    return f;
  });
}

bool Storage::delete_folder(std::string_view id) const {
  return with_write(*this, [&](sql::Db& db) {
    sql::Transaction tx(db, sql::kBeginWrite);
    // UNION (not UNION ALL) ends the walk even if the table somehow holds a parent cycle.
    std::vector<std::string> ids;
    {
      // The folder itself is the first row of the result, so the list is empty exactly when the
      // folder does not exist.
      auto st = db.prepare(
          "WITH RECURSIVE descendants(id) AS ("
          "SELECT id FROM folders WHERE id = ?1 "
          "UNION SELECT f.id FROM folders f INNER JOIN descendants d ON f.parent_id = d.id"
          ") SELECT id FROM descendants");
      st.bind(1, id);
      while (st.step()) ids.push_back(st.text(0));
    }
    std::int64_t stamp = 0;
    // One shared time for the whole subtree, the latest of the stamps. With no ids it stays 0 and
    // goes unused, because nothing is deleted then.
    for (const auto& f : ids) stamp = std::max(stamp, local_change_stamp(db, SyncEntityType::Folder, f));
    db.prepare("DELETE FROM folders WHERE id = ?1").bind_all(id).run();
    bool deleted = db.changes() > 0;
    if (deleted) {
      // Each folder of the subtree gets its own tombstone, from the list taken before the DELETE.
      for (const auto& f : ids) record_tombstone(db, SyncEntityType::Folder, f, stamp);
    }
    tx.commit();
    return deleted;
  });
}

}  // namespace quarrin::storage
