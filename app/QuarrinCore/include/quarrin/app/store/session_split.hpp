#pragma once
// Splitting a pane in two and duplicating a tab, each filling its new pane with a session of the
// kind asked for: nothing, a local shell, a new daemon session of a saved host, or a copy of an
// unsaved SSH or peer-desktop target taken from a session that shows it (its kept spec and
// secrets copied to the new session).
//
// The new pane appears at once (with a placeholder where a daemon open follows) and becomes the
// tab's active pane. After each wait the open checks that its pane is still there and its attempt
// still owns the placeholder; a late answer never brings back a closed pane, and a daemon session
// opened for a pane that is gone is closed again at once.
//
// A local shell split from a remote pane starts in the user's home directory: a directory that a
// remote server reported never chooses where a local shell starts. From a local pane the new
// shell starts where that one is.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"

namespace quarrin::app {

class AppStore;

class SessionSplitter {
 public:
  static constexpr double kRatio = 0.5;

  explicit SessionSplitter(AppStore& store);

  // The new pane's id; none when the tab or pane is unknown, or when the new pane was given up
  // while its session opened. Throws only a local shell's start failure (the tree unchanged).
  boost::asio::awaitable<std::optional<Uuid>> split_pane(Uuid tab_id, Uuid pane_id, SplitAxis axis,
                                                         std::optional<std::string> host_id, std::uint16_t cols,
                                                         std::uint16_t rows);
  // The target of the tab's active session opened once more in a new tab right after it. Throws
  // session_not_found ("Tab not found") for an unknown tab, and what the open throws.
  boost::asio::awaitable<SessionInfo> duplicate_tab(Uuid tab_id, std::uint16_t cols, std::uint16_t rows);

 private:
  struct Split;
  boost::asio::awaitable<std::optional<Uuid>> open_into(Split split);

  AppStore& store_;
};

}  // namespace quarrin::app
