#pragma once
// The command bars under the workspace's tabs and their two sheets: the quick commands bar (a
// strip of saved commands that types one into the focused pane), the broadcast compose bar (one
// command to many open sessions, behind the production guard), the quick command manager and
// the highlight-set manager. Each view is thin over its model, `model.hpp` in `quarrin/app/`'s
// quick_commands/, broadcast/ and highlight/; a bar is made anew
// each time it is shown, a sheet each time it opens.
#include <QFrame>
#include <QWidget>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "quarrin/app/window/workspace/shell_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quarrin::app {

class ComposeBar;
class ElidedLabel;
class HighlightSetsManager;
class QuickCommandManager;
class QuickCommandsBar;

class QuickCommandsBarView : public QFrame {
 public:
  QuickCommandsBarView(ShellContext& context, QWidget* parent);
  ~QuickCommandsBarView() override;

 private:
  void rebuild();
  ShellContext& context_;
  std::unique_ptr<QuickCommandsBar> model_;
  QComboBox* picker_;
  QWidget* chips_;
  QHBoxLayout* chip_row_;
  QToolButton* manage_;
  Refresher refresher_;
  std::vector<Subscription> subscriptions_;
};

class ComposeBarView : public QFrame {
 public:
  ComposeBarView(ShellContext& context, QWidget* parent);
  ~ComposeBarView() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void apply();
  void rebuild_chips();
  void show_confirmation();
  ShellContext& context_;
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

// The content of the "quick-command-manager" sheet.
class QuickCommandManagerSheet : public QWidget {
 public:
  QuickCommandManagerSheet(ShellContext& context, QWidget* parent);
  ~QuickCommandManagerSheet() override;

 private:
  void rebuild_list();
  void apply();
  ShellContext& context_;
  std::unique_ptr<QuickCommandManager> model_;
  QListWidget* list_;
  QLabel* heading_;
  QLineEdit* title_;
  QLineEdit* group_;
  QPlainTextEdit* command_;
  QCheckBox* auto_enter_;
  QPushButton* delete_;
  QPushButton* save_;
  bool filling_ = false;
  Refresher refresher_;
  Refresher list_refresher_;
};

// The content of the "highlight-sets-manager" sheet.
class HighlightSetsManagerSheet : public QWidget {
 public:
  HighlightSetsManagerSheet(ShellContext& context, QWidget* parent);
  ~HighlightSetsManagerSheet() override;

 private:
  void rebuild_list();
  void rebuild_rules();
  void apply();
  void apply_validity();
  ShellContext& context_;
  std::unique_ptr<HighlightSetsManager> model_;
  QListWidget* list_;
  QLineEdit* name_;
  QCheckBox* default_;
  QVBoxLayout* rules_column_;
  QWidget* rules_;
  QPushButton* delete_;
  QPushButton* activate_;
  QPushButton* save_;
  std::map<std::uint64_t, QLineEdit*> pattern_fields_;
  bool filling_ = false;
  Refresher refresher_;
  Refresher list_refresher_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace quarrin::app
