// Whole-state sync snapshots: a consistent export, and a last-writer-wins merge with
// tombstones, referential repair and a report of what it did.
//
// A snapshot comes from a folder that others may write, so the merge takes in less than a record
// asks for where the record could otherwise act on this device by itself: no secret reference
// goes to a new place (a host or hub node whose route changed, or a new one, and every host whose
// jump chain passes through a host whose route changed, keeps only the references whose secrets
// came with the snapshot), a quick command whose text changed does not press Enter by itself and
// one whose new text holds a control character besides line breaks is refused, a host's
// protection (its environment, certificate checks and pins, shared folder, crypto profile,
// clipboard) is not lowered (a new host gets those at their safe defaults, but for the crypto
// profile it needs), a forward starts by itself only when it is a local one listening on loopback,
// a hub node new or moved here is not made the active one, and nothing dated over a day ahead is
// applied (a tombstone at the end of time would delete its record everywhere for good). The report
// counts each and names the hosts and commands held back, and those taken in that the person
// should know of: a host whose route changed, a new one on legacy crypto, a command of several
// lines.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "internal.hpp"

namespace quarrin::storage {
namespace detail {

using protocol::CryptoProfile;
using protocol::PortForwardKind;

std::vector<std::string> topological_sort_ids(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& items) {
  std::map<std::string, std::optional<std::string>> parent_of;
  for (const auto& [id, parent] : items) parent_of[id] = parent;
  std::map<std::string, int> in_degree;
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& [id, parent] : parent_of) {
    bool edge = parent && *parent != id && parent_of.count(*parent) > 0;
    in_degree[id] = edge ? 1 : 0;
    if (edge) children[*parent].push_back(id);
  }
  for (auto& [id, list] : children) std::sort(list.begin(), list.end());
  std::deque<std::string> queue;
  for (const auto& [id, degree] : in_degree) {
    if (degree == 0) queue.push_back(id);
  }
  std::vector<std::string> out;
  std::set<std::string> done;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    if (!done.insert(id).second) continue;
    out.push_back(id);
    for (const auto& child : children[id]) {
      int& d = in_degree[child];
      if (d > 0) --d;
      if (d == 0) queue.push_back(child);
    }
  }
  for (const auto& [id, parent] : parent_of) {  // members of parent cycles, in id order
    if (!done.count(id)) out.push_back(id);
  }
  return out;
}

namespace {

using Key = std::pair<SyncEntityType, std::string>;
using TombstoneMap = std::map<Key, std::int64_t>;

std::optional<std::int64_t> get_entity_updated_at(sql::Db& db, SyncEntityType type, std::string_view id) {
  auto st = db.prepare(std::string("SELECT updated_at FROM ") + entity_table(type) + " WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return st.i64(0);
}

// One id once: the strictly newer copy wins, the first one on equal times.
template <class R>
std::vector<R> dedup_by_id(std::vector<R> records) {
  std::vector<R> out;
  std::unordered_map<std::string, std::size_t> at;
  for (auto& r : records) {
    auto [it, fresh] = at.emplace(r.id, out.size());
    if (fresh) {
      out.push_back(std::move(r));
    } else if (r.updated_at > out[it->second].updated_at) {
      out[it->second] = std::move(r);
    }
  }
  return out;
}

// A day: how far ahead of this device's clock another device's may run.
constexpr std::int64_t kClockSkewMs = 24LL * 60 * 60 * 1000;

std::optional<std::string> proxy_ref(const nlohmann::json& extra) { return protocol::proxy_keychain_ref(extra); }

void set_proxy_ref(nlohmann::json& extra, const std::optional<std::string>& ref) {
  const std::string key(protocol::kProxyKeychainRefKey);
  if (!extra.is_object()) {
    if (!ref) return;
    extra = nlohmann::json::object();
  }
  if (ref) {
    extra[key] = *ref;
  } else {
    extra.erase(key);
  }
}

// The reference a node's access key lives under: its own, else its id's slot when it has a key.
std::optional<std::string> node_ref(const BrisleP2pNodeConfig& n) {
  if (n.keychain_ref && !is_blank(*n.keychain_ref)) return trimmed(*n.keychain_ref);
  if (n.has_access_key) return "brisle-p2p:" + n.id;
  return std::nullopt;
}

// A loopback address written as numbers: 127.0.0.0/8 in dotted decimal, or ::1 (bracketed or
// not, as the listener takes it). A name is none, "localhost" included: what it names is the
// resolver's to say.
bool is_loopback_literal(std::string_view address) {
  std::string_view a = trim(address);
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  if (a.empty() || a.size() > 64 || a.find('\0') != std::string_view::npos) return false;
  const std::string text(a);
  unsigned char bytes[16] = {};
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
  return ::inet_pton(AF_INET6, text.c_str(), bytes) == 1 && std::memcmp(bytes, &in6addr_loopback, 16) == 0;
}

// Whether a forward may start by itself once it came from another device: only a local one that
// listens on loopback. A remote forward listens on the server and connects from this device to
// its target (a service only this device reaches, or the LAN), a dynamic one lets whoever reaches
// it reach anything this device does, and one on a name or on every address is open to more than
// this device.
bool starts_by_itself_from_sync(const PortForward& f) {
  return f.kind == PortForwardKind::Local && is_loopback_literal(f.bind_addr);
}

// ---- the protection of a host ----------------------------------------------------------------
//
// Settings of a host that protect it: a record from another device may raise them but not lower
// them here. Lowering waits for the person on this device, who sees what was held back; a new
// host arrives with them at their safe defaults. What is compared is what the application reads:
// a member of the wrong type reads as its default there.

const nlohmann::json* member_of(const nlohmann::json& extra, std::string_view section, std::string_view key) {
  const nlohmann::json* in = &extra;
  if (!section.empty()) {
    if (!extra.is_object()) return nullptr;
    auto it = extra.find(std::string(section));
    if (it == extra.end()) return nullptr;
    in = &*it;
  }
  if (!in->is_object()) return nullptr;
  auto it = in->find(std::string(key));
  return it == in->end() ? nullptr : &*it;
}

bool flag_of(const nlohmann::json* v, bool fallback) { return v && v->is_boolean() ? v->get<bool>() : fallback; }

std::optional<std::string> text_of(const nlohmann::json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string t = trimmed(v->get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

// Puts back `local`'s member (or takes the member out when `local` has none). A section that is
// missing or no object reads as all defaults, so it becomes an object holding the member.
void restore_member(nlohmann::json& extra, const nlohmann::json& local, std::string_view section,
                    std::string_view key) {
  const nlohmann::json* was = member_of(local, section, key);
  if (!extra.is_object()) {
    if (!was) return;
    extra = nlohmann::json::object();
  }
  nlohmann::json* in = &extra;
  if (!section.empty()) {
    auto it = extra.find(std::string(section));
    if (it == extra.end() || !it->is_object()) {
      if (!was) return;
      extra[std::string(section)] = nlohmann::json::object();
      it = extra.find(std::string(section));
    }
    in = &*it;
  }
  if (was) {
    (*in)[std::string(key)] = *was;
  } else {
    in->erase(std::string(key));
  }
}

// How a setting of `extra` is lowered: whether `in` has it weaker than `here`.
struct GuardedMember {
  std::string_view section;  // "" for a member of `extra` itself
  std::string_view key;
  bool (*weaker)(const nlohmann::json* in, const nlohmann::json* here);
  bool on_new_host;            // whether a new host gets it at its default
  bool part_of_route = false;  // where the host's secret goes, beside what it protects
};

constexpr GuardedMember kGuardedMembers[] = {
    // OSC 52 writes from the server into the local clipboard: off unless true.
    {"", "osc52_clipboard_write",
     [](const nlohmann::json* in, const nlohmann::json* here) { return flag_of(in, false) && !flag_of(here, false); },
     true},
    {"rdp", "ignore_cert",
     [](const nlohmann::json* in, const nlohmann::json* here) { return flag_of(in, false) && !flag_of(here, false); },
     true},
    // A pin set, moved or taken away decides which certificate is accepted without asking.
    {"rdp", "trusted_cert_sha256",
     [](const nlohmann::json* in, const nlohmann::json* here) { return text_of(in) != text_of(here); }, true},
    {"rdp", "trusted_gateway_cert_sha256",
     [](const nlohmann::json* in, const nlohmann::json* here) { return text_of(in) != text_of(here); }, true},
    // A local folder the server may read and write.
    {"rdp", "shared_folder_path",
     [](const nlohmann::json* in, const nlohmann::json* here) { return text_of(in) && text_of(in) != text_of(here); },
     true},
    // A saved host's own RD Gateway is given the RDP password: a gateway set or moved by another
    // device would take it there. A new host keeps the gateway it came with (it brings its own
    // password, if any).
    {"rdp", "gateway_hostname",
     [](const nlohmann::json* in, const nlohmann::json* here) { return text_of(in) && text_of(in) != text_of(here); },
     false, true},
    {"rdp", "gateway_port",
     [](const nlohmann::json* in, const nlohmann::json* here) {
       return in && !in->is_null() && (!here || here->is_null() || *in != *here);
     },
     false, true},
    // The clipboard shared with the server (on by default, so only switching it back on is held).
    {"rdp", "enable_clipboard",
     [](const nlohmann::json* in, const nlohmann::json* here) { return flag_of(in, true) && !flag_of(here, true); },
     false},
    // Standard RDP security authenticates no server.
    {"rdp", "security_mode",
     [](const nlohmann::json* in, const nlohmann::json* here) {
       return text_of(in) == std::optional<std::string>("rdp") && text_of(here) != std::optional<std::string>("rdp");
     },
     true},
    // The peer's identity; a new peer host keeps the one it names (none would check nothing).
    {"brisle", "pinned_fingerprint",
     [](const nlohmann::json* in, const nlohmann::json* here) { return text_of(in) != text_of(here); }, false},
};

std::string guarded_name(const GuardedMember& g) {
  return g.section.empty() ? std::string(g.key) : std::string(g.section) + "." + std::string(g.key);
}

// Keys of a host's `extra` that only change how it looks here; every other member (RDP security,
// gateway and redirection, the peer target) is part of where and how it connects.
constexpr std::string_view kLookKeys[] = {"external_badge", "keepalive_max", "proxy_keychain_ref"};
constexpr std::string_view kRdpLookKeys[] = {"resolution_mode", "width",      "height",       "scale_percent",
                                             "color_depth",     "enable_gfx", "enable_audio", "keyboard_mapping"};

// A member that reads as nothing where the application reads it: null, an empty text, or an
// object left empty of such members.
bool reads_as_nothing(const nlohmann::json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_object() && v.empty());
}

void drop_nothing(nlohmann::json& v) {
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end();) {
    drop_nothing(it.value());
    it = reads_as_nothing(it.value()) ? v.erase(it) : std::next(it);
  }
}

// What of `extra` says where and how the host connects. A protection that is no route is left out
// as well: a lowering of one is held back before routes are compared, and raising one sends no
// secret anywhere new; nor does a member written out at what reading it without gives (a synced
// "enable_clipboard": true, the default).
nlohmann::json route_of_extra(const nlohmann::json& extra) {
  if (!extra.is_object()) return extra;
  nlohmann::json out = extra;
  for (auto key : kLookKeys) out.erase(std::string(key));
  for (const auto& g : kGuardedMembers) {
    if (g.part_of_route) continue;
    if (g.section.empty()) {
      out.erase(std::string(g.key));
    } else if (auto in = out.find(std::string(g.section)); in != out.end() && in->is_object()) {
      in->erase(std::string(g.key));
    }
  }
  if (auto rdp = out.find("rdp"); rdp != out.end() && rdp->is_object())
    for (auto key : kRdpLookKeys) rdp->erase(std::string(key));
  drop_nothing(out);
  return out;
}

// Whether both copies of a host send what they hold to the same place in the same way.
bool same_route(const Host& a, const Host& b) {
  return a.protocol == b.protocol && iequals_ascii(a.hostname, b.hostname) && a.port == b.port &&
         a.username == b.username && a.jump_host_id == b.jump_host_id && a.proxy_type == b.proxy_type &&
         a.proxy_addr == b.proxy_addr && route_of_extra(a.extra) == route_of_extra(b.extra);
}

bool same_route(const BrisleP2pNodeConfig& a, const BrisleP2pNodeConfig& b) {
  return a.signal_addr == b.signal_addr && a.relay_addr == b.relay_addr &&
         iequals_ascii(a.server_pubkey_hex, b.server_pubkey_hex) && a.wss_url == b.wss_url;
}

// Keeps what would lower `in`'s protection at `local`'s values (a new host: at the defaults), and
// names what it kept.
std::vector<std::string> keep_protection(Host& in, const Host* local) {
  std::vector<std::string> kept;
  if (local && static_cast<int>(in.env) < static_cast<int>(local->env)) {
    in.env = local->env;
    kept.emplace_back("env");
  }
  // A new host keeps the profile it needs to log in at all (the notice names it).
  if (local && in.crypto_profile == CryptoProfile::Legacy && local->crypto_profile == CryptoProfile::Modern) {
    in.crypto_profile = CryptoProfile::Modern;
    kept.emplace_back("crypto_profile");
  }
  static const nlohmann::json kNone = nlohmann::json::object();
  const nlohmann::json& here = local ? local->extra : kNone;
  for (const auto& g : kGuardedMembers) {
    if (!local && !g.on_new_host) continue;
    if (!g.weaker(member_of(in.extra, g.section, g.key), member_of(here, g.section, g.key))) continue;
    restore_member(in.extra, here, g.section, g.key);
    kept.push_back(guarded_name(g));
  }
  return kept;
}

class Merge {
 public:
  Merge(sql::Db& db, HostSeals& seals, SyncSnapshot& snap, const std::set<std::string>& delivered)
      : db_(db), seals_(seals), snap_(snap), delivered_(delivered), latest_(now_ms() + kClockSkewMs) {}

  // The hosts read here that another program had changed: held, and put back once the merge is in.
  std::vector<std::string> held_hosts;

  SyncMergeReport run() {
    merge_tombstones();
    apply_deletions();
    apply_folders();
    apply_hosts();
    apply_quick_commands();
    apply_highlight_sets();
    apply_port_forwards();
    apply_nodes();
    apply_hub_mode();
    return report_;
  }

 private:
  void merge_tombstones() {
    for (const auto& t : list_sync_tombstones_inner(db_)) merged_[{t.entity_type, t.entity_id}] = t.deleted_at;
    for (const auto& t : snap_.tombstones) {
      std::string id = trimmed(t.entity_id);
      if (id.empty() || from_future(t.deleted_at)) continue;
      auto [it, fresh] = incoming_.emplace(Key{t.entity_type, id}, t.deleted_at);
      if (!fresh) it->second = std::max(it->second, t.deleted_at);
    }
    for (const auto& [key, at] : incoming_) {
      record_tombstone(db_, key.first, key.second, at);
      auto [it, fresh] = merged_.emplace(key, at);
      if (!fresh) it->second = std::max(it->second, at);
    }
  }

  void apply_deletions() {
    for (SyncEntityType type :
         {SyncEntityType::PortForward, SyncEntityType::BrisleP2pNode, SyncEntityType::HighlightSet,
          SyncEntityType::QuickCommand, SyncEntityType::Host, SyncEntityType::Folder}) {
      for (const auto& [key, deleted_at] : merged_) {
        if (key.first != type) continue;
        const std::string& id = key.second;
        auto updated = get_entity_updated_at(db_, type, id);
        if (!updated) continue;
        if (deleted_at > *updated) {
          if (type == SyncEntityType::Folder) {
            // Subfolders survive at the top level instead of going with it.
            db_.prepare("UPDATE folders SET parent_id = NULL WHERE parent_id = ?1").bind_all(id).run();
          }
          if (type == SyncEntityType::Host) {
            lose_jump_users(id);
            seals_.stage(id, std::nullopt);
          }
          db_.prepare(std::string("DELETE FROM ") + entity_table(type) + " WHERE id = ?1").bind_all(id).run();
          report_.tombstones_applied += static_cast<std::uint64_t>(db_.changes());
        } else if (auto in = incoming_.find(key); in != incoming_.end()) {
          ++report_.skipped_older;
          if (in->second < *updated) ++report_.conflicts_resolved;
        }
      }
    }
  }

  // Dated beyond another device's clock skew: refused, whatever it is.
  bool from_future(std::int64_t at) {
    if (at <= latest_) return false;
    ++report_.future_refused;
    return true;
  }

  // The reference a record from the snapshot may keep: none stays none; one whose secret came
  // with the snapshot is taken; otherwise, on a route this device already uses, the local one
  // stays (the record's own secret here), and on a new or changed route there is none until the
  // user saves one here. `withheld` is set when the record asked for more.
  std::optional<std::string> secret_ref(const std::optional<std::string>& incoming,
                                        const std::optional<std::string>& local, bool known_route, bool& withheld) {
    if (!incoming) return std::nullopt;
    if (delivered_.count(*incoming)) return incoming;
    if (known_route && local == incoming) return incoming;
    withheld = true;
    return known_route ? local : std::nullopt;
  }

  // Point 4 of the frame: a tombstone as new as the record deletes it.
  bool buried(SyncEntityType type, const std::string& id, std::int64_t updated_at) {
    auto it = merged_.find({type, id});
    if (it == merged_.end() || it->second < updated_at) return false;
    ++report_.skipped_older;
    return true;
  }

  // Point 5: a local row as new as the record wins.
  bool local_wins(std::optional<std::int64_t> local, std::int64_t updated_at) {
    if (!local || *local < updated_at) return false;
    ++report_.skipped_older;
    if (updated_at < *local) ++report_.conflicts_resolved;
    return true;
  }

  // Point 7.
  void applied(SyncEntityType type, const std::string& id, std::uint64_t& counter) {
    clear_tombstone(db_, type, id);
    merged_.erase({type, id});
    ++counter;
  }

  static std::int64_t created_at_of(std::int64_t created_at, std::int64_t updated_at) {
    return created_at > 0 ? created_at : updated_at;
  }

  void apply_folders() {
    std::vector<Folder> valid;
    for (auto& f : snap_.folders) {
      if (is_blank(f.id) || is_blank(f.name) || from_future(f.updated_at)) continue;
      f.id = trimmed(f.id);
      f.name = trimmed(f.name);
      f.parent_id = normalize_optional_str(f.parent_id);
      valid.push_back(std::move(f));
    }
    std::unordered_map<std::string, Folder> by_id;
    std::vector<std::pair<std::string, std::optional<std::string>>> edges;
    for (auto& f : dedup_by_id(std::move(valid))) {
      if (buried(SyncEntityType::Folder, f.id, f.updated_at)) continue;
      edges.emplace_back(f.id, f.parent_id);
      std::string id = f.id;
      by_id.emplace(std::move(id), std::move(f));
    }
    for (const auto& id : topological_sort_ids(edges)) {
      Folder& f = by_id.at(id);
      auto local = get_folder_inner(db_, f.id);
      if (local_wins(local ? std::optional(local->updated_at) : std::nullopt, f.updated_at)) continue;
      if (f.parent_id && (*f.parent_id == f.id || !folder_exists(db_, *f.parent_id) ||
                          folder_parent_would_cycle(db_, f.id, *f.parent_id))) {
        f.parent_id.reset();
      }
      if (local) {
        update_folder_row(db_, f);
        ++report_.conflicts_resolved;
      } else {
        f.created_at = created_at_of(f.created_at, f.updated_at);
        insert_folder_row(db_, f);
      }
      applied(SyncEntityType::Folder, f.id, report_.folders_applied);
    }
  }

  void apply_hosts() {
    std::vector<Host> valid;
    for (auto& h : snap_.hosts) {
      std::string id = trimmed(h.id);
      if (id.empty() || id.starts_with(protocol::kEphemeralHostPrefix) || is_blank(h.name) || is_blank(h.hostname) ||
          (h.protocol != HostProtocol::Brisle && is_blank(h.username)) || h.port == 0 || from_future(h.updated_at)) {
        continue;
      }
      h.id = std::move(id);
      h.name = trimmed(h.name);
      h.hostname = trimmed(h.hostname);
      h.username = trimmed(h.username);
      h.folder_id = normalize_optional_str(h.folder_id);
      h.key_path = normalize_optional_str(h.key_path);
      h.keychain_ref = normalize_optional_str(h.keychain_ref);
      h.jump_host_id = normalize_optional_str(h.jump_host_id);
      h.proxy_addr = normalize_optional_str(h.proxy_addr);
      valid.push_back(std::move(h));
    }
    std::unordered_map<std::string, Host> by_id;
    std::vector<std::pair<std::string, std::optional<std::string>>> edges;
    for (auto& h : dedup_by_id(std::move(valid))) {
      if (buried(SyncEntityType::Host, h.id, h.updated_at)) continue;
      edges.emplace_back(h.id, h.jump_host_id);
      std::string id = h.id;
      by_id.emplace(std::move(id), std::move(h));
    }
    for (const auto& id : topological_sort_ids(edges)) write_host(by_id.at(id));
    withhold_behind_moved_hops();
  }

  // The hosts that go through `id` as their jump host, which are about to lose it: each now
  // connects another way, which is a route change of its own.
  void lose_jump_users(const std::string& id) {
    auto st = db_.prepare("SELECT id FROM hosts WHERE jump_host_id = ?1");
    st.bind(1, id);
    while (st.step()) moved_.insert(st.text(0));
  }

  // A host reached through a hop whose route changed sends what it holds through the new route:
  // every host behind a moved host, at any depth, keeps only the references whose secrets came
  // with the snapshot, as a host whose own route changed does.
  void withhold_behind_moved_hops() {
    if (moved_.empty()) return;
    std::unordered_map<std::string, std::vector<std::string>> users;
    auto st = db_.prepare("SELECT id, jump_host_id FROM hosts WHERE jump_host_id IS NOT NULL");
    while (st.step()) users[st.text(1)].push_back(st.text(0));
    std::set<std::string> seen(moved_.begin(), moved_.end());
    std::deque<std::string> queue(moved_.begin(), moved_.end());
    while (!queue.empty()) {
      const std::string hop = std::move(queue.front());
      queue.pop_front();
      for (const auto& user : users[hop]) {
        if (seen.insert(user).second) queue.push_back(user);
      }
    }
    for (const auto& id : seen) {
      auto h = get_host_inner(db_, id, seals_, held_hosts);
      if (!h) continue;
      const auto kept = [&](const std::optional<std::string>& ref) {
        return ref && delivered_.count(*ref) ? ref : std::nullopt;
      };
      const auto key = kept(h->keychain_ref), proxy = kept(proxy_ref(h->extra));
      if (key == h->keychain_ref && proxy == proxy_ref(h->extra)) continue;
      set_proxy_ref(h->extra, proxy);
      db_.prepare("UPDATE hosts SET keychain_ref = ?1, extra_json = ?2 WHERE id = ?3")
          .bind_all(key, encode_extra(h->extra), id)
          .run();
      ++report_.secrets_withheld;
    }
  }

  void write_host(Host& h) {
    auto local = get_host_inner(db_, h.id, seals_, held_hosts);
    if (local_wins(local ? std::optional(local->updated_at) : std::nullopt, h.updated_at)) return;
    // Before the route is compared: what is held back here is no change of route either.
    if (auto kept = keep_protection(h, local ? &*local : nullptr); !kept.empty()) {
      ++report_.protections_kept;
      hold(SyncEntityType::Host, h.id, h.name, std::move(kept));
    }
    if (h.folder_id && !folder_exists(db_, *h.folder_id)) h.folder_id.reset();
    if (h.jump_host_id) {
      auto p = *h.jump_host_id == h.id ? std::nullopt : get_host_protocol(db_, *h.jump_host_id);
      if (p != HostProtocol::Ssh || host_jump_would_cycle(db_, h.id, *h.jump_host_id)) h.jump_host_id.reset();
    }
    const bool known_route = local && same_route(h, *local);
    if (local && !known_route) {
      moved_.insert(h.id);
      // Its next connect goes somewhere the person did not choose here: the notice names it, and
      // so does the window when it first connects it (through which jump host, to what address).
      ++report_.routes_changed;
      note(SyncEntityType::Host, h.id, h.name, {h.jump_host_id != local->jump_host_id ? "jump_host_id" : "address"});
      if (report_.rerouted.size() < SyncMergeReport::kMaxRerouted) report_.rerouted.push_back(h.id);
    } else if (!local && h.crypto_profile == CryptoProfile::Legacy) {
      ++report_.legacy_crypto_hosts;
      note(SyncEntityType::Host, h.id, h.name, {"crypto_profile"});
    }
    bool withheld = false;
    h.keychain_ref = secret_ref(h.keychain_ref, local ? local->keychain_ref : std::nullopt, known_route, withheld);
    set_proxy_ref(
        h.extra, secret_ref(proxy_ref(h.extra), local ? proxy_ref(local->extra) : std::nullopt, known_route, withheld));
    if (withheld) ++report_.secrets_withheld;
    // MCP consent never travels: a new host starts without it, an existing one keeps its own.
    h.mcp_enabled = local ? local->mcp_enabled : false;
    h.mcp_policy_override = local ? local->mcp_policy_override : std::nullopt;
    if (h.protocol == HostProtocol::Rdp) {
      h.mcp_enabled = false;
      h.mcp_policy_override.reset();
      if (local && local->protocol == HostProtocol::Ssh) {
        lose_jump_users(h.id);
        db_.prepare("UPDATE hosts SET jump_host_id = NULL WHERE jump_host_id = ?1").bind_all(h.id).run();
        db_.prepare("DELETE FROM port_forwards WHERE host_id = ?1").bind_all(h.id).run();
      }
    }
    if (local) {
      update_host_row(db_, encode_host(h), seals_);
      ++report_.conflicts_resolved;
    } else {
      h.created_at = created_at_of(h.created_at, h.updated_at);
      insert_host_row(db_, encode_host(h), seals_);
    }
    applied(SyncEntityType::Host, h.id, report_.hosts_applied);
  }

  void apply_quick_commands() {
    std::vector<QuickCommand> valid;
    for (auto& c : snap_.quick_commands) {
      if (is_blank(c.id) || is_blank(c.title) || is_blank(c.command) || from_future(c.updated_at)) continue;
      c.id = trimmed(c.id);
      c.title = trimmed(c.title);
      c.command = trimmed(c.command);
      c.group_name = trimmed(c.group_name);
      if (c.group_name.empty()) c.group_name = "Default";
      valid.push_back(std::move(c));
    }
    auto list = dedup_by_id(std::move(valid));
    protocol::sort_for_merge(list);
    for (auto& c : list) {
      if (buried(SyncEntityType::QuickCommand, c.id, c.updated_at)) continue;
      auto local = get_entity_updated_at(db_, SyncEntityType::QuickCommand, c.id);
      if (local_wins(local, c.updated_at)) continue;
      const auto here = local_command(c.id);
      const bool new_text = !here || here->first != c.command;
      // A new text with a control character in it besides line breaks would type more than the
      // command when clicked (a carriage return runs what comes before it, Escape and Ctrl-U
      // rewrite the line): refused. Lines are taken; the window shows them before their first run.
      if (new_text && protocol::has_controls_besides_line_feeds(c.command)) {
        ++report_.quick_commands_refused;
        hold(SyncEntityType::QuickCommand, c.id, c.title, {"command"});
        continue;
      }
      if (new_text && c.command.find('\n') != std::string::npos) {
        ++report_.multi_line_commands;
        note(SyncEntityType::QuickCommand, c.id, c.title, {"command"});
      }
      // A text this device has not had runs only once the user presses Enter.
      if (c.auto_enter && new_text) {
        c.auto_enter = false;
        ++report_.auto_enter_withheld;
      }
      c.text_from_sync = new_text || here->second;
      upsert_quick_command_row(db_, c);
      if (local) ++report_.conflicts_resolved;
      applied(SyncEntityType::QuickCommand, c.id, report_.quick_commands_applied);
    }
  }

  void apply_highlight_sets() {
    std::vector<HighlightSet> valid;
    for (auto& s : snap_.highlight_sets) {
      if (is_blank(s.id) || is_blank(s.name) || from_future(s.updated_at)) continue;
      s.id = trimmed(s.id);
      s.name = trimmed(s.name);
      valid.push_back(std::move(s));
    }
    auto list = dedup_by_id(std::move(valid));
    protocol::sort_for_merge(list);  // the most recently changed default is set last and stays
    for (const auto& s : list) {
      if (buried(SyncEntityType::HighlightSet, s.id, s.updated_at)) continue;
      auto local = get_entity_updated_at(db_, SyncEntityType::HighlightSet, s.id);
      if (local_wins(local, s.updated_at)) continue;
      if (s.is_default) {
        db_.prepare("UPDATE highlight_sets SET is_default = 0 WHERE id != ?1 AND is_default != 0").bind_all(s.id).run();
      }
      upsert_highlight_set_row(db_, s, encode_rules(s.rules));
      if (local) ++report_.conflicts_resolved;
      applied(SyncEntityType::HighlightSet, s.id, report_.highlight_sets_applied);
    }
  }

  void apply_port_forwards() {
    std::vector<PortForward> valid;
    for (auto& f : snap_.port_forwards) {
      f.id = trimmed(f.id);
      f.host_id = trimmed(f.host_id);
      if (f.id.empty() || f.host_id.empty() || f.host_id.starts_with(protocol::kEphemeralHostPrefix) ||
          f.bind_port == 0 || (f.target_port && *f.target_port == 0) || from_future(f.updated_at)) {
        continue;
      }
      f.name = trimmed(f.name);
      f.bind_addr = trimmed(f.bind_addr);
      if (f.bind_addr.empty()) f.bind_addr = "127.0.0.1";
      if (!is_plain_address(f.bind_addr)) continue;
      f.target_host = normalize_optional_str(f.target_host);
      if (f.target_host && !is_plain_address(*f.target_host)) continue;
      if (f.kind == PortForwardKind::Dynamic) {
        f.target_host.reset();
        f.target_port.reset();
      } else if (!f.target_host || !f.target_port) {
        continue;
      }
      valid.push_back(std::move(f));
    }
    auto list = dedup_by_id(std::move(valid));
    protocol::sort_for_merge(list);
    for (auto& f : list) {
      if (buried(SyncEntityType::PortForward, f.id, f.updated_at)) continue;
      auto p = get_host_protocol(db_, f.host_id);
      if (!p || *p == HostProtocol::Rdp || (*p == HostProtocol::Brisle && f.kind != PortForwardKind::Local)) continue;
      auto local = get_entity_updated_at(db_, SyncEntityType::PortForward, f.id);
      if (local_wins(local, f.updated_at)) continue;
      // Anything else starts only when the user starts it here, unless this device already
      // started that very rule, as it is, by itself.
      if (f.auto_start && !starts_by_itself_from_sync(f) && !local_auto_start_rule(f)) {
        f.auto_start = false;
        ++report_.auto_start_withheld;
      }
      upsert_port_forward_row(db_, f);
      if (local) ++report_.conflicts_resolved;
      applied(SyncEntityType::PortForward, f.id, report_.port_forwards_applied);
    }
  }

  void apply_nodes() {
    std::vector<BrisleP2pNodeConfig> valid;
    for (auto& n : snap_.brisle_p2p_nodes) {
      n.server_pubkey_hex = ascii_lower(trim(n.server_pubkey_hex));
      if (n.is_builtin || n.hub_kind != protocol::SorvaneKind::SelfHosted || is_blank(n.id) ||
          iequals_ascii(trim(n.id), kBuiltinHubNodeId) || is_blank(n.name) || is_blank(n.signal_addr) ||
          is_blank(n.relay_addr) || !is_lower_hex_key(n.server_pubkey_hex) || from_future(n.updated_at)) {
        continue;
      }
      n.id = trimmed(n.id);
      n.name = trimmed(n.name);
      n.signal_addr = trimmed(n.signal_addr);
      n.relay_addr = trimmed(n.relay_addr);
      n.wss_url = normalize_optional_str(n.wss_url);
      n.keychain_ref = normalize_optional_str(n.keychain_ref);
      n.region = normalize_optional_str(n.region);
      valid.push_back(std::move(n));
    }
    auto list = dedup_by_id(std::move(valid));
    protocol::sort_for_merge(list);  // the most recently changed active node is set last and stays
    for (auto& n : list) {
      if (buried(SyncEntityType::BrisleP2pNode, n.id, n.updated_at)) continue;
      auto local = get_entity_updated_at(db_, SyncEntityType::BrisleP2pNode, n.id);
      if (local_wins(local, n.updated_at)) continue;
      const auto row = local ? get_brisle_p2p_node_inner(db_, n.id) : std::nullopt;
      const bool known_route = row && same_route(n, *row);
      bool withheld = false;
      n.keychain_ref = secret_ref(node_ref(n), row ? node_ref(*row) : std::nullopt, known_route, withheld);
      if (withheld) ++report_.secrets_withheld;
      n.has_access_key = n.keychain_ref.has_value();
      // Peer connections go through the active node: sync may move that choice between nodes
      // this device knows as they are, never to one new or moved here.
      if (n.is_active && !known_route) {
        n.is_active = false;
        ++report_.activations_withheld;
      }
      if (n.is_active) {
        db_.prepare("UPDATE brisle_p2p_nodes SET is_active = 0 WHERE id != ?1 AND is_active != 0").bind_all(n.id).run();
      }
      upsert_hub_node_row(db_, n);
      if (local) ++report_.conflicts_resolved;
      applied(SyncEntityType::BrisleP2pNode, n.id, report_.brisle_p2p_nodes_applied);
    }
  }

  void apply_hub_mode() {
    if (!snap_.sorvane_mode) return;
    SorvaneMode incoming = *snap_.sorvane_mode;
    std::int64_t at = std::max<std::int64_t>(snap_.sorvane_mode_updated_at.value_or(snap_.exported_at), 1);
    if (from_future(at)) return;
    auto local = get_persisted_sorvane_mode_inner(db_);
    bool write = false;
    if (!local) {
      write = true;
    } else if (at > local->second) {
      ++report_.conflicts_resolved;
      write = true;
    } else if (at < local->second) {
      ++report_.skipped_older;
      ++report_.conflicts_resolved;
    } else if (incoming != local->first) {
      ++report_.conflicts_resolved;
      if (static_cast<int>(incoming) > static_cast<int>(local->first)) {
        write = true;
      } else {
        ++report_.skipped_older;
      }
    }
    if (write) {
      write_hub_mode(db_, incoming, at);
    }
  }

  // The stored text of a quick command, and whether it came from another device.
  std::optional<std::pair<std::string, bool>> local_command(const std::string& id) {
    auto st = db_.prepare("SELECT command, text_from_sync FROM quick_commands WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return std::pair{st.text(0), st.i64(1) != 0};
  }

  void hold(SyncEntityType type, const std::string& id, const std::string& name, std::vector<std::string> kept) {
    if (report_.held.size() >= SyncMergeReport::kMaxHeldItems) return;
    report_.held.push_back({type, id, name, std::move(kept)});
  }

  void note(SyncEntityType type, const std::string& id, const std::string& name, std::vector<std::string> what) {
    if (report_.noted.size() >= SyncMergeReport::kMaxHeldItems) return;
    report_.noted.push_back({type, id, name, std::move(what)});
  }

  // Whether the local row is this rule, listening where it does and reaching what it does,
  // already started by itself.
  bool local_auto_start_rule(const PortForward& f) {
    auto st = db_.prepare(
        "SELECT host_id, kind, bind_addr, bind_port, target_host, target_port, auto_start FROM port_forwards "
        "WHERE id = ?1");
    st.bind(1, f.id);
    if (!st.step()) return false;
    const std::optional<std::int64_t> target_port =
        f.target_port ? std::optional<std::int64_t>(*f.target_port) : std::nullopt;
    return st.text(0) == f.host_id && st.text(1) == protocol::wire_name(f.kind) && st.text(2) == f.bind_addr &&
           st.i64(3) == f.bind_port && st.opt_text(4) == f.target_host && st.opt_i64(5) == target_port &&
           st.i64(6) != 0;
  }

  sql::Db& db_;
  HostSeals& seals_;
  SyncSnapshot& snap_;
  const std::set<std::string>& delivered_;
  const std::int64_t latest_;
  SyncMergeReport report_;
  TombstoneMap merged_;
  TombstoneMap incoming_;
  // Hosts whose route this merge changed: written on another route, or left by their jump host.
  std::set<std::string> moved_;
};

}  // namespace
}  // namespace detail

using namespace detail;

SyncSnapshot Storage::export_sync_snapshot(std::string_view device_id) const {
  auto& impl = StorageImpl::of(*this);
  std::vector<std::string> found;
  SyncSnapshot snap = with_read(*this, [&](sql::Db& db) {
    SyncSnapshot s;
    sql::Transaction tx(db, sql::kBeginRead);
    s.folders = list_folders_inner(db);
    s.hosts = list_all_hosts_inner(db, impl.host_seals, found);
    for (auto& h : s.hosts) {
      h.mcp_enabled = false;
      h.mcp_policy_override.reset();
    }
    s.quick_commands = list_quick_commands_inner(db);
    for (auto& c : s.quick_commands) c.text_from_sync = false;  // this device's own knowledge
    s.highlight_sets = list_highlight_sets_inner(db);
    s.port_forwards = list_port_forwards_inner(db, std::nullopt);
    for (auto& n : list_brisle_p2p_nodes_inner(db)) {
      if (!is_builtin_hub_node(n)) s.brisle_p2p_nodes.push_back(std::move(n));
    }
    if (auto mode = get_persisted_sorvane_mode_inner(db)) {
      s.sorvane_mode = mode->first;
      s.sorvane_mode_updated_at = mode->second;
    }
    s.tombstones = list_sync_tombstones_inner(db);
    tx.commit();
    return s;
  });
  impl.confirm_held_hosts(std::move(found));
  snap.schema_version = 1;
  snap.device_id = trimmed(device_id);
  snap.exported_at = now_ms();
  return snap;
}

SyncMergeReport Storage::apply_sync_snapshot(SyncSnapshot snapshot, std::set<std::string> envelope_secret_refs) const {
  auto& impl = StorageImpl::of(*this);
  std::vector<std::string> found;
  SyncMergeReport merged = with_write(*this, [&](sql::Db& db) {
    sql::Transaction tx(db, sql::kBeginWrite);
    Merge merge(db, impl.host_seals, snapshot, envelope_secret_refs);
    SyncMergeReport report = merge.run();
    tx.commit();
    found = std::move(merge.held_hosts);
    return report;
  });
  impl.confirm_held_hosts(std::move(found));
  return merged;
}

}  // namespace quarrin::storage
