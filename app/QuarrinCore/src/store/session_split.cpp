// Splitting panes and duplicating tabs.
#include "quarrin/app/store/session_split.hpp"

#include <algorithm>

#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "store/open_support.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using detail::is_aborted;

namespace {

// The session whose kept spec a split of `host_id` copies: the split pane's own session when it
// is of that host (or when the host is unsaved and the pane's session has a spec), else the first
// session of that host that has one.
template <class Specs>
std::optional<std::uint32_t> template_session(const AppStore& store, const std::string& host_id,
                                              std::optional<std::uint32_t> source, const Specs& specs) {
  if (source && specs.contains(*source)) {
    auto it = store.sessions->find(*source);
    if (it != store.sessions->end() && it->second.host_id == host_id) return source;
  }
  if (!AppStore::is_ephemeral_host_id(host_id)) return std::nullopt;
  if (source && specs.contains(*source)) return source;
  for (const auto& [id, info] : *store.sessions) {
    if (info.host_id == host_id && specs.contains(id)) return id;
  }
  return std::nullopt;
}

}  // namespace

struct SessionSplitter::Split {
  enum class Kind { Daemon, UnsavedSsh, UnsavedPeer };
  Kind kind = Kind::Daemon;
  Uuid tab_id{};
  Uuid pane_id{};
  Uuid new_pane{};
  SplitAxis axis = SplitAxis::Horizontal;
  std::string host_id;  // the saved host, or the new unsaved host id
  std::optional<std::uint32_t> template_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

SessionSplitter::SessionSplitter(AppStore& store) : store_(store) {}

asio::awaitable<std::optional<Uuid>> SessionSplitter::split_pane(Uuid tab_id, Uuid pane_id, SplitAxis axis,
                                                                 std::optional<std::string> host_id, std::uint16_t cols,
                                                                 std::uint16_t rows) {
  auto& s = store_;
  const auto tab = std::find_if(s.tabs->begin(), s.tabs->end(), [&](const TerminalTab& t) { return t.id == tab_id; });
  if (tab == s.tabs->end() || !tab->root_node.contains(pane_id)) co_return std::nullopt;
  const Uuid new_pane = Uuid::random();
  const std::optional<std::uint32_t> source = tab->root_node.session_id(pane_id);
  auto split_tree = [&](std::optional<std::uint32_t> session) {
    s.tabs.modify([&](auto& list) {
      for (auto& t : list) {
        if (t.id != tab_id) continue;
        t.root_node = t.root_node.split(pane_id, axis, session, new_pane, Uuid::random(), kRatio);
        t.active_pane_id = new_pane;
        break;
      }
    });
  };

  if (!host_id) {
    split_tree(std::nullopt);
    co_return new_pane;
  }
  if (*host_id == local_terminal::kHostId) {
    // Only a local pane's directory is the user's own; a remote one stays on its server.
    std::optional<std::string> directory;
    if (auto it = source ? s.sessions->find(*source) : s.sessions->end();
        it != s.sessions->end() && is_local(it->second))
      directory = it->second.cwd;
    const SessionInfo shell = s.opening().spawn_local_session_info(std::nullopt, directory, cols, rows);
    split_tree(shell.session_id);
    co_return new_pane;
  }

  if (auto host = s.resolved_host(*host_id); host && host->protocol == HostProtocol::Rdp)
    co_return co_await s.rdp_kind().split_rdp_session(tab_id, pane_id, axis, *host, source);

  Split split;
  split.tab_id = tab_id;
  split.pane_id = pane_id;
  split.new_pane = new_pane;
  split.axis = axis;
  split.cols = cols;
  split.rows = rows;
  const auto& side = s.internals().side;
  if (auto t = template_session(s, *host_id, source, side.ephemeral_ssh_specs)) {
    split.kind = Split::Kind::UnsavedSsh;
    split.template_id = t;
    split.host_id = std::string(detail::kEphemeralSshPrefix) + detail::uuid_text();
  } else if (auto p = template_session(s, *host_id, source, side.ephemeral_brisle_specs)) {
    split.kind = Split::Kind::UnsavedPeer;
    split.template_id = p;
    split.host_id = std::string(detail::kEphemeralBrislePrefix) + detail::uuid_text();
  } else {
    split.host_id = *host_id;
  }
  co_return co_await open_into(std::move(split));
}

asio::awaitable<std::optional<Uuid>> SessionSplitter::open_into(Split split) {
  auto& s = store_;
  auto& sync = s.session_sync();
  auto& in = s.internals();
  const bool unsaved = split.kind != Split::Kind::Daemon;
  const bool peer = split.kind == Split::Kind::UnsavedPeer;

  // What the new pane shows until the answer comes; for an unsaved target, taken from the
  // session whose spec it copies.
  const std::uint32_t pending = sync.allocate_pending_session_id();
  const Uuid attempt = Uuid::random();
  in.active_connect_attempts[pending] = attempt;
  SessionInfo placeholder = s.opening().make_placeholder(pending, split.host_id);
  std::optional<CredentialSecret> credential;
  std::optional<EphemeralSshLaunchSpec> ssh_spec;
  std::optional<EphemeralBrisleLaunchSpec> peer_spec;
  if (unsaved) {
    const std::uint32_t t = *split.template_id;
    const auto record = s.sessions->find(t);
    const SessionInfo* r = record == s.sessions->end() ? nullptr : &record->second;
    if (auto it = in.side.ephemeral_credentials.find(t); it != in.side.ephemeral_credentials.end())
      credential = it->second;
    std::string address, badge, name;
    if (peer) {
      peer_spec = in.side.ephemeral_brisle_specs.at(t);
      const auto& p = *peer_spec;
      name = p.display_name;
      switch (p.target_kind) {
        case BrisleTargetKind::DeviceId:
          address = p.device_id ? s.classifier().format_device_id(*p.device_id) : p.display_name;
          break;
        case BrisleTargetKind::EphemeralCode: address = "Quick Connect"; break;
        case BrisleTargetKind::DirectAddr: address = p.direct_addr ? *p.direct_addr : p.display_name; break;
      }
      badge = p.badge_label ? *p.badge_label : "Brisle";
      in.side.ephemeral_brisle_specs.insert_or_assign(pending, p);
    } else {
      ssh_spec = in.side.ephemeral_ssh_specs.at(t);
      name = ssh_spec->display_name;
      address = ssh_spec_address(*ssh_spec);
      badge = ssh_spec->badge_label ? *ssh_spec->badge_label : ssh_spec->open_sftp_panel ? "sftp://" : "ssh://";
      in.side.ephemeral_ssh_specs.insert_or_assign(pending, *ssh_spec);
    }
    if (r) {
      name = r->host_name;
      if (r->host_addr) address = *r->host_addr;
      if (r->external_badge) badge = *r->external_badge;
    }
    if (credential) in.side.ephemeral_credentials.insert_or_assign(pending, *credential);
    placeholder.host_name = name;
    placeholder.host_env = HostEnv::Dev;
    placeholder.host_addr = address;
    placeholder.external_badge = badge;
    placeholder.protocol = peer ? HostProtocol::Brisle : HostProtocol::Ssh;
    placeholder.is_ephemeral = true;
  }
  s.sessions.modify([&](auto& map) { map.insert_or_assign(pending, placeholder); });
  s.tabs.modify([&](auto& list) {
    for (auto& t : list) {
      if (t.id != split.tab_id) continue;
      t.root_node = t.root_node.split(split.pane_id, split.axis, pending, split.new_pane, Uuid::random(), kRatio);
      t.active_pane_id = split.new_pane;
      break;
    }
  });

  // The same three tests after every wait.
  auto placed = [&] {
    const auto tab =
        std::find_if(s.tabs->begin(), s.tabs->end(), [&](const TerminalTab& t) { return t.id == split.tab_id; });
    return tab != s.tabs->end() && tab->root_node.contains(split.new_pane) && s.sessions->contains(pending);
  };
  // Nothing of this open stays: the attempt (when still its own) and the copied unsaved state go.
  auto give_up = [&](bool current) -> std::optional<Uuid> {
    const bool keep_pane = placed() && !current;  // a newer attempt owns the placeholder now
    const bool shown = sync.is_shown(pending);
    if (current) in.active_connect_attempts.erase(pending);
    if (unsaved) sync.cleanup_ephemeral_session_state(pending);
    return keep_pane && shown ? std::optional<Uuid>(split.new_pane) : std::nullopt;
  };

  if (unsaved) {
    co_await detail::ensure_daemon_link(s);
    const bool current = sync.is_current(pending, attempt);
    if (!(placed() && current && sync.is_shown(pending))) co_return give_up(current);
  }

  std::optional<asio::awaitable<SessionInfo>> request;
  if (split.kind == Split::Kind::Daemon) {
    JsonValue params = JsonValue::object();
    params["host_id"] = split.host_id;
    params["cols"] = split.cols;
    params["rows"] = split.rows;
    params["async_connect"] = true;
    request = s.transport().call<SessionInfo>(std::string(methods::kSessionsOpen), std::move(params),
                                              SessionOpener::kOpenTimeout);
  } else if (peer) {
    request = s.opening().call_brisle_quick_connect_or_ephemeral_open(s.opening().build_brisle_quick_connect_params(
        *peer_spec, credential, *placeholder.external_badge, split.cols, split.rows));
  } else {
    JsonValue params = s.opening().build_ephemeral_ssh_open_params(*ssh_spec, credential, *placeholder.external_badge,
                                                                   split.cols, split.rows);
    request = s.transport().call<SessionInfo>(std::string(methods::kSessionsOpenEphemeral), std::move(params),
                                              SessionOpener::kOpenEphemeralTimeout);
  }
  auto [answer, error] = co_await detail::capture(std::move(*request));

  const bool current = sync.is_current(pending, attempt);
  const bool settled = placed() && current && sync.is_shown(pending);
  if (answer) {
    if (unsaved) {
      answer->is_ephemeral = true;
      if (peer) answer->protocol = HostProtocol::Brisle;
      if (!answer->external_badge) answer->external_badge = placeholder.external_badge;
      if (!answer->host_addr) answer->host_addr = placeholder.host_addr;
    } else if (!answer->host_addr) {
      answer->host_addr = s.assets().formatted_host_address(answer->host_id);
      if (!answer->host_addr) answer->host_addr = placeholder.host_addr;
    }
    if (settled) {
      sync.rebind_to_session(pending, *answer, std::nullopt, unsaved);
      co_return split.new_pane;
    }
    const auto result = give_up(current);
    s.closing().cleanup_and_close_session_optimistically(answer->session_id);
    co_return result;
  }
  if (!settled) co_return give_up(current);
  SessionInfo failed = sync.make_synthetic_failed_session(split.host_id, error);
  if (unsaved) {
    failed.host_name = placeholder.host_name;
    failed.host_addr = placeholder.host_addr;
    failed.external_badge = placeholder.external_badge;
    failed.is_ephemeral = true;
    if (peer) failed.protocol = HostProtocol::Brisle;
  }
  sync.rebind_to_failed(pending, std::move(failed), std::nullopt, unsaved);
  co_return split.new_pane;
}

asio::awaitable<SessionInfo> SessionSplitter::duplicate_tab(Uuid tab_id, std::uint16_t cols, std::uint16_t rows) {
  auto& s = store_;
  const auto tab = std::find_if(s.tabs->begin(), s.tabs->end(), [&](const TerminalTab& t) { return t.id == tab_id; });
  if (tab == s.tabs->end()) throw RpcCallError(RpcError::from_code(TovanErrorCode::SessionNotFound, "Tab not found"));
  std::optional<std::uint32_t> source = tab->active_session_id();
  if (!source) {
    const auto all = tab->all_session_ids();
    if (!all.empty()) source = all.front();
  }
  const auto record = source ? s.sessions->find(*source) : s.sessions->end();

  auto local_duplicate = [&](std::optional<std::string> directory) {
    const SessionInfo shell = s.opening().spawn_local_session_info(std::nullopt, std::move(directory), cols, rows);
    TerminalTab fresh =
        TerminalTab::single(std::string(local_terminal::kDefaultDisplayName), shell.session_id,
                            shell.cwd ? shell.cwd : std::optional<std::string>(detail::home_directory()));
    s.opening().insert_new_tab(std::move(fresh), tab_id);
    return shell;
  };
  if (record == s.sessions->end()) co_return local_duplicate(std::nullopt);
  const SessionInfo info = record->second;
  const auto& side = s.internals().side;
  if (info.is_ephemeral && !is_local(info)) {
    if (auto spec_it = side.ephemeral_ssh_specs.find(info.session_id); spec_it != side.ephemeral_ssh_specs.end()) {
      EphemeralSshLaunchSpec spec = spec_it->second;
      if (auto cred = side.ephemeral_credentials.find(info.session_id); cred != side.ephemeral_credentials.end()) {
        spec.password = cred->second.password;
        spec.passphrase = cred->second.passphrase;
        // The passcode of a peer tunnel too: without it the copy could not reach its target.
        spec.brisle_passcode = cred->second.brisle_passcode;
      }
      co_return co_await s.opening().open_ephemeral_ssh_session(std::move(spec), true, tab_id, cols, rows);
    }
    if (auto spec_it = side.ephemeral_rdp_specs.find(info.session_id); spec_it != side.ephemeral_rdp_specs.end()) {
      EphemeralRdpLaunchSpec spec = spec_it->second;
      if (auto cred = side.ephemeral_credentials.find(info.session_id); cred != side.ephemeral_credentials.end()) {
        spec.password = cred->second.password;
        spec.gateway_password = cred->second.gateway_password;
        spec.brisle_passcode = cred->second.brisle_passcode;
      }
      if (auto token = side.ephemeral_gateway_tokens.find(info.session_id);
          token != side.ephemeral_gateway_tokens.end())
        spec.rdp_config.gateway_access_token = token->second;
      co_return co_await s.rdp_kind().open_ephemeral_rdp_session(std::move(spec), true, tab_id);
    }
  }
  if (is_local(info)) co_return local_duplicate(info.cwd);
  // Named first: GCC 12 destroys a temporary argument of a coroutine inside co_await twice.
  OpenSessionRequest request{
      .host_id = info.host_id, .in_new_tab = true, .insert_after_tab_id = tab_id, .cols = cols, .rows = rows};
  co_return co_await s.opening().open_session(std::move(request));
}

}  // namespace quarrin::app
