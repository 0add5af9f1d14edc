#pragma once
// The slim banner across the top of a tab while an AI agent works in one of its sessions, or after
// the operator paused it: which client and what it runs, an indicator that pulses while the agent
// is active in the selected tab, and three actions on the session: pause or resume AI actions,
// take the session over, and send Ctrl+C (SIGINT). While an action runs, all three are disabled;
// failures and some confirmations are 3-second toasts.
//
// BannerTabContent puts it above any tab content (the split panes) and shows it exactly while
// the tab's banner state is active or paused.
#include <QWidget>
#include <optional>

#include "quarrin/app/store/store_records.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/workspace/tab_area.hpp"

class QLabel;
class QPushButton;
class QPropertyAnimation;
class QGraphicsOpacityEffect;

namespace quarrin::app {

class CollaborationBanner : public QWidget {
 public:
  CollaborationBanner(ViewContext& context, QWidget* parent);
  void set_state(std::uint32_t session_id, const McpBannerState& banner, bool tab_visible);

  bool is_pulsing() const;
  bool is_working() const noexcept { return working_; }
  QPushButton* pause_button() const noexcept { return pause_; }
  QPushButton* takeover_button() const noexcept { return takeover_; }
  QPushButton* interrupt_button() const noexcept { return interrupt_; }

  void toggle_pause();
  void takeover();
  void send_interrupt();

 protected:
  void paintEvent(class QPaintEvent* e) override;

 private:
  void apply();
  void set_working(bool working);
  void sync_pulse(bool active);

  ViewContext& context_;
  std::uint32_t session_id_ = 0;
  McpBannerState banner_{};
  bool tab_visible_ = false;
  bool working_ = false;
  QWidget* indicator_;
  QGraphicsOpacityEffect* indicator_opacity_;
  QPropertyAnimation* pulse_;
  QLabel* title_;
  QLabel* client_;
  QLabel* paused_;
  QLabel* running_caption_;
  QLabel* status_;
  QPushButton* pause_;
  QPushButton* takeover_;
  QPushButton* interrupt_;
};

class BannerTabContent : public TabContent {
 public:
  BannerTabContent(ViewContext& context, const TerminalTab& tab, TabContent* inner, QWidget* parent);
  void update_tab(const TerminalTab& tab) override;
  void set_tab_visible(bool visible) override;
  std::optional<std::uint32_t> focus_session() const override { return inner_->focus_session(); }
  CollaborationBanner* banner() const noexcept { return banner_; }
  TabContent* inner() const noexcept { return inner_; }

 private:
  void apply();
  TerminalTab tab_;
  bool visible_ = false;
  CollaborationBanner* banner_;
  TabContent* inner_;
};

// Every tab's content from `inner`, with the collaboration banner above it.
TabContentFactory with_collaboration_banner(TabContentFactory inner);

}  // namespace quarrin::app
