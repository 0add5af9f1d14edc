#pragma once
// What the tab strip's views share: plain strings as Qt's, and fonts at a pixel size.
#include <QFont>
#include <QString>
#include <string>

namespace quarrin::app::tab_strip_detail {

inline QString q(const std::string& s) { return QString::fromStdString(s); }

// The application's font (or the monospaced one) at a size in pixels, rounded.
QFont font_px(double px, int weight = QFont::Normal, bool mono = false);

}  // namespace quarrin::app::tab_strip_detail
