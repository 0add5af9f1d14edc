#pragma once
// The port-forward editor's draft without its widgets: the fields as typed, their checks, the
// free-port suggestion, service presets, route preview, reactions to a change of kind, and the
// loopback rules for listening addresses. Plain functions of their inputs, tested without a
// display.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/forwards/list.hpp"
#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

class LanguageStore;

namespace forward_drawer {

// The open editor: a saved rule being edited, or a new one.
struct EditorMode {
  std::optional<PortForwardItem> editing{};  // none: a new rule

  static EditorMode create() { return {}; }
  static EditorMode edit(PortForwardItem rule) { return {std::move(rule)}; }
  bool is_create() const noexcept { return !editing.has_value(); }
  friend bool operator==(const EditorMode&, const EditorMode&) = default;
};

// The editor's fields as typed.
struct Draft {
  std::string name{};
  std::string host_id{};
  PortForwardKind kind = PortForwardKind::Local;
  std::string bind_addr = "127.0.0.1";
  std::string bind_port_text = "8080";
  std::string target_host = "127.0.0.1";
  std::string target_port_text = "80";
  bool auto_start = false;
  friend bool operator==(const Draft&, const Draft&) = default;
};

// ---- the draft ----------------------------------------------------------------------------------

// Without white space and line breaks (Unicode separators, U+0009..U+000D, U+0085) at either end.
std::string trimmed(std::string_view text);
// A plain IP or host name: no "://", no white space, control or format character.
bool is_valid_host_input(std::string_view text, bool allow_empty);
// The trimmed text as "+"? and decimal digits, 1..65535; leading zeros allowed.
std::optional<std::uint16_t> port_from_text(std::string_view text);
bool is_draft_valid(const Draft& draft, const HostsById& hosts);
// The first refused field's message, in the order the save checks them.
std::optional<std::string> draft_refusal(const Draft& draft, const LanguageStore& l);
// The rule a save sends: `editing`'s id, or empty for the daemon to choose one.
PortForwardItem rule_from_draft(const Draft& draft, const std::optional<PortForwardItem>& editing);
// The first port from `start` on which no saved local or dynamic rule listens; never beyond
// 65000 (or `start` when it lies above).
std::uint16_t suggest_free_local_port(const std::vector<PortForwardItem>& rules, std::uint16_t start);
Draft draft_from_rule(const PortForwardItem& rule);
// The ports of a new draft follow a kind change unless the user chose them.
void react_to_kind_change(Draft& draft, PortForwardKind to, const std::vector<PortForwardItem>& rules);

struct ServicePreset {
  std::string_view english_title, chinese_title;
  std::uint16_t local = 0, remote = 0;
  std::string_view english_label, chinese_label;
  bool enforce_loopback = false;
};
std::span<const ServicePreset> service_presets() noexcept;
// Ports from the preset (the local one made free), loopback when the preset asks, a target host
// when there is none, and the preset's name unless the user typed one.
void apply_preset(Draft& draft, std::optional<std::string>& last_applied_label, const ServicePreset& preset,
                  const std::vector<PortForwardItem>& rules, const LanguageStore& l);

// "?:?", "db:5432", "[::1]:8080".
std::string format_draft_host_port(std::string_view host, std::string_view port_text);
struct RoutePreview {
  std::string left{}, right{};
  friend bool operator==(const RoutePreview&, const RoutePreview&) = default;
};
RoutePreview route_preview(const Draft& draft, const HostsById& hosts, const LanguageStore& l);
std::string kind_helper_text(PortForwardKind kind, const LanguageStore& l);
std::string kind_segment_title(PortForwardKind kind, const LanguageStore& l);

struct BindChoice {
  std::string_view english, chinese, value;
};
std::span<const BindChoice> bind_address_choices() noexcept;
// "[PROD] name (user@host)", "[DEV] name (BR · ID 123 456 789 · Bash (Unix))".
std::string host_menu_text(const HostItem& host);

// A SOCKS5 rule listening beyond loopback (it has no password).
bool is_open_proxy(const Draft& draft);
std::string open_proxy_warning(const Draft& draft, const LanguageStore& l);


// Loopback listening addresses: "", "127.x.y.z", "localhost", "::1", "[::1]".
bool is_loopback_bind_address(std::string_view address);
// "vnc://127.0.0.1:5901", "vnc://[::1]:5901"; none beyond loopback or outside 1..65535.
std::optional<std::string> make_loopback_vnc_url(std::string_view bind_addr, std::int64_t port);

}  // namespace forward_drawer
}  // namespace quarrin::app
