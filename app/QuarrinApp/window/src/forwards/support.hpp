#pragma once
// What the port-forward drawer's views share: the views' declarations, plain strings as Qt's,
// fonts at a pixel size, the small buttons and chips they draw, and the window's side of the
// drawer's platform (the desktop's program for an address, the clipboard).
#include <QAbstractButton>
#include <QFrame>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/forwards/drawer.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/support/text.hpp"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quarrin::app {

struct ViewContext;
class EnvBadge;
class Spinner;

namespace forward_views {

// A flat button with an icon (its id), its tooltip and accessible name the help text.
QToolButton* icon_button(const char* symbol, const QColor& tint, const std::string& help, QWidget* parent);
// A small rounded chip of text in a colour.
QLabel* chip(const QString& text, const QColor& colour, QWidget* parent);
// The desktop's program for the address; false when none is registered for its scheme.
bool open_with_desktop(const std::string& url);
void copy_to_clipboard(const std::string& text);

}  // namespace forward_views

// One rule: its live state, route, traffic and actions. Restyles itself when its own status
// changes; other rules' status events do not touch it.
class PortForwardCardView : public QFrame {
 public:
  PortForwardCardView(PortForwardDrawer& drawer, QWidget* parent);
  // The rule and host it shows and the drawer's marks for it.
  void show_rule(const PortForwardItem& rule, const std::optional<HostItem>& host, bool stopping, bool connected);
  const PortForwardItem& rule() const noexcept { return rule_; }

 protected:
  void enterEvent(class QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  void restyle();
  PortForwardDrawer& drawer_;
  PortForwardItem rule_;
  std::optional<HostItem> host_;
  std::optional<PortForwardRuntimeStatus> shown_status_;
  bool stopping_ = false, connected_ = false, hovered_ = false, drawn_ = false;
  QWidget* dot_;
  Spinner* spinner_;
  QLabel* title_;
  QLabel* kind_;
  QCheckBox* switch_;
  QLabel* host_name_;
  QHBoxLayout* badges_;
  QLabel* jump_;
  QLabel* auto_;
  QLabel* listen_;
  QLabel* target_;
  QFrame* error_row_;
  QLabel* error_text_;
  QPushButton* retry_;
  QLabel* summary_;
  QLabel* connections_;
  QLabel* sent_;
  QLabel* received_;
  QPushButton* quick_;
  QToolButton* copy_;
  Subscription status_watch_;
};

// The inline editor of a new or saved rule, over the drawer's draft.
class PortForwardEditorCard : public QFrame {
 public:
  PortForwardEditorCard(PortForwardDrawer& drawer, QWidget* parent);
  void refresh();

 private:
  QLineEdit* field(const char* placeholder, bool mono);
  PortForwardDrawer& drawer_;
  QLabel* title_;
  QWidget* empty_;
  QWidget* form_;
  QPushButton* kinds_[3];
  QPushButton* peer_kind_;
  QLabel* kind_help_;
  QComboBox* host_;
  QLineEdit* name_;
  QLabel* bind_addr_caption_;
  QToolButton* bind_menu_;
  QLineEdit* bind_addr_;
  QLabel* bind_port_caption_;
  QLineEdit* bind_port_;
  QWidget* target_row_;
  QLabel* target_host_caption_;
  QLineEdit* target_host_;
  QLabel* target_port_caption_;
  QLineEdit* target_port_;
  QWidget* presets_;
  QLabel* route_left_;
  QLabel* route_right_;
  QCheckBox* auto_start_;
  QFrame* error_;
  QLabel* error_text_;
  QPushButton* save_;
  QPushButton* save_start_;
  bool filling_ = false;
};

// The drawer's content: header, scope and search, callout, editor, rule cards, empty state and
// footer, the delete and open-proxy questions, and Esc while it is shown.
class PortForwardDrawerView : public QFrame {
 public:
  PortForwardDrawerView(ViewContext& context, std::function<bool()> can_dismiss_on_escape, QWidget* parent);
  ~PortForwardDrawerView() override;
  PortForwardDrawer& model() noexcept { return *model_; }
  // The window showed or hid the drawer.
  void set_shown(bool shown);

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void apply();
  void apply_list();
  void apply_questions();
  ViewContext& context_;
  std::function<bool()> can_dismiss_;
  std::unique_ptr<PortForwardDrawer> model_;
  bool shown_ = false;
  QLabel* title_;
  QLabel* subtitle_;
  QAbstractButton* close_;
  QLabel* badge_;
  QPushButton* new_;
  QFrame* scope_chip_;
  QLabel* scope_text_;
  EnvBadge* scope_env_;
  QWidget* pills_;
  QPushButton* pill_buttons_[3];
  QFrame* search_box_;
  QLineEdit* search_;
  QToolButton* search_clear_;
  QVBoxLayout* list_;
  QFrame* callout_;
  QLabel* callout_title_;
  QLabel* callout_text_;
  QPushButton* callout_button_;
  PortForwardEditorCard* editor_;
  QFrame* empty_;
  QLabel* empty_title_;
  QLabel* empty_subtitle_;
  QPushButton* empty_button_;
  QWidget* dot_;
  QLabel* footer_;
  QPushButton* stop_all_;
  std::map<std::string, PortForwardCardView*> cards_;
  std::vector<std::string> shown_order_;
  QMessageBox* question_ = nullptr;
  Refresher refresher_;
};

}  // namespace quarrin::app
