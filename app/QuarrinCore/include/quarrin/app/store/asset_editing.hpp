#pragma once
// The one path by which the application changes saved assets: folders, hosts (with their
// secrets in the keyring), quick commands, highlight sets, and hosts imported from an OpenSSH
// client configuration. Each operation asks the daemon, then puts the daemon's record in place
// in the store's list (the first element with its id replaced, else appended; nothing sorted:
// the next asset refresh brings the daemon's order back) and tells sync once.
//
// Failures are thrown as received, with the lists unchanged; none of these writes last_error.
// A host's secret goes to the keyring before the daemon hears of the host; when the daemon then
// refuses, a keyring item made for this save is deleted again, so no secret is left behind
// under a reference that no host carries.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/keyring/credential.hpp"
#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

class AppStore;

class AssetEditor {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(30);

  explicit AssetEditor(AppStore& store);

  boost::asio::awaitable<FolderItem> create_folder(std::string name, std::optional<std::string> parent_id,
                                                   std::int64_t sort_order);
  boost::asio::awaitable<FolderItem> update_folder(std::string id, std::string name,
                                                   std::optional<std::string> parent_id, std::int64_t sort_order);
  // Hosts that pointed to the folder stay as they are here (the daemon decides their fate).
  boost::asio::awaitable<void> delete_folder(std::string id);

  // Creates (no id) or updates the host; a given secret is stored first under the host's keyring
  // reference (a new one when it has none). A save the daemon refuses, or one abandoned (the
  // call cancelled), leaves the keyring as it was: the reference's old secret, or no item.
  // Sessions of the host and single-pane tabs showing them take its new name. RDP hosts are never
  // open to AI agents, whatever the input says.
  boost::asio::awaitable<HostItem> upsert_host(UpsertHostInput input, std::optional<CredentialSecret> secret);
  // Pins (or, with a blank fingerprint, unpins) an RDP server's or gateway's certificate.
  // Hosts saved before proxy passwords were kept apart: each password written into a proxy
  // address goes to the keyring and the address is saved without it. Failures are logged and
  // tried again at the next load.
  boost::asio::awaitable<void> move_proxy_passwords_to_keyring();
  // The host's setting that lets its sessions put text on the local clipboard (OSC 52).
  boost::asio::awaitable<HostItem> set_host_clipboard_write(std::string host_id, bool allowed);
  boost::asio::awaitable<HostItem> update_host_trusted_rdp_cert(std::string host_id, std::string sha256,
                                                                bool is_gateway);
  // The host, its port forwards and their statuses, its RDP sessions (closed) with their
  // certificate questions, and its keyring item all go. Nothing is thrown once the daemon
  // deleted the host.
  boost::asio::awaitable<void> delete_host(std::string id);
  // pending_rdp_cert_prompt follows the RDP manager's first queued question.
  void sync_pending_rdp_cert_prompt();

  boost::asio::awaitable<QuickCommandItem> upsert_quick_command(QuickCommandItem item);
  boost::asio::awaitable<void> delete_quick_command(std::string id);
  boost::asio::awaitable<HighlightSetItem> upsert_highlight_set(HighlightSetItem set);
  boost::asio::awaitable<void> delete_highlight_set(std::string id);

  // The daemon parses the configuration (`content` when given, else the file at `path`) and
  // creates the hosts; they join the list. Imported hosts carry no secrets.
  boost::asio::awaitable<std::vector<HostItem>> import_ssh_config(std::optional<std::string> path,
                                                                  std::optional<std::string> content,
                                                                  std::optional<std::string> folder_id);

 private:
  void assets_mutated() const;

  AppStore& store_;
};

}  // namespace quarrin::app
