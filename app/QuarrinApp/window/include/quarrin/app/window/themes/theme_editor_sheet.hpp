#pragma once
// The custom theme editor sheet (760 x 610): header with the live-preview indicator, the preview
// card with its contrast badge, the name and preset bar, the core-colour cells and the sixteen
// ANSI swatches, and Delete / Reset / Cancel / Save & Apply. Its rules and the throttled live
// preview are theme_editor_model.hpp's; the colour panel is a non-native QColorDialog that closes
// with the sheet.
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "quarrin/app/workspace/sheet_targets.hpp"
#include "quarrin/app/themes/theme_editor_model.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QCheckBox;

namespace quarrin::app {

class ThemePreviewCard;
class HexColorCell;
class AnsiSwatch;

class CustomThemeEditorSheet : public QWidget {
 public:
  CustomThemeEditorSheet(ViewContext& context, CustomThemeEditorTarget target, QWidget* parent);
  ~CustomThemeEditorSheet() override;
  theme_editor::EditorModel& model() noexcept { return *model_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void apply();
  ViewContext& context_;
  std::unique_ptr<theme_editor::EditorModel> model_;
  QLabel* indicator_;
  ThemePreviewCard* card_;
  QLineEdit* name_;
  QCheckBox* live_;
  std::vector<HexColorCell*> cells_;
  std::vector<AnsiSwatch*> swatches_;
  QPushButton* reset_;
  QPushButton* save_;
  int seen_revision_ = 0;
};

// The preview session of a target: none without a session; else the workspace's theme-editor
// session when it is set, else the target's.
std::optional<std::uint32_t> theme_editor_preview_session(const CustomThemeEditorTarget& target,
                                                          std::optional<std::uint32_t> active_editor_session);

}  // namespace quarrin::app
