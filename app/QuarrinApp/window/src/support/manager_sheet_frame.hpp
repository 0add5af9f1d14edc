#pragma once
// What the quick-command and highlight-set manager sheets share: a header with the sheet's icon,
// title and buttons; the saved items listed on the left of the editor; the delete and save
// buttons of the editor's last row; and the "Done" footer that closes the sheet.
#include <QString>
#include <functional>
#include <optional>
#include <string>

class QHBoxLayout;
class QLayout;
class QListWidget;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace quarrin::app {

class LanguageStore;

class ManagerSheetFrame {
 public:
  // Lays `sheet` out down to the list. `select` hears the id (Qt::UserRole) of the row the user
  // chose, or nothing when the selection is cleared; it is not called while `filling` is set,
  // when the sheet itself rebuilds the list.
  ManagerSheetFrame(QWidget* sheet, const char* icon, const QString& title, const QString& list_name, int list_width,
                    const bool& filling, std::function<void(std::optional<std::string>)> select);

  // The header row after the title's stretch: the sheet adds its buttons here.
  QHBoxLayout* header() const noexcept { return header_; }
  QListWidget* list() const noexcept { return list_; }

  // Puts `editor` beside the list, then the rule and the footer with "Done".
  void finish(QLayout* editor, const LanguageStore& language);

 private:
  QWidget* sheet_;
  QVBoxLayout* column_;
  QHBoxLayout* header_;
  QHBoxLayout* body_;
  QListWidget* list_;
};

// The crimson text button that deletes the selected item.
QPushButton* delete_item_button(const QString& text, QWidget* parent);
// The sheet's filled teal save button; its text is set as the form changes.
QPushButton* filled_save_button(QWidget* parent);

}  // namespace quarrin::app
