#pragma once
// The quick command manager's sheet, thin over quarrin/app/quick_commands/model.hpp; made each time
// it opens.
#include <QWidget>
#include <memory>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace quarrin::app {

class QuickCommandManager;

// The content of the "quick-command-manager" sheet.
class QuickCommandManagerSheet : public QWidget {
 public:
  QuickCommandManagerSheet(ViewContext& context, QWidget* parent);
  ~QuickCommandManagerSheet() override;

 private:
  void rebuild_list();
  void apply();
  ViewContext& context_;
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

}  // namespace quarrin::app
