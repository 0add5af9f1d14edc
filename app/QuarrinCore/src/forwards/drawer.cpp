// One port-forward drawer: its state while shown, its flows through the daemon and their toasts.
#include "quarrin/app/forwards/drawer.hpp"

#include <QString>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/app/records/port_forward.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/forwards/store_ops.hpp"
#include "quarrin/app/store/promotion.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace forward_drawer {

// ---- flows' texts -------------------------------------------------------------------------------

std::string formatted_active_label(const PortForwardItem& rule, std::optional<std::uint16_t> bound_port) {
  // The port reported by the start wins, so a rule set to 8080 that came up on 8081 is announced
  // with 8081.
  const std::uint16_t port = bound_port.value_or(rule.bind_port);
  switch (rule.kind) {
    case PortForwardKind::Local: return format_host_port(connectable_local_host(rule), port);
    case PortForwardKind::Remote: return "remote " + display_bind_endpoint(rule, bound_port);
    case PortForwardKind::Dynamic: return "socks5://" + format_host_port(connectable_local_host(rule), port);
  }
  return {};
}

// Recognises a cancelled start so that callers can stay silent about it. It rethrows the stored
// exception to learn its type: an aborted Asio operation or an RPC error that says cancelled. A
// null pointer and other exceptions give false.
bool is_cancellation_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (const RpcCallError& e) {
    const RpcError& rpc = e.error();
    if (rpc.data) {
      // The structured code is tried first; the message text is searched only when the code is
      // absent or says something else.
      if (const JsonValue* code = member(*rpc.data, "error_code")) {
        if (const std::string* word = string_value(*code); word && text::ascii_lower(*word) == "cancelled") return true;
      }
    }
    return QString::fromStdString(rpc.message).toLower().toStdString().find("cancelled") != std::string::npos;
  } catch (...) {
    return false;
  }
}

// Names the configured bind port, as no runtime status is passed in.
std::string delete_message(const PortForwardItem& rule, const LanguageStore& l) {
  const std::string title = display_title(rule);
  const std::string endpoint = format_host_port(connectable_local_host(rule), rule.bind_port);
  return l.t("Remove tunnel \"" + title + "\" (" + endpoint + ")? If active, it will be stopped immediately.",
             "确定移除隧道「" + title + "」(" + endpoint + ")？如果正在运行，将会立即停止。");
}

// ---- an unsaved session's callout ----------------------------------------------------------------

CalloutText ephemeral_callout(const SessionInfo& session, const LanguageStore& l) {
  const std::string& name = session.host_name;
  // The Brisle text offers only -L, matching is_draft_valid, which refuses the other kinds for
  // such hosts.
  if (session.protocol == HostProtocol::Brisle)
    return {l.t("Ephemeral Brisle Session (" + name + ")", "临时 Brisle 会话 (" + name + ")"),
            l.t("Port forwards attach to saved assets. Save this Brisle session in one click to configure -L tunnels.",
                "端口转发需绑定至已保存的资产。一键保存当前 Brisle 会话即可配置 -L 隧道。")};
  return {l.t("Ephemeral SSH Session (" + name + ")", "临时 SSH 会话 (" + name + ")"),
          l.t("Port forwards attach to saved SSH / Brisle Assets. Save this session in one click to configure -L / -R "
              "/ -D tunnels.",
              "端口转发需绑定至已保存的 SSH / Brisle 资产。一键保存当前会话即可配置 -L / -R / -D 隧道。")};
}

// ---- Esc ------------------------------------------------------------------------------------------

EscapeOutcome escape_outcome(bool drawer_visible, bool can_dismiss, bool delete_pending, bool text_focused,
                             bool editor_open) noexcept {
  // Esc is left to others while a question is open or a text field has focus. Otherwise the editor
  // closes before the drawer, so leaving both takes two presses.
  if (!drawer_visible || !can_dismiss || delete_pending || text_focused) return EscapeOutcome::PassOn;
  return editor_open ? EscapeOutcome::CloseEditor : EscapeOutcome::CloseDrawer;
}

}  // namespace forward_drawer

// ---- the drawer's state and flows ------------------------------------------------------------------

using namespace forward_drawer;

// The observers stay registered while the drawer is hidden but do nothing then; appear rebuilds
// the state when it is shown again. The guard runs the drawer's coroutines on the store's main
// executor.
PortForwardDrawer::PortForwardDrawer(AppStore& store, WorkspaceUIState& ui, LanguageStore& language, Platform platform)
    : store_(store),
      ui_(ui),
      language_(language),
      platform_(std::move(platform)),
      guard_(std::make_unique<LifetimeGuard>(store.main().get_executor())) {
  subscriptions_.push_back(ui_.port_forward_host_filter_id.observe([this](const auto&) {
    if (*is_drawer_visible) on_host_filter_changed();
  }));
  subscriptions_.push_back(store_.hosts.observe([this](const auto&) {
    if (*is_drawer_visible) on_hosts_changed();
  }));
  // The active host is worked out from the sessions, the tabs and the active tab, so a change in
  // any of the three must lead to a new look.
  auto active = [this](const auto&) {
    if (*is_drawer_visible) on_active_host_changed();
  };
  subscriptions_.push_back(store_.sessions.observe(active));
  subscriptions_.push_back(store_.tabs.observe(active));
  subscriptions_.push_back(store_.active_tab_id.observe(active));
}

// The spawned coroutines hold a raw pointer to this drawer, so the guard is closed before the
// members are destroyed.
PortForwardDrawer::~PortForwardDrawer() { guard_->close(); }

// ---- derived ----------------------------------------------------------------------------------------

std::optional<std::string> PortForwardDrawer::active_host_id() const {
  return workspace_rules::port_forward_drawer_host_id(*store_.sessions, store_.hosts_by_id(), store_.active_tab());
}

std::optional<std::string> PortForwardDrawer::host_filter_id() const { return *ui_.port_forward_host_filter_id; }

std::vector<HostItem> PortForwardDrawer::forward_hosts() const { return forward_drawer::forward_hosts(*store_.hosts); }

std::optional<std::string> PortForwardDrawer::effective_scoped_host_id() const {
  return forward_drawer::effective_scoped_host_id(host_filter_id(), active_host_id(), store_.hosts_by_id());
}

// Gathers the store's and the drawer's state into one value, so the filtering itself can work
// without either.
ListInputs PortForwardDrawer::list_inputs() const {
  const auto& badges = store_.port_forward_status_store.badge_store();
  ListInputs in;
  in.rules = *store_.port_forwards;
  in.hosts = store_.hosts_by_id();
  in.running_ids = *badges.running_rule_ids;
  in.error_ids = *badges.error_rule_ids;
  in.active_count = *badges.active_count;
  in.host_filter_id = host_filter_id();
  in.active_host_id = active_host_id();
  in.tab = *selected_filter;
  in.search_text = *search_text;
  return in;
}

std::vector<PortForwardItem> PortForwardDrawer::filtered_rules() const {
  return forward_drawer::filtered_rules(list_inputs());
}

bool PortForwardDrawer::is_draft_valid() const { return forward_drawer::is_draft_valid(*draft, store_.hosts_by_id()); }

bool PortForwardDrawer::is_selected_draft_host_brisle() const {
  auto it = store_.hosts_by_id().find(draft->host_id);
  return it != store_.hosts_by_id().end() && it->second.protocol == HostProtocol::Brisle;
}

bool PortForwardDrawer::is_core_connected() const { return store_.connection_status->is_connected(); }

// An error left by the last save attempt takes precedence; otherwise the current draft is checked
// afresh, so the hint follows the typing.
std::optional<std::string> PortForwardDrawer::shown_draft_error() const {
  if (draft_error->has_value()) return *draft_error;
  return draft_refusal(*draft, language_);
}

// is_draft_valid covers the host too, which the refusal text does not, so saving can be disabled
// with no error shown.
bool PortForwardDrawer::can_save() const { return is_draft_valid() && !*is_saving_draft && is_core_connected(); }

// Finds the active tab's session if it could be saved as a host, for the callout that offers this.
// No active session, a local or RDP one, one that is not ephemeral, or one the promotion service
// declines gives nothing.
std::optional<SessionInfo> PortForwardDrawer::active_ephemeral_session() const {
  const auto tab = store_.active_tab();
  if (!tab) return std::nullopt;
  const auto id = tab->active_session_id();
  if (!id || is_rdp_session_id(*id)) return std::nullopt;
  auto it = store_.sessions->find(*id);
  if (it == store_.sessions->end()) return std::nullopt;
  const SessionInfo& s = it->second;
  if (is_local(s) || s.protocol == HostProtocol::Rdp || !s.is_ephemeral) return std::nullopt;
  if (!store_.promotion().can_promote_session_to_saved_host(*id)) return std::nullopt;
  return s;
}

// ---- life cycle -------------------------------------------------------------------------------------

void PortForwardDrawer::reset_state() {
  selected_filter.assign_if_changed(FilterTab::All);
  search_text.assign_if_changed(std::string());
  editor_mode.assign_if_changed(std::nullopt);
  rule_pending_delete.assign_if_changed(std::nullopt);
  starting_rule_ids.assign_if_changed({});
  stopping_rule_ids.assign_if_changed({});
  is_stopping_all.assign_if_changed(false);
  draft.assign_if_changed(Draft{});
  last_applied_preset_label.assign_if_changed(std::nullopt);
  is_saving_draft.assign_if_changed(false);
  is_promoting_ephemeral_session.assign_if_changed(false);
  draft_error.assign_if_changed(std::nullopt);
  // The question and pending_save_and_start_ belong together: the second remembers which save the
  // answer is about, so both are cleared.
  open_proxy_question.assign_if_changed(std::nullopt);
  pending_save_and_start_.reset();
}

// Starts from a clean state on each showing, then refreshes in the background, so the list first
// shows what the store already holds.
void PortForwardDrawer::appear() {
  // Done before the drawer counts as visible, so the observers do not react to the reset.
  reset_state();
  is_drawer_visible.set(true);
  // The baseline for on_active_host_changed; without it the first notification could look like a
  // switch of host.
  last_active_host_ = active_host_id();
  // The filter lives in the shared UI state and may name a host that has since been removed.
  if (const auto filter = host_filter_id(); filter && !store_.hosts_by_id().contains(*filter)) clear_host_filter();
  // Takes the store rather than the drawer, as it has no need of the drawer's fields. The two
  // refreshes have separate handlers, so a failure to load the rules does not keep the statuses
  // from being refreshed.
  auto refresh = [](AppStore* store) -> awaitable<void> {
    if (!store->connection_status->is_connected()) co_return;
    try {
      co_await store->forwards().refresh_port_forwards(std::nullopt);
    } catch (...) {
      // The list keeps the rules the store holds.
    }
    try {
      co_await store->assets().refresh_port_forward_statuses(std::nullopt);
    } catch (...) {
      // The cards keep the statuses the store holds.
    }
  };
  guard_->spawn(refresh(&store_), "refresh port forwards");
}

// Leaves the other state and running tasks alone; appear does the reset.
void PortForwardDrawer::disappear() { is_drawer_visible.set(false); }

// Changes only the shared presentation state; is_drawer_visible is cleared by disappear.
void PortForwardDrawer::close() { ui_.set_port_forward_drawer_presented(false, std::nullopt); }

void PortForwardDrawer::clear_host_filter() { ui_.port_forward_host_filter_id.set(std::nullopt); }

// Follows a filter set from elsewhere by showing the full list for that host. A cleared filter or
// a host that cannot carry forwards changes nothing.
void PortForwardDrawer::on_host_filter_changed() {
  const auto filter = host_filter_id();
  if (!filter) return;
  auto it = store_.hosts_by_id().find(*filter);
  if (it == store_.hosts_by_id().end() || !is_forward_host(it->second)) return;
  selected_filter.set(FilterTab::All);
  // Only a new rule moves to the filtered host; a rule being edited keeps its own.
  if (editor_mode->has_value() && (*editor_mode)->is_create()) {
    Draft next = *draft;
    next.host_id = *filter;
    // apply_draft forces this only when the host changes, so this line covers a draft that already
    // had the filtered Brisle host.
    if (it->second.protocol == HostProtocol::Brisle) next.kind = PortForwardKind::Local;
    apply_draft(std::move(next));
  }
}

// Repairs references to hosts that have gone or can no longer carry forwards. An open draft, new
// or edited, moves to the first eligible host, or to none, which leaves it invalid until a host is
// chosen.
void PortForwardDrawer::on_hosts_changed() {
  const auto eligible = forward_hosts();
  auto listed = [&](const std::string& id) {
    return std::any_of(eligible.begin(), eligible.end(), [&](const HostItem& h) { return h.id == id; });
  };
  if (const auto filter = host_filter_id(); filter && !listed(*filter)) clear_host_filter();
  if (editor_mode->has_value() && !draft->host_id.empty() && !listed(draft->host_id)) {
    Draft next = *draft;
    next.host_id = eligible.empty() ? std::string() : eligible.front().id;
    apply_draft(std::move(next));
  }
}

void PortForwardDrawer::on_active_host_changed() {
  const auto now = active_host_id();
  // Sessions and tabs change far more often than the active host, so most notifications end here.
  if (now == last_active_host_) return;
  last_active_host_ = now;
  // Without an active host the current-host tab has nothing to refer to.
  if (!now && *selected_filter == FilterTab::CurrentHost) selected_filter.set(FilterTab::All);
}

// ---- the editor ---------------------------------------------------------------------------------------

void PortForwardDrawer::begin_create() {
  draft_error.set(std::nullopt);
  last_applied_preset_label.set(std::nullopt);
  Draft d;
  // Prefers the host the drawer is scoped to, then the first one that can carry forwards. With
  // neither, the draft has no host and cannot be saved yet.
  if (auto scoped = effective_scoped_host_id()) {
    d.host_id = *scoped;
  } else if (auto hosts = forward_hosts(); !hosts.empty()) {
    d.host_id = hosts.front().id;
  }
  // Starts from 8080 and skips ports of existing local listeners, so with 8080 in use the editor
  // opens with 8081.
  d.bind_port_text = std::to_string(suggest_free_local_port(*store_.port_forwards, 8080));
  // The draft is in place before the editor opens, so whoever observes the mode finds the right
  // fields.
  draft.set(std::move(d));
  editor_mode.set(EditorMode::create());
}

void PortForwardDrawer::begin_edit(const PortForwardItem& rule) {
  draft_error.set(std::nullopt);
  last_applied_preset_label.set(std::nullopt);
  // Set directly rather than through apply_draft, whose host and kind adjustments are meant for
  // the user's changes and could alter the stored values.
  draft.set(draft_from_rule(rule));
  editor_mode.set(EditorMode::edit(rule));
}

void PortForwardDrawer::close_editor() {
  editor_mode.set(std::nullopt);
  draft_error.set(std::nullopt);
  last_applied_preset_label.set(std::nullopt);
  // Dropping the question also disarms a late answer, since answer_open_proxy_question does
  // nothing without one.
  open_proxy_question.assign_if_changed(std::nullopt);
}

// Closes the editor only when it is creating; while a rule is being edited, it switches to a new
// draft instead.
void PortForwardDrawer::toggle_create() {
  if (editor_mode->has_value() && (*editor_mode)->is_create()) {
    editor_mode.set(std::nullopt);
    last_applied_preset_label.set(std::nullopt);
    return;
  }
  begin_create();
}

// Changes made in an open editor pass through here, so that the rules linking host, kind and ports
// hold however the change came about.
void PortForwardDrawer::apply_draft(Draft next) {
  // Refers to the live draft, so both comparisons must come before the assignment at the end.
  const Draft& old = *draft;
  // Handled before the kind, so a forced change to Local also adjusts the ports. A new Remote
  // draft with 9000 and 3000 moved to a Brisle host becomes Local with the first free port from
  // 8080 and target 80.
  if (next.host_id != old.host_id) {
    auto it = store_.hosts_by_id().find(next.host_id);
    if (it != store_.hosts_by_id().end() && it->second.protocol == HostProtocol::Brisle)
      next.kind = PortForwardKind::Local;
  }
  // A rule being edited keeps its ports when its kind changes.
  if (next.kind != old.kind && editor_mode->has_value() && (*editor_mode)->is_create())
    react_to_kind_change(next, next.kind, *store_.port_forwards);
  draft.assign_if_changed(std::move(next));
}

// The change works on a copy, because apply_draft needs the old draft for comparison.
void PortForwardDrawer::edit_draft(const std::function<void(Draft&)>& change) {
  Draft next = *draft;
  change(next);
  apply_draft(std::move(next));
}

// Works on copies of the draft and the last label. The label is stored back so that the next
// preset can tell its predecessor's name from one the user typed.
void PortForwardDrawer::apply_preset(const ServicePreset& preset) {
  Draft next = *draft;
  auto label = *last_applied_preset_label;
  forward_drawer::apply_preset(next, label, preset, *store_.port_forwards, language_);
  last_applied_preset_label.assign_if_changed(label);
  apply_draft(std::move(next));
}

void PortForwardDrawer::add_host() { ui_.host_editor_target.set(HostEditorMode{HostEditorMode::Create{}}); }

void PortForwardDrawer::save_draft(bool and_start) { save_after_checks(and_start, false); }

// Declining saves nothing and leaves the editor open with its draft. The question is cleared
// first, so a repeated answer has no effect.
void PortForwardDrawer::answer_open_proxy_question(bool save) {
  if (!open_proxy_question->has_value()) return;
  open_proxy_question.set(std::nullopt);
  const auto and_start = std::exchange(pending_save_and_start_, std::nullopt);
  if (save && and_start) save_after_checks(*and_start, true);
}

// Runs the checks in order and stops at the first obstacle: a save in progress, a refused field,
// then the proxy question. proxy_confirmed skips only the question; the fields are checked again
// after the answer.
void PortForwardDrawer::save_after_checks(bool and_start, bool proxy_confirmed) {
  if (*is_saving_draft) return;
  draft_error.set(std::nullopt);
  if (auto refusal = draft_refusal(*draft, language_)) {
    draft_error.set(std::move(refusal));
    return;
  }
  // A SOCKS5 listener has no password: beyond loopback anyone on the network could use it.
  if (is_open_proxy(*draft) && !proxy_confirmed) {
    // Remembers whether the user asked to save or to save and start, since the answer arrives in a
    // later call.
    pending_save_and_start_ = and_start;
    open_proxy_question.set(open_proxy_warning(*draft, language_));
    return;
  }
  const std::optional<PortForwardItem> editing = editor_mode->has_value() ? (*editor_mode)->editing : std::nullopt;
  // Set before the task is spawned, so a second click finds it; run_save clears it on each way
  // out.
  is_saving_draft.set(true);
  run_save(rule_from_draft(*draft, editing), and_start);
}

// Saves, closes the editor, then starts the tunnel if asked. The two steps fail separately: a
// failed save keeps the editor open, while a failed start leaves the rule saved.
void PortForwardDrawer::run_save(PortForwardItem rule, bool and_start) {
  // The lambda captures nothing and takes parameters, which live in the coroutine's frame. self is
  // a raw pointer, which is why the task runs under guard_.
  auto task = [](PortForwardDrawer* self, PortForwardItem rule, bool and_start) -> awaitable<void> {
    std::optional<PortForwardItem> saved;
    try {
      // The returned rule is used from here on, because a new rule had no id before the save.
      saved = co_await self->store_.forwards().upsert_port_forward(rule);
    } catch (...) {
      // Shown in the editor rather than as a toast, next to the fields that remain open for
      // another try.
      self->draft_error.set(AppStore::describe(std::current_exception()));
      self->is_saving_draft.set(false);
      co_return;
    }
    self->editor_mode.set(std::nullopt);
    self->draft_error.set(std::nullopt);
    if (!and_start) {
      self->toast(TL("Saved port forward \"", "已保存端口转发「") + display_title(*saved) + TL("\"", "」"));
      self->is_saving_draft.set(false);
      co_return;
    }
    // Shows the rule as starting and makes toggle_rule ignore another start; the entry is removed
    // below whether the start succeeds or fails.
    self->starting_rule_ids.modify([&](auto& ids) { ids.insert(saved->id); });
    std::exception_ptr error;
    try {
      const auto status = co_await self->store_.forwards().start_port_forward(saved->id);
      self->toast(TL("Tunnel active: ", "隧道已激活：") + formatted_active_label(*saved, status.bound_port));
    } catch (...) {
      error = std::current_exception();
    }
    // A cancelled start ends quietly, with no failure toast.
    if (error && !is_cancellation_error(error))
      self->toast_failure(TL("Saved rule, but tunnel failed: ", "已保存规则，但隧道启动失败：") +
                          self->start_failure_text(error));
    self->starting_rule_ids.modify([&](auto& ids) { ids.erase(saved->id); });
    self->is_saving_draft.set(false);
  };
  guard_->spawn(task(this, std::move(rule), and_start), "save port forward");
}

// ---- the rules ------------------------------------------------------------------------------------------

void PortForwardDrawer::toast(const std::string& text) { ui_.toast_presenter().show(text, kToastDuration); }

// Passes the bare message on, so that failure_text can spot a local port already in use and
// explain it.
std::string PortForwardDrawer::start_failure_text(const std::exception_ptr& error) const {
  return failure_text(AppStore::extract_error_code_and_message(error).message, language_);
}

void PortForwardDrawer::toast_failure(const std::string& text) {
  ui_.toast_presenter().show_failure(text, kToastDuration);
}

// Ignored while the rule is being stopped or deleted, and a second start is ignored while the
// first runs. Switching off during a start is accepted and sends the stop.
void PortForwardDrawer::toggle_rule(const PortForwardItem& rule, bool enabled) {
  if (stopping_rule_ids->contains(rule.id)) return;
  if (enabled) {
    if (starting_rule_ids->contains(rule.id)) return;
    starting_rule_ids.modify([&](auto& ids) { ids.insert(rule.id); });
    // The rule is passed by value, since the caller's reference may be gone before the await
    // finishes.
    auto start = [](PortForwardDrawer* self, PortForwardItem rule) -> awaitable<void> {
      std::exception_ptr error;
      try {
        const auto status = co_await self->store_.forwards().start_port_forward(rule.id);
        self->toast(TL("Tunnel active: ", "隧道已激活：") + formatted_active_label(rule, status.bound_port));
      } catch (...) {
        error = std::current_exception();
      }
      if (error && !is_cancellation_error(error))
        self->toast_failure(TL("Tunnel error: ", "隧道错误：") + self->start_failure_text(error));
      self->starting_rule_ids.modify([&](auto& ids) { ids.erase(rule.id); });
    };
    guard_->spawn(start(this, rule), "start port forward");
    return;
  }
  stopping_rule_ids.modify([&](auto& ids) { ids.insert(rule.id); });
  auto stop = [](PortForwardDrawer* self, PortForwardItem rule) -> awaitable<void> {
    try {
      co_await self->store_.forwards().stop_port_forward(rule.id);
      self->toast(TL("Stopped tunnel \"", "已停止隧道「") + display_title(rule) + TL("\"", "」"));
    } catch (...) {
      // Unlike a start, a stop that fails is reported whatever the cause. The switch's state comes
      // from the runtime status, so it is not set here.
      self->toast_failure(TL("Stop tunnel failed: ", "停止隧道失败：") + AppStore::describe(std::current_exception()));
    }
    self->stopping_rule_ids.modify([&](auto& ids) { ids.erase(rule.id); });
  };
  guard_->spawn(stop(this, rule), "stop port forward");
}

void PortForwardDrawer::request_delete(const PortForwardItem& rule) { rule_pending_delete.set(rule); }

void PortForwardDrawer::cancel_delete() { rule_pending_delete.set(std::nullopt); }

void PortForwardDrawer::confirm_delete() {
  if (!rule_pending_delete->has_value()) return;
  // Copied first, because the rule lives in the field that the next line clears.
  const PortForwardItem rule = **rule_pending_delete;
  rule_pending_delete.set(std::nullopt);
  delete_rule(rule);
}

void PortForwardDrawer::delete_rule(const PortForwardItem& rule) {
  // Shares the set used for stopping, so toggle_rule refuses the rule while its deletion is under
  // way.
  stopping_rule_ids.modify([&](auto& ids) { ids.insert(rule.id); });
  auto task = [](PortForwardDrawer* self, PortForwardItem rule) -> awaitable<void> {
    try {
      co_await self->store_.forwards().delete_port_forward(rule.id);
      const auto& mode = *self->editor_mode;
      // An editor open on the deleted rule would save something that no longer exists; one showing
      // another rule or a new draft stays open.
      if (mode && mode->editing && mode->editing->id == rule.id) self->editor_mode.set(std::nullopt);
      self->toast(TL("Deleted tunnel \"", "已删除隧道「") + display_title(rule) + TL("\"", "」"));
    } catch (...) {
      self->toast_failure(TL("Delete failed: ", "删除失败：") + AppStore::describe(std::current_exception()));
    }
    self->stopping_rule_ids.modify([&](auto& ids) { ids.erase(rule.id); });
  };
  guard_->spawn(task(this, rule), "delete port forward");
}

// One flag covers the whole request; the individual rules are not marked as stopping.
void PortForwardDrawer::stop_all_tunnels() {
  if (*is_stopping_all) return;
  is_stopping_all.set(true);
  auto task = [](PortForwardDrawer* self) -> awaitable<void> {
    try {
      co_await self->store_.forwards().stop_all_port_forwards();
      self->toast(TL("Stopped all active tunnels", "已停止所有活跃隧道"));
    } catch (...) {
      self->toast_failure(TL("Stop all failed: ", "全部停止失败：") + AppStore::describe(std::current_exception()));
    }
    self->is_stopping_all.set(false);
  };
  guard_->spawn(task(this), "stop all port forwards");
}

// Without a scheme, browser_url makes the choice. When it yields no address, the call ends without
// opening or announcing anything.
void PortForwardDrawer::open_in_browser(const PortForwardItem& rule, std::optional<std::string> scheme) {
  const auto status = store_.port_forward_status_store.status(rule.id);
  const auto url = browser_url(rule, scheme ? std::optional<std::string_view>(*scheme) : std::nullopt,
                               status ? status->bound_port : std::nullopt);
  if (!url) return;
  if (platform_.open_url) platform_.open_url(*url);
  toast(TL("Opened ", "已打开 ") + *url);
}

void PortForwardDrawer::open_screen_sharing(const PortForwardItem& rule) {
  // Tested first so the user learns the real reason; make_loopback_vnc_url would turn down such an
  // address too, but without saying why.
  if (!is_loopback_bind_address(rule.bind_addr)) {
    toast(TL("A VNC viewer needs a loopback bind address (127.0.0.1 or ::1).",
             "VNC 查看器仅支持本机回环监听地址 (127.0.0.1 或 ::1)。"));
    return;
  }
  const std::uint16_t port = local_port(rule, store_.port_forward_status_store.status(rule.id));
  const auto url = make_loopback_vnc_url(rule.bind_addr, port);
  // The address has passed by now, so what remains is a port of 0.
  if (!url) {
    toast_failure(TL("Invalid local VNC port: ", "无效的本地 VNC 端口：") + std::to_string(port));
    return;
  }
  // A platform without an opener counts as a failed launch, as does an opener that reports
  // failure.
  const bool opened = platform_.open_url && platform_.open_url(*url);
  if (opened) {
    toast(TL("Opened VNC viewer (", "已打开 VNC 查看器 (") + *url + ")");
  } else {
    toast_failure(TL("Could not launch a VNC viewer for ", "未能启动 VNC 查看器 (") + *url + TL("", ")"));
  }
}

// Asks for the current status at the time of the click, so the command carries the port the tunnel
// is really bound to.
void PortForwardDrawer::copy_ssh_command(const PortForwardItem& rule) {
  const std::string command = ssh_command(rule, store_.port_forward_status_store.status(rule.id));
  if (platform_.copy_text) platform_.copy_text(command);
  toast(TL("Copied ", "已复制 ") + command);
}

void PortForwardDrawer::copy_rdp_endpoint(const PortForwardItem& rule) {
  const std::string endpoint = format_host_port(connectable_local_host(rule),
                                                local_port(rule, store_.port_forward_status_store.status(rule.id)));
  if (platform_.copy_text) platform_.copy_text(endpoint);
  toast(TL("Copied RDP endpoint ", "已复制 RDP 地址 ") + endpoint);
}

void PortForwardDrawer::copy_endpoint(const PortForwardItem& rule) {
  const std::string text = copy_endpoint_text(rule, store_.port_forward_status_store.status(rule.id));
  if (platform_.copy_text) platform_.copy_text(text);
  toast(TL("Copied ", "已复制 ") + text);
}

// Saves the active unsaved session as a host, then leaves the editor ready to add a forward to it.
void PortForwardDrawer::promote_active_ephemeral_session(const SessionInfo& session) {
  if (*is_promoting_ephemeral_session) return;
  is_promoting_ephemeral_session.set(true);
  auto task = [](PortForwardDrawer* self, std::uint32_t id) -> awaitable<void> {
    try {
      const HostItem host = co_await self->store_.promotion().promote_ephemeral_session_to_saved_host(id, std::nullopt);
      // An editor that is already open keeps its draft, and only the host in it changes.
      if (!self->editor_mode->has_value()) self->begin_create();
      // Goes through edit_draft, so a Brisle host also forces the kind to Local.
      self->edit_draft([&](Draft& d) { d.host_id = host.id; });
      // An existing filter would hide the new host's rules, so it is pointed at that host; without
      // one, the current-host tab does the same job.
      if (self->host_filter_id())
        self->ui_.port_forward_host_filter_id.set(host.id);
      else
        self->selected_filter.set(FilterTab::CurrentHost);
      self->toast(TL("Saved \"", "已将「") + host.name +
                  TL("\" to Assets \u2014 ready for port forwards", "」保存至资产，可配置端口转发"));
    } catch (...) {
      self->toast_failure(TL("Failed to save session to Assets: ", "保存会话至资产失败：") +
                          AppStore::describe(std::current_exception()));
    }
    self->is_promoting_ephemeral_session.set(false);
  };
  // Only the id is handed over, so the task does not depend on the caller's session record.
  guard_->spawn(task(this, session.session_id), "save session as host");
}

// Returns true when the key was used, false when it should travel on. An open proxy question holds
// Esc back just as a pending delete does, although escape_outcome has a single parameter for both.
bool PortForwardDrawer::handle_escape(bool text_focused, bool can_dismiss) {
  const bool question = rule_pending_delete->has_value() || open_proxy_question->has_value();
  switch (escape_outcome(*is_drawer_visible, can_dismiss, question, text_focused, editor_mode->has_value())) {
    case EscapeOutcome::PassOn: return false;
    case EscapeOutcome::CloseDrawer: close(); return true;
    case EscapeOutcome::CloseEditor: close_editor(); return true;
  }
  return false;
}

}  // namespace quarrin::app
