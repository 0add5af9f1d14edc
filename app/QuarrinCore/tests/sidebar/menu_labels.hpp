#pragma once
// A host menu as the labels it shows, "--" for each separator: what the menu tests compare.
#include <string>
#include <vector>

#include "quarrin/app/sidebar/menus.hpp"

namespace quarrin::app::sidebar::menu_labels {

inline std::vector<std::string> labels(const std::vector<HostMenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.action == HostMenuAction::Separator ? "--" : e.label);
  return out;
}

}  // namespace quarrin::app::sidebar::menu_labels
