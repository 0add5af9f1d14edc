#pragma once
// One public-key request on a hop, shared by the key and agent methods. Brings in Asio.
//
// The hash of an RSA signature is ours to choose (rsa_hash.hpp): a request names it, and the
// accepted types allow only it. The server's announcement of its signature algorithms comes with
// its first packets after the key exchange, and the service request is answered only after it:
// every request here first waits for the "ssh-userauth" service.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <libssh/libssh.h>

#include "auth/rsa_hash.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/hop_call.hpp"

namespace quarrin::ssh::detail {

struct PublickeyReply {
  int rc = SSH_AUTH_ERROR;  // SSH_AUTH_SUCCESS, _DENIED, _PARTIAL or _ERROR
  bool sent = false;        // something went to the server; false: refused locally
  text::PersonText error;   // with SSH_AUTH_ERROR
};

// Calls `call(session)` on the hop until it stops answering "again", after the ssh-userauth
// service was granted and PUBLICKEY_ACCEPTED_TYPES set to `accepted_types`, with libssh steered
// to `rsa_hash` for an RSA key. The closure (and whatever it owns, such as a key) is destroyed
// on the hop thread.
template <class Call>
rt::awaitable<PublickeyReply> publickey_exchange(HopConnection& conn, std::string accepted_types, Call call,
                                                 std::optional<RsaHash> rsa_hash = std::nullopt) {
  HopConnection* c = &conn;
  auto step = [c, types = std::move(accepted_types), call = std::move(call), configured = false, rsa_hash,
               before_call = std::optional<std::uint64_t>()]() mutable -> std::optional<PublickeyReply> {
    ssh_session s = c->session();
    auto failed = [&](text::PersonText error) {
      return PublickeyReply{SSH_AUTH_ERROR, before_call && c->sent_packets() != *before_call, std::move(error)};
    };
    if (!s) return failed(text::both("the connection is closed", "连接已关闭"));
    if (!configured) {
      configured = true;
      if (ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, types.c_str()) != SSH_OK)
        return failed(library_reason(ssh_get_error(s)));
    }
    const int service = ssh_service_request(s, "ssh-userauth");
    if (service == SSH_AGAIN) {
      if (c->transport_closed()) return failed(c->close_reason());
      return std::nullopt;
    }
    if (service != SSH_OK) return failed(library_reason(ssh_get_error(s)));
    if (!before_call) before_call = c->sent_packets();
    int rc;
    {
      RsaHashSteer steer(s, rsa_hash);
      rc = call(s);
    }
    if (rc == SSH_AUTH_AGAIN) {
      // libssh goes on answering "again" once the server has dropped the connection.
      if (!c->transport_closed()) return std::nullopt;
      return failed(c->close_reason());
    }
    PublickeyReply reply{rc, c->sent_packets() != *before_call || rc == SSH_AUTH_SUCCESS, {}};
    if (rc == SSH_AUTH_ERROR) reply.error = library_reason(ssh_get_error(s));
    return reply;
  };
  co_return co_await hop_drive(conn.hop(), std::move(step));
}

// The best RSA hash the server announced (nullopt: none), asked once the "ssh-userauth" service
// was granted, which the server does only after its announcement. A connection that fails
// meanwhile yields nullopt; the request that follows reports the failure.
inline rt::awaitable<std::optional<RsaHash>> server_rsa_hash(HopConnection& conn) {
  HopConnection* c = &conn;
  auto step = [c]() -> std::optional<std::optional<RsaHash>> {
    ssh_session s = c->session();
    if (!s) return std::optional<RsaHash>();
    const int service = ssh_service_request(s, "ssh-userauth");
    if (service == SSH_AGAIN && !c->transport_closed()) return std::nullopt;
    return announced_rsa_hash(c->server_sig_algs());
  };
  co_return co_await hop_drive(conn.hop(), std::move(step));
}

}  // namespace quarrin::ssh::detail
