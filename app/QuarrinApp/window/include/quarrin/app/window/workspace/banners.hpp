#pragma once
// The workspace's banners and its welcome view: the offline banner while quarrin-core is not
// reached, the notice of a quarrin-core that will not send this window its approvals (with its
// restart), the notice of a window started with code the loader was told to load into it (LD_PRELOAD,
// LD_AUDIT and the like), the strip naming another program refused as the application, the strip
// naming the background services other than the window's own that served its data folder, the
// security strip for the newest command the safety policy blocked, and the welcome view while no tab
// is open.
#include <QFrame>
#include <QWidget>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QLabel;
class QPushButton;

namespace quarrin::app {

class OfflineBanner : public QFrame {
 public:
  OfflineBanner(ViewContext& context, QWidget* parent);
  QString message() const;

 private:
  void apply();
  ViewContext& context_;
  ElidedLabel* text_;
  QPushButton* retry_;
  bool did_see_non_disconnected_ = false;
  Refresher refresher_;
};

class ApprovalsElsewhereBanner : public QFrame {
 public:
  ApprovalsElsewhereBanner(ViewContext& context, QWidget* parent);
  QString message() const;

 private:
  void apply();
  ViewContext& context_;
  QLabel* text_;
  QPushButton* restart_;
  Refresher refresher_;
};

class LoaderInjectionBanner : public QFrame {
 public:
  LoaderInjectionBanner(ViewContext& context, QWidget* parent);
  QString message() const;

 private:
  void apply();
  ViewContext& context_;
  QLabel* text_;
  Refresher refresher_;
};

class RefusedClaimStrip : public QFrame {
 public:
  RefusedClaimStrip(ViewContext& context, QWidget* parent);
  QString text() const;

 private:
  void apply();
  ViewContext& context_;
  QLabel* text_;
  QPushButton* close_;
  Refresher refresher_;
};

// The quarrin-cores other than the window's own that served its data folder, or wrote its audit
// log, while it ran (StoreConnection::other_services), with a way to the audit log.
class OtherServicesStrip : public QFrame {
 public:
  OtherServicesStrip(ViewContext& context, QWidget* parent);
  QString text() const;

 private:
  void apply();
  ViewContext& context_;
  QLabel* text_;
  QPushButton* audit_;
  Refresher refresher_;
};

class SecurityAlertStrip : public QFrame {
 public:
  SecurityAlertStrip(ViewContext& context, QWidget* parent);
  QString text() const;

 private:
  void apply();
  ViewContext& context_;
  QLabel* badge_;
  ElidedLabel* text_;
  QPushButton* audit_;
  QPushButton* close_;
  Refresher refresher_;
};

class WelcomeView : public QWidget {
 public:
  WelcomeView(ViewContext& context, QWidget* parent);
  // Whether the buttons stand in one row (or in two rows of three).
  bool buttons_in_one_row() const;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void build();
  void choose_layouts();
  QWidget* make_buttons(bool expand);
  QWidget* make_legend(bool one_row);
  ViewContext& context_;
  QWidget* content_ = nullptr;
  QWidget* buttons_wide_ = nullptr;
  QWidget* buttons_narrow_ = nullptr;
  QWidget* legend_wide_ = nullptr;
  QWidget* legend_narrow_ = nullptr;
  Refresher refresher_;
};

}  // namespace quarrin::app
