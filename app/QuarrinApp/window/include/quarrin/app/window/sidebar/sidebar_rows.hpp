#pragma once
// How the sidebar's rows are drawn: section captions, the local terminal card, folder rows, host
// rows (status mark, protocol icon, name with its badges over the address, the environment badge
// that a round play button replaces under the pointer), and the empty-filter message. What each
// row shows comes from the sidebar's item model; names and addresses are drawn as plain text.
#include <QRect>
#include <QStyledItemDelegate>

namespace quarrin::app::sidebar {
class SidebarModel;
}

namespace quarrin::app {

class LanguageStore;

class SidebarRowDelegate : public QStyledItemDelegate {
 public:
  // Rows are inset by this much on both sides of the list.
  static constexpr int kListInset = 8;

  SidebarRowDelegate(sidebar::SidebarModel& model, LanguageStore& language, QObject* parent = nullptr);

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

  // The round play button of a host row or the local card within the row's rectangle (it takes
  // clicks only while the pointer is over the row); an empty rectangle for other rows.
  QRect play_button_rect(const QRect& row_rect, const QModelIndex& index) const;
  // The spinner's phase, advanced by the view while a host is connecting.
  void set_spinner_phase(int degrees) noexcept { spinner_phase_ = degrees; }

 private:
  sidebar::SidebarModel& model_;
  LanguageStore& language_;
  int spinner_phase_ = 0;
};

}  // namespace quarrin::app
