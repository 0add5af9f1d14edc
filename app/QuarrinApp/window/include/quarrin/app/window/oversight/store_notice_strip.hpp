#pragma once
// The workspace's strip for what quarrin-core found another program changed in its store while it
// ran: the hosts it keeps at safer values, the file it put back, the audit log changed. Shown
// until the person closes it, and again when more is found.
#include <QFrame>

#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"

class QLabel;
class QPushButton;

namespace quarrin::app {

class StoreNoticeStrip : public QFrame {
 public:
  StoreNoticeStrip(ViewContext& context, QWidget* parent);
  QString text() const;

 private:
  void apply();
  ViewContext& context_;
  QLabel* text_;
  QPushButton* audit_;
  QPushButton* close_;
  Refresher refresher_;
};

}  // namespace quarrin::app
