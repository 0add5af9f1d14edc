#pragma once
// What an empty pane shows: a local terminal, or one of the saved hosts (or, with none saved, a
// button to add one), opened into this pane. Main thread only.
#include <QWidget>
#include <string>
#include <vector>

#include "quarrin/app/records/records.hpp"

class QLabel;
class QPushButton;
class QScrollArea;

namespace quarrin::app {

class TerminalPaneView;

namespace pane_detail {

class EmptyPanePicker : public QWidget {
 public:
  explicit EmptyPanePicker(TerminalPaneView& pane);
  void refresh();

 private:
  static QPushButton* row_button(QWidget* parent);
  QPushButton* host_row(const HostItem& host, QWidget* parent);

  TerminalPaneView& pane_;
  QLabel* title_;
  QPushButton* local_;
  QLabel* local_label_;
  QPushButton* add_host_;
  QScrollArea* list_;
  std::vector<std::string> shown_ids_;
};

}  // namespace pane_detail
}  // namespace quarrin::app
