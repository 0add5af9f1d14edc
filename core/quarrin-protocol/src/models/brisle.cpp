// Readers and writers of peer-desktop, hub node and hub mode records.
#include "descriptions.hpp"

namespace quarrin::protocol {

using detail::OrderedValue;
using detail::read_record;
using detail::Value;
using detail::write_record;

// Each decode is a full specialization of a template declared elsewhere, so its signature has to
// match that declaration. The body only picks the record type: read_record takes the keys and
// fallbacks from Desc of that type, and p chooses between the application's rules and the
// daemon's.
template <>
BrisleHostConfig decode<BrisleHostConfig>(const Value& v, const Profile& p) {
  return read_record<BrisleHostConfig>(v, p);
}
template <>
BrisleP2pNodeConfig decode<BrisleP2pNodeConfig>(const Value& v, const Profile& p) {
  return read_record<BrisleP2pNodeConfig>(v, p);
}
// Read here but given no encode below, unlike the other records of this group; its code and
// passcode go through io.secret in its description.
template <>
BrisleQuickConnectParams decode<BrisleQuickConnectParams>(const Value& v, const Profile& p) {
  return read_record<BrisleQuickConnectParams>(v, p);
}
template <>
BrislePoolEntry decode<BrislePoolEntry>(const Value& v, const Profile& p) {
  return read_record<BrislePoolEntry>(v, p);
}
template <>
BrisleP2pStatus decode<BrisleP2pStatus>(const Value& v, const Profile& p) {
  return read_record<BrisleP2pStatus>(v, p);
}
template <>
BrisleLocalBootstrapDetection decode<BrisleLocalBootstrapDetection>(const Value& v, const Profile& p) {
  return read_record<BrisleLocalBootstrapDetection>(v, p);
}
// The encode functions are plain overloads, so the argument's type picks the record, while decode
// has to be told its type by name.
Value encode(const BrisleHostConfig& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const BrisleP2pNodeConfig& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const BrislePoolEntry& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const BrisleP2pStatus& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const BrisleLocalBootstrapDetection& r, const Profile& p) { return write_record<Value>(r, p); }

// Takes no profile: the text has the daemon's form whoever calls it. OrderedValue in place of
// Value lets the keys follow the order in which Desc<BrisleP2pNodeConfig>::fields names them.
std::string encode_text(const BrisleP2pNodeConfig& node) {
  return detail::dump(write_record<OrderedValue>(node, Profile::daemon()), -1);
}

template <>
SorvaneSetModeParams decode<SorvaneSetModeParams>(const Value& v, const Profile& p) {
  return read_record<SorvaneSetModeParams>(v, p);
}
template <>
SorvaneProbeParams decode<SorvaneProbeParams>(const Value& v, const Profile& p) {
  return read_record<SorvaneProbeParams>(v, p);
}
template <>
SorvaneProbeResult decode<SorvaneProbeResult>(const Value& v, const Profile& p) {
  return read_record<SorvaneProbeResult>(v, p);
}
Value encode(const SorvaneSetModeParams& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const SorvaneProbeParams& r, const Profile& p) { return write_record<Value>(r, p); }
Value encode(const SorvaneProbeResult& r, const Profile& p) { return write_record<Value>(r, p); }

}  // namespace quarrin::protocol
