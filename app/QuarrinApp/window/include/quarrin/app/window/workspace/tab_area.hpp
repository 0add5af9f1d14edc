#pragma once
// The tabs of the workspace. Every tab of the store keeps one mounted content view for as long as
// it exists; switching tabs only changes which one is shown (hidden ones are neither clickable
// nor seen by assistive technology), so terminal contents, scroll positions and panels survive.
//
// What a tab shows is made by a TabContentFactory: the program installs the split panes
// (application/split_container.hpp); a single pane (application/single_pane_tab_content.hpp)
// stays for views that need no more.
#include <QPointer>
#include <QStackedLayout>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/store/store_records.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

// The content of one tab. Told of every change of its tab and of whether it is the shown one.
class TabContent : public QWidget {
 public:
  using QWidget::QWidget;
  virtual void update_tab(const TerminalTab& tab) = 0;
  virtual void set_tab_visible(bool visible) = 0;
  // The session whose terminal should take the keys, if any.
  virtual std::optional<std::uint32_t> focus_session() const = 0;
};

using TabContentFactory = std::function<TabContent*(ViewContext& context, const TerminalTab& tab, QWidget* parent)>;

class TabArea : public QWidget {
 public:
  TabArea(ViewContext& context, TabContentFactory factory, QWidget* parent);
  // The content of a tab, or none.
  TabContent* content(const Uuid& tab_id) const;
  TabContent* shown_content() const;
  std::size_t mounted_count() const noexcept { return contents_.size(); }

 private:
  void apply();
  ViewContext& context_;
  TabContentFactory factory_;
  QStackedLayout* stack_;
  QWidget* none_;  // shown when the active tab id names no tab
  std::map<Uuid, TabContent*> contents_;
  Refresher refresher_;
};

}  // namespace quarrin::app
