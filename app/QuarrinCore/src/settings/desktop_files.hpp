#pragma once
// The files an install puts into the XDG data folders, as the build read them.
#include <string_view>

namespace quarrin::app::desktop_files {

extern const std::string_view kDesktopEntry;  // quarrin.desktop, with "Exec=Quarrin %U"
extern const std::string_view kMimeTypes;     // mime/packages/quarrin.xml
extern const std::string_view kIcon;          // icons/hicolor/scalable/apps/quarrin.svg

}  // namespace quarrin::app::desktop_files
