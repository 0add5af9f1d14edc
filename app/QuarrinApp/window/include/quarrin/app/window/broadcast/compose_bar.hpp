#pragma once
// The broadcast compose bar under the workspace's tabs: one command to many open sessions, behind
// the production guard, thin over quarrin/app/broadcast/model.hpp; made anew each time it is shown.
#include <QFrame>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QToolButton;

namespace quarrin::app {

class ComposeBar;
class ElidedLabel;

class ComposeBarView : public QFrame {
 public:
  ComposeBarView(ViewContext& context, QWidget* parent);
  ~ComposeBarView() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void apply();
  void rebuild_chips();
  void show_confirmation();
  ViewContext& context_;
  std::unique_ptr<ComposeBar> model_;
  QLabel* title_;
  QCheckBox* all_open_;
  QCheckBox* auto_enter_;
  QToolButton* close_;
  QWidget* chip_scroll_;
  QWidget* chips_;
  QHBoxLayout* chip_row_;
  QFrame* guard_strip_;
  ElidedLabel* guard_text_;
  QPlainTextEdit* editor_;
  QToolButton* send_;
  QWidget* alert_ = nullptr;
  std::vector<std::uint32_t> shown_chip_ids_;
  std::set<std::uint32_t> shown_selection_;
  bool production_ = false;
  Refresher refresher_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace quarrin::app
