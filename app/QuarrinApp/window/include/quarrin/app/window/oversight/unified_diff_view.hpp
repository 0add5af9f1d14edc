#pragma once
// A unified diff, one row per line with its number: hunk headers luminous on teal, file headers
// muted, added lines green on green, removed lines light red on crimson, the rest frost. Lines are
// never wrapped or cut: the view scrolls both ways. Only the rows in view are laid out and
// painted, so the daemon's largest preview (1 MiB) opens and scrolls at once. Rows are selected
// with the mouse (or Ctrl+A) and copied with Ctrl+C or the context menu.
#include <QAbstractScrollArea>
#include <memory>
#include <optional>
#include <utility>

#include "quarrin/app/oversight/diff_document.hpp"

namespace quarrin::app {

class UnifiedDiffView : public QAbstractScrollArea {
 public:
  explicit UnifiedDiffView(QWidget* parent = nullptr);
  void set_diff(std::string text);
  const oversight::DiffDocument& document() const noexcept { return document_; }
  int row_height() const noexcept { return row_height_; }
  // The rows the last paint drew (tests).
  std::pair<std::size_t, std::size_t> last_painted_rows() const noexcept { return painted_; }
  // The selected rows' text, joined by line feeds.
  QString selected_text() const;
  void select_all();

 protected:
  void paintEvent(class QPaintEvent* e) override;
  void resizeEvent(class QResizeEvent* e) override;
  void mousePressEvent(class QMouseEvent* e) override;
  void mouseMoveEvent(class QMouseEvent* e) override;
  void keyPressEvent(class QKeyEvent* e) override;
  void contextMenuEvent(class QContextMenuEvent* e) override;

 private:
  void update_scroll_ranges();
  std::optional<std::size_t> row_at(int y) const;
  void copy_selection() const;

  oversight::DiffDocument document_;
  QFont font_, number_font_;
  int row_height_ = 18;
  int char_width_ = 7;
  int content_width_ = 0;
  std::optional<std::pair<std::size_t, std::size_t>> selection_;  // anchor, end
  std::pair<std::size_t, std::size_t> painted_{0, 0};
};

}  // namespace quarrin::app
