#pragma once
// What the host editor's sections share: the model and the window they edit for, the file panel,
// captioned fields, segmented choices, advice lines and the group boxes' look.
#include <QFrame>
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

#include "quarrin/app/host_editor/model.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/text.hpp"

class QButtonGroup;
class QBoxLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace quarrin::app::host_editor_detail {

using host_editor::Fields;
using host_editor::HostEditorModel;


// Chooses a file to read: the key file and the PEM panels. Tests give their own.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // Files only, hidden files shown, starting in ~/.ssh; none when the user cancels.
  virtual std::optional<QString> pick_file(QWidget* parent, const QString& title) = 0;
  // One folder, starting in `start` (the panel's default when empty); none when the user cancels.
  virtual std::optional<QString> pick_folder(QWidget* parent, const QString& title, const QString& start) = 0;
};
std::unique_ptr<FilePicker> make_dialog_file_picker();

// What every section reaches.
struct EditorParts {
  HostEditorModel& model;
  ViewContext& shell;
  FilePicker* files;
  std::function<void()> changed;  // a field changed: every section refreshes
  // Closes the sheet without saving, then presents the hub settings.
  std::function<void()> open_hub_settings;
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

// A part of a section that lays itself out again from the model (the bastion card, the hub node
// picker).
class EditorPart : public QWidget {
 public:
  EditorPart(EditorParts& parts, QWidget* parent) : QWidget(parent), parts_(parts) {}
  virtual void refresh() = 0;

 protected:
  EditorParts& parts_;
  HostEditorModel& m() { return parts_.model; }
};

// A section's own column: its margins, and `spacing` between its parts.
QVBoxLayout* section_column(QWidget* section, int spacing = 10);
// A bare widget holding a row (or column) of `spacing`, the layout given back through `row`.
QWidget* row_box(QWidget* parent, QHBoxLayout*& row, int spacing);
QWidget* column_box(QWidget* parent, QVBoxLayout*& column, int spacing);
// A caption above its field; the caption is the field's buddy, so the field is named by it.
QWidget* captioned(const QString& caption, QWidget* field, QWidget* parent, int width = 0);
// The caption of a captioned box names a text field deeper inside it (its buddy and its name: the
// accessibility bridge looks for a buddy among the field's siblings only).
void name_by_caption(QWidget* captioned_box, QLineEdit* field);
// A secret field: hidden input, its draft written into wiping storage on every edit.
QLineEdit* secret_field(QWidget* parent, SecretString& draft, std::function<void()> changed);
QLineEdit* text_field(QWidget* parent, std::string& value, std::function<void()> changed);
// Sets the text unless it is already shown (keeps the cursor while typing).
void show_text(QLineEdit* field, const std::string& value);
// The same for a secret field and its wiping draft.
void sync_secret(QLineEdit* field, const SecretString& draft);
// A one-pixel line in the subtle border colour between a section's parts.
QFrame* editor_divider(QWidget* parent);
// A row of exclusive, checkable buttons; each is named by its text.
QButtonGroup* segments(QWidget* parent, QBoxLayout* row, const std::vector<QString>& labels);
// An advice line in amber, the warning sign before it.
QLabel* warn_line(QWidget* parent);
QLabel* note_line(const QString& text, QWidget* parent, const QColor& colour);
// A pinned certificate: the seal, the caption over the fingerprint (elided in the middle,
// selectable) and the button that clears it. `set` shows the fingerprint; the row hides itself
// for none or an empty one.
class PinRow : public QFrame {
 public:
  PinRow(const QString& caption, const QString& clear, std::function<void()> cleared, QWidget* parent);
  void set(const std::optional<std::string>& pin);

 private:
  class PinText* text_;
};

}  // namespace quarrin::app::host_editor_detail

namespace quarrin::app {

host_editor_detail::EditorSection* make_general_section(host_editor_detail::EditorParts& parts, QWidget* parent);
host_editor_detail::EditorSection* make_ssh_auth_section(host_editor_detail::EditorParts& parts, QWidget* parent);
host_editor_detail::EditorSection* make_network_section(host_editor_detail::EditorParts& parts, QWidget* parent);
host_editor_detail::EditorSection* make_mcp_section(host_editor_detail::EditorParts& parts, QWidget* parent);
host_editor_detail::EditorSection* make_rdp_auth_section(host_editor_detail::EditorParts& parts, QWidget* parent);
host_editor_detail::EditorSection* make_rdp_display_section(host_editor_detail::EditorParts& parts, QWidget* parent);
host_editor_detail::EditorSection* make_brisle_target_section(host_editor_detail::EditorParts& parts, QWidget* parent);
// The peer bastion card of the network section, and the hub node picker it and the peer-desktop
// target share.
host_editor_detail::EditorPart* make_bastion_card(host_editor_detail::EditorParts& parts, QWidget* parent);
host_editor_detail::EditorPart* make_hub_node_picker(host_editor_detail::EditorParts& parts, QWidget* parent);

}  // namespace quarrin::app
