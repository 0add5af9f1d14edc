#pragma once
// The quick switcher's overlay for one presentation: a dimmed backdrop over the whole window and,
// near its top, the panel with the search field, the peer card while the text names a peer
// desktop, the result list (or its empty state) and the key hints. While it is up it takes Return, keypad Enter, Escape, Up and Down from the whole window
// (an application event filter), except while the search field's input method composes or a modal
// dialog is up. Its logic is the switcher's model (quarrin/app/switcher/model.hpp); this
// view draws it and forwards keys and clicks.
#include <QWidget>
#include <cstdint>
#include <memory>

#include "quarrin/app/switcher/model.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QFrame;
class QLabel;
class QLineEdit;
class QListView;
class QToolButton;

namespace quarrin::app {

namespace switcher {
class SwitcherOpener;
}

class SwitcherRowModel;
class QuickSwitcherCard;

class QuickSwitcherView : public QWidget {
 public:
  QuickSwitcherView(ViewContext& context, switcher::SwitcherOpener& opener, QWidget* parent);
  ~QuickSwitcherView() override;

  // Closes the overlay (the host then removes this view).
  void dismiss();

  // For tests.
  const switcher::SwitcherState& state() const noexcept { return state_; }
  QLineEdit* search_field() const noexcept { return search_; }
  QListView* result_list() const noexcept { return list_; }
  QFrame* panel() const noexcept { return panel_; }
  QToolButton* split_toggle() const noexcept { return split_; }
  QString empty_state_text() const;
  QString footer_count_text() const;
  QString return_hint_text() const;
  QuickSwitcherCard* card() const noexcept { return card_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  bool handle_key(class QKeyEvent* e);
  void place_panel();
  void refresh();
  void retext();
  void place_search_hint();
  void selection_moved();
  void submit(std::optional<switcher::Submission> submission);
  void set_query(std::string text);
  bool split_held(Qt::KeyboardModifiers event_modifiers = Qt::NoModifier) const;
  void request_focus();
  void try_focus(bool final_attempt);

  ViewContext& context_;
  switcher::SwitcherOpener& opener_;
  switcher::SwitcherState state_;
  std::string shell_name_;
  std::map<std::string, std::string> folder_map_;
  QFrame* panel_;
  QLabel* icon_;
  QLineEdit* search_;
  // The field's grey hint, on two lines while it is empty: on one line the panel's width cut it.
  QLabel* search_hint_;
  QToolButton* clear_;
  QToolButton* split_;
  QToolButton* escape_;
  QuickSwitcherCard* card_;
  QListView* list_;
  SwitcherRowModel* model_;
  QWidget* empty_;
  QLabel* empty_text_;
  QWidget* placeholder_;
  QLabel* hint_nav_;
  QLabel* hint_return_;
  QLabel* hint_split_;
  QLabel* count_;
  bool composing_ = false;
  bool focus_pending_ = false;
  std::uint64_t handled_focus_request_ = 0;
  Refresher refresher_;
  Refresher sources_refresher_;
};

}  // namespace quarrin::app
