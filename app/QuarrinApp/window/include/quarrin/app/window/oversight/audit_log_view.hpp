#pragma once
// The MCP audit log sheet: every AI tool call the daemon recorded, newest first, narrowed by host,
// risk and decision (each change reloads up to 500 entries from the daemon) and by a free-text
// search applied here at each keystroke; an inspector for the chosen entry with its input and
// redacted output; refresh; and export as JSON or CSV (the daemon's text while connected and no
// search narrows the list, otherwise the entries shown, in the application's own forms). Only the
// newest reload may change the list, clear the loading state or report a failure. Everything an
// agent or a host wrote is shown as plain text, hidden characters written out.
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "quarrin/app/oversight/audit_log.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quarrin::app {

// Asks where to save: parent, title, proposed file name and a name filter; none when cancelled.
using SaveChooser = std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& name,
                                                         const QString& filter)>;
// The platform's save dialog.
SaveChooser file_dialog_save_chooser();

class AuditLogModel;

class AuditLogView : public QWidget {
 public:
  AuditLogView(ViewContext& context, QWidget* parent);
  ~AuditLogView() override;

  void set_save_chooser(SaveChooser chooser) { chooser_ = std::move(chooser); }
  void export_audit(AuditExportFormat format);
  void schedule_reload();

  // For tests.
  const std::vector<McpAuditLogItem>& shown() const noexcept { return shown_; }
  bool is_loading() const noexcept { return loading_; }
  QComboBox* host_picker() const noexcept { return host_; }
  QComboBox* risk_picker() const noexcept { return risk_; }
  QComboBox* decision_picker() const noexcept { return decision_; }
  QLineEdit* search_field() const noexcept { return search_; }
  QListView* list() const noexcept { return list_; }
  std::optional<std::int64_t> inspected_id() const noexcept { return inspected_; }
  QString empty_text() const;
  QString footer_text() const;
  QLabel* changed_strip() const noexcept { return changed_; }

 private:
  void build_header(QVBoxLayout* column);
  void build_filters(QVBoxLayout* column);
  void fill_pickers();
  void filters_changed(bool reload);
  void recompute();
  void show_inspector();
  void show_changed();
  void apply_loading();

  ViewContext& context_;
  SaveChooser chooser_;
  oversight::AuditFilter filter_;
  oversight::AuditFilters filters_;
  oversight::AuditFingerprint fingerprint_;
  oversight::ReloadGenerations generations_;
  std::vector<McpAuditLogItem> shown_;
  std::optional<std::int64_t> selected_;
  std::optional<std::int64_t> inspected_;
  bool loading_ = false;
  bool filling_ = false;
  TaskHandle reload_;

  QComboBox* host_;
  QComboBox* risk_;
  QComboBox* decision_;
  QLineEdit* search_;
  QToolButton* refresh_;
  QListView* list_;
  AuditLogModel* model_;
  std::function<void()> measure_columns_;
  QLabel* empty_;
  QScrollArea* inspector_;
  QLabel* footer_;
  QLabel* changed_;
  Subscription logs_subscription_;
  Subscription changed_subscription_;
  // The daemon's word that it found the log changed (its whole-log check, a raw edit): the rows
  // are read again, so their marks follow.
  Subscription store_changes_subscription_;
  std::optional<std::int64_t> store_changed_after_;
  Subscription hosts_subscription_;
  Subscription language_subscription_;
  Subscription others_subscription_;
};

}  // namespace quarrin::app
