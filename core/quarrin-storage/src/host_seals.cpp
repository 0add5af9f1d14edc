// The hosts' protective fields as this process wrote them, and what is done when the file holds
// others: the host is served at the safer values, those values are put back into the file, and the
// change is named for the daemon to show.
#include <algorithm>

#include "internal.hpp"

namespace quarrin::storage::detail {

using protocol::HostEnv;
using protocol::McpPolicyOverride;

HostGuard guard_of(const Host& h) { return {h.env, h.mcp_enabled, h.mcp_policy_override}; }

namespace {

std::string policy_word(const std::optional<McpPolicyOverride>& p) {
  return p ? std::string(protocol::wire_name(*p)) : std::string("none");
}

std::string flag_word(bool b) { return b ? "true" : "false"; }

// The fields in which `stored` differs from what this process knew, each with what is kept.
std::vector<HeldHost::Field> changed_fields(const HostGuard& known, const HostGuard& stored, const HostGuard& kept) {
  std::vector<HeldHost::Field> out;
  if (known.env != stored.env)
    out.push_back({"env", std::string(protocol::wire_name(stored.env)), std::string(protocol::wire_name(kept.env))});
  if (known.mcp_enabled != stored.mcp_enabled)
    out.push_back({"mcp_enabled", flag_word(stored.mcp_enabled), flag_word(kept.mcp_enabled)});
  if (known.policy != stored.policy)
    out.push_back({"mcp_policy_override", policy_word(stored.policy), policy_word(kept.policy)});
  return out;
}

}  // namespace

namespace {

constexpr const char* kGuardColumns = "id, name, protocol, env, mcp_enabled, mcp_policy_override";

// A row read with kGuardColumns; false when it is unreadable (no read can serve it either).
bool parse_guard(const sql::Stmt& st, std::string& name, HostProtocol& proto, HostGuard& out) {
  if (st.type(0) != SQLITE_TEXT || st.type(1) != SQLITE_TEXT || st.type(2) != SQLITE_TEXT ||
      st.type(3) != SQLITE_TEXT || st.type(4) != SQLITE_INTEGER)
    return false;
  auto p = protocol::parse_host_protocol(st.text(2));
  auto env = protocol::parse_host_env(st.text(3));
  if (!p || !env) return false;
  name = st.text(1);
  proto = *p;
  out = {*env, st.i64(4) != 0, std::nullopt};
  if (st.type(5) == SQLITE_TEXT) out.policy = protocol::from_wire<McpPolicyOverride>(st.text(5));
  return true;
}

}  // namespace

bool read_guard(sql::Db& db, const std::string& id, std::string& name, HostProtocol& proto, HostGuard& out) {
  auto st = db.prepare(std::string("SELECT ") + kGuardColumns + " FROM hosts WHERE id = ?1");
  st.bind(1, id);
  return st.step() && parse_guard(st, name, proto, out);
}

void each_guard(sql::Db& db,
                const std::function<void(const std::string&, const std::string&, HostProtocol, const HostGuard&)>& f) {
  auto st = db.prepare(std::string("SELECT ") + kGuardColumns + " FROM hosts");
  while (st.step()) {
    std::string name;
    HostProtocol proto{};
    HostGuard g;
    if (parse_guard(st, name, proto, g)) f(st.text(0), name, proto, g);
  }
}

void write_guard(sql::Db& db, const std::string& id, const HostGuard& g) {
  std::optional<std::string> policy;
  if (g.policy) policy = std::string(protocol::wire_name(*g.policy));
  db.prepare("UPDATE hosts SET env = ?1, mcp_enabled = ?2, mcp_policy_override = ?3 WHERE id = ?4")
      .bind_all(std::string(protocol::wire_name(g.env)), std::int64_t{g.mcp_enabled ? 1 : 0}, policy, id)
      .run();
}

void HostSeals::load(sql::Db& db) {
  std::lock_guard lock(mu_);
  known_.clear();
  {
    auto count = db.prepare("SELECT COUNT(*) FROM hosts");
    if (count.step()) known_.reserve(static_cast<std::size_t>(count.i64(0)));
  }
  // Only the columns kept, read in place: a start reads every host once.
  auto st = db.prepare("SELECT id, protocol, env, mcp_enabled, mcp_policy_override FROM hosts");
  while (st.step()) {
    if (st.type(0) != SQLITE_TEXT || st.type(1) != SQLITE_TEXT || st.type(2) != SQLITE_TEXT ||
        st.type(3) != SQLITE_INTEGER)
      continue;  // a row no read can serve
    auto proto = protocol::parse_host_protocol(st.bytes(1));
    auto env = protocol::parse_host_env(st.bytes(2));
    if (!proto || !env) continue;
    HostGuard g{*env, st.i64(3) != 0, std::nullopt};
    if (st.type(4) == SQLITE_TEXT) g.policy = protocol::from_wire<McpPolicyOverride>(st.bytes(4));
    // What the store itself would have written for an RDP host.
    if (*proto == HostProtocol::Rdp) g = {g.env, false, std::nullopt};
    known_.emplace(std::string(st.bytes(0)), g);
  }
  active_ = true;
  version_.fetch_add(1, std::memory_order_acq_rel);
}

void HostSeals::know(const std::string& id, const HostGuard& g) {
  auto [it, added] = known_.try_emplace(id, g);
  if (!added) {
    if (it->second == g) return;
    it->second = g;
  }
  version_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<std::pair<std::string, HostGuard>> HostSeals::known() const {
  std::lock_guard lock(mu_);
  return {known_.begin(), known_.end()};
}

HostGuard HostSeals::known_or_new(const std::string& id, const HostGuard& stored) const {
  if (auto it = known_.find(id); it != known_.end()) return it->second;
  // A host this process never wrote nor found at open: kept from agents until its owner opens it
  // here.
  return {stored.env, false, stored.policy};
}

namespace {

// What a policy adds to the levels: nothing (none, standard) or a restriction. strict_approve and
// readonly_only restrict different things, so neither is safer than the other.
int restriction(const std::optional<McpPolicyOverride>& p) { return p && *p != McpPolicyOverride::Standard ? 1 : 0; }

// The higher environment, agents kept out unless both let them in, the policy this process wrote
// unless the one found restricts where it did not; agents never reach an RDP host, whatever its
// row says.
HostGuard safer(const HostGuard& known, const HostGuard& stored, HostProtocol protocol) {
  HostGuard g{std::max(known.env, stored.env), known.mcp_enabled && stored.mcp_enabled,
              restriction(stored.policy) > restriction(known.policy) ? stored.policy : known.policy};
  if (protocol == HostProtocol::Rdp) g = {g.env, false, std::nullopt};
  return g;
}

}  // namespace

bool HostSeals::hold_locked(Host& h) {
  const HostGuard stored = guard_of(h);
  // This process's own write, on its way to its commit.
  if (!staged_.empty()) {
    if (auto s = staged_.find(h.id); s != staged_.end() && s->second == stored) return false;
  }
  const auto it = known_.find(h.id);
  const HostGuard known = it != known_.end() ? it->second : HostGuard{stored.env, false, stored.policy};
  if (known == stored) return false;
  const HostGuard served = safer(known, stored, h.protocol);
  h.env = served.env;
  h.mcp_enabled = served.mcp_enabled;
  h.mcp_policy_override = served.policy;
  return true;
}

void HostSeals::hold(Host& h, std::vector<std::string>& suspects) {
  std::lock_guard lock(mu_);
  if (active_ && hold_locked(h)) suspects.push_back(h.id);
}

void HostSeals::hold(std::span<Host> hosts, std::vector<std::string>& suspects) {
  std::lock_guard lock(mu_);
  if (!active_) return;
  for (auto& h : hosts)
    if (hold_locked(h)) suspects.push_back(h.id);
}

std::optional<HeldHost> HostSeals::confirm(const std::string& id, const std::string& name, HostProtocol protocol,
                                           const HostGuard& stored, std::optional<HostGuard>& put_back) {
  put_back.reset();
  std::lock_guard lock(mu_);
  if (!active_) return std::nullopt;
  const HostGuard known = known_or_new(id, stored);
  if (known == stored) return std::nullopt;
  const HostGuard kept = safer(known, stored, protocol);
  know(id, kept);
  if (kept != stored) put_back = kept;
  return HeldHost{id, name, changed_fields(known, stored, kept), now_ms()};
}

std::optional<HeldHost> HostSeals::raise(const std::string& id, const std::string& name, HostProtocol protocol,
                                         const HostGuard& stored, const HostGuard& kept,
                                         std::optional<HostGuard>& put_back) {
  put_back.reset();
  std::lock_guard lock(mu_);
  if (!active_) return std::nullopt;
  // Found as safe as kept, or safer (a change of this store's own that was not kept yet): taken.
  const HostGuard held = safer(kept, stored, protocol);
  if (held == stored) return std::nullopt;
  know(id, held);
  put_back = held;
  return HeldHost{id, name, changed_fields(held, stored, held), now_ms()};
}

void HostSeals::stage(const std::string& id, std::optional<HostGuard> fields) {
  std::lock_guard lock(mu_);
  if (active_) staged_[id] = fields;
}

bool HostSeals::staged_changes() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, fields] : staged_) {
    const auto it = known_.find(id);
    if (fields ? it == known_.end() || it->second != *fields : it != known_.end()) return true;
  }
  return false;
}

std::vector<std::pair<std::string, HostGuard>> HostSeals::known_with_staged() const {
  std::lock_guard lock(mu_);
  std::unordered_map<std::string, HostGuard> out = known_;
  for (const auto& [id, fields] : staged_) {
    if (fields) {
      out.insert_or_assign(id, *fields);
    } else {
      out.erase(id);
    }
  }
  return {out.begin(), out.end()};
}

void HostSeals::committed() {
  std::lock_guard lock(mu_);
  for (auto& [id, fields] : staged_) {
    if (fields) {
      know(id, *fields);
    } else if (known_.erase(id)) {
      version_.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  staged_.clear();
}

void HostSeals::rolled_back() {
  std::lock_guard lock(mu_);
  staged_.clear();
}

// ---- what was found ------------------------------------------------------------------------

void StorageImpl::tell_outside_change() {
  std::function<void()> listener;
  {
    std::lock_guard lock(outside.mu);
    listener = outside.listener;
  }
  if (listener) listener();
}

void StorageImpl::note_held_host(HeldHost found) {
  std::lock_guard lock(outside.mu);
  auto& hosts = outside.changes.hosts;
  auto it = std::find_if(hosts.begin(), hosts.end(), [&](const HeldHost& x) { return x.id == found.id; });
  if (it == hosts.end()) {
    hosts.push_back(std::move(found));
    return;
  }
  it->name = std::move(found.name);
  it->at_ms = found.at_ms;
  for (auto& f : found.fields) {
    auto same = std::find_if(it->fields.begin(), it->fields.end(), [&](const auto& x) { return x.name == f.name; });
    if (same == it->fields.end()) {
      it->fields.push_back(std::move(f));
    } else {
      *same = std::move(f);
    }
  }
}

void StorageImpl::confirm_held_hosts(std::vector<std::string> suspects) {
  if (suspects.empty() || !host_seals.active()) return;
  std::sort(suspects.begin(), suspects.end());
  suspects.erase(std::unique(suspects.begin(), suspects.end()), suspects.end());
  bool named = false;
  try {
    run_write([&](sql::Db& db) {
      // The file as it stands, not what this connection kept of it in memory.
      sqlite3_db_release_memory(db.handle());
      sql::Transaction tx(db, sql::kBeginWrite);
      for (const auto& id : suspects) {
        std::string name;
        HostProtocol proto{};
        HostGuard stored;
        if (!read_guard(db, id, name, proto, stored)) continue;
        std::optional<HostGuard> put_back;
        auto held = host_seals.confirm(id, name, proto, stored, put_back);
        if (!held) continue;
        note_held_host(std::move(*held));
        named = true;
        // Put back, so every later read, a filter on the columns and the next start see the safer
        // values too; should it fail, they stay held in memory, which every read goes through.
        if (!put_back) continue;
        host_seals.stage(id, *put_back);
        try {
          write_guard(db, id, *put_back);
        } catch (const StorageError&) {
        }
      }
      tx.commit();
      return 0;
    });
  } catch (const StorageError&) {
  }
  if (named) tell_outside_change();
}

}  // namespace quarrin::storage::detail
