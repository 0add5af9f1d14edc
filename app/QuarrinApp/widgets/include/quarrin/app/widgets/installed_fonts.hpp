#pragma once
// The installed fonts as fontconfig knows them (the fonts of the system and those this process
// added): the one layer the terminal's font lookup and the font menus read them through.
// Blocking; any thread.
#include <optional>
#include <string>
#include <vector>

namespace quarrin::app::installed_fonts {

// The first family name of every face (later names are localised aliases), in face order;
// with `monospace_only`, only faces whose spacing is monospace, colour (emoji) fonts left out.
// Repeats are kept.
std::vector<std::string> families(bool monospace_only);

struct Face {
  std::string family;
  std::string style;
};
// The face whose PostScript name is exactly `postscript_name`, if one is installed.
std::optional<Face> face_with_postscript_name(const std::string& postscript_name);

}  // namespace quarrin::app::installed_fonts
