#pragma once
// The theme drawer's content (324 px, in the trailing DrawerHost): header with "Custom" and close;
// the scope segments with the session context bar or the hint banner; the search field and the
// filter pills; the theme list (sections, flat rows or the empty state) whose rows apply, duplicate,
// edit and delete; and the typography footer. Its rules live in theme_drawer_model.hpp; Escape is
// an application event filter while the drawer is shown.
#include <QFrame>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/themes/theme_drawer_model.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QMessageBox;

namespace quarrin::app {

struct CustomThemeEditorTarget;

class ThemeDrawerView : public QFrame {
 public:
  ThemeDrawerView(ViewContext& context, std::function<bool()> can_dismiss_on_escape, QWidget* parent);
  ~ThemeDrawerView() override;
  // The window showed or hid the drawer (each showing starts afresh).
  void set_shown(bool shown);

  theme_drawer::ThemeScope scope() const noexcept { return scope_; }
  // The rows on show, by theme id (tests).
  std::vector<std::string> listed_theme_ids() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  theme_drawer::Target target() const;
  void apply();
  void rebuild_list();
  void apply_scope_section();
  void apply_footer();
  void select_theme(const TerminalTheme& theme);
  void open_editor(const CustomThemeEditorTarget& target);
  void confirm_delete(const TerminalTheme& theme);
  void save_host_theme(const HostItem& host, std::optional<std::string> theme_id);
  void trigger_saved_feedback();
  void set_scope(theme_drawer::ThemeScope scope);
  // Sets a text that does not change with the state now, and again whenever the language changes.
  void fixed_text(std::function<void()> set);

  ViewContext& context_;
  TerminalThemeStore& store_;
  std::function<bool()> can_dismiss_;

  // View state of one showing.
  theme_drawer::ThemeScope scope_ = theme_drawer::ThemeScope::Global;
  theme_drawer::ThemeFilter filter_ = theme_drawer::ThemeFilter::All;
  bool typography_expanded_ = false;
  bool saving_host_theme_ = false;
  bool saved_feedback_ = false;
  std::uint64_t feedback_generation_ = 0;
  std::optional<std::string> current_host_id_;
  std::optional<std::uint32_t> last_session_id_;
  bool shown_ = false;
  std::vector<std::function<void()>> fixed_texts_;
  UiLanguage texts_language_ = UiLanguage::English;
  bool composing_ = false;
  QMessageBox* delete_box_ = nullptr;
  theme_drawer::DiscoveredFontGroups fonts_{};
  std::vector<std::string> system_families_{std::string(theme_drawer::kDefaultFontName)};
  std::string list_key_;

  QLineEdit* search_;
  QToolButton* clear_search_;
  QWidget* scope_box_;
  QPushButton* all_segment_;
  QPushButton* session_segment_;
  QWidget* context_bar_;
  QPushButton* reset_override_;
  QPushButton* clear_host_;
  QPushButton* save_host_;
  QWidget* hint_banner_;
  std::vector<QPushButton*> pills_;
  QWidget* list_host_;
  QVBoxLayout* list_;
  QPushButton* typography_header_;
  class QLabel* typography_title_;
  class QLabel* typography_summary_;
  QWidget* typography_body_;
  QToolButton* family_menu_;
  QToolButton* size_down_;
  QLabel* size_value_;
  QToolButton* size_up_;
  QPushButton* font_reset_;
  Refresher refresher_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace quarrin::app
