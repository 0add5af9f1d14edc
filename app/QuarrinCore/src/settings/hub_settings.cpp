/*
 * Drives the Sorvane hub settings and turns hub state into the text shown for it. An action on the
 * model checks its busy flag, sets it, notifies so the view can show the wait, and hands a
 * coroutine to spawn_ that awaits HubOperations and writes the outcome back as feedback, a toast
 * or a probe result. Actions that change the mode or the nodes also rerun the keyring check,
 * because the access key badge depends on it. The coroutines reach the model through a plain
 * pointer, so the model must outlive them. The free functions after the model work from a status
 * snapshot and keep no state.
 */
#include "quarrin/app/settings/hub_settings.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/launch_input/import_links.hpp"
#include "quarrin/app/peer/peer_texts.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace {

constexpr auto kToast = std::chrono::seconds(3);

// Rethrowing is the way to get at the exception's type again, which lets callers store the failure
// in a handler and build the text later. The pointer must not be null, so callers test it first.
// Something thrown that is not a std::exception gets the generic text.
std::string hub_failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return TL("Unknown error", "未知错误");
  }
}

}  // namespace

HubSettingsModel::HubSettingsModel(HubOperations& ops, ToastPresenter& toasts,
                                   std::function<void(boost::asio::awaitable<void>)> spawn)
    : ops_(ops), toasts_(toasts), spawn_(std::move(spawn)) {}

// ---- derived values -----------------------------------------------------------------------------

std::optional<peer::BrisleP2pNodeConfig> HubSettingsModel::active_node() const {
  const auto& s = status();
  // The status's own active node wins. Otherwise the first custom node flagged is_active is taken,
  // and nullopt means that neither source names one.
  if (s.active_node) return s.active_node;
  for (const auto& node : peer::custom_nodes(s))
    if (node.is_active) return node;
  return std::nullopt;
}

// Unlike active_node(), this also looks at the mode: outside SelfHosted no row counts as active.
// When the status names an active node, its id decides and the row's own flag is ignored, so with
// active id "a" a row "b" flagged is_active still gives false.
bool HubSettingsModel::is_active_row(const peer::BrisleP2pNodeConfig& node) const {
  const auto& s = status();
  if (s.hub_mode != peer::SorvaneMode::SelfHosted) return false;
  if (s.active_node) return s.active_node->id == node.id;
  return node.is_active;
}

bool HubSettingsModel::should_show_local_discovery_banner() const {
  const auto nodes = peer::custom_nodes(status());
  // A detection that found something decides alone. The weaker hint in the status is consulted
  // when no detection has run or the last one found nothing.
  if (local_bootstrap_detection && local_bootstrap_detection->found) {
    // Kept as a named string because detected is a view into it; trimming the temporary from
    // value_or directly would leave the view dangling.
    const std::string address = local_bootstrap_detection->signal_addr.value_or("");
    const std::string_view detected = text::trim_ascii(address);
    // Without custom nodes there is nothing to compare with, so even a detection that carries no
    // address is worth showing. This has to come before the empty-address test, which would hide
    // it.
    if (nodes.empty()) return true;
    if (detected.empty()) return false;
    // Both sides are compared trimmed, so stray blanks around a stored address do not make a known
    // node look new.
    for (const auto& node : nodes)
      if (text::trim_ascii(node.signal_addr) == detected) return false;
    return true;
  }
  return status().local_bootstrap_available && nodes.empty();
}

std::optional<std::string> HubSettingsModel::redacted_preview() const {
  const std::string_view link = text::trim_ascii(import_uri_draft);
  if (link.empty()) return std::nullopt;
  std::string masked = brisle_ui::redact_import_uri(link);
  // The comparison is with the trimmed link, so blanks around the draft do not count as a
  // difference. If masking changed nothing, there is nothing hidden to preview and the result is
  // nullopt.
  if (masked == link) return std::nullopt;
  return masked;
}

AccessKeyBadge HubSettingsModel::access_key_badge(const peer::BrisleP2pNodeConfig& node) const {
  // Whether a key is expected comes from the node; whether it is there comes from the last result
  // of refresh_active_node_keyring_status(), which looks up the active node's key.
  if (!node.has_access_key) return AccessKeyBadge::None;
  return active_node_keyring_present ? AccessKeyBadge::KeyringProtected : AccessKeyBadge::MissingInKeyring;
}

std::string HubSettingsModel::probe_display_name(std::string_view id) const {
  const auto& s = status();
  // Names a node for a probe that threw and so returned no name of its own. An id that matches
  // neither the built-in hub nor a custom node gets the generic self-hosted name.
  if (id == peer::SorvaneConstants::kBuiltinHubId)
    return s.builtin_node ? s.builtin_node->name : TL("Built-in Sorvane", "内置 Sorvane");
  for (const auto& node : peer::custom_nodes(s))
    if (node.id == id) return node.name;
  return TL("Self-Hosted Sorvane", "自托管 Sorvane");
}

// ---- actions ------------------------------------------------------------------------------------

void HubSettingsModel::switch_hub_mode(peer::SorvaneMode mode) {
  // select_custom_node() uses the same flag, so a mode switch and a node selection cannot overlap;
  // the second request is dropped, not queued.
  if (is_switching_mode) return;
  is_switching_mode = true;
  feedback_message.reset();
  last_probe_result.reset();
  notify();
  // The lambda captures nothing and takes its data as parameters on purpose. Parameters are copied
  // into the coroutine frame, while captures live in the closure object, which is gone by the time
  // the coroutine resumes after its first suspension.
  spawn_([](HubSettingsModel* self, peer::SorvaneMode mode) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await self->ops_.set_mode(mode);
    } catch (...) {
      // The failure is just recorded here. C++ does not allow co_await inside a handler, and the
      // code that follows the try needs it.
      failure = std::current_exception();
    }
    if (failure) {
      self->feedback_is_error = true;
      self->feedback_message =
          TL("Failed to switch Sorvane mode: ", "切换 Sorvane 模式失败：") + hub_failure_text(failure);
    } else {
      // Awaited before the success text is set, so the badge and the message change together in
      // the final notify. It catches what the keyring lookup throws, so a keyring error cannot
      // turn a completed switch into a failure.
      co_await self->refresh_active_node_keyring_status();
      self->feedback_is_error = false;
      self->feedback_message =
          TL("Switched to \"", "已切换到“") + peer::mode_display_title(mode) + TL("\" mode.", "”模式。");
      self->toasts_.show(TL("Sorvane Mode: ", "Sorvane 模式：") + peer::mode_short_title(mode), kToast);
    }
    // Reached on both paths. The flag must drop before notify(), or the view would redraw as still
    // busy.
    self->is_switching_mode = false;
    self->notify();
  }(this, mode));
}

void HubSettingsModel::select_custom_node(std::string id) {
  if (is_switching_mode) return;
  is_switching_mode = true;
  feedback_message.reset();
  last_probe_result.reset();
  notify();
  spawn_([](HubSettingsModel* self, std::string id) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await self->ops_.select_node(id);
    } catch (...) {
      // Same pattern as in switch_hub_mode(): record now, report after the handler.
      failure = std::current_exception();
    }
    if (failure) {
      self->feedback_is_error = true;
      self->feedback_message = TL("Failed to switch custom node: ", "切换自定义节点失败：") + hub_failure_text(failure);
    } else {
      co_await self->refresh_active_node_keyring_status();
      self->feedback_is_error = false;
      self->feedback_message = TL("Selected as active self-hosted Sorvane node.", "已设为当前自托管 Sorvane 节点。");
      self->toasts_.show(TL("Switched self-hosted Sorvane node", "已切换自托管 Sorvane 节点"), kToast);
    }
    self->is_switching_mode = false;
    self->notify();
  }(this, std::move(id)));
}

void HubSettingsModel::probe_hub(std::string node_id) {
  // The id doubles as the busy flag, so one probe runs at a time whichever node it is for, and the
  // view can tell which node is waiting.
  if (probing_node_id) return;
  // Copied, not moved, because node_id itself is moved into the coroutine below.
  probing_node_id = node_id;
  last_probe_result.reset();
  feedback_message.reset();
  notify();
  spawn_([](HubSettingsModel* self, std::string id) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    peer::SorvaneProbeResult result;
    try {
      result = co_await self->ops_.probe(id, kProbeTimeoutMs);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A thrown failure is reshaped into an unreachable result, so probe_banner_text() can show
      // both outcomes and feedback_message stays unused. The id, name and kind are filled in from
      // what is known locally.
      result = peer::SorvaneProbeResult{};
      result.reachable = false;
      result.node_id = id;
      result.node_name = self->probe_display_name(id);
      result.hub_kind =
          id == peer::SorvaneConstants::kBuiltinHubId ? peer::SorvaneKind::BuiltIn : peer::SorvaneKind::SelfHosted;
      result.error = hub_failure_text(failure);
    }
    self->last_probe_result = std::move(result);
    self->probing_node_id.reset();
    self->notify();
  }(this, std::move(node_id)));
}

// Moves an access key found in pasted text out of the link draft and into the key field. Returns
// true when a key was taken out and the cleaned link differs from the draft held until now; a
// plain edit returns false even though it updates the draft.
bool HubSettingsModel::apply_sanitized_import_uri_draft(std::string_view raw) {
  auto stripped = peer::strip_access_key_from_import_uri(raw);
  if (stripped.extracted_access_key) {
    // Worked out before the move on the next line, because afterwards sanitized_uri no longer
    // holds a usable value to compare.
    const bool changed_text = import_uri_draft != stripped.sanitized_uri;
    if (changed_text) import_uri_draft = std::move(stripped.sanitized_uri);
    access_key_draft = std::move(*stripped.extracted_access_key);
    feedback_is_error = false;
    feedback_message =
        TL("Extracted Access Key from pasted URI into the Access Key field below (saved only to the "
           "local keyring).",
           "已将粘贴链接中的访问密钥移到下方的访问密钥输入框（仅保存到本地密钥环）。");
    toasts_.show(TL("Access Key moved to the Access Key field", "访问密钥已移到访问密钥输入框"), kToast);
    notify();
    return changed_text;
  }
  // Setting the same text again does not notify, which avoids a pointless redraw when an edit is
  // reported twice.
  if (import_uri_draft != raw) {
    import_uri_draft = std::string(raw);
    notify();
  }
  return false;
}

void HubSettingsModel::import_node_from_uri() {
  // A copy, not a view: the coroutine still needs the link after this function has returned, and
  // the draft may change meanwhile.
  const std::string link(text::trim_ascii(import_uri_draft));
  if (link.empty() || is_importing_uri) return;
  auto name = brisle_ui::non_empty_string(std::string_view(custom_node_name_draft));
  std::optional<SecretString> key;
  // A blank field becomes no key at all, not an empty key. k is a view into access_key_draft, so
  // it must be used before the field is cleared.
  if (const std::string_view k = text::trim_ascii(access_key_draft.view()); !k.empty()) key = SecretString(k);
  // The key leaves the field as the import starts, whatever its outcome.
  access_key_draft.clear();
  is_importing_uri = true;
  feedback_message.reset();
  notify();
  spawn_([](HubSettingsModel* self, std::string link, std::optional<std::string> name,
            std::optional<SecretString> key) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    peer::BrisleP2pNodeConfig node;
    try {
      node = co_await self->ops_.import_node(link, std::move(name), std::move(key));
    } catch (...) {
      failure = std::current_exception();
    }
    // On failure the link and name drafts stay, so the user can correct them and try again; the
    // key has to be entered once more.
    if (failure) {
      self->feedback_is_error = true;
      self->feedback_message = TL("Import failed: ", "导入失败：") + hub_failure_text(failure);
    } else {
      self->import_uri_draft.clear();
      self->custom_node_name_draft.clear();
      // The node is already imported at this point. A refresh that fails is ignored so that it is
      // not reported as a failed import.
      try {
        co_await self->ops_.refresh_status();
      } catch (...) {
      }
      // Runs after the status refresh because active_node() reads the status, and before it the
      // new node may not be listed there.
      co_await self->refresh_active_node_keyring_status();
      // The node is named by its signal address: the name may be one the user typed for it.
      const std::string address(text::trim_ascii(node.signal_addr));
      self->feedback_is_error = false;
      self->feedback_message =
          node.has_access_key
              ? TL("Imported self-hosted Sorvane node (", "已导入自托管 Sorvane 节点（") + address +
                    TL("); Access Key saved to the keyring.", "）；访问密钥已保存到密钥环。")
              : TL("Imported passwordless self-hosted Sorvane node (", "已导入无需密钥的自托管 Sorvane 节点（") +
                    address + TL(").", "）。");
      self->toasts_.show(TL("Imported self-hosted Sorvane node", "已导入自托管 Sorvane 节点"), kToast);
    }
    self->is_importing_uri = false;
    self->notify();
  }(this, link, std::move(name), std::move(key)));
}

// Ends in one of three ways: the detection throws, it finds nothing, or it finds a node, possibly
// without its key reaching the keyring. The detection is stored in the last two cases, since
// should_show_local_discovery_banner() reads it.
void HubSettingsModel::import_from_local_bootstrap() {
  if (is_importing_local) return;
  is_importing_local = true;
  feedback_message.reset();
  notify();
  spawn_([](HubSettingsModel* self) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    peer::BrisleLocalBootstrapDetection detection;
    try {
      detection = co_await self->ops_.detect_local(true);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      self->feedback_is_error = true;
      self->feedback_message =
          TL("Failed to import local self-hosted Sorvane node: ", "导入本地自托管 Sorvane 节点失败：") +
          hub_failure_text(failure);
    } else if (!detection.found) {
      // Nothing found is not an import: say so plainly, as an error and without a toast.
      self->local_bootstrap_detection = detection;
      self->feedback_is_error = true;
      self->feedback_message = TL("No local Brisle bootstrap was found.", "未找到本地 Brisle 引导文件。");
    } else {
      self->local_bootstrap_detection = detection;
      try {
        co_await self->ops_.refresh_status();
      } catch (...) {
      }
      co_await self->refresh_active_node_keyring_status();
      self->feedback_is_error = false;
      // The node has a key but the keyring does not hold it, so the import is complete except for
      // the key. The link and name are filled in from the active node, leaving just the key to
      // type; without an active node the drafts keep their content. This relies on the keyring
      // check just above.
      if (detection.has_access_key && !self->active_node_keyring_present) {
        if (const auto node = self->active_node()) {
          self->import_uri_draft = peer::build_sanitized_server_import_uri(*node);
          self->custom_node_name_draft = node->name;
        }
        self->feedback_message =
            TL("Imported self-hosted Sorvane metadata from local Brisle. Enter SORVANE_ACCESS_KEY in the Access Key "
               "field below and click Import Node to save it to the keyring.",
               "已从本地 Brisle 导入自托管 Sorvane 元数据。请在下方访问密钥输入框中填写 SORVANE_ACCESS_KEY，"
               "然后点击“导入节点”将其保存到密钥环。");
        self->toasts_.show(TL("Imported Sorvane metadata (Access Key needed)", "已导入 Sorvane 元数据（需要访问密钥）"),
                           kToast);
      } else {
        self->feedback_message =
            TL("Imported self-hosted Sorvane node from local Brisle.", "已从本地 Brisle 导入自托管 Sorvane 节点。");
        self->toasts_.show(TL("Imported local self-hosted Sorvane node", "已导入本地自托管 Sorvane 节点"), kToast);
      }
    }
    self->is_importing_local = false;
    self->notify();
  }(this));
}

// With an id one node is deleted; nullopt clears all self-hosted nodes.
void HubSettingsModel::clear_node(std::optional<std::string> id) {
  if (is_clearing_node) return;
  is_clearing_node = true;
  feedback_message.reset();
  notify();
  spawn_([](HubSettingsModel* self, std::optional<std::string> id) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      // Passed without a move because the success branch below still tests id to choose its text.
      co_await self->ops_.clear_node(id);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      self->feedback_is_error = true;
      self->feedback_message = TL("Delete failed: ", "删除失败：") + hub_failure_text(failure);
    } else {
      try {
        co_await self->ops_.refresh_status();
      } catch (...) {
      }
      co_await self->refresh_active_node_keyring_status();
      self->feedback_is_error = false;
      if (id) {
        self->feedback_message = TL("Deleted the self-hosted Sorvane node.", "已删除该自托管 Sorvane 节点。");
        self->toasts_.show(TL("Deleted self-hosted Sorvane node", "已删除自托管 Sorvane 节点"), kToast);
      } else {
        self->feedback_message = TL("Cleared all self-hosted Sorvane nodes.", "已清除所有自托管 Sorvane 节点。");
        self->toasts_.show(TL("Cleared all self-hosted Sorvane nodes", "已清除所有自托管 Sorvane 节点"), kToast);
      }
    }
    self->is_clearing_node = false;
    self->notify();
  }(this, std::move(id)));
}

void HubSettingsModel::disconnect_pool(std::optional<std::string> pool_key) {
  if (disconnecting_pool_key) return;  // the buttons are disabled meanwhile; a late click does nothing
  // No key means all pools, and kAllPoolsKey marks that case so that the optional is set, and
  // therefore busy, either way. Earlier feedback is left in place here; success is announced by a
  // toast alone.
  disconnecting_pool_key = pool_key ? *pool_key : std::string(kAllPoolsKey);
  notify();
  spawn_([](HubSettingsModel* self, std::optional<std::string> key) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await self->ops_.disconnect_pool(key);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      self->feedback_is_error = true;
      self->feedback_message =
          TL("Failed to disconnect pool session: ", "断开连接池会话失败：") + hub_failure_text(failure);
    } else {
      try {
        co_await self->ops_.refresh_status();
      } catch (...) {
      }
      self->toasts_.show(key ? TL("Disconnected P2P pool session", "已断开 P2P 连接池会话")
                             : TL("Disconnected all P2P pool sessions", "已断开所有 P2P 连接池会话"),
                         kToast);
    }
    self->disconnecting_pool_key.reset();
    self->notify();
  }(this, std::move(pool_key)));
}

// Recomputes whether the active node's key is in the keyring. Several checks may overlap, since
// they are started by different actions and by start_keyring_refresh().
boost::asio::awaitable<void> HubSettingsModel::refresh_active_node_keyring_status() {
  // Taken before the first suspension. If check 1 is waiting when check 2 starts, the counter goes
  // to 2; when check 1 resumes, 1 differs from 2 and its outdated answer is dropped.
  const std::uint64_t generation = ++keyring_generation_;
  // active_node() returns a copy, so node stays valid if the status is replaced during the await.
  const auto node = active_node();
  bool present = false;
  if (node && node->has_access_key) {
    try {
      present = co_await ops_.keyring_holds_secret(node_keychain_ref(*node));
    } catch (...) {
      // A keyring that cannot be read counts as not holding the key.
      present = false;
    }
  }
  // A check started after this one owns the answer.
  if (generation != keyring_generation_) co_return;
  if (present != active_node_keyring_present) {
    active_node_keyring_present = present;
    notify();
  }
}

void HubSettingsModel::start_keyring_refresh() { spawn_(refresh_active_node_keyring_status()); }

// Runs without a busy flag or feedback, so failures stay silent. The steps do not depend on each
// other: if the status refresh fails, the keyring check still runs on the last known status.
void HubSettingsModel::refresh_on_show() {
  spawn_([](HubSettingsModel* self) -> boost::asio::awaitable<void> {
    try {
      co_await self->ops_.refresh_status();
    } catch (...) {
    }
    co_await self->refresh_active_node_keyring_status();
    try {
      self->local_bootstrap_detection = co_await self->ops_.detect_local(false);
    } catch (...) {
      co_return;  // the detection keeps its last value
    }
    self->notify();
  }(this));
}

// ---- the effective hub card and the sheet's header badge -----------------------------------------

EffectiveHubCard effective_hub_card(const peer::BrisleP2pStatus& s, const LanguageStore& l) {
  using Form = EffectiveHubCard::Form;
  // Fills the card by mode and returns early from each form, so fields that do not apply keep
  // their defaults.
  EffectiveHubCard card;
  auto blank = [](const std::optional<std::string>& v) {
    return brisle_ui::non_empty_string(v ? std::optional<std::string_view>(*v) : std::nullopt);
  };
  auto dash = [](std::string_view v) { return v.empty() ? std::string("\u2014") : std::string(v); };
  if (s.hub_mode == peer::SorvaneMode::DirectOnly) {
    card.form = Form::DirectOnly;
    return card;
  }
  if (s.hub_mode == peer::SorvaneMode::BuiltIn) {
    card.form = Form::BuiltIn;
    card.probe_id = std::string(peer::SorvaneConstants::kBuiltinHubId);
    card.manifest_verified = s.manifest_verified;
    card.configured = peer::builtin_hub_configured(s);
    // Either node may be absent, which is why the lines below test node before reading it.
    const auto& node = s.builtin_node ? s.builtin_node : s.effective_node;
    const std::string host(kBuiltinHubHost);
    card.title = node ? node->name : l.t("Built-in Sorvane (Official)", "内置 Sorvane（官方）");
    // A node with a blank signal address shows a dash, while no node at all shows the default host
    // and port. The relay differs: it falls back to the default host in both cases.
    card.signal = node ? dash(text::trim_ascii(node->signal_addr)) : host + ":28416";
    const auto relay = node ? blank(node->relay_addr) : std::nullopt;
    card.relay = relay ? *relay : host + ":28417";
    card.pubkey = brisle_ui::truncate_pubkey(node ? text::trim_ascii(node->server_pubkey_hex) : std::string_view());
    card.wss = node ? blank(node->wss_url) : std::nullopt;
    return card;
  }
  // The same choice as HubSettingsModel::active_node(), made here on the snapshot passed in.
  std::optional<peer::BrisleP2pNodeConfig> node = s.active_node;
  if (!node)
    for (const auto& n : peer::custom_nodes(s))
      if (n.is_active) {
        node = n;
        break;
      }
  if (!node) {
    card.form = Form::MissingNode;
    return card;
  }
  card.form = Form::SelfHosted;
  card.probe_id = node->id;
  card.title = l.t("Active Self-Hosted Node: ", "当前自托管节点：") + node->name;
  card.signal = dash(text::trim_ascii(node->signal_addr));
  const auto relay = blank(node->relay_addr);
  card.relay = relay ? *relay : l.t("Auto / Same as Signal", "自动 / 与信令相同");
  card.pubkey = brisle_ui::truncate_pubkey(text::trim_ascii(node->server_pubkey_hex));
  card.wss = blank(node->wss_url);
  // Set in the self-hosted form alone; the other forms have returned by now.
  card.node = node;
  return card;
}

HubHeaderBadge hub_header_badge(const peer::BrisleP2pStatus& s, const LanguageStore& l) {
  switch (s.hub_mode) {
    case peer::SorvaneMode::BuiltIn:
      if (!peer::builtin_hub_configured(s))
        return {l.t("BUILT-IN \u00B7 NOT CONFIGURED", "内置 \u00B7 未配置"), HubBadgeTone::Amber};
      return {l.t("BUILT-IN READY", "内置已就绪"), HubBadgeTone::Bright};
    case peer::SorvaneMode::SelfHosted:
      // Either node is enough to count as configured.
      if (!s.active_node && !s.effective_node)
        return {l.t("SELF-HOSTED \u00B7 NOT CONFIGURED", "自托管 \u00B7 未配置"), HubBadgeTone::Amber};
      return {l.t("SELF-HOSTED", "自托管"), HubBadgeTone::Bright};
    case peer::SorvaneMode::DirectOnly: return {l.t("DIRECT ONLY", "仅直连"), HubBadgeTone::Muted};
  }
  // Reached just for a mode value that no case above names.
  return {};
}

// ---- texts --------------------------------------------------------------------------------------

std::string probe_banner_text(const peer::SorvaneProbeResult& r, const LanguageStore& l) {
  // An unreachable result ends here; without an error text it reads as a timeout.
  if (!r.reachable) {
    return l.t("Node \"", "节点“") + r.node_name + l.t("\" unreachable: ", "”不可达：") +
           (r.error ? *r.error : l.t("Timed out", "超时"));
  }
  std::string details;
  if (r.rtt_ms) {
    // The size passed to snprintf bounds the write, so an absurdly large value is cut off instead
    // of running past the buffer. 12.34 prints as "12.3 ms".
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f ms", *r.rtt_ms);
    details = buffer;
  } else {
    details = l.t("Reachable", "可达");
  }
  if (r.hub_version) details += " \u00B7 v" + *r.hub_version;
  if (r.hub_mode) {
    const std::string_view mode = text::trim_ascii(*r.hub_mode);
    if (!mode.empty()) {
      // The lower-case copy is for matching alone. "BUILT_IN" shows as Managed, while an unknown
      // mode such as "Edge" keeps its own spelling.
      const std::string key = text::ascii_lower(mode);
      std::string label(mode);
      if (key == "managed" || key == "built_in" || key == "builtin" || key == "official")
        label = l.t("Managed", "托管");
      else if (key == "self_hosted" || key == "selfhosted" || key == "custom")
        label = l.t("Self-Hosted", "自托管");
      details += " \u00B7 " + label;
    }
  }
  if (r.region && !r.region->empty()) details += " \u00B7 " + *r.region;
  if (r.relay_rate_mbps) {
    // Zero means no cap and is said so; an absent rate adds nothing to the banner.
    details += *r.relay_rate_mbps == 0
                   ? l.t(" \u00B7 Unlimited relay", " \u00B7 中继不限速")
                   : l.t(" \u00B7 Relay cap ", " \u00B7 中继上限 ") + std::to_string(*r.relay_rate_mbps) + " Mbps";
  }
  if (r.supports_ws443) details += " \u00B7 WS443";
  return l.t("Node \"", "节点“") + r.node_name + l.t("\" reachable: ", "”可达：") + details;
}

std::string access_key_badge_text(AccessKeyBadge badge, const LanguageStore& l) {
  switch (badge) {
    case AccessKeyBadge::None: return l.t("No Access Key", "无访问密钥");
    case AccessKeyBadge::KeyringProtected: return l.t("Access Key: Keyring Protected", "访问密钥：密钥环保护");
    case AccessKeyBadge::MissingInKeyring:
      return l.t("Access Key: Missing in Local Keyring", "访问密钥：本地密钥环中缺失");
  }
  return {};
}

// Gives the name under which the keyring is asked for the node's secret: the trimmed reference
// stored with the node or, if that is absent or blank, the fixed prefix plus the node's id. Code
// that saves the secret has to arrive at the same name, or the key will look missing.
std::string node_keychain_ref(const peer::BrisleP2pNodeConfig& node) {
  if (node.keychain_ref && !text::trim_ascii(*node.keychain_ref).empty())
    return std::string(text::trim_ascii(*node.keychain_ref));
  return std::string(peer::kNodeSecretPrefix) + node.id;
}

std::string pool_peer_name(const peer::BrislePoolEntry& entry, const LanguageStore& l) {
  const std::string_view name = text::trim_ascii(entry.peer_name);
  return name.empty() ? l.t("Brisle Peer", "Brisle 对端") : std::string(name);
}

std::string pool_streams_text(std::uint64_t streams, const LanguageStore& l) {
  // Just 1 takes the singular, so 0 reads "0 streams".
  return std::to_string(streams) + (streams == 1 ? l.t(" stream", " 个流") : l.t(" streams", " 个流"));
}

}  // namespace quarrin::app
