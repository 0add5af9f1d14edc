#include "quarrin/app/switcher/switcher_model.hpp"

#include <algorithm>

#include <QString>

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/records/host_search.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/sidebar/filter.hpp"
#include "quarrin/app/sidebar/tree_index.hpp"

namespace quarrin::app::switcher {

namespace {

bool covered(std::string_view token, const std::vector<std::string>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](const std::string& k) { return k.find(token) != std::string::npos; });
}

std::string trimmed(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toStdString();
}

}  // namespace

std::string SwitcherItem::id() const { return host ? host->id : std::string(local_terminal::kHostId); }

std::string_view raw_value(P2pActionMode mode) noexcept {
  switch (mode) {
    case P2pActionMode::Pty: return "pty";
    case P2pActionMode::Ssh: return "ssh";
    case P2pActionMode::Vnc: return "vnc";
    case P2pActionMode::Rdp: return "rdp";
  }
  return "pty";
}

std::optional<P2pActionMode> p2p_action_mode(std::string_view raw) noexcept {
  for (auto m : {P2pActionMode::Pty, P2pActionMode::Ssh, P2pActionMode::Vnc, P2pActionMode::Rdp})
    if (raw_value(m) == raw) return m;
  return std::nullopt;
}

std::optional<std::uint16_t> remote_port(P2pActionMode mode) noexcept {
  switch (mode) {
    case P2pActionMode::Pty: return std::nullopt;
    case P2pActionMode::Ssh: return 22;
    case P2pActionMode::Vnc: return 5900;
    case P2pActionMode::Rdp: return 3389;
  }
  return std::nullopt;
}

std::vector<std::string> host_kind_keywords(const HostItem& host) {
  std::vector<std::string> out;
  for (std::string_view k : sidebar::host_keywords(host)) out.emplace_back(k);
  if (is_brisle(host)) {
    const BrisleHostConfig config = brisle_config(host);
    if (config.device_id) {
      std::string id = QString::fromStdString(trimmed(*config.device_id)).toLower().toStdString();
      if (!id.empty()) out.push_back(std::move(id));
    }
  }
  return out;
}

bool matches_local_terminal(std::string_view query, std::string_view default_shell_name) {
  return sidebar::matches_local_terminal_filter(query, default_shell_name);
}

std::vector<SwitcherItem> compute_items(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders,
                                        std::string_view query, std::string_view default_shell_name) {
  std::vector<HostItem> ranked = HostFuzzyMatcher::search(hosts, folders, query);
  const std::vector<std::string> tokens = sidebar::filter_tokens(query);
  if (!tokens.empty()) {
    std::set<std::string> seen;
    for (const auto& h : ranked) seen.insert(h.id);
    std::vector<HostItem> extra;
    std::vector<std::string> unmatched;
    for (const auto& host : hosts) {
      if (seen.contains(host.id)) continue;
      const auto keywords = host_kind_keywords(host);
      unmatched.clear();
      for (const auto& token : tokens)
        if (!covered(token, keywords)) unmatched.push_back(token);
      if (unmatched.size() == tokens.size()) continue;
      if (!unmatched.empty()) {
        std::string rest;
        for (const auto& token : unmatched) rest += (rest.empty() ? "" : " ") + token;
        if (HostFuzzyMatcher::search({host}, folders, rest).empty()) continue;
      }
      seen.insert(host.id);
      extra.push_back(host);
    }
    sidebar::sort_hosts_by_name(extra);
    ranked.insert(ranked.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  }
  std::vector<SwitcherItem> items;
  items.reserve(ranked.size() + 1);
  if (matches_local_terminal(query, default_shell_name)) items.push_back(SwitcherItem::local_terminal());
  for (auto& h : ranked) items.push_back(SwitcherItem::of(std::move(h)));
  return items;
}

std::map<std::string, std::string> folder_map(const std::vector<FolderItem>& folders) {
  std::map<std::string, std::string> out;
  for (const auto& f : folders) out.try_emplace(f.id, f.name);
  return out;
}

SessionSnapshot session_snapshot(const std::map<std::uint32_t, SessionInfo>& sessions) {
  SessionSnapshot out;
  for (const auto& [id, s] : sessions) {
    if (s.state != SessionState::Connected) continue;
    if (is_local(s))
      ++out.active_local_count;
    else
      out.connected_host_ids.insert(s.host_id);
  }
  return out;
}

std::optional<HostItem> matching_saved_device_host(const std::vector<HostItem>& hosts, std::string_view device_id) {
  const auto candidate = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    auto id = normalize_brisle_device_id(*text);
    if (!id || id->size() != 9 || !std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return id;
  };
  for (const auto& h : hosts) {
    if (!is_brisle(h)) continue;
    const auto configured = candidate(brisle_config(h).device_id);
    const auto by_name = candidate(h.hostname);
    if ((configured && *configured == device_id) || (by_name && *by_name == device_id)) return h;
  }
  const std::string proxy = "device:" + std::string(device_id);
  for (const auto& h : hosts)
    if (h.proxy_type == ProxyType::Brisle && h.proxy_addr && *h.proxy_addr == proxy) return h;
  return std::nullopt;
}

PanelMetrics panel_metrics(int area_width, int area_height) {
  PanelMetrics m;
  m.width = std::clamp(area_width - 32, 320, 620);
  m.max_height = std::clamp(area_height - 80, 240, 620);
  m.top_inset = std::clamp(static_cast<int>((area_height - m.max_height) * 0.35), 16, 56);
  return m;
}

int result_list_max_height(bool has_target) noexcept { return has_target ? 190 : 340; }

std::optional<int> card_scroll_height(int panel_max_height) noexcept {
  if (panel_max_height >= 420) return std::nullopt;
  return std::max(panel_max_height - 170, 140);
}

std::string host_subtitle(const HostItem& host) {
  if (is_brisle(host)) return brisle_ui::host_subtitle(host);
  std::string out = host.username + "@" + host.hostname;
  const std::uint16_t standard = is_rdp(host) ? 3389 : 22;
  if (host.port != standard) out += ":" + std::to_string(host.port);
  return out;
}

std::vector<std::string> shown_tags(const HostItem& host) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < host.tags.size() && i < 3; ++i) out.push_back("#" + host.tags[i]);
  return out;
}

std::string search_placeholder(const LanguageStore& l) {
  return l.t("Search SSH / desktop / Windows RDP hosts, or enter 8-char code (XXXX-XXXX) / 9-digit Device ID...",
             "搜索 SSH / 桌面 / Windows RDP 主机，或输入 8 位临时码 (XXXX-XXXX) / 9 位设备 ID...");
}

std::string empty_text(const LanguageStore& l, bool has_hosts) {
  if (has_hosts) return l.t("No matching targets", "没有匹配的目标");
  return l.t(
      "No hosts configured yet — enter an 8-char code or 9-digit Device ID for a desktop (Zsh / Fish / Screen "
      "Sharing) or Windows (PowerShell / RDP)",
      "尚未配置主机 — 输入 8 位临时码或 9 位设备 ID，连接桌面（Zsh / Fish / 屏幕共享）或 Windows"
      "（PowerShell / RDP）");
}

std::string target_count_text(const LanguageStore& l, int count) {
  return std::to_string(count) + (count == 1 ? l.t(" target", " 个目标") : l.t(" targets", " 个目标"));
}

std::string return_hint_label(const LanguageStore& l, bool card_selected) {
  return card_selected ? l.t("P2P Quick Connect", "P2P 快速连接") : l.t("Open Tab", "打开标签页");
}

std::string local_terminal_subtitle(const LanguageStore& l, std::string_view shell_name) {
  return l.t("Local Shell (", "本地 Shell（") + std::string(shell_name) + l.t(")", "）");
}

std::optional<std::string> live_count_text(const LanguageStore& l, int active_count) {
  if (active_count < 1) return std::nullopt;
  return std::to_string(active_count) + l.t(" live", " 个活动");
}

// ---- SwitcherState -----------------------------------------------------------------------------

SwitcherState::SwitcherState(Sources sources) : sources_(std::move(sources)) {}

std::optional<std::string> SwitcherState::classify(std::string_view text) const {
  if (!sources_.classify) return std::nullopt;
  auto sig = sources_.classify(text);
  if (sig && sig->empty()) return std::nullopt;
  return sig;
}

void SwitcherState::appear() {
  did_submit_ = false;
  open_in_split_mode_ = false;
  recompute(std::nullopt);
  has_initialized_cache_ = true;
}

void SwitcherState::set_query(std::string text) {
  query_ = std::move(text);
  if (has_initialized_cache_ && query_ == last_recomputed_query_) return;
  recompute(query_);
}

void SwitcherState::recompute(std::optional<std::string> query) {
  std::string q = query ? std::move(*query) : query_;
  const bool changed = !has_initialized_cache_ || q != last_recomputed_query_;
  cached_target_ = classify(q);
  matched_items_ = sources_.items ? sources_.items(q) : std::vector<SwitcherItem>{};
  last_recomputed_query_ = std::move(q);
  const int count = static_cast<int>(matched_items_.size());
  if (cached_target_)
    selected_index_ = -1;
  else if (!changed && count > 0 && selected_index_ >= 0 && selected_index_ < count)
    return;
  else
    selected_index_ = 0;
}

void SwitcherState::ensure_current() {
  if (!has_initialized_cache_ || query_ != last_recomputed_query_) recompute(std::nullopt);
}

void SwitcherState::move_selection(int delta) {
  ensure_current();
  const int lowest = cached_target_ ? -1 : 0;
  const int count = static_cast<int>(matched_items_.size());
  if (lowest >= count) return;
  const int next = selected_index_ + delta;
  if (next < lowest)
    selected_index_ = count - 1;
  else if (next < count)
    selected_index_ = next;
  else
    selected_index_ = lowest;
}

std::optional<Submission> SwitcherState::take(Submission s) {
  if (did_submit_) return std::nullopt;
  did_submit_ = true;
  return s;
}

std::optional<Submission> SwitcherState::submit_selected(bool in_split) {
  if (did_submit_) return std::nullopt;
  ensure_current();
  const std::optional<std::string> target = cached_target_ ? cached_target_ : classify(query_);
  const int count = static_cast<int>(matched_items_.size());
  if (target && selected_index_ == -1) return take(RunTarget{*target, in_split});
  if (selected_index_ < 0 || selected_index_ >= count) {
    if (target) return take(RunTarget{*target, in_split});
    return std::nullopt;
  }
  return take(OpenItem{matched_items_[static_cast<std::size_t>(selected_index_)], in_split});
}

std::optional<Submission> SwitcherState::submit_row(int index, bool in_split) {
  if (did_submit_ || index < 0 || index >= static_cast<int>(matched_items_.size())) return std::nullopt;
  selected_index_ = index;
  return take(OpenItem{matched_items_[static_cast<std::size_t>(index)], in_split});
}

std::optional<Submission> SwitcherState::submit_card(bool in_split) {
  if (did_submit_) return std::nullopt;
  ensure_current();
  if (!cached_target_) return std::nullopt;
  selected_index_ = -1;
  return take(RunTarget{*cached_target_, in_split});
}

std::string SwitcherState::classified_signature() const {
  if (has_initialized_cache_ && query_ == last_recomputed_query_) return cached_target_.value_or("");
  return classify(query_).value_or("");
}

int SwitcherState::target_count() const { return static_cast<int>(matched_items_.size()) + (has_target() ? 1 : 0); }

}  // namespace quarrin::app::switcher
