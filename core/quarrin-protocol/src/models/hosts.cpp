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

}  // namespace quarrin::protocol
