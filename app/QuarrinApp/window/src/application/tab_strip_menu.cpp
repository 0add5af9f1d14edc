// The tab's context menu: built as data by tab_strip_model, shown as a QMenu, and acted on by
// TabActions once the menu has gone.
#include <QMenu>
#include <memory>

#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/rdp/rdp_view_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/application/tab_strip_bar.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

using namespace tab_strip_model;

// An unknown tab gives an empty TabMenu. The detached flag needs a session as well as its id in
// the external window set: a tab without a session stops at the first test, so the id is never
// read from nothing.
TabMenu TabStripBar::menu_for(const Uuid& tab_id) const {
  const auto c = pane_context(tab_id);
  if (!c.tab) return {};
  const bool detached =
      c.session && context_.rdp_views.external_windows().detached_session_ids->contains(c.session->session_id);
  return build_tab_context_menu(context_.store, context_.ui, context_.language, *c.tab, c.session, c.host, detached);
}

// Builds the QMenu from the entries of menu_for and returns while it is still open. A tab that can
// no longer be found shows no menu at all.
void TabStripBar::show_menu(const Uuid& tab_id, const QPoint& global) {
  const auto c = pane_context(tab_id);
  if (!c.tab) return;
  // Held by shared_ptr because each item's handler passes the whole model to perform, after this
  // function has returned.
  auto menu_model = std::make_shared<TabMenu>(menu_for(tab_id));
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("tabContextMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // A std::function rather than a plain lambda, since it calls itself for submenus of any depth.
  // Capturing by reference is enough: it runs only before this call returns.
  std::function<void(QMenu*, const std::vector<TabMenuEntry>&)> fill = [&](QMenu* into,
                                                                           const std::vector<TabMenuEntry>& entries) {
    for (const auto& entry : entries) {
      switch (entry.kind) {
        case TabMenuEntry::Kind::Separator: into->addSeparator(); break;
        case TabMenuEntry::Kind::Submenu: {
          QMenu* sub = into->addMenu(menu_text(entry.label));
          if (!entry.icon.empty()) sub->setIcon(brand::icon(entry.icon, brand::kFrostText));
          fill(sub, entry.children);
          break;
        }
        case TabMenuEntry::Kind::Item: {
          QAction* a = into->addAction(menu_text(entry.label));
          if (!entry.icon.empty()) a->setIcon(brand::icon(entry.icon, brand::kFrostText));
          a->setEnabled(entry.enabled);
          // The loop's reference and the local context end with this call, while triggered fires
          // later, so the handler takes its own copies.
          const TabMenuEntry chosen = entry;
          const TerminalTab tab = *c.tab;
          const auto session = c.session;
          const auto host = c.host;
          // Queued: the menu is gone before an entry's sheet or close runs.
          connect(a, &QAction::triggered, this, [this, menu_model, chosen, tab, session, host] {
            QMetaObject::invokeMethod(
                this,
                [this, menu_model, chosen, tab, session, host] {
                  actions_->perform(*menu_model, chosen, tab, session, host);
                },
                Qt::QueuedConnection);
          });
          break;
        }
      }
    }
  };
  fill(menu, menu_model->entries);
  // popup returns at once, unlike exec; the menu frees itself on close through WA_DeleteOnClose.
  menu->popup(global);
}

}  // namespace quarrin::app
