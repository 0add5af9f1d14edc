/*
 * Stores the view's callbacks in public fields, in the order they come, so a test can drive a view
 * and then compare; directory changes and clipboard copies are ignored.
 */
#pragma once
// A view delegate that keeps what the view reports.
#include <string>
#include <utility>
#include <vector>

#include "quarrin/app/widgets/terminal_view.hpp"

namespace quarrin::app::testing {

struct RecordingDelegate : TerminalViewDelegate {
  std::string sent;
  std::vector<std::pair<int, int>> sizes;
  std::vector<std::string> titles;
  std::vector<std::string> links;
  int bells = 0;

  void size_changed(int cols, int rows) override { sizes.emplace_back(cols, rows); }
  void title_changed(const std::string& title) override { titles.push_back(title); }
  void current_directory_changed(const std::optional<std::string>&) override {}
  // Copies the bytes and joins successive calls, so tests compare the whole output, not single
  // sends.
  void send(std::span<const std::uint8_t> bytes) override { sent.append(bytes.begin(), bytes.end()); }
  void bell() override { ++bells; }
  void clipboard_copy(std::span<const std::uint8_t>) override {}
  void open_link(const std::string& uri) override { links.push_back(uri); }
};

}  // namespace quarrin::app::testing
