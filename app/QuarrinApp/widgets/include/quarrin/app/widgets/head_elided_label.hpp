#pragma once
// One line of text that keeps its end visible when cut (working directories, paths), in a
// monospaced font of the size and colour it is given.
#include <QColor>
#include <QString>
#include <QWidget>

namespace quarrin::app {

class HeadElidedLabel : public QWidget {
 public:
  HeadElidedLabel(int px, const QColor& colour, QWidget* parent);
  void set_text(const QString& text);
  const QString& text() const noexcept { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(class QPaintEvent* e) override;

 private:
  QColor colour_;
  QString text_;
};

}  // namespace quarrin::app
