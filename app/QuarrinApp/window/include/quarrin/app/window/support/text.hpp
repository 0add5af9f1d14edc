#pragma once
// What nearly every view needs for its text: the models' UTF-8 strings as Qt's (a std::string, a
// view or a literal), and the application's font (or the monospaced one) at a size in pixels.
#include <QFont>
#include <QString>
#include <string_view>

namespace quarrin::app {

inline QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Rounded to whole pixels.
QFont font_px(double px, int weight = QFont::Normal, bool mono = false);

}  // namespace quarrin::app
