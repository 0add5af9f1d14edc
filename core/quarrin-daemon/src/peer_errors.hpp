#pragma once
// Peer failures as the daemon hands them on: RPC errors for the methods the bridge answers
// itself, SSH engine errors for everything the SSH engine drives, with guidance for refused
// tunnels by port, peer system and target.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quarrin/lanthe/peer_error.hpp"
#include "quarrin/protocol/rpc.hpp"
#include "quarrin/ssh/error.hpp"

namespace quarrin::daemon {

protocol::RpcError lanthe_err_to_rpc_with_os(const lanthe::LantheError& error, bool rdp, peer::OsKind os);
ssh::SshError lanthe_err_to_ssh_with_os(const lanthe::LantheError& error, bool rdp, peer::OsKind os);
// Both forms: the window reads its language, an agent and the audit log English.
text::PersonText enrich_brisle_tunnel_refused_message(std::string_view host, std::uint16_t port, peer::OsKind os,
                                                      const text::PersonText& message, bool rdp);
text::PersonText format_loopback_only_guidance(std::string_view host, std::uint16_t port,
                                               const text::PersonText& message);
// Remote file content as editor text; a NUL byte or bytes that are not UTF-8 (a character cut at
// the end of a read that stopped at its limit excepted: it is dropped) are refused with an
// sftp_error whose data flags the file as binary and names the path.
std::string decode_brisle_utf8_or_binary_error(std::string_view content, bool tail_may_be_cut, std::string_view path);
// ":port", "[v6]:port" or "host:port".
std::string format_endpoint(std::string_view host, std::uint16_t port);

namespace detail {

// Gives up a step the SSH engine drives with its SshError.
[[noreturn]] inline void fail(ssh::SshError e) { throw ssh::SshException(std::move(e)); }

// `s` without ASCII white space at either end, as a copy.
inline std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace detail

}  // namespace quarrin::daemon
