#pragma once
// The quick switcher's peer card: the section above the result list while the typed text names a
// peer desktop. It shows the hub chosen for this connection (a chip with its menu, and a warning
// banner while that hub cannot connect across networks), the body of the target's kind with its
// fields and buttons, the action-mode pills and the selected mode's controls, and the shell
// picker. What it shows and decides is the switcher's model (quarrin/app/switcher/peer_card.hpp);
// every field writes straight into the presentation's inputs (secrets into wiping storage) and
// every action goes back to the overlay as a submission.
#include <QFont>
#include <QFrame>
#include <functional>
#include <map>
#include <optional>

#include "quarrin/app/switcher/peer_card.hpp"
#include "quarrin/app/switcher/model.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QScrollArea;
class QToolButton;

namespace quarrin::app {

class BadgeView;
class EnvBadge;

namespace switcher {
class SwitcherOpener;
}

// The switcher's font at a size in pixels, rounded; its monospaced one is the desktop's.
QFont switcher_font(double px, QFont::Weight weight = QFont::Normal, bool mono = false);

class QuickSwitcherCard : public QWidget {
 public:
  struct Hooks {
    // A submission of a card action (refusals included); the overlay closes for accepted ones.
    std::function<void(std::optional<switcher::Submission>)> submit;
    // Whether an action asks for a split at this moment (Shift or Alt held, or the toggle).
    std::function<bool()> wants_split;
    // The inputs changed in a way the overlay shows (selection, hint): redraw.
    std::function<void()> changed;
    // "Manage Sorvane…" and "Configure Sorvane…": the overlay closes, the hub settings follow.
    std::function<void()> open_hub_settings;
  };

  QuickSwitcherCard(ViewContext& context, switcher::SwitcherState& state, switcher::SwitcherOpener& opener, Hooks hooks,
                    QWidget* parent);

  // Everything shown from the state as it stands; `max_modal_height` is the panel's height limit.
  void refresh(int max_modal_height, bool items_empty);
  // The typed target changed: the fields of secrets follow the emptied inputs.
  void target_changed();
  // A passcode read from the keyring arrived in the inputs.
  void show_stored_passcode();
  void focus_field(switcher::FocusField field);
  // The field of `widget`, when it is one of the card's.
  std::optional<switcher::FocusField> field_of(const QWidget* widget) const;
  // Every field holding a secret emptied (the presentation ends).
  void clear_secret_fields();
  // Reads the saved device's passcode when the state asks for it.
  void run_prefill();

  // For tests.
  QToolButton* hub_chip() const noexcept { return hub_chip_; }
  QFrame* banner() const noexcept { return banner_; }
  QLabel* banner_text() const noexcept { return banner_text_; }
  QLabel* title() const noexcept { return title_; }
  QLineEdit* field(switcher::FocusField f) const;
  QToolButton* pill(switcher::P2pActionMode mode) const;
  QToolButton* saved_asset_button() const noexcept { return saved_button_; }

 private:
  class Frame;
  QLineEdit* add_field(switcher::FocusField f, bool secure, const char* name);
  QWidget* build_mode_controls();
  QWidget* shell_picker(std::vector<QToolButton*>& chips);
  QToolButton* capsule_button(const char* name, bool primary, std::function<void()> action);
  void fill_hub_menu();
  void on_return(switcher::FocusField f);
  void style_chips(std::vector<QToolButton*>& chips);

  ViewContext& context_;
  switcher::SwitcherState& state_;
  switcher::SwitcherOpener& opener_;
  Hooks hooks_;
  QScrollArea* scroll_;
  Frame* frame_;
  // Hub.
  QWidget* hub_row_;
  QToolButton* hub_chip_;
  QLabel* hub_caption_;
  QFrame* banner_;
  QLabel* banner_icon_;
  QLabel* banner_text_;
  QToolButton* switch_builtin_;
  QToolButton* configure_;
  // Headers.
  QWidget* title_row_;
  BadgeView* title_badge_;
  BadgeView* route_badge_;
  QLabel* title_;
  QLabel* chip_;
  QLabel* hint_;
  QCheckBox* save_toggle_;
  QToolButton* header_button_;  // "Connect Now ↵", "Direct Terminal ↵"
  QFrame* saved_row_;
  QLabel* saved_dot_;
  EnvBadge* saved_env_;
  QLabel* saved_name_;
  QLabel* saved_id_;
  QToolButton* saved_button_;
  // The fields row.
  QWidget* fields_row_;
  QLabel* lock_icon_;
  QWidget* direct_shells_;
  std::vector<QToolButton*> direct_chips_;
  QWidget* direct_gap_;
  QLabel* reuse_label_;
  // Pills and the mode controls.
  QWidget* pills_row_;
  std::map<switcher::P2pActionMode, QToolButton*> pills_;
  QWidget* controls_;
  std::map<switcher::P2pActionMode, QWidget*> mode_rows_;
  QWidget* vnc_notice_row_;
  QLabel* vnc_notice_;
  QToolButton* use_terminal_;
  QLabel* vnc_hint_;
  std::vector<QToolButton*> pty_chips_;
  std::map<switcher::FocusField, QLineEdit*> fields_;
  std::map<switcher::FocusField, QLabel*> captions_;
  QLineEdit* card_ssh_password_;  // the SSH card's own, beside the mode's
  std::map<switcher::P2pActionMode, QToolButton*> mode_buttons_;
  std::optional<switcher::CardKind> kind_{};
};

}  // namespace quarrin::app
