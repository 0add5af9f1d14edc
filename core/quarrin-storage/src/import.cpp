// The OpenSSH configuration import: every concrete alias becomes a new SSH host, all in one
// transaction, then each is linked to its jump host when that can be found.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "internal.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/storage/ssh_config.hpp"

namespace quarrin::storage {
namespace {

void check_size(std::size_t size) {
  // A text of exactly kMaxSshConfigBytes is still accepted.
  if (size > kMaxSshConfigBytes) {
    throw StorageError::invalid_input(text::both("ssh config is larger than ", "ssh 配置大于 ") +
                                      std::to_string(kMaxSshConfigBytes) + text::both(" bytes (", " 字节（") +
                                      std::to_string(size) + text::both(")", "）"));
  }
}

}  // namespace

using namespace detail;

std::vector<Host> Storage::import_ssh_config(std::string_view text, const std::optional<std::string>& folder,
                                             const ImportCheck& check) const {
  check_size(text.size());
  std::vector<ParsedSshHost> parsed = parse_ssh_config_for_storage(text);
  std::optional<std::string> folder_id = normalize_optional_str(folder);
  return with_write(*this, [&](sql::Db& db) -> std::vector<Host> {
    // Checked before the empty case, so a missing folder is reported even when the text names no
    // host. With no hosts, the import returns without a transaction and without calling `check`.
    if (folder_id && !folder_exists(db, *folder_id)) throw StorageError::folder_not_found(*folder_id);
    if (parsed.empty()) return {};
    sql::Transaction tx(db, sql::kBeginWrite);

    struct Saved {
      std::string id, name, hostname;
      std::optional<std::string> jump;
    };
    std::vector<Saved> saved;
    {
      // Read before the inserts, so it holds only hosts that were there already.
      auto st = db.prepare(
          "SELECT id, name, hostname, jump_host_id FROM hosts WHERE protocol = 'ssh' ORDER BY created_at ASC");
      while (st.step()) saved.push_back({st.text(0), st.text(1), st.text(2), st.opt_text(3)});
    }
    std::int64_t now = now_ms();
    std::vector<Host> hosts;
    for (auto& p : parsed) {
      // Only the host is moved out; `p.proxy_jump` stays for the linking below. Exactly one host
      // is pushed for each parsed entry, so hosts[i] and parsed[i] remain the same alias, which
      // both linking passes rely on.
      Host h = std::move(p.host);
      h.id = trimmed(h.id);
      h.folder_id = folder_id;
      h.created_at = h.updated_at = now;
      // These values must agree with the 'dev', 0 and NULL written by the INSERT. HostSeals takes
      // a row that differs from what was staged for another program's change.
      StorageImpl::of(*this).host_seals.stage(h.id, HostGuard{protocol::HostEnv::Dev, false, std::nullopt});
      // No jump host is set yet: it may be an alias further down the file, whose row does not
      // exist at this point. ?12 fills both created_at and updated_at.
      db.prepare("INSERT INTO hosts (" + kHostColumns +
                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'ssh', ?7, ?8, NULL, NULL, 'none', NULL, 'modern', 'dev', ?9, 0, "
                 "NULL, ?10, ?11, ?12, ?12)")
          .bind_all(h.id, h.folder_id, h.name, h.hostname, std::int64_t{h.port}, h.username,
                    protocol::wire_name(h.auth_type), h.key_path, encode_tags(h.tags), std::int64_t{h.keepalive_sec},
                    encode_extra(h.extra), now)
          .run();
      clear_tombstone(db, SyncEntityType::Host, h.id);
      hosts.push_back(std::move(h));
    }

    std::vector<HostLookup::Entry> entries;
    for (const auto& h : hosts) entries.push_back({h.id, h.name, h.hostname});
    for (const auto& s : saved) entries.push_back({s.id, s.name, s.hostname});
    HostLookup lookup(entries);

    // Where each host goes through, as it will stand after this import.
    std::unordered_map<std::string, std::optional<std::string>> jump_of;
    // Saved hosts are included so that would_cycle can follow a route that passes through them.
    for (const auto& s : saved) jump_of[s.id] = s.jump;
    std::unordered_map<std::string, std::size_t> new_index;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      new_index[hosts[i].id] = i;
      jump_of[hosts[i].id] = std::nullopt;
    }
    std::vector<std::pair<std::size_t, std::string>> links;  // new host, its jump host
    // Records the link in both places: `links` is what gets written at the end, and `jump_of` lets
    // later cycle checks see it at once.
    auto link = [&](std::size_t host, const std::string& jump) {
      links.emplace_back(host, jump);
      jump_of[hosts[host].id] = jump;
    };
    // Follows the route from `jump` onward. If A already goes through B, would_cycle(B, A) visits
    // A, then reaches B and returns true. `seen` ends the walk when the saved routes already
    // contain a loop, which also counts as a cycle.
    auto would_cycle = [&](const std::string& host, const std::string& jump) {
      std::unordered_set<std::string> seen;
      std::optional<std::string> cur = jump;
      while (cur) {
        if (*cur == host || !seen.insert(*cur).second) return true;
        auto it = jump_of.find(*cur);
        cur = it == jump_of.end() ? std::nullopt : it->second;
      }
      return false;
    };

    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (!parsed[i].proxy_jump) continue;
      auto target = extract_immediate_jump_host(*parsed[i].proxy_jump);
      if (!target) continue;
      auto id = lookup.resolve(*target);
      // A target that resolves to no host, or to the host itself, leaves it without a jump host.
      if (id && *id != hosts[i].id) link(i, *id);
    }
    // A multi-hop ProxyJump ("a,b") routes through every hop: beyond the last hop, which the
    // host itself names, each hop is linked to the one before it, when that hop is a host of
    // this import that does not choose its own route. Saved hosts are never changed.
    static const auto logger = log::get("quarrin_storage::ssh_config");
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (!parsed[i].proxy_jump) continue;
      auto hops = jump_hop_hosts(*parsed[i].proxy_jump);
      // Runs from the last hop down to index 1: "a,b,c" pairs c with b, then b with a. Lists of no
      // hop or one hop skip the loop, since the test comes before `k` is used.
      for (std::size_t k = hops.size(); k-- > 1;) {
        auto hop = hops[k] ? lookup.resolve(*hops[k]) : std::nullopt;
        auto prev = hops[k - 1] ? lookup.resolve(*hops[k - 1]) : std::nullopt;
        if (!hop || !prev || *hop == *prev) break;
        auto idx = new_index.find(*hop);
        bool linked = false;
        if (idx != new_index.end() && !parsed[idx->second].proxy_jump) {
          const auto& current = jump_of[*hop];
          // Another host's chain has already given this hop the same route, so the walk goes on to
          // the hop before it.
          if (current == prev) continue;
          if (!current && !would_cycle(*hop, *prev)) {
            link(idx->second, *prev);
            linked = true;
          }
        }
        // Reached when the hop is a saved host, has a ProxyJump of its own, already takes another
        // route, or would close a loop. The links made so far for this chain are kept.
        if (!linked) {
          logger->warn("ProxyJump chain not fully kept host={} hop={} via={}", hosts[i].name, *hops[k], *hops[k - 1]);
          break;
        }
      }
    }

    for (const auto& [idx, jump] : links) {
      db.prepare("UPDATE hosts SET jump_host_id = ?1 WHERE id = ?2").bind_all(jump, hosts[idx].id).run();
      // Mirrors the UPDATE, so `check` and the caller see the jump hosts as they are stored.
      hosts[idx].jump_host_id = jump;
    }
    // Runs last and before the commit, so an exception from it undoes the whole import. One that
    // is not a StorageError also makes StorageImpl::run mark the write connection broken.
    if (check) check(hosts);
    tx.commit();
    return hosts;
  });
}

std::vector<Host> Storage::import_ssh_config_file(const std::string& path, const std::optional<std::string>& folder_id,
                                                  const ImportCheck& check) const {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) throw StorageError::io(ec.message());
  // Checked before reading, so an oversized file is refused without being loaded.
  check_size(static_cast<std::size_t>(size));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StorageError::io("cannot open " + path);
  std::ostringstream buf;
  // An empty file sets the fail bit on `buf`, not on `in`, so it passes the check below and ends
  // as an import of no hosts.
  buf << in.rdbuf();
  if (in.bad()) throw StorageError::io("cannot read " + path);
  std::string text = buf.str();
  // Checked again on the bytes actually read, since the file can grow after its size was taken.
  check_size(text.size());
  if (!quarrin::text::is_valid_utf8(text)) throw StorageError::io("stream did not contain valid UTF-8");
  return import_ssh_config(text, folder_id, check);
}

}  // namespace quarrin::storage
