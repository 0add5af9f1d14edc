#pragma once
// The settings: a header bar with the logo and one button per tab, and below it the page of the
// tab the workspace state selects (General, Updates, AI MCP, Device Sync, Bastion & Launch,
// Sorvane). Shown as a sheet over the main window (with a close button) or as a window of its own.
// The pages' texts and decisions are in quarrin/app/settings/settings_pages.hpp.
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "quarrin/app/window/support/view_support.hpp"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quarrin::app {

struct ViewContext;

class AppSettingsView : public QWidget {
 public:
  AppSettingsView(ViewContext& context, bool is_sheet, std::function<void()> dismiss, QWidget* parent);
  ~AppSettingsView() override;

 private:
  void relabel();
  void show_page();

  ViewContext& context_;
  bool is_sheet_;
  std::function<void()> dismiss_;
  QScrollArea* strip_ = nullptr;
  std::vector<QToolButton*> tab_buttons_;
  QToolButton* close_ = nullptr;
  QVBoxLayout* page_holder_;
  QWidget* page_ = nullptr;
  QLabel* placeholder_ = nullptr;
  int shown_tab_ = -1;
  Refresher refresher_;
};

// The settings as a window of their own, for when they are asked for while no main window is
// shown: the view without its close button and its pages' Done buttons, at the view's fixed size.
// Closing the window ends it; the selected tab stays in the workspace state.
class SettingsWindow : public QWidget {
 public:
  explicit SettingsWindow(ViewContext& context);
};

// The General page: interface language, the terminal look and the workspace tools, and a short
// summary of the program with a way to the Updates tab.
class GeneralSettingsPage : public QWidget {
 public:
  GeneralSettingsPage(ViewContext& context, bool is_sheet, std::function<void()> dismiss, QWidget* parent);

 private:
  void build();
  void open_in_main_window(std::function<void()> action);

  ViewContext& context_;
  bool is_sheet_;
  std::function<void()> dismiss_;
  QWidget* content_ = nullptr;
  Refresher refresher_;
};

class HubOperations;
class HubSettingsModel;

// The Sorvane page: how peer desktops are reached (the built-in hub, a self-hosted node, direct
// connections only), the effective hub and its probe, the local bootstrap, the self-hosted nodes
// and their import from a link (access keys only in the keyring), and the pooled peer links.
class HubSettingsPage : public QWidget {
 public:
  // `as_section`: a part of another sheet's scrolling column (the Bastion & External Launch
  // sheet's): no header, no scroll area and no footer of its own.
  HubSettingsPage(ViewContext& context, bool embedded_in_settings, std::function<void()> dismiss, QWidget* parent,
                  bool as_section = false);
  ~HubSettingsPage() override;

 private:
  void build_dynamic();
  void apply_form();
  void paste_clipboard();
  void confirm_clear_all();

  ViewContext& context_;
  bool embedded_;
  std::function<void()> dismiss_;
  std::unique_ptr<HubOperations> ops_;
  std::unique_ptr<HubSettingsModel> model_;
  QVBoxLayout* top_holder_ = nullptr;
  QVBoxLayout* bottom_holder_ = nullptr;
  QWidget* top_ = nullptr;
  QWidget* bottom_ = nullptr;
  QWidget* header_ = nullptr;
  QLineEdit* link_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* key_ = nullptr;
  QLabel* preview_ = nullptr;
  QPushButton* import_ = nullptr;
  QPushButton* paste_ = nullptr;
  QLabel* form_title_ = nullptr;
  std::vector<Subscription> subscriptions_;
  Refresher refresher_;
};

}  // namespace quarrin::app
