#pragma once
// A tab's pill in the tab strip, painted from its model (tab_strip_model::PillModel).
#include <QWidget>
#include <chrono>
#include <optional>

#include "quarrin/app/workspace/tab_strip_model.hpp"

namespace quarrin::app {

class TabStripBar;

// Pills are tabs of a tab list for screen readers; called before the strip is first shown, so
// that no reader has met the strip's row as a plain panel.
void install_tab_accessibility();

// One tab's pill, painted from its model. A click selects, a double click duplicates, the close
// glyph closes, a right click opens the tab's menu.
class TabPill : public QWidget {
 public:
  TabPill(TabStripBar* bar, Uuid tab_id);
  void set_model(tab_strip_model::PillModel model);
  const tab_strip_model::PillModel& model() const noexcept { return model_; }
  const Uuid& tab_id() const noexcept { return tab_id_; }
  QSize sizeHint() const override;
  // The pill's width whole and compact (its launch badge and key hint left to its tooltip), and
  // which of the two it is drawn as.
  int width_for(bool compact) const;
  void set_compact(bool compact);
  QRect close_rect() const;
  // What a click and a right click do, for the accessibility actions too.
  void select();
  void show_menu();

 protected:
  void paintEvent(class QPaintEvent* e) override;
  void enterEvent(class QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(class QMouseEvent* e) override;
  void mouseReleaseEvent(class QMouseEvent* e) override;
  void mouseDoubleClickEvent(class QMouseEvent* e) override;
  void contextMenuEvent(class QContextMenuEvent* e) override;

 private:
  void handle_tap(int click_count);
  TabStripBar* bar_;
  Uuid tab_id_;
  tab_strip_model::PillModel model_;
  bool compact_ = false;
  bool hovered_ = false;
  bool pressed_close_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_tap_at_;
};

}  // namespace quarrin::app
