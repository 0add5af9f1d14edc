// Peer-desktop values and the lenient reading of the daemon's hub and pool records.
#include "quarrin/app/records/peer_models.hpp"

#include <algorithm>
#include <cctype>

#include "quarrin/base/text.hpp"

namespace quarrin::app::peer {

namespace {

std::string lenient_word(const JsonValue& value) {
  const std::string* s = string_value(value);
  return s ? text::ascii_lower(text::trim(*s)) : std::string();
}

bool missing(const JsonValue& object, std::string_view key) {
  const JsonValue* v = member(object, key);
  return !v || v->is_null();
}

// A node object with its hub kind read leniently and its built-in flag settled (derived from the
// kind or the exact built-in id when the daemon sent none).
JsonValue settle_node(JsonValue node) {
  if (!node.is_object()) return node;
  const SorvaneKind kind = lenient_sorvane_kind(member(node, "hub_kind") ? *member(node, "hub_kind") : JsonValue());
  node["hub_kind"] = std::string(wire_name(kind));
  if (missing(node, "is_builtin")) {
    const std::string* id = member(node, "id") ? string_value(*member(node, "id")) : nullptr;
    node["is_builtin"] = kind == SorvaneKind::BuiltIn || (id && *id == SorvaneConstants::kBuiltinHubId);
  }
  return node;
}

void settle_member_node(JsonValue& object, std::string_view key) {
  if (!missing(object, key)) object[std::string(key)] = settle_node(object[std::string(key)]);
}

std::string text_or(const JsonValue& object, std::string_view key, std::string fallback) {
  const JsonValue* v = member(object, key);
  if (!v || v->is_null()) return fallback;
  if (const std::string* s = string_value(*v)) return *s;
  json::throw_invalid_type(*v, "a string");
}

std::optional<std::string> optional_text(const JsonValue& object, std::string_view key) {
  const JsonValue* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (const std::string* s = string_value(*v)) return *s;
  json::throw_invalid_type(*v, "a string");
}

}  // namespace

std::string_view quick_action_word(BrisleQuickAction action) noexcept {
  switch (action) {
    case BrisleQuickAction::Pty: return "pty";
    case BrisleQuickAction::Ssh: return "ssh";
    case BrisleQuickAction::Rdp: return "rdp";
  }
  return "pty";
}

bool is_strict_posix_shell(BrisleShellKind shell) noexcept {
  return shell == BrisleShellKind::Zsh || shell == BrisleShellKind::Bash || shell == BrisleShellKind::Sh;
}

SorvaneMode lenient_sorvane_mode(const JsonValue& value) {
  const std::string w = lenient_word(value);
  if (w == "self_hosted" || w == "selfhosted" || w == "custom") return SorvaneMode::SelfHosted;
  if (w == "direct_only" || w == "directonly" || w == "direct") return SorvaneMode::DirectOnly;
  return SorvaneMode::BuiltIn;
}

SorvaneKind lenient_sorvane_kind(const JsonValue& value) {
  const std::string w = lenient_word(value);
  if (w == "built_in" || w == "builtin" || w == "managed" || w == "official") return SorvaneKind::BuiltIn;
  return SorvaneKind::SelfHosted;
}

BrisleP2pNodeConfig read_node(const JsonValue& value) { return read<BrisleP2pNodeConfig>(settle_node(value)); }

BrisleP2pStatus read_status(const JsonValue& value) {
  JsonValue v = value;
  if (v.is_object()) {
    if (!missing(v, "hub_mode")) v["hub_mode"] = std::string(wire_name(lenient_sorvane_mode(v["hub_mode"])));
    settle_member_node(v, "builtin_node");
    settle_member_node(v, "effective_node");
    settle_member_node(v, "active_node");
    if (JsonValue* nodes = v.is_object() && v.contains("nodes") ? &v["nodes"] : nullptr; nodes && nodes->is_array()) {
      for (auto& node : *nodes) node = settle_node(node);
    }
  }
  return read<BrisleP2pStatus>(v);
}

SorvaneProbeResult read_probe_result(const JsonValue& value) {
  JsonValue v = value;
  if (v.is_object() && !missing(v, "hub_kind"))
    v["hub_kind"] = std::string(wire_name(lenient_sorvane_kind(v["hub_kind"])));
  return read<SorvaneProbeResult>(v);
}

BrisleLocalBootstrapDetection read_detection(const JsonValue& value) {
  return read<BrisleLocalBootstrapDetection>(value);
}

BrisleHostProbeResult read_host_probe_result(const JsonValue& value) {
  if (!value.is_object()) json::throw_invalid_type(value, "struct BrisleHostProbeResult");
  BrisleHostProbeResult r;
  if (const JsonValue* ok = member(value, "ok"); ok && !ok->is_null()) {
    const auto b = bool_value(*ok);
    if (!b) json::throw_invalid_type(*ok, "a boolean");
    r.ok = *b;
  }
  r.pool_key = text_or(value, "pool_key", "");
  r.peer_device_id = optional_text(value, "peer_device_id");
  r.peer_name = text_or(value, "peer_name", "");
  r.peer_os = text_or(value, "peer_os", "");
  r.peer_fingerprint = text_or(value, "peer_fingerprint", "");
  r.connection_path = text_or(value, "connection_path", "p2p");
  r.path_badge = text_or(value, "path_badge", "P2P");
  if (const JsonValue* rtt = member(value, "rtt_ms"); rtt && !rtt->is_null()) {
    const auto d = double_value(*rtt);
    if (!d) json::throw_invalid_type(*rtt, "a number");
    r.rtt_ms = *d;
  }
  return r;
}

JsonValue write_node(const BrisleP2pNodeConfig& node) { return write(node); }
JsonValue write_detection(const BrisleLocalBootstrapDetection& detection) { return write(detection); }

std::vector<BrisleP2pNodeConfig> custom_nodes(const BrisleP2pStatus& status) {
  std::vector<BrisleP2pNodeConfig> out;
  for (const auto& node : status.nodes) {
    if (!node.is_builtin && node.hub_kind == SorvaneKind::SelfHosted &&
        text::ascii_lower(node.id) != SorvaneConstants::kBuiltinHubId)
      out.push_back(node);
  }
  return out;
}

bool builtin_hub_configured(const BrisleP2pStatus& status) {
  if (!status.builtin_node) return true;
  const std::string key(text::trim(status.builtin_node->server_pubkey_hex));
  return key.size() == 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool is_ready_for_cross_network(const BrisleP2pStatus& status) {
  switch (status.hub_mode) {
    case SorvaneMode::BuiltIn: return builtin_hub_configured(status);
    case SorvaneMode::DirectOnly: return false;
    case SorvaneMode::SelfHosted: break;
  }
  return status.effective_node || status.active_node || status.configured;
}

bool is_relay_path(std::string_view connection_path) {
  const std::string p = text::ascii_lower(text::trim(connection_path));
  return p == "relay_quic" || p == "relay_udp" || p == "relay" || p == "relay_tcp443" || p == "wss_443" ||
         p == "tcp443";
}

}  // namespace quarrin::app::peer
