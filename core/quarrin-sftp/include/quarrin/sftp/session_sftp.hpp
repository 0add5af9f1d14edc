#pragma once
// A session's SFTP clients: the primary one on the session's own connection and the bulk one on
// a dedicated second connection through the same chain, each cached per connect generation and
// opened once however many callers need it at once; which of them an operation gets; and when a
// failure drops one.
//
//   ssh::SessionSftpAccess session(registry.get_session(id).ssh());
//   auto sel = co_await select_sftp_for_op(session, /*prefer_bulk=*/true);
//   try {
//     co_return co_await sel.client->list(path);
//   } catch (const ssh::SshException& e) {
//     maybe_invalidate_sftp(session, sel.generation, e.error(), sel.used_bulk);
//     throw;
//   }
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/credential_provider.hpp"
#include "quarrin/ssh/error.hpp"

namespace quarrin::ssh {
class SessionSftpAccess;
class HostKeyVerifier;
}  // namespace quarrin::ssh

namespace quarrin::sftp {

class SftpClient;
using SftpClientRef = std::shared_ptr<SftpClient>;

struct SftpSelection {
  SftpClientRef client;
  bool used_bulk = false;  // the client came from the bulk slot
  std::uint64_t generation = 0;
};

// The primary client of the session's current generation, opened when there is none (one open
// per generation; concurrent callers wait for it). Errors: those of the session's handle
// lookup; Cancelled "session state changed while acquiring/waiting for/opening SFTP subsystem",
// "stale SFTP subsystem request superseded by newer generation", "stale SFTP subsystem open
// superseded by newer generation"; the open's own (a waiter gets the leader's as Sftp).
rt::awaitable<std::pair<SftpClientRef, std::uint64_t>> sftp_client_with_gen(ssh::SessionSftpAccess session);

// The bulk client: on the dedicated connection (opened within min(connect_timeout, 10 s)) when
// it can be had, else the primary client with `used_bulk` false, and for the rest of the
// generation without trying again.
rt::awaitable<SftpSelection> bulk_sftp_client_with_gen(ssh::SessionSftpAccess session,
                                                       std::chrono::nanoseconds connect_timeout,
                                                       std::shared_ptr<ssh::CredentialProvider> credentials,
                                                       std::shared_ptr<ssh::HostKeyVerifier> verifier);

// With `prefer_bulk`, a live bulk client of the current generation when one exists (never
// opened here); otherwise the primary client.
rt::awaitable<SftpSelection> select_sftp_for_op(ssh::SessionSftpAccess session, bool prefer_bulk);

// Drops the client of `generation` (bulk or primary, as used) when `error` says its transport
// broke; it is closed in the background. A client of another generation stays.
void maybe_invalidate_sftp(const ssh::SessionSftpAccess& session, std::uint64_t generation, const ssh::SshError& error,
                           bool used_bulk);

// Whether `error` means the SFTP client's channel or connection is broken: every timeout,
// disconnect, I/O and protocol error; an SFTP error by its text (a missing path or a refusal
// never, an "eof", "closed", "channel", ... anywhere in it, quoted path included, yes).
bool is_sftp_transport_error(const ssh::SshError& error);

}  // namespace quarrin::sftp
