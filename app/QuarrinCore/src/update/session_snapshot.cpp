/*
 * Counts what is still running, so that it can be told to the user as one line of text. The
 * store's session map, transfer list and forward count go through snapshot_of, which sorts them
 * into categories, and make, which clamps the totals. summary then turns a snapshot into Chinese
 * or English text.
 */
#include "quarrin/app/update/session_snapshot.hpp"

#include <algorithm>

#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/store/app_store.hpp"

namespace quarrin::app::update {

using protocol::HostEnv;
using protocol::HostProtocol;
using protocol::SessionState;

ActiveSessionSnapshot ActiveSessionSnapshot::make(std::int64_t ssh, std::int64_t rdp, std::int64_t sftp,
                                                  std::int64_t forwards, std::int64_t local,
                                                  std::int64_t production_ssh, std::int64_t production_rdp) {
  // Negative counts become 0, so a count of -1 reads as nothing running.
  const auto c = [](std::int64_t v) { return std::max<std::int64_t>(0, v); };
  return {c(ssh), c(rdp), c(sftp), c(forwards), c(local), c(production_ssh), c(production_rdp)};
}

// Categories with a zero count are left out, and the result is empty when nothing runs. Two SSH
// sessions, one of them production, and three forwards give "2 active SSH session(s) (1 PROD), 3
// active port forward tunnel(s)".
std::string ActiveSessionSnapshot::summary(bool zh) const {
  std::vector<std::string> parts;
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  if (ssh > 0) {
    std::string p = n(ssh) + (zh ? " 个活动 SSH 会话" : " active SSH session(s)");
    // The production count is a part of the SSH count, not an addition to it, so it appears only
    // inside that entry.
    if (production_ssh > 0)
      p += zh ? "（含 " + n(production_ssh) + " 个 PROD 生产环境）" : " (" + n(production_ssh) + " PROD)";
    parts.push_back(std::move(p));
  }
  if (rdp > 0) {
    std::string p = n(rdp) + (zh ? " 个活动 RDP 会话" : " active RDP session(s)");
    if (production_rdp > 0)
      p += zh ? "（含 " + n(production_rdp) + " 个 PROD 生产环境）" : " (" + n(production_rdp) + " PROD)";
    parts.push_back(std::move(p));
  }
  if (port_forwards > 0)
    parts.push_back(n(port_forwards) + (zh ? " 个活动端口转发隧道" : " active port forward tunnel(s)"));
  if (sftp_transfers > 0)
    parts.push_back(n(sftp_transfers) + (zh ? " 个进行中的 SFTP 传输" : " in-progress SFTP transfer(s)"));
  if (local_terminals > 0)
    parts.push_back(n(local_terminals) + (zh ? " 个本地终端会话" : " local terminal session(s)"));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += zh ? "、" : ", ";
    out += parts[i];
  }
  return out;
}

ActiveSessionSnapshot snapshot_of(const std::map<std::uint32_t, protocol::SessionInfo>& sessions,
                                  const std::vector<protocol::SftpTransferProgress>& transfers,
                                  std::int64_t active_forwards) {
  std::int64_t ssh = 0, rdp = 0, local = 0, prod_ssh = 0, prod_rdp = 0, sftp = 0;
  for (const auto& [id, s] : sessions) {
    // Ended and failed sessions may still be in the map, but they no longer count. Every other
    // state does, including one that is still connecting.
    if (s.state == SessionState::Disconnected || s.state == SessionState::Error) continue;
    // Tested before the protocol, so a local terminal is never counted as SSH or production. The
    // id range is half-open: kPendingSessionIdBase itself lies outside it.
    if (s.host_id == local_terminal::kHostId ||
        (id >= local_terminal::kSessionIdBase && id < local_terminal::kPendingSessionIdBase)) {
      ++local;
    } else if (s.protocol == HostProtocol::Rdp) {
      ++rdp;
      if (s.host_env == HostEnv::Prod) ++prod_rdp;
    } else {
      // Every protocol other than Rdp is counted as SSH.
      ++ssh;
      if (s.host_env == HostEnv::Prod) ++prod_ssh;
    }
  }
  // A transfer counts until it is marked completed or carries an error.
  for (const auto& t : transfers)
    if (!t.completed && !t.error) ++sftp;
  return ActiveSessionSnapshot::make(ssh, rdp, sftp, active_forwards, local, prod_ssh, prod_rdp);
}

ActiveSessionSnapshot active_session_snapshot(const AppStore& store) {
  return snapshot_of(*store.sessions, *store.sftp_transfer_store.transfers,
                     *store.port_forward_status_store.active_count);
}

}  // namespace quarrin::app::update
