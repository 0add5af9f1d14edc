#pragma once
// What quitting for an update would cut: live SSH and RDP sessions, SFTP transfers, port forwards
// and local shells, with the production ones counted apart. An immutable value, taken from the
// store on the main thread and usable anywhere after.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quarrin/protocol/models/session.hpp"
#include "quarrin/protocol/models/sftp.hpp"

namespace quarrin::app {
class AppStore;
}

namespace quarrin::app::update {

struct ActiveSessionSnapshot {
  std::int64_t ssh = 0, rdp = 0, sftp_transfers = 0, port_forwards = 0, local_terminals = 0;
  std::int64_t production_ssh = 0, production_rdp = 0;

  // Negative counts are stored as 0.
  static ActiveSessionSnapshot make(std::int64_t ssh, std::int64_t rdp, std::int64_t sftp, std::int64_t forwards,
                                    std::int64_t local, std::int64_t production_ssh, std::int64_t production_rdp);
  std::int64_t production_session_count() const noexcept { return production_ssh + production_rdp; }
  bool has_active_remote_work() const noexcept { return ssh > 0 || rdp > 0 || sftp_transfers > 0 || port_forwards > 0; }
  bool has_any_active_sessions() const noexcept { return has_active_remote_work() || local_terminals > 0; }
  std::int64_t total_active_count() const noexcept {
    return ssh + rdp + sftp_transfers + port_forwards + local_terminals;
  }
  // "3 active SSH session(s) (1 PROD), 2 in-progress SFTP transfer(s)"; empty with nothing live.
  std::string summary(bool is_chinese) const;
  friend bool operator==(const ActiveSessionSnapshot&, const ActiveSessionSnapshot&) = default;
};

ActiveSessionSnapshot snapshot_of(const std::map<std::uint32_t, protocol::SessionInfo>& sessions,
                                  const std::vector<protocol::SftpTransferProgress>& transfers,
                                  std::int64_t active_forwards);
ActiveSessionSnapshot active_session_snapshot(const AppStore& store);

}  // namespace quarrin::app::update
