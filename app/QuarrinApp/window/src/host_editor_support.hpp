#pragma once
// What the host editor's sections share: the model and the window they edit for, the file panel,
// captioned fields, segmented choices, advice lines and the group boxes' look.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/host_editor/host_editor_model.hpp"
#include "quarrin/app/window/shell_context.hpp"

class QButtonGroup;
class QBoxLayout;

namespace quarrin::app::host_editor_detail {

using host_editor::Fields;
using host_editor::HostEditorModel;

inline QString q(const std::string& s) { return QString::fromStdString(s); }

// Chooses a file to read: the key file and the PEM panels. Tests give their own.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // Files only, hidden files shown, starting in ~/.ssh; none when the user cancels.
  virtual std::optional<QString> pick_file(QWidget* parent, const QString& title) = 0;
};
std::unique_ptr<FilePicker> make_dialog_file_picker();

// What every section reaches.
struct EditorParts {
  HostEditorModel& model;
  ShellContext& shell;
  FilePicker* files;
  std::function<void()> changed;  // a field changed: every section refreshes
  std::string t(std::string_view en, std::string_view zh) const;
};

// A section: a group box that lays itself out again from the model.
class EditorSection : public QGroupBox {
 public:
  EditorSection(EditorParts& parts, QWidget* parent);
  virtual void refresh() = 0;

 protected:
  EditorParts& parts_;
  HostEditorModel& m() { return parts_.model; }
};

// A caption above its field; the caption is the field's buddy, so the field is named by it.
QWidget* captioned(const QString& caption, QWidget* field, QWidget* parent, int width = 0);
// A secret field: hidden input, its draft written into wiping storage on every edit.
QLineEdit* secret_field(QWidget* parent, SecretString& draft, std::function<void()> changed);
QLineEdit* text_field(QWidget* parent, std::string& value, std::function<void()> changed);
// Sets the text unless it is already shown (keeps the cursor while typing).
void show_text(QLineEdit* field, const std::string& value);
// A row of exclusive, checkable buttons; each is named by its text.
QButtonGroup* segments(QWidget* parent, QBoxLayout* row, const std::vector<QString>& labels);
// An advice line in amber, the warning sign before it.
QLabel* warn_line(QWidget* parent);
QLabel* note_line(const QString& text, QWidget* parent, const QColor& colour);

}  // namespace quarrin::app::host_editor_detail

namespace quarrin::app {

host_editor_detail::EditorSection* make_general_section(host_editor_detail::EditorParts& parts, QWidget* parent);
host_editor_detail::EditorSection* make_ssh_auth_section(host_editor_detail::EditorParts& parts, QWidget* parent);
host_editor_detail::EditorSection* make_network_section(host_editor_detail::EditorParts& parts, QWidget* parent);
host_editor_detail::EditorSection* make_mcp_section(host_editor_detail::EditorParts& parts, QWidget* parent);

}  // namespace quarrin::app
