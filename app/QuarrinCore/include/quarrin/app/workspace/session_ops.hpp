#pragma once
// The store's session and tab operations as the window calls them (menus, welcome view, the
// resilience monitor). One seam, so the window does not depend on which store module provides an
// operation; an operation the store does not offer yet throws NotAvailable, which the caller
// shows like any other failure.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"

namespace quarrin::app {

class AppStore;

class WorkspaceSessionOps {
 public:
  class NotAvailable : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  virtual ~WorkspaceSessionOps() = default;

  // A local shell (the user's login shell) in a new tab after `insert_after` (at the end when
  // none), or in the active pane. Throws when the shell cannot start.
  virtual SessionInfo open_local_session(bool in_new_tab, std::optional<std::string> working_directory,
                                         std::optional<Uuid> insert_after, std::uint16_t cols, std::uint16_t rows) = 0;
  virtual void select_tab(Uuid tab_id) = 0;
  // The pane goes and its session closes; the tab goes with its last pane.
  virtual boost::asio::awaitable<void> close_pane(Uuid tab_id, Uuid pane_id) = 0;
  virtual boost::asio::awaitable<std::optional<Uuid>> split_pane(Uuid tab_id, std::optional<Uuid> pane_id,
                                                                 SplitAxis axis, std::optional<std::string> host_id,
                                                                 std::uint16_t cols, std::uint16_t rows) = 0;
  virtual boost::asio::awaitable<SessionInfo> duplicate_tab(Uuid tab_id, std::uint16_t cols, std::uint16_t rows) = 0;
  // "sessions.probe_all" while the daemon is connected; nothing otherwise; never fails.
  virtual boost::asio::awaitable<void> probe_all_sessions() = 0;
};

// The operations over the store as it is today.
std::unique_ptr<WorkspaceSessionOps> make_store_session_ops(AppStore& store);

}  // namespace quarrin::app
