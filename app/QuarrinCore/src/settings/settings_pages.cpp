/*
 * Turns settings, update and sync state into the titles, symbols, tones and sentences of the
 * settings pages, and runs the sync passphrase form. Most functions here compute a value from
 * their arguments and the current language; choose_language() and the form's save() and clear()
 * change state and show toasts. The largest part, sync_pass_notices(), reads the summary of a sync
 * pass and its merge report and builds one list of notices, with held_names(), rerouted_names()
 * and noted_names() naming the first few items concerned. Names that came from other devices go
 * through reveal_hidden() before they are shown, because those devices chose them.
 */
#include "quarrin/app/settings/settings_pages.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/records/sync_snapshot.hpp"
#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/oversight/visible_text.hpp"
#include "quarrin/app/support/text_forms.hpp"
#include "quarrin/app/sync/route_notices.hpp"
#include "quarrin/app/sync/sync_manager.hpp"
#include "quarrin/app/update/state.hpp"

namespace quarrin::app {

namespace {

constexpr auto kToastDuration = std::chrono::seconds(3);

std::string n(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// ---- tabs ---------------------------------------------------------------------------------------

std::string_view raw_value(AppSettingsTab tab) noexcept {
  // settings_tab_from_raw() searches by these strings, so no two tabs may share one. A value
  // outside the enumeration reads as "general".
  switch (tab) {
    case AppSettingsTab::General: return "general";
    case AppSettingsTab::Updates: return "updates";
    case AppSettingsTab::Mcp: return "mcp";
    case AppSettingsTab::DeviceSync: return "deviceSync";
    case AppSettingsTab::ExternalLaunch: return "externalLaunch";
    case AppSettingsTab::BrisleP2p: return "brisleP2p";
  }
  return "general";
}

// The inverse of raw_value(), found by trying the tabs in kAllSettingsTabs, so a new tab must be
// in that list to be recognised. The match is exact: "devicesync" gives nullopt.
std::optional<AppSettingsTab> settings_tab_from_raw(std::string_view raw) noexcept {
  for (AppSettingsTab tab : kAllSettingsTabs)
    if (raw_value(tab) == raw) return tab;
  return std::nullopt;
}

std::string settings_tab_title(AppSettingsTab tab) {
  switch (tab) {
    case AppSettingsTab::General: return TL("General", "通用");
    case AppSettingsTab::Updates: return TL("Updates", "更新");
    case AppSettingsTab::Mcp: return "AI MCP";
    case AppSettingsTab::DeviceSync: return TL("Device Sync", "设备同步");
    case AppSettingsTab::ExternalLaunch: return TL("Bastion & Launch", "堡垒机与启动");
    case AppSettingsTab::BrisleP2p: return TL("Sorvane", "Sorvane 点对点");
  }
  return {};
}

std::string_view settings_tab_symbol(AppSettingsTab tab) noexcept {
  switch (tab) {
    case AppSettingsTab::General: return "settings-filled";
    case AppSettingsTab::Updates: return "download-filled";
    case AppSettingsTab::Mcp: return "sparkles";
    case AppSettingsTab::DeviceSync: return "cloud-filled";
    case AppSettingsTab::ExternalLaunch: return "link-add";
    case AppSettingsTab::BrisleP2p: return "peer-filled";
  }
  return {};
}

bool settings_tab_shows_update_dot(AppSettingsTab tab, const update::UpdateState& state) noexcept {
  using K = update::UpdateState::Kind;
  if (tab != AppSettingsTab::Updates) return false;
  // The dot stays from the moment an update is available until its installation ends. States such
  // as an error or a running check fall to the default and show none.
  switch (state.kind) {
    case K::Available:
    case K::Downloading:
    case K::Verifying:
    case K::ReadyToInstall:
    case K::Installing: return true;
    default: return false;
  }
}

// ---- General page -------------------------------------------------------------------------------

std::string theme_summary(std::string_view theme_name, std::string_view font_name, double font_size) {
  // 12.4 shows as 12 pt and 12.5 as 13 pt.
  const long size = std::lround(font_size);  // halves away from zero
  std::string out(theme_name);
  out += " \u00B7 ";
  out += font_name;
  out += ' ';
  out += std::to_string(size);
  out += " pt";
  return out;
}

std::string theme_summary_for_id(std::string_view theme_id, std::string_view font_name, double font_size) {
  const TerminalTheme* theme = theme_catalog::theme(theme_id);
  // The catalog gives a null pointer for an id it does not know; the id itself then takes the
  // place of the name.
  return theme_summary(theme ? std::string_view(theme->name) : theme_id, font_name, font_size);
}

std::string counts_line(std::size_t hosts, std::size_t sessions, const LanguageStore& l) {
  return n(hosts) + l.t(" host(s) \u00B7 ", " 台主机 \u00B7 ") + n(sessions) + l.t(" session(s)", " 个会话");
}

std::string sync_line(bool sync_enabled, const LanguageStore& l) {
  return sync_enabled ? l.t("Device Sync: Enabled", "设备同步：已启用") : l.t("Device Sync: Off", "设备同步：关闭");
}

std::string update_line(const std::optional<std::string>& latest_version, bool auto_check, const LanguageStore& l) {
  // A known new version replaces the line about automatic checks, whatever that setting is.
  if (latest_version) return l.t("Update available: v", "有可用更新：v") + *latest_version;
  return l.t("Automatic updates: ", "自动更新：") + (auto_check ? l.t("On", "开") : l.t("Off", "关"));
}

std::string update_button_title(bool has_available_update, const LanguageStore& l) {
  return has_available_update ? l.t("Review Update\u2026", "查看更新\u2026")
                              : l.t("Software Update\u2026", "软件更新\u2026");
}

// Tells whether a click should start a new check. With an update at hand the button leads to that
// update instead, and while work is under way the default case says no, so a running download is
// not disturbed. After an error the answer is yes, which makes the button a retry.
bool update_button_starts_check(bool has_available_update, const update::UpdateState& state) noexcept {
  using K = update::UpdateState::Kind;
  if (has_available_update) return false;
  switch (state.kind) {
    case K::Idle:
    case K::UpToDate:
    case K::ComingSoon:
    case K::IncompatibleSystem:
    case K::Error: return true;
    default: return false;
  }
}

std::string language_changed_toast(AppLanguage language) {
  // The text follows the argument and not the language store, so it comes out in the language just
  // chosen whether or not the store has switched yet.
  return language == AppLanguage::SimplifiedChinese ? "界面语言已切换为简体中文"
                                                    : "Interface language switched to English";
}

bool choose_language(LanguageStore& l, ToastPresenter& toasts, AppLanguage language, bool from_card) {
  // Picking the current language again on the card does nothing and returns false. From elsewhere
  // the same choice is applied and confirmed with a toast even if nothing changes.
  if (from_card && *l.language == language) return false;
  l.set_language(language);
  toasts.show(language_changed_toast(language), kToastDuration);
  return true;
}

// ---- Device Sync page ---------------------------------------------------------------------------

SyncTone sync_status_tone(const SyncRuntimeState& state, bool sync_enabled) noexcept {
  using K = SyncRuntimeState::Kind;
  // sync_enabled matters for Idle alone, where it separates a waiting sync from one that is
  // switched off.
  switch (state.kind) {
    case K::Synced:
    case K::Syncing: return SyncTone::Bright;
    case K::Unavailable: return SyncTone::Amber;
    case K::Error: return SyncTone::Crimson;
    case K::Idle: return sync_enabled ? SyncTone::Teal : SyncTone::Grey;
  }
  return SyncTone::Grey;
}

SyncTone sync_availability_tone(const SyncRuntimeState& state, const SyncAvailability& availability) noexcept {
  // An error outranks availability. sync_availability_symbol() tests in the same order, so colour
  // and icon agree.
  if (state.kind == SyncRuntimeState::Kind::Error) return SyncTone::Crimson;
  if (!availability.is_available()) return SyncTone::Amber;
  return SyncTone::Teal;
}

std::string_view sync_availability_symbol(const SyncRuntimeState& state,
                                          const SyncAvailability& availability) noexcept {
  if (state.kind == SyncRuntimeState::Kind::Error) return "alert-filled";
  // Tested after the error, matching sync_availability_tone(): an unavailable transport in an
  // error state shows the alert icon, not the cloud.
  if (!availability.is_available()) return "cloud-off-filled";
  return "cloud-done-filled";
}

namespace {

// The transports' availability texts (kept in English: they are compared and logged), as the page
// shows them; the folder in them as given.
constexpr TextForm kAvailabilityForms[] = {
    {"Choose a local sync folder to enable Local Folder sync.", "请选择一个本地同步文件夹以启用本地文件夹同步。"},
    {"Cloud Drive is not available on Linux. Choose a Local Folder.", "此系统没有云盘。请选择本地文件夹。"},
    {"The cloud database is not available on this system. Choose a Local Folder.",
     "此系统不提供云数据库。请选择本地文件夹。"},
    {"The cloud database is not available in this build", "此版本不提供云数据库"},
    {"Local sync folder path is empty.", "本地同步文件夹路径为空。"},
    {"Local sync folder is not writable: %1", "本地同步文件夹不可写：%1"},
    {"Local sync folder is not a folder: %1", "本地同步文件夹不是文件夹：%1"},
    {"Local sync folder belongs to another user: %1", "本地同步文件夹属于其他用户：%1"},
    {"Local sync folder can be written by other users: %1. Allow only its owner to write to it (chmod go-w).",
     "本地同步文件夹可被其他用户写入：%1。请只允许其所有者写入（chmod go-w）。"},
    {"Local Folder (%1)", "本地文件夹（%1）"},
};

// A text that fits none of the forms is shown unchanged, so a transport whose English wording
// changes drops back to English until the table is updated to match.
std::string availability_text(const std::string& text) {
  if (LanguageStore::current() != UiLanguage::SimplifiedChinese) return text;
  return chinese_by_forms(kAvailabilityForms, text).value_or(text);
}

}  // namespace

std::string sync_availability_headline(const SyncAvailability& availability, SyncTransportKind active) {
  // An unavailable transport's text stands alone; the transport's name is put in front just when
  // it is usable.
  if (!availability.is_available()) return availability_text(availability.text);
  return display_name(active) + TL(": ", "：") + availability_text(availability.text);
}

std::optional<SyncDetailLine> sync_availability_detail(const SyncRuntimeState& state,
                                                       const SyncAvailability& availability) {
  // An error's text is shown as it came, without going through the translation forms.
  if (state.kind == SyncRuntimeState::Kind::Error) return SyncDetailLine{state.text, SyncTone::Crimson};
  // The headline already shows availability.text, so a detail line is added just when the state
  // says something else. The untranslated texts are compared, which keeps the result the same in
  // both languages.
  if (state.kind == SyncRuntimeState::Kind::Unavailable && state.text != availability.text)
    return SyncDetailLine{availability_text(state.text), SyncTone::Amber};
  return std::nullopt;
}

bool should_show_local_folder_controls(const FolderSyncSettings& settings,
                                       const SyncAvailability& availability) noexcept {
  // One reason is enough. A folder chosen earlier keeps the controls visible under another
  // transport, so it can still be changed, and an unavailable transport brings them up because a
  // local folder is then an alternative.
  return settings.preferred_transport == SyncTransportPreference::LocalFolder ||
         settings.custom_folder_path.has_value() || !availability.is_available();
}

std::string transport_hint(SyncTransportPreference preference, const LanguageStore& l) {
  switch (preference) {
    case SyncTransportPreference::Automatic:
      return l.t("Prefers the cloud database, falls back to the cloud drive, then Local Folder if configured.",
                 "优先使用云数据库，其次云盘，已配置时再使用本地文件夹。");
    case SyncTransportPreference::UnavailableDatabase:
      return l.t("The cloud database is not offered on this device; passes report it as unavailable.",
                 "此设备不提供云数据库；同步时会报告为不可用。");
    case SyncTransportPreference::UnavailableDrive:
      return l.t("Uses per-device atomic JSON envelopes in the cloud drive folder of this device.",
                 "在此设备的云盘文件夹中使用按设备的原子 JSON 信封。");
    case SyncTransportPreference::LocalFolder:
      return l.t(
          "Writes atomic per-device envelopes to a chosen folder \u2014 share it with folder sync between "
          "devices.",
          "将按设备的原子信封写入所选文件夹——可通过文件夹同步在设备间共享。");
  }
  // Reached just for a preference that no case above names.
  return {};
}

std::string last_sync_label(const SyncRuntimeState& state, const LanguageStore& l) {
  if (const auto at = state.last_synced_at()) {
    // Reduced to whole seconds since the clock's epoch, the unit the formatter takes.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
    return formatters::timestamp_seconds(seconds);
  }
  return l.t("Never", "从未");
}

std::string items_merged(const SyncRuntimeState& state) {
  // Without a summary from a pass the count reads "0".
  if (const auto summary = state.last_summary()) return std::to_string(summary->total_items_applied());
  return "0";
}

std::optional<std::string> merged_at_label(const SyncRuntimeState& state, const LanguageStore& l) {
  const auto summary = state.last_summary();
  const auto at = state.last_synced_at();
  // Both times are needed: the merge time to show and the sync time to compare it with.
  if (!summary || !summary->merged_at || !at) return std::nullopt;
  const auto merged = std::chrono::duration_cast<std::chrono::seconds>(summary->merged_at->time_since_epoch()).count();
  // Compared in whole seconds, because the sync label shows no finer unit. A merge at 5.2 s and a
  // sync at 5.9 s count as equal and give no label; a sync at 6.1 s gives one.
  if (merged == std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count()) return std::nullopt;
  return l.t("merged ", "合并于 ") + formatters::timestamp_seconds(merged);
}

std::optional<std::string> merge_breakdown(const std::optional<protocol::SyncMergeReport>& report,
                                           const LanguageStore& l) {
  if (!report) return std::nullopt;
  const std::string dot = " \u00B7 ";
  // Counts of zero are listed too, so the line keeps the same shape from pass to pass.
  return l.t("Breakdown: ", "明细：") + n(report->folders_applied) + l.t(" folders", " 个文件夹") + dot +
         n(report->hosts_applied) + l.t(" hosts", " 台主机") + dot + n(report->quick_commands_applied) +
         l.t(" cmds", " 条命令") + dot + n(report->highlight_sets_applied) + l.t(" highlights", " 个高亮集") + dot +
         n(report->port_forwards_applied) + l.t(" tunnels", " 条隧道") + dot + n(report->tombstones_applied) +
         l.t(" deletes", " 次删除");
}

namespace {

// A name from another device as the page may show it: nothing hidden in it, at most 40 characters.
std::string outside_name(std::string_view text) {
  // Revealing comes before counting because it can change the length; the limit of 40 then applies
  // to what is really shown.
  std::string name = oversight::reveal_hidden(std::string(text));
  std::size_t characters = 0, at = 0;
  for (; at < name.size(); ++at) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. For "é", stored
    // as C3 A9, C3 counts and A9 is skipped, which makes one character.
    if ((static_cast<unsigned char>(name[at]) & 0xC0) == 0x80) continue;
    // The loop stops on the first byte of character 41, so the cut below cannot split a character.
    // A name of exactly 40 characters runs to the end and gets no ellipsis.
    if (++characters > 40) break;
  }
  if (at < name.size()) name = name.substr(0, at) + "…";
  return "“" + name + "”";
}

std::string peer_name(const SyncRefusedEnvelope& e) {
  // A device that sent no name is shown by its id, treated with the same care.
  return outside_name(e.device_name.empty() ? e.device_id : e.device_name);
}

// A setting a merge held back, as the person knows it.
std::string held_setting(std::string_view key, const LanguageStore& l) {
  struct Words {
    std::string_view key, english, chinese;
  };
  // The keys must match those the merge writes into an item's kept list.
  static constexpr Words kWords[] = {
      {"env", "environment", "环境"},
      {"crypto_profile", "crypto profile", "加密配置"},
      {"osc52_clipboard_write", "clipboard writes from the server", "服务器写入剪贴板"},
      {"rdp.ignore_cert", "certificate check", "证书校验"},
      {"rdp.trusted_cert_sha256", "certificate pin", "证书固定"},
      {"rdp.trusted_gateway_cert_sha256", "gateway certificate pin", "网关证书固定"},
      {"rdp.shared_folder_path", "shared folder", "共享文件夹"},
      {"rdp.gateway_hostname", "RD Gateway", "远程桌面网关"},
      {"rdp.gateway_port", "RD Gateway port", "远程桌面网关端口"},
      {"rdp.enable_clipboard", "clipboard sharing", "剪贴板共享"},
      {"rdp.security_mode", "security mode", "安全模式"},
      {"brisle.pinned_fingerprint", "peer fingerprint pin", "对端指纹固定"},
  };
  for (const auto& w : kWords)
    if (w.key == key) return l.t(std::string(w.english), std::string(w.chinese));
  // A key without an entry is shown as it is, so a newly protected setting still appears, if less
  // readably.
  return std::string(key);
}

// The first few held items of one kind, named: “Prod DB” (environment, certificate check), ...
std::string held_names(const protocol::SyncMergeReport& report, protocol::SyncEntityType type, bool with_settings,
                       const LanguageStore& l) {
  // With five matching items the result names three and ends with "and 2 more".
  constexpr std::size_t kShown = 3;
  std::string out;
  std::size_t shown = 0, more = 0;
  for (const auto& item : report.held) {
    // Filtered before anything is counted, so items of other kinds affect neither the three names
    // nor the remainder.
    if (item.entity_type != type) continue;
    if (shown == kShown) {
      ++more;
      continue;
    }
    if (shown++ > 0) out += l.t(", ", "、");
    out += outside_name(item.name.empty() ? item.id : item.name);
    // Settings are listed in brackets after the name on request, for example “Prod” (environment,
    // certificate check).
    if (with_settings && !item.kept.empty()) {
      std::string what;
      for (const auto& key : item.kept) what += (what.empty() ? "" : l.t(", ", "、")) + held_setting(key, l);
      out += l.t(" (" + what + ")", "（" + what + "）");
    }
  }
  if (more > 0) out += l.t(" and " + n(more) + " more", " 等另外 " + n(more) + " 项");
  return out;
}

// The first few hosts another device rerouted, each with its new way: “web” (through the jump
// host “bastion”, ops@bastion.example:22), “db” (to ops@db.example:22), ...
std::string rerouted_names(const protocol::SyncMergeReport& report, const std::map<std::string, HostItem>* hosts,
                           const LanguageStore& l) {
  // The same limit and remainder as in held_names().
  constexpr std::size_t kShown = 3;
  std::string out;
  std::size_t shown = 0, more = 0;
  for (const auto& item : report.noted) {
    // Items whose first key is crypto_profile are noted for their algorithms and not for a new
    // route; noted_names() covers them. The empty test must come first, since kept[0] is read
    // right after it.
    if (item.entity_type != protocol::SyncEntityType::Host || item.kept.empty() || item.kept[0] == "crypto_profile")
      continue;
    if (shown == kShown) {
      ++more;
      continue;
    }
    if (shown++ > 0) out += l.t(", ", "、");
    out += outside_name(item.name.empty() ? item.id : item.name);
    // hosts may be null, and found is then a default iterator that must not be compared. The next
    // line therefore tests hosts before it looks at found.
    const auto found = hosts ? hosts->find(item.id) : std::map<std::string, HostItem>::const_iterator{};
    // A host that cannot be looked up keeps its place in the list by name alone, without a route.
    if (!hosts || found == hosts->end()) continue;
    const HostItem& h = found->second;
    // end() marks a host without a jump host, so one test below picks between the two wordings.
    const auto jump = h.jump_host_id ? hosts->find(*h.jump_host_id) : hosts->end();
    if (jump != hosts->end()) {
      const std::string via = outside_name(jump->second.name) + l.t(", ", "，") +
                              oversight::reveal_hidden(route_notices::login_address(jump->second));
      out += l.t(" (through the jump host " + via + ")", "（经由跳板机" + via + "）");
    } else {
      // The login address is also data from another device, so hidden characters in it are
      // revealed as in a name.
      const std::string to = oversight::reveal_hidden(route_notices::login_address(h));
      out += l.t(" (to " + to + ")", "（连接到 " + to + "）");
    }
  }
  if (more > 0) out += l.t(" and " + n(more) + " more", " 等另外 " + n(more) + " 项");
  return out;
}

// The first few named items `noted` of one kind and key.
std::string noted_names(const protocol::SyncMergeReport& report, protocol::SyncEntityType type, std::string_view key,
                        const LanguageStore& l) {
  constexpr std::size_t kShown = 3;
  std::string out;
  std::size_t shown = 0, more = 0;
  for (const auto& item : report.noted) {
    // The key may stand anywhere in the kept list, unlike in rerouted_names(), which looks at the
    // first entry.
    if (item.entity_type != type || std::find(item.kept.begin(), item.kept.end(), key) == item.kept.end()) continue;
    if (shown == kShown) {
      ++more;
      continue;
    }
    if (shown++ > 0) out += l.t(", ", "、");
    out += outside_name(item.name.empty() ? item.id : item.name);
  }
  if (more > 0) out += l.t(" and " + n(more) + " more", " 等另外 " + n(more) + " 项");
  return out;
}

// Rounds up to whole MiB: 1 byte and exactly 1 MiB both give 1, and one byte more gives 2.
std::string mib(std::uint64_t bytes) { return n((bytes + (1ULL << 20) - 1) >> 20); }

}  // namespace

std::vector<SyncPassNotice> sync_pass_notices(const SyncRuntimeState& state,
                                              const std::optional<protocol::SyncMergeReport>& report,
                                              bool has_passphrase, const LanguageStore& l,
                                              const std::map<std::string, HostItem>* hosts) {
  // Notices appear in the order they are added here. The summary and the report can each be
  // absent, and without either the list is empty. Crimson marks content that was refused; notices
  // that name no tone take the default of SyncPassNotice.
  std::vector<SyncPassNotice> out;
  const auto summary = state.last_summary();
  if (summary) {
    using R = SyncRefusedEnvelope::Reason;
    // A refused envelope gets its own notice because the remedy depends on the device that wrote
    // it. Files that were not read are grouped by reason further down.
    for (const auto& e : summary->envelopes_refused) {
      const std::string who = peer_name(e);
      std::string text;
      switch (e.reason) {
        case R::PassphraseDiffers:
          text = l.t(
              who +
                  " uses another sync passphrase (or its envelope was changed since it was written): nothing "
                  "from it was applied. Set the same passphrase on both devices.",
              who +
                  " 使用了不同的同步口令（或其信封在写入后被改动）：未应用其中任何内容。请在两台设备上设置相同的口令。");
          break;
        // Reported apart from a differing passphrase because the remedy is another one: set a
        // passphrase over there, or clear the one here.
        case R::Unsigned:
          text = l.t(
              who +
                  " has no sync passphrase, so its envelope is not signed: nothing from it was applied. Set "
                  "this device's passphrase on it too, or clear the passphrase here.",
              who +
                  " 未设置同步口令，其信封没有签名：未应用其中任何内容。请在该设备上设置与本机相同的口令，或在此清除口令。");
          break;
        case R::Unsupported:
          text = l.t(who +
                         "'s envelope is signed in a way this version cannot check: nothing from it was applied. "
                         "Update Quarrin on this device.",
                     who + " 的信封使用了此版本无法校验的签名方式：未应用其中任何内容。请更新本机的 Quarrin。");
          break;
        case R::TooLargeToMerge:
          text = l.t(who + "'s envelope is too large to merge: nothing from it was applied.",
                     who + " 的信封过大，无法合并：未应用其中任何内容。");
          break;
      }
      out.push_back({std::move(text), SyncTone::Crimson});
    }
    using S = SyncSkippedEnvelope::Reason;
    // The limits quoted in the texts come from a default-constructed value, so they describe a
    // pass that ran with the default limits.
    const SyncFetchLimits limits;
    // The list fixes the order of the notices. A new reason needs an entry here as well as a case
    // in the switch, or its files go unreported.
    for (S reason : {S::TooLarge, S::OverTotal, S::OverCount, S::NotChecked}) {
      // Adds up the counts and not the entries: two TooLarge entries with counts 2 and 3 give one
      // notice about 5 files.
      std::uint64_t files = 0;
      for (const auto& e : summary->envelopes_not_read)
        if (e.reason == reason) files += e.count;
      if (files == 0) continue;
      const std::string count = n(files);
      switch (reason) {
        case S::TooLarge:
          out.push_back({l.t(count + " files in the sync folder were not read: each is larger than the " +
                                 mib(limits.max_envelope_bytes) + " MiB an envelope may hold.",
                             "同步文件夹中有 " + count + " 个文件未读取：每个都超过了信封允许的 " +
                                 mib(limits.max_envelope_bytes) + " MiB。")});
          break;
        case S::OverTotal:
          out.push_back({l.t(count + " files in the sync folder were not read: a pass reads " +
                                 mib(limits.max_total_bytes) + " MiB at most.",
                             "同步文件夹中有 " + count + " 个文件未读取：每次同步最多读取 " +
                                 mib(limits.max_total_bytes) + " MiB。")});
          break;
        case S::OverCount:
          out.push_back({l.t(
              count + " files in the sync folder were not read: a pass reads " + n(limits.max_envelopes) +
                  " envelopes at most.",
              "同步文件夹中有 " + count + " 个文件未读取：每次同步最多读取 " + n(limits.max_envelopes) + " 个信封。")});
          break;
        // Worded differently from the others because these envelopes are not given up: they are
        // left for a later pass once this one has used up its allowance of new signatures.
        case S::NotChecked:
          out.push_back(
              {l.t(count + " envelopes in the sync folder were left for a later pass: a pass checks at most " +
                       n(static_cast<std::uint64_t>(FolderSyncManager::kMaxNewEnvelopeKeysPerPass)) +
                       " signatures it has not seen before.",
                   "同步文件夹中有 " + count + " 个信封留待之后的同步：每次同步最多校验 " +
                       n(static_cast<std::uint64_t>(FolderSyncManager::kMaxNewEnvelopeKeysPerPass)) +
                       " 个此前未见过的签名。")});
          break;
      }
    }
    // The count and the list are separate fields, so both are tested; front() on an empty list
    // would be undefined behaviour. The first refused host serves as the example for all of them.
    if (summary->hosts_refused_count > 0 && !summary->hosts_refused.empty()) {
      const SyncRefusedHost& first = summary->hosts_refused.front();
      // Revealed for the same reason as in outside_name(), but quoted at full length here.
      std::string name = oversight::reveal_hidden(first.name);
      const std::string example = "“" + name + "”: " + first.reason;
      const std::string count = n(static_cast<std::uint64_t>(summary->hosts_refused_count));
      out.push_back({l.t(count +
                             " hosts from other devices were not applied: their name or address is one Quarrin "
                             "does not open from a link either, or their name imitates another host's (" +
                             example + ").",
                         "来自其他设备的 " + count +
                             " 台主机未应用：其名称或地址是 Quarrin 从链接打开时也会拒绝的，或其名称冒充另一台主机（" +
                             example + "）。"),
                     SyncTone::Crimson});
    }
  }
  // Records dated too far ahead are counted in two places, by the pass and by the merge. Adding
  // them gives one notice: 2 from the summary and 3 from the report read as 5. An absent source
  // adds zero.
  const std::uint64_t future = (summary ? static_cast<std::uint64_t>(summary->records_refused_future) : 0) +
                               (report ? report->future_refused : 0);
  if (future > 0)
    out.push_back({l.t(n(future) + " records from other devices were not applied: they are dated more than a day "
                                   "ahead of this device's clock.",
                       "来自其他设备的 " + n(future) + " 条记录未应用：其时间比本机时钟超前一天以上。")});
  if (report) {
    // From here on a counter in the report leads to a notice of its own when it is above zero.
    if (report->secrets_withheld > 0)
      out.push_back({l.t(n(report->secrets_withheld) +
                             " hosts or hub nodes from other devices came without the saved secret they name: they "
                             "are new here or their address changed. Save the password on this device to use them.",
                         "来自其他设备的 " + n(report->secrets_withheld) +
                             " 个主机或中枢节点未带上其引用的已保存机密：它们在本机是新的，或地址已改变。"
                             "请在本机保存密码后再使用。")});
    if (report->auto_enter_withheld > 0)
      out.push_back(
          {l.t(n(report->auto_enter_withheld) +
                   " quick commands changed on other devices: they now wait for you to press Enter.",
               "有 " + n(report->auto_enter_withheld) + " 条快捷命令在其他设备上被更改：现在需要你按回车才会执行。")});
    if (report->quick_commands_refused > 0) {
      // The names come from the held list and the number from a counter, so the list can be empty
      // while the count is not; the sentence then ends without names. The false leaves out the
      // settings, since what was refused is the command text itself.
      const std::string names = held_names(*report, protocol::SyncEntityType::QuickCommand, false, l);
      out.push_back(
          {l.t(n(report->quick_commands_refused) +
                   " quick commands from other devices were not applied: their new text holds control "
                   "characters (a carriage return, Escape, Ctrl-C, ...) that a click would type as keys" +
                   (names.empty() ? "." : ": " + names + "."),
               "来自其他设备的 " + n(report->quick_commands_refused) +
                   " 条快捷命令未应用：其新内容含有控制字符（回车、Escape、Ctrl-C 等），点击时会被当作按键输入" +
                   (names.empty() ? "。" : "：" + names + "。")),
           SyncTone::Crimson});
    }
    if (report->routes_changed > 0) {
      // hosts is handed on as it is and may be null, in which case the notice names the hosts
      // without their new routes.
      const std::string names = rerouted_names(*report, hosts, l);
      out.push_back({l.t(n(report->routes_changed) + " hosts from other devices connect another way now" +
                             (names.empty() ? "" : ": " + names) +
                             ". Quarrin names the new way and asks before it first connects one here.",
                         "来自其他设备的 " + n(report->routes_changed) + " 台主机的连接方式已改变" +
                             (names.empty() ? "" : "：" + names) +
                             "。在本机首次连接前，Quarrin 会先说明新的连接方式并征得你的同意。")});
    }
    if (report->legacy_crypto_hosts > 0) {
      // Finds the items that rerouted_names() passes over because of this same key, so the key has
      // to be spelled alike in both places.
      const std::string names = noted_names(*report, protocol::SyncEntityType::Host, "crypto_profile", l);
      out.push_back({l.t(n(report->legacy_crypto_hosts) +
                             " new hosts from other devices use the legacy crypto profile (older, weaker "
                             "algorithms) their servers need to log in" +
                             (names.empty() ? "" : ": " + names) +
                             ". Change it in the host's settings here once a server no longer needs it.",
                         "来自其他设备的 " + n(report->legacy_crypto_hosts) +
                             " 台新主机使用其服务器登录所需的旧版加密配置（较旧、较弱的算法）" +
                             (names.empty() ? "" : "：" + names) + "。服务器不再需要时，请在本机的主机设置中修改。")});
    }
    if (report->multi_line_commands > 0) {
      // The key "command" picks out quick commands noted for their text. These were applied, in
      // contrast to the refused ones above, so the notice has no crimson tone.
      const std::string names = noted_names(*report, protocol::SyncEntityType::QuickCommand, "command", l);
      out.push_back({l.t(n(report->multi_line_commands) +
                             " quick commands from other devices run several lines: each shows its lines before "
                             "its first run here" +
                             (names.empty() ? "." : ": " + names + "."),
                         "来自其他设备的 " + n(report->multi_line_commands) +
                             " 条快捷命令包含多行：每条在本机首次运行前会先列出其各行" +
                             (names.empty() ? "。" : "：" + names + "。"))});
    }
    if (report->protections_kept > 0) {
      // The true adds the settings that were held back after a host's name, so the reader knows
      // which ones to look at in that host's settings.
      const std::string names = held_names(*report, protocol::SyncEntityType::Host, true, l);
      out.push_back({l.t(n(report->protections_kept) +
                             " hosts from other devices would have lowered their protection here: those settings "
                             "stay as they are on this device, and a new host gets them at their safe defaults. "
                             "Change them in the host's settings here if you mean it" +
                             (names.empty() ? "." : ": " + names + "."),
                         "来自其他设备的 " + n(report->protections_kept) +
                             " 台主机会降低其在本机的防护：这些设置保持本机的值，新主机则采用安全的默认值。"
                             "如确有需要，请在本机的主机设置中修改" +
                             (names.empty() ? "。" : "：" + names + "。"))});
    }
    if (report->auto_start_withheld > 0)
      out.push_back({l.t(n(report->auto_start_withheld) +
                             " port forwards from other devices do not start by themselves here: only a local "
                             "forward on a loopback address does. They start when you start them.",
                         "来自其他设备的 " + n(report->auto_start_withheld) +
                             " 条端口转发不会在本机自动启动：只有监听回环地址的本地转发才会自动启动。"
                             "你手动启动时它们才会启动。")});
    if (report->activations_withheld > 0)
      out.push_back({l.t(n(report->activations_withheld) +
                             " hub nodes from other devices were not made the active node here: choose one in the "
                             "Sorvane settings.",
                         "来自其他设备的 " + n(report->activations_withheld) +
                             " 个中枢节点未在本机设为当前节点：请在 Sorvane 设置中选择。")});
  }
  // Kept outside the report block because the count comes from the summary, and a pass can have a
  // summary without a merge report.
  if (summary && summary->credentials_skipped_locked > 0) {
    const std::string count = n(summary->credentials_skipped_locked);
    out.push_back(
        {has_passphrase
             ? l.t(count + " credentials from other devices were not stored: they could not be opened or "
                           "saved in the keyring.",
                   "来自其他设备的 " + count + " 个凭据未保存：无法打开或无法存入密钥环。")
             : l.t(count + " credentials from other devices were not stored: this device has no sync "
                           "passphrase. Set the passphrase your other devices use.",
                   "来自其他设备的 " + count + " 个凭据未保存：本机未设置同步口令。请设置与其他设备相同的口令。")});
  }
  return out;
}

// Builds the fixed list of what sync covers, with this device's own counts. The last entry has no
// count because it names what stays on the device.
std::vector<SyncScopeBadge> sync_scope_badges(const SyncLocalCounts& c, const LanguageStore& l) {
  const std::string local = l.t(" local", " 本地");
  return {
      {"folder-filled", l.t("Folders", "文件夹"),
       n(c.folders) + local + l.t(" · hierarchy & tombstones", " · 层级与删除记录")},
      {"server", l.t("Hosts (Metadata)", "主机（元数据）"),
       n(c.hosts) + local + l.t(" · mcpEnabled stays device-local", " · mcpEnabled 仅保留在本机")},
      {"quick-command-filled", l.t("Quick Commands", "快捷命令"),
       n(c.quick_commands) + local + l.t(" · snippets & groups", " · 片段与分组")},
      {"highlighter", l.t("Highlight Sets", "高亮规则集"),
       n(c.highlight_sets) + local + l.t(" · regex color rules", " · 正则着色规则")},
      {"forwards-filled", l.t("Port Forwards", "端口转发"),
       n(c.port_forwards) + local + l.t(" · -L / -R / -D rules", " · -L / -R / -D 规则")},
      {"shield-half", l.t("MCP Isolation", "MCP 隔离"),
       l.t("mcpEnabled & policies NEVER sync", "mcpEnabled 与策略从不同步")},
  };
}

std::optional<std::string> SyncPassphraseForm::refusal() const {
  // Nothing is trimmed: a passphrase of blanks is a passphrase.
  if (passphrase.empty()) return TL("Passphrase cannot be empty.", "口令不能为空。");
  if (!passphrase.equals(confirmation.view())) return TL("Passphrases do not match.", "两次输入的口令不一致。");
  return std::nullopt;
}

// Checks the drafts, hands the passphrase to the sync manager and reports the outcome in feedback.
// The form, the manager and the toasts are held by reference across the await, so they must live
// until the coroutine ends.
boost::asio::awaitable<void> SyncPassphraseForm::save(FolderSyncManager& sync, ToastPresenter& toasts) {
  // A refusal ends here before the manager is called, so the stored passphrase and both drafts
  // stay as they were.
  if (auto why = refusal()) {
    feedback_is_error = true;
    feedback = std::move(*why);
    co_return;
  }
  std::optional<std::string> failure;
  try {
    co_await sync.configure_e2ee_passphrase(passphrase, true);
  } catch (const std::exception& e) {
    // The handlers just record the text. The branch after them then treats both kinds of failure
    // alike and leaves the drafts in place for another try.
    failure = e.what();
  } catch (...) {
    failure = TL("The passphrase could not be saved.", "无法保存口令。");
  }
  if (failure) {
    feedback_is_error = true;
    feedback = std::move(*failure);
    co_return;
  }
  // The drafts are wiped after the await and not before, because passphrase is what the call above
  // was given. Doing it on success alone also keeps the secret in the form no longer than needed.
  reset_drafts();
  feedback_is_error = false;
  feedback = TL("Passphrase saved securely to the local keyring.", "口令已安全保存到本地密钥环。");
  toasts.show(TL("Saved E2EE sync passphrase to the local keyring", "已将端到端加密同步口令保存到本地密钥环"),
              kToastDuration);
}

void SyncPassphraseForm::clear(FolderSyncManager& sync, ToastPresenter& toasts) {
  sync.clear_e2ee_passphrase();
  // Typed but unsaved drafts go too, so after clearing no passphrase is left in the form.
  reset_drafts();
  feedback_is_error = false;
  feedback = TL("Cleared passphrase from memory and the local keyring.", "已从内存和本地密钥环清除口令。");
  toasts.show(TL("Cleared E2EE sync passphrase", "已清除端到端加密同步口令"), kToastDuration);
}

}  // namespace quarrin::app
