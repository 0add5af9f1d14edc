// Readers and writers of hosts, credential secrets and ephemeral targets.
#include "descriptions.hpp"

namespace quarrin::protocol {

using detail::OrderedValue;
using detail::read_record;
using detail::Value;
using detail::write_record;

template <>
Host decode<Host>(const Value& v, const Profile& p) {
  return read_record<Host>(v, p);
}
template <>
UpsertHostInput decode<UpsertHostInput>(const Value& v, const Profile& p) {
  return read_record<UpsertHostInput>(v, p);
}
template <>
HostSummary decode<HostSummary>(const Value& v, const Profile& p) {
  return read_record<HostSummary>(v, p);
}
Value encode(const Host& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const UpsertHostInput& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const HostSummary& r, const Profile& p) { return write_record<Value>(r, p); }

std::string encode_text(const HostSummary& summary, int indent) {
  return detail::dump(write_record<OrderedValue>(summary, Profile::daemon()), indent);
}

std::string encode_text(std::span<const HostSummary> summaries, int indent) {
  OrderedValue list = OrderedValue::array();
  for (const auto& s : summaries) list.push_back(write_record<OrderedValue>(s, Profile::daemon()));
  return detail::dump(list, indent);
}

template <>
CredentialSecret decode<CredentialSecret>(const Value& v, const Profile& p) {
  return read_record<CredentialSecret>(v, p);
}

template <>
EphemeralHostSpec decode<EphemeralHostSpec>(const Value& v, const Profile& p) {
  return read_record<EphemeralHostSpec>(v, p);
}
template <>
OpenEphemeralSessionParams decode<OpenEphemeralSessionParams>(const Value& v, const Profile& p) {
  return read_record<OpenEphemeralSessionParams>(v, p);
}
template <>
RdpTunnelOpenEphemeralParams decode<RdpTunnelOpenEphemeralParams>(const Value& v, const Profile& p) {
  return read_record<RdpTunnelOpenEphemeralParams>(v, p);
}
template <>
RdpTunnelInfo decode<RdpTunnelInfo>(const Value& v, const Profile& p) {
  return read_record<RdpTunnelInfo>(v, p);
}
Value encode(const EphemeralHostSpec& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const RdpTunnelInfo& r, const Profile& p) { return write_record<Value>(r, p); }

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ProxyAddressParts split_proxy_password(std::string_view address) {
  ProxyAddressParts out;
  const auto scheme = address.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The last '@' ends the user part even past a '/': a password typed unencoded may hold '/',
  // '?' or '#', and no part of it may stay in the address.
  const auto at = address.substr(start).rfind('@');
  const std::size_t colon = at == std::string_view::npos ? std::string_view::npos : address.substr(start, at).find(':');
  if (colon == std::string_view::npos) {
    out.address = std::string(address);
    return out;
  }
  const std::string_view encoded = address.substr(start + colon + 1, at - colon - 1);
  SecretString password;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const int hi = encoded[i] == '%' && i + 2 < encoded.size() ? hex_digit(encoded[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(encoded[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      password.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      password.push_back(encoded[i]);
    }
  }
  out.address = std::string(address.substr(0, start + colon)) + std::string(address.substr(start + at));
  out.password = std::move(password);
  return out;
}

std::optional<std::string> proxy_keychain_ref(const nlohmann::json& extra) {
  if (!extra.is_object()) return std::nullopt;
  const auto it = extra.find(kProxyKeychainRefKey);
  if (it == extra.end() || !it->is_string()) return std::nullopt;
  const std::string& ref = it->get_ref<const std::string&>();
  if (ref.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return ref;
}

}  // namespace quarrin::protocol
