/*
 * Gives each launch record a Desc specialisation with its name and a `fields` function, so that
 * code handling records can be written once as a visitor instead of once per record.
 * `Desc<T>::fields` calls the visitor once per listed member, passing the key and a reference to
 * the member itself, so a visitor can read it or, if the record is not const, change it. With
 * Record and IsOptional a visitor can tell nested records and optional members apart and descend
 * through the same call. Nothing is stored here; the lists alone fix the order of the visits.
 */
#pragma once
// The keys of every launch record in declaration order: the one list that the text writers,
// the JSON value writer, the reader and the wiper walk. `io(key, field)` visits one field;
// `R` is the record, const for the writers.
#include <string_view>

#include "quarrin/launch/records.hpp"

namespace quarrin::launch::detail {

// Declared without a body, so using a type that has no specialisation below fails to compile, and
// Record can test for one.
template <class R>
struct Desc;

template <>
struct Desc<LaunchSshWireSpec> {
  static constexpr std::string_view name = "struct LaunchSshWireSpec";
  // `R` is deduced, so one list serves const and mutable records. A member left out of it goes
  // unseen by every visitor, the wiper included, so a new member needs its line here too.
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io("display_name", r.display_name);
    io("hostname", r.hostname);
    io("port", r.port);
    io("username", r.username);
    io("password", r.password);
    io("private_key_path", r.private_key_path);
    io("passphrase", r.passphrase);
    io("jump_spec", r.jump_spec);
    io("proxy_type", r.proxy_type);
    io("proxy_addr", r.proxy_addr);
    io("open_sftp_panel", r.open_sftp_panel);
    io("initial_sftp_path", r.initial_sftp_path);
    io("badge_label", r.badge_label);
  }
};

template <>
struct Desc<LaunchRdpWireSpec> {
  static constexpr std::string_view name = "struct LaunchRdpWireSpec";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io("display_name", r.display_name);
    io("hostname", r.hostname);
    io("port", r.port);
    io("username", r.username);
    io("password", r.password);
    io("domain", r.domain);
    io("gateway_hostname", r.gateway_hostname);
    io("gateway_port", r.gateway_port);
    io("gateway_username", r.gateway_username);
    io("gateway_password", r.gateway_password);
    io("gateway_domain", r.gateway_domain);
    io("gateway_usage_method", r.gateway_usage_method);
    io("gateway_access_token", r.gateway_access_token);
    io("load_balance_info", r.load_balance_info);
    io("pcb", r.pcb);
    io("preconnection_id", r.preconnection_id);
    io("alternate_shell", r.alternate_shell);
    io("shell_working_directory", r.shell_working_directory);
    io("width", r.width);
    io("height", r.height);
    io("enable_clipboard", r.enable_clipboard);
    io("enable_audio", r.enable_audio);
    io("color_depth", r.color_depth);
    io("security_mode", r.security_mode);
    io("proxy_type", r.proxy_type);
    io("proxy_addr", r.proxy_addr);
    io("badge_label", r.badge_label);
  }
};

template <>
struct Desc<LaunchBrisleWireSpec> {
  static constexpr std::string_view name = "struct LaunchBrisleWireSpec";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io("display_name", r.display_name);
    io("action", r.action);
    io("target_kind", r.target_kind);
    io("device_id", r.device_id);
    io("code", r.code);
    io("direct_addr", r.direct_addr);
    io("passcode", r.passcode);
    io("preferred_shell", r.preferred_shell);
    io("target_host", r.target_host);
    io("target_port", r.target_port);
    io("badge_label", r.badge_label);
    io("hub_node_id", r.hub_node_id);
  }
};

template <>
struct Desc<LaunchLocalCommandWireSpec> {
  static constexpr std::string_view name = "struct LaunchLocalCommandWireSpec";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io("display_name", r.display_name);
    io("executable", r.executable);
    // This member is a list, so a visitor must accept a sequence of texts besides single values.
    io("arguments", r.arguments);
    io("display_command", r.display_command);
    io("working_directory", r.working_directory);
    io("hold_on_exit", r.hold_on_exit);
    io("badge_label", r.badge_label);
  }
};

template <>
struct Desc<LaunchSocketWireRequest> {
  static constexpr std::string_view name = "struct LaunchSocketWireRequest";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io("version", r.version);
    io("origin", r.origin);
    io("caller_name", r.caller_name);
    io("caller_pid", r.caller_pid);
    io("dialect", r.dialect);
    io("kind", r.kind);
    io("url", r.url);
    io("file_path", r.file_path);
    // The four members from here on are themselves described records, held as optionals; a visitor
    // has to unwrap each one before it can recurse.
    io("ssh", r.ssh);
    io("rdp", r.rdp);
    io("brisle", r.brisle);
    io("local_command", r.local_command);
  }
};

// False, not an error, for a type without a Desc. `Desc<const X>` matches no specialisation, so
// strip const before asking.
template <class T>
concept Record = requires {
  Desc<T>::name;
};

template <class T>
struct IsOptional : std::false_type {};
// Matches the exact type only: a const optional or a reference to one falls back to the false case
// above.
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace quarrin::launch::detail
