// The RDP credential sheet's texts, prefill and submission.
#include "quarrin/app/rdp/rdp_password_sheet_model.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "quarrin/app/rdp/connect_request.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/launch/launch_coordinator.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/session_split.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app::rdp_password {

namespace asio = boost::asio;
using T = RdpPasswordPromptTarget;

namespace {

// Returns an owned string, which a coroutine can keep after the caller's view is gone.
std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The store closing: passed on, never reported.
bool detail_is_aborted(const std::exception_ptr& e) {
  // Rethrowing is how the type behind an exception_ptr is examined. The pointer must not be null,
  // because std::rethrow_exception requires an exception.
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::optional<HostItem> target_host(const RdpPasswordPromptTarget& target) {
  return std::visit(
      [](const auto& t) -> std::optional<HostItem> {
        // Chosen at compile time for each alternative: one with a host member yields a copy of it,
        // one without yields nullopt. An alternative added later with a member of that name is
        // picked up without a change here.
        if constexpr (requires { t.host; }) return t.host;
        return std::nullopt;
      },
      target.value);
}

namespace {

// The RD Gateway of the target, if it has one: its host and port as shown, and whether it is a
// saved host's (set by the person in the host editor).
struct TargetGateway {
  std::string host;
  std::string shown;
  bool saved = false;
};

std::optional<TargetGateway> target_gateway(const RdpPasswordPromptTarget& target,
                                            const std::optional<ExternalLaunchRequest>& request) {
  RdpConfig config;
  bool saved = false;
  // A host in the target takes precedence over the launch request. A gateway that comes from a
  // request is never marked saved, and this flag decides whether the person is asked about sending
  // the password.
  if (const auto host = target_host(target)) {
    config = RdpConfig::from_host_extra(host->extra);
    saved = !is_ephemeral(*host);
  } else if (const auto* rdp = request ? std::get_if<EphemeralRdpLaunchSpec>(&request->payload) : nullptr) {
    config = rdp->rdp_config;
  } else {
    return std::nullopt;
  }
  const std::string gateway = rdp_gateway_host(config);
  if (gateway.empty()) return std::nullopt;
  // The port falls back to 443 in the shown form only: gateway gw with no port set is shown as
  // gw:443, while host stays plain gw.
  return TargetGateway{gateway, gateway + ":" + std::to_string(config.gateway_port.value_or(443)), saved};
}

}  // namespace

Texts texts_for(const RdpPasswordPromptTarget& target, const std::optional<ExternalLaunchRequest>& request) {
  Texts t;
  const bool reconnect = std::holds_alternative<T::Reconnect>(target.value);
  const auto host = target_host(target);
  t.title =
      reconnect ? TL("Authenticate & Retry RDP", "认证并重试 RDP") : TL("Windows RDP Credentials", "Windows RDP 凭据");
  if (host) {
    t.subtitle = host->name + " · " + host->hostname + ":" + std::to_string(host->port);
    t.env = shown_environment(nullptr, &*host);
    t.unsaved = is_ephemeral(*host);
  } else {
    // A target without a host is described by its launch request, or by an empty subtitle if there
    // is none, and always counts as unsaved.
    t.subtitle = request ? target_display_string(*request) : std::string();
    t.unsaved = true;
  }
  t.username_label = TL("Username", "用户名");
  t.username_placeholder = "Administrator";
  t.domain_label = TL("Windows Domain (Optional)", "Windows 域（可选）");
  t.domain_placeholder = TL("e.g. CORP", "例如 CORP");
  t.password_label = TL("Password", "密码");
  t.password_placeholder = TL("Enter Windows password", "输入 Windows 密码");
  t.save_label = TL("Save password to the desktop keyring", "将密码保存到桌面密钥环");
  t.save_detail = TL("Kept by this desktop's Secret Service; never written to SQLite or logs.",
                     "由此桌面的 Secret Service 保管；绝不写入 SQLite 或日志。");
  t.unsaved_note = TL("Use 'Save to Assets…' in toolbar to persist host and credentials in the desktop keyring.",
                      "使用工具栏中的“保存到资产…”可将主机与凭据保存到桌面密钥环。");
  if (const auto gateway = target_gateway(target, request)) {
    t.gateway_line = TL("Through RD Gateway ", "经由 RD 网关 ") + gateway->shown;
    // At most one of the two texts is filled. A saved host's gateway is only explained, while any
    // other gateway gets a choice, whose answer comes back through submit as gateway_agreed.
    if (gateway->saved)
      t.gateway_note =
          TL("It signs in with this password too, as set in Edit Host, unless it has a password of its own.",
             "按「编辑主机」中的设置，该网关也使用此密码登录，除非它有自己的密码。");
    else
      t.gateway_choice = TL("Also send this password to the gateway ", "同时将此密码发送给网关 ") + gateway->host;
  }
  t.cancel_label = TL("Cancel", "取消");
  t.primary_label = reconnect ? TL("Connect & Retry", "连接并重试") : TL("Connect", "连接");
  t.busy_label = TL("Connecting…", "正在连接…");
  return t;
}

Prefill prefill(const RdpPasswordPromptTarget& target, const std::optional<ExternalLaunchRequest>& request) {
  Prefill p;
  if (auto host = target_host(target)) {
    p.username = host->username;
    p.domain = RdpConfig::from_host_extra(host->extra).domain.value_or("");
    return p;
  }
  if (!request) return p;
  if (const auto* rdp = std::get_if<EphemeralRdpLaunchSpec>(&request->payload)) {
    p.username = rdp->username;
    // The launch's own domain wins over the one in its RDP configuration, and an empty one counts
    // as not given.
    if (rdp->domain && !rdp->domain->empty())
      p.domain = *rdp->domain;
    else
      p.domain = rdp->rdp_config.domain.value_or("");
  }
  return p;
}

// A true result guarantees that the target has a host, and run relies on this when it dereferences
// target_host before saving. An empty password is never saved, whatever the switch says.
bool should_save(const RdpPasswordPromptTarget& target, bool save_switch, const SecretString& password) {
  const auto host = target_host(target);
  return host && !is_ephemeral(*host) && save_switch && !password.empty();
}

// Only the username is required. An empty password does not block the submission.
bool can_submit(std::string_view username, bool submitting) { return !submitting && !text::is_blank(username); }

std::string save_failed_text(const std::string& d) {
  return TL("Failed to save password to the desktop keyring: ", "保存密码至桌面密钥环失败：") + d;
}

std::string connection_failed_toast(const std::string& d) {
  return TL("RDP connection failed: ", "RDP 连接失败：") + d;
}

// ---- the submission ----------------------------------------------------------------------------------

struct Submission::State {
  // Both references must outlive every holder of this state. The coroutine shares ownership with
  // the Submission, so the state can live on after the sheet's object is gone.
  AppStore& store;
  WorkspaceUIState& ui;
  // May be null; the launch steps test it before use.
  ExternalLaunchCoordinator* launches;
  RdpPasswordPromptTarget target;
  bool submitting = false;
  std::optional<std::string> error;
  std::function<void()> on_changed;
  std::function<void()> on_dismiss;

  void changed() const {
    if (on_changed) on_changed();
  }
};

Submission::Submission(AppStore& store, WorkspaceUIState& ui, ExternalLaunchCoordinator* launches,
                       RdpPasswordPromptTarget target)
    : state_(std::make_shared<State>(State{store, ui, launches, std::move(target), false, std::nullopt, {}, {}})) {}

bool Submission::submitting() const { return state_->submitting; }
const std::optional<std::string>& Submission::error() const { return state_->error; }
void Submission::set_on_changed(std::function<void()> fn) { state_->on_changed = std::move(fn); }
void Submission::set_on_dismiss(std::function<void()> fn) { state_->on_dismiss = std::move(fn); }

namespace {

asio::awaitable<void> save_password(AppStore& store, HostItem host, std::string username, std::string domain,
                                    SecretString password) {
  // The target holds a snapshot from when the prompt was made. The store's current record replaces
  // it if there is one, so the fields copied below do not bring back older values.
  if (auto latest = store.hosts_by_id().find(host.id); latest != store.hosts_by_id().end()) host = latest->second;
  CredentialSecret record;
  if (host.keychain_ref && !host.keychain_ref->empty()) {
    auto fetch = [ref = *host.keychain_ref](SecretStore& keyring) { return keyring.fetch_credential(ref); };
    // Starts from the stored credential, so that only its password is replaced and its other
    // fields are carried along. With no reference or no stored record, an empty one is used.
    if (auto existing = co_await store.run_keyring(std::move(fetch))) record = std::move(*existing);
  }
  record.password = std::move(password);
  // An extra that is not a JSON object is replaced by an empty one, since the RDP configuration is
  // written into it by set_rdp_config.
  JsonValue extra = host.extra.is_object() ? host.extra : JsonValue::object();
  RdpConfig config = RdpConfig::from_host_extra(extra);
  // Leaving the field blank removes a domain saved earlier.
  config.domain = domain.empty() ? std::nullopt : std::optional(domain);
  set_rdp_config(extra, config);
  UpsertHostInput input;
  input.id = host.id;
  input.folder_id = host.folder_id;
  input.name = host.name;
  input.hostname = host.hostname;
  input.port = host.port;
  // The username comes from the sheet. Protocol, sign-in type, key path, crypto profile and the
  // MCP fields are set to fixed values, while the remaining fields carry over from the host
  // record.
  input.username = std::move(username);
  input.protocol = HostProtocol::Rdp;
  input.auth_type = AuthType::Password;
  input.key_path = std::nullopt;
  input.keychain_ref = host.keychain_ref;
  input.jump_host_id = host.jump_host_id;
  input.proxy_type = host.proxy_type;
  input.proxy_addr = host.proxy_addr;
  input.crypto_profile = CryptoProfile::Modern;
  input.env = host.env;
  input.tags = host.tags;
  input.mcp_enabled = false;
  input.mcp_policy_override = std::nullopt;
  input.keepalive_sec = host.keepalive_sec;
  input.extra = std::move(extra);
  (void)co_await store.editing().upsert_host(std::move(input), std::move(record));
}

asio::awaitable<void> connect(std::shared_ptr<Submission::State> st, std::string username, std::string domain,
                              SecretString password, std::optional<ExternalLaunchRequest> launch, bool gateway_agreed) {
  AppStore& store = st->store;
  // The gateway the person let have the password: for an unsaved host, kept for its session's
  // reconnects; for a launch, given with it. Never more than the gateway named on the sheet.
  if (const auto gateway = target_gateway(st->target, launch); gateway && gateway_agreed && !gateway->saved) {
    // With no host in the target, target_gateway returns a value only when launch holds an RDP
    // spec, so dereferencing launch in the other branch is valid.
    if (const auto host = target_host(st->target))
      store.internals().side.rdp_gateway_agreements.insert_or_assign(host->id, gateway->host);
    else if (auto* rdp = std::get_if<EphemeralRdpLaunchSpec>(&launch->payload))
      rdp->gateway_password_agreed = true;
  }
  // Captures by reference, which holds across co_await because the parameters live in this
  // coroutine's frame. The password and names are copied into the request, not moved.
  auto opening = [&](std::string host_id, bool new_tab, std::optional<Uuid> tab, std::optional<Uuid> pane,
                     std::optional<Uuid> after) {
    OpenSessionRequest r;
    r.host_id = std::move(host_id);
    r.in_new_tab = new_tab;
    r.target_tab_id = tab;
    r.target_pane_id = pane;
    r.insert_after_tab_id = after;
    r.cols = kCols;
    r.rows = kRows;
    r.password_override = password;
    r.username_override = username;
    r.domain_override = domain;
    return r;
  };
  // The get_if pointers below point into this frame's own copy, so they remain valid across each
  // co_await.
  const RdpPasswordPromptTarget target = st->target;
  std::optional<std::pair<Uuid, Uuid>> split_pane;  // the new pane of a split, to lose on a failure
  try {
    if (const auto* t = std::get_if<T::OpenNewTab>(&target.value)) {
      (void)co_await store.opening().open_session(opening(t->host.id, true, {}, {}, t->insert_after_tab_id));
    } else if (const auto* t = std::get_if<T::OpenInExistingPane>(&target.value)) {
      (void)co_await store.opening().open_session(opening(t->host.id, false, t->tab_id, t->pane_id, {}));
    } else if (const auto* t = std::get_if<T::OpenInSplit>(&target.value)) {
      const auto pane =
          co_await store.splitting().split_pane(t->tab_id, t->pane_id, t->axis, std::nullopt, kCols, kRows);
      if (pane) {
        // Recorded before the session is opened, so that a failure in open_session lets the
        // handler below close the new pane. If split_pane returns no pane, nothing is opened.
        split_pane = std::pair(t->tab_id, *pane);
        const SessionInfo opened =
            co_await store.opening().open_session(opening(t->host.id, false, t->tab_id, *pane, {}));
        // Read only after the wait, as tabs may have changed meanwhile. If the tab still exists
        // but its tree does not contain the opened session, the new pane is closed instead of
        // being left without it.
        const auto& tabs = *store.tabs;
        auto tab = std::find_if(tabs.begin(), tabs.end(), [&](const TerminalTab& x) { return x.id == t->tab_id; });
        if (tab != tabs.end()) {
          const auto ids = tab->root_node.all_session_ids();
          if (std::find(ids.begin(), ids.end(), opened.session_id) == ids.end())
            store.tab_strip().close_pane(t->tab_id, *pane);
        }
      }
    } else if (const auto* t = std::get_if<T::Reconnect>(&target.value)) {
      ReconnectRequest r;
      r.session_id = t->session_id;
      r.password_override = password;
      r.username_override = username;
      r.domain_override = domain;
      (void)co_await store.reconnect().reconnect_session(std::move(r));
    } else if (const auto* t = std::get_if<T::EphemeralExternalLaunch>(&target.value)) {
      // Needs the launch that run took earlier. Without a coordinator or a taken launch, this
      // branch ends without connecting.
      if (st->launches && launch)
        co_await st->launches->complete_password_prompted_rdp_launch(std::move(*launch), t->approved_by_user, username,
                                                                     domain, password);
    }
  } catch (...) {
    const auto failure = std::current_exception();
    // Comes before any cleanup or toast: on an abort the store is closing, so neither the tab
    // strip nor the interface is touched.
    if (detail_is_aborted(failure)) throw;
    // Set only by the split path, so a failure in an existing pane or a new tab does not close a
    // pane here.
    if (split_pane) store.tab_strip().close_pane(split_pane->first, split_pane->second);
    st->ui.toast_presenter().show_failure(connection_failed_toast(AppStore::describe(failure)));
  }
}

asio::awaitable<void> run(std::shared_ptr<Submission::State> st, std::string username, std::string domain,
                          SecretString password, bool save, bool gateway_agreed) {
  if (save) {
    std::exception_ptr failure;
    try {
      // The credentials are passed as copies because the connection below still needs them.
      co_await save_password(st->store, *target_host(st->target), username, domain, password);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A failed save stops here, before any connection attempt. The sheet stays open with the
      // error, and clearing submitting lets the person try again.
      st->error = save_failed_text(AppStore::describe(failure));
      st->submitting = false;
      st->changed();
      co_return;
    }
  }
  // The sheet goes before the connection starts; from here on failures are toasts. A launch from
  // outside is taken first: a sheet that goes drops the launch it waited for.
  std::optional<ExternalLaunchRequest> launch;
  if (const auto* t = std::get_if<T::EphemeralExternalLaunch>(&st->target.value); t && st->launches)
    launch = st->launches->take_prompted_rdp_launch(t->request_id);
  // The owner may drop the Submission inside this callback. The work goes on because st is this
  // coroutine's own shared reference, so nothing after this point may rely on the Submission
  // itself.
  if (st->on_dismiss) st->on_dismiss();
  // Cleared only while it still names this target, so a prompt that has since been put up for
  // another one is not closed.
  if (st->ui.rdp_password_prompt_target.get() == st->target) st->ui.rdp_password_prompt_target.set(std::nullopt);
  co_await connect(st, std::move(username), std::move(domain), std::move(password), std::move(launch), gateway_agreed);
  // Runs after success and after failures reported by toast, but not when connect passes on an
  // abort. The on_changed callback is therefore called after the dismissal too and must still be
  // valid then.
  st->submitting = false;
  st->changed();
}

}  // namespace

// False means the input was refused or a submission is already running, and nothing has changed.
// True means only that the work was started; its outcome arrives later through error, on_changed,
// on_dismiss or a toast.
bool Submission::submit(std::string_view username, std::string_view domain, SecretString password, bool save_switch,
                        bool gateway_agreed) {
  if (!can_submit(username, state_->submitting)) return false;
  const bool save = should_save(state_->target, save_switch, password);
  state_->error.reset();
  // Set before the coroutine is spawned, so a second submit, even one made from within the changed
  // callback, is refused by can_submit.
  state_->submitting = true;
  state_->changed();
  // The views are turned into owned, trimmed strings here, before the caller's buffers can go
  // away: " CORP " is passed on as "CORP".
  state_->store.guard().spawn(
      run(state_, trimmed(username), trimmed(domain), std::move(password), save, gateway_agreed),
      "rdp credential sheet");
  return true;
}

}  // namespace quarrin::app::rdp_password
