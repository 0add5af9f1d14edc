#pragma once
// One line of plain text that, given less room than it needs, shows its first and last letters
// with an ellipsis between them ("smok…ging": both ends of a host's name tell hosts apart), never
// fewer than one letter at each end. It asks for its whole width and gives way down to that
// least; its text() is what it shows, its accessible name the whole text.
#include <QLabel>
#include <QString>

namespace quarrin::app {

class MiddleElidedLabel : public QLabel {
 public:
  explicit MiddleElidedLabel(QWidget* parent);
  void set_full_text(const QString& text);
  const QString& full_text() const noexcept { return full_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(class QResizeEvent* e) override;

 private:
  QString least() const;
  QString elided(int room) const;
  void show_for_width();

  QString full_;
};

}  // namespace quarrin::app
