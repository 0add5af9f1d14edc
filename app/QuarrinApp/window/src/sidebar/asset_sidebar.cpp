/*
 * Builds the sidebar of hosts and folders and keeps it in step with the store. Changes in watched
 * values reach render() through refresher_; render() updates the model first, then the header, the
 * tree and the empty store's row. Dialogs are driven by state_: an entry such as Delete Folder
 * only sets a value there, that value's observer opens or closes the matching sheet, and the
 * sheet's end clears the value. The model, the actions and the child views all work on this one
 * state_, so it has to exist before them and outlast the sheets.
 */
#include "quarrin/app/window/sidebar/asset_sidebar.hpp"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/sidebar/host_actions.hpp"
#include "quarrin/app/sidebar/menus.hpp"
#include "quarrin/app/sidebar/model.hpp"
#include "quarrin/app/sidebar/rows.hpp"
#include "quarrin/app/sidebar/view_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/sidebar/folder_editor.hpp"
#include "quarrin/app/window/sidebar/empty_assets_view.hpp"
#include "quarrin/app/window/sidebar/sidebar_footer.hpp"
#include "quarrin/app/window/sidebar/sidebar_header.hpp"
#include "quarrin/app/window/sidebar/sidebar_tree.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {

// The filter's preparation for new lists: once they have been still for a moment and every row
// is made, in parts well inside a frame, a millisecond apart so that input and paints come between.
constexpr std::chrono::milliseconds kFilterPrepQuiet{50};
// The budget handed to each prepare_filter_part() call. Work of 20 ms would run as five parts with
// four 1 ms gaps, about 24 ms in all.
constexpr std::chrono::milliseconds kFilterPrepStep{4};
constexpr std::chrono::milliseconds kFilterPrepGap{1};

QWidget* sidebar_divider(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(brand::css(brand::kSubtleBorder, 0.25)));
  return line;
}
}  // namespace

// Members are initialised in the order of their declaration, so state_ must stay declared before
// model_ and actions_, which dereference it here.
AssetSidebarView::AssetSidebarView(ViewContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      state_(std::make_unique<sidebar::SidebarViewState>()),
      model_(std::make_unique<sidebar::SidebarModel>(context.store, *state_, context.language)),
      actions_(std::make_unique<sidebar::SidebarActions>(context.store, context.ui, context.language, *state_)),
      refresher_(this, [this] { render(); }) {
  setObjectName(QStringLiteral("assetSidebar"));
  brand::fill_background(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  header_ = new SidebarHeader(context_, *actions_, this);
  layout->addWidget(header_);
  layout->addWidget(make_filter_bar());
  layout->addWidget(sidebar_divider(this));
  list_ = new SidebarTreeView(*model_, *state_, *actions_, context_.language, this);
  layout->addWidget(list_, 1);
  layout->addWidget(sidebar_divider(this));
  footer_ = new SidebarFooter(context_, *state_, this);
  layout->addWidget(footer_);
  actions_->set_clipboard = [](const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  };

  // Each request builds a new menu. popup() returns at once, so the menu has to delete itself on
  // close; otherwise closed menus would pile up as children of the sidebar until it goes.
  list_->menus.folder = [this](const FolderItem& f, QPoint at) {
    QMenu* menu = folder_menu(f);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(at);
  };
  list_->menus.host = [this](const HostItem& h, QPoint at) {
    QMenu* menu = host_menu(h);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(at);
  };
  list_->menus.local_card = [this](QPoint at) {
    QMenu* menu = local_card_menu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(at);
  };

  AppStore& store = context_.store;
  // A change in one of these needs nothing but a new render. The values observed further down have
  // work of their own to do as well.
  refresher_.watch(store.hosts);
  refresher_.watch(store.connection_status);
  refresher_.watch(store.connection().keyring_problem);
  refresher_.watch(store.connection().approvals_elsewhere);
  refresher_.watch(store.port_forward_status_store.badge_store().active_host_ids);
  refresher_.watch(state_->filter_text);
  refresher_.watch(state_->drop_targeted_folder_id);
  refresher_.watch(state_->is_drop_targeted_root);
  refresher_.watch(state_->expanded_folders);
  // Observed and not just watched, because the expansion of the folders has to be seeded before
  // the render that shows them.
  subscriptions_.push_back(store.folders.observe([this](const std::vector<FolderItem>& folders) {
    state_->seed_expanded_folders(folders);
    refresher_.request();
  }));
  // Each notice asks for a render, but the peers' status is refreshed only when the number of
  // sessions changes: going from 3 to 4 refreshes, a change inside one of the 3 does not.
  subscriptions_.push_back(store.sessions.observe([this](const auto& sessions) {
    refresher_.request();
    if (sessions.size() == last_session_count_) return;
    last_session_count_ = sessions.size();
    actions_->refresh_peer_status_if_needed();
  }));
  // Only the turn from disconnected to connected refreshes the peers; repeated notices of the same
  // state stop at the comparison. The redraw itself comes from the watch on connection_status
  // above.
  subscriptions_.push_back(store.connection_status.observe([this](const CoreConnectionStatus& status) {
    const bool connected = status.is_connected();
    if (connected == was_connected_) return;
    was_connected_ = connected;
    if (connected) actions_->refresh_peer_status_if_needed();
  }));
  // The filter's placeholder is not part of render(), so a language change has to renew it
  // separately.
  subscriptions_.push_back(context_.language.language.observe([this](const UiLanguage&) {
    apply_texts();
    refresher_.request();
  }));
  // These four values open and close the sheets. The apply methods compare the value with what is
  // open, so a repeated notice does no harm.
  subscriptions_.push_back(state_->folder_dialog_mode.observe([this](const auto&) { apply_folder_editor(); }));
  subscriptions_.push_back(state_->brisle_tunnel_target.observe([this](const auto&) { apply_tunnel_sheet(); }));
  subscriptions_.push_back(state_->host_pending_delete.observe([this](const auto&) { apply_confirmations(); }));
  subscriptions_.push_back(state_->folder_pending_delete.observe([this](const auto&) { apply_confirmations(); }));
  // The filter's texts for new lists are made a few milliseconds at a time between frames: a key
  // typed once they are made only searches, and no frame waits for the whole of them.
  filter_prep_.setSingleShot(true);
  // The timer is single-shot and rearms itself: it waits another 50 ms while rows are still being
  // made, then runs one part per turn for as long as prepare_filter_part() returns true. After
  // that it rests until render() starts it again.
  connect(&filter_prep_, &QTimer::timeout, this, [this] {
    if (model_->rows_pending())
      filter_prep_.start(kFilterPrepQuiet);
    else if (model_->prepare_filter_part(kFilterPrepStep))
      filter_prep_.start(kFilterPrepGap);
  });
  // Starting values for the comparisons in the observers above, so that a later notice counts as a
  // change only against the state found here.
  last_session_count_ = store.sessions->size();
  was_connected_ = store.connection_status->is_connected();
  apply_texts();
  render();
}

AssetSidebarView::~AssetSidebarView() {
  // The observers go first, so that nothing a closing sheet does to state_ calls back into this
  // half-destroyed view. The sheets are children of window(), not of the sidebar, and would
  // outlive the state_ and actions_ they refer to; they are deleted here while both still exist.
  subscriptions_.clear();
  if (editor_) delete editor_.data();
  if (tunnel_sheet_) delete tunnel_sheet_.data();
  if (confirmation_) delete confirmation_.data();
}

QWidget* AssetSidebarView::make_filter_bar() {
  auto* outer = new QWidget(this);
  auto* pad = new QHBoxLayout(outer);
  pad->setContentsMargins(10, 0, 10, 8);
  filter_ = new QLineEdit(outer);
  filter_->setObjectName(QStringLiteral("sidebarFilter"));
  filter_->setClearButtonEnabled(true);
  filter_->addAction(brand::icon("filter", brand::kMutedText), QLineEdit::LeadingPosition);
  QFont f = filter_->font();
  f.setPixelSize(12);
  filter_->setFont(f);
  filter_->setStyleSheet(
      QStringLiteral("QLineEdit#sidebarFilter { color: %1; background: %2; border: 0.75px solid %3;"
                     " border-radius: 7px; padding: 4px 4px; }")
          .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavy, 0.8), brand::css(brand::kSubtleBorder)));
  // Typing only writes the state; the watch on filter_text then brings the render. Text equal to
  // the stored one is not assigned again.
  connect(filter_, &QLineEdit::textChanged, this,
          [this](const QString& text) { state_->filter_text.assign_if_changed(text.toStdString()); });
  // Taken by a click only: when a focused control hides (the welcome view as the first tab opens),
  // the keys must not fall to the filter, where a new terminal would leave them.
  filter_->setFocusPolicy(Qt::ClickFocus);
  pad->addWidget(filter_);
  return outer;
}

void AssetSidebarView::apply_texts() {
  // Peer hosts may run any system; the filter's words include them.
  const QString placeholder =
      q(context_.language.t("Filter hosts, Brisle, RDP, tags...", "筛选主机、Brisle、RDP、标签..."));
  filter_->setPlaceholderText(placeholder);
  filter_->setAccessibleName(placeholder);
}

void AssetSidebarView::render() {
  // The model goes first: the header's counts, the expansion and the rows below are all read from
  // what it has just built.
  model_->render();
  // Starting the timer again restarts its 50 ms, so renders at 0, 20 and 40 ms let the preparation
  // begin at about 90 ms. Nothing is started while a filter is in use or when the texts already
  // belong to the current structure build.
  if (!model_->filtered() && !model_->host_filter().prepared_for(model_->cache().structure_builds()))
    filter_prep_.start(kFilterPrepQuiet);
  const auto& index = model_->tree_index();
  header_->apply(index.active_local_session_count, index.active_connected_session_count);
  list_->update_spinner();
  list_->apply_expansion();
  // The empty store's explanation stands in its row of the list.
  for (int r = 0; r < model_->rowCount(); ++r) {
    // With no parent given, these are the top-level rows only.
    const QModelIndex at = model_->index(r, 0);
    const auto* row = model_->row(at);
    // A row that already has its widget is left alone; without this check each render would
    // replace the view and its buttons with new ones. The list owns the widget once it is set.
    if (row && row->kind == sidebar::RowKind::EmptyAssets && !list_->indexWidget(at))
      list_->setIndexWidget(at, new EmptyAssetsView(context_, list_->viewport()));
  }
}

// Runs at each show, not just the first. The expansion is seeded before render(), which applies it
// to the list.
void AssetSidebarView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  state_->seed_expanded_folders(*context_.store.folders);
  actions_->refresh_peer_status_if_needed();
  render();
}

// ---- menus -----------------------------------------------------------------------------------------------

QMenu* AssetSidebarView::folder_menu(const FolderItem& folder) {
  // The entries hold copies of the folder or its id, since the menu stays open after this method
  // and its caller have returned and the item passed in may be gone by the time one is picked.
  const auto& l = context_.language;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("folderMenu"));
  menu->addAction(q(l.t("New Host in Folder...", "在文件夹中新建主机...")), this, [this, id = folder.id] {
    context_.ui.host_editor_target.set(HostEditorMode{HostEditorMode::Create{id}});
  });
  menu->addAction(q(l.t("New Subfolder...", "新建子文件夹...")), this,
                  [this, id = folder.id] { state_->begin_new_folder(id); });
  menu->addSeparator();
  menu->addAction(q(l.t("Rename Folder...", "重命名文件夹...")), this,
                  [this, folder] { state_->begin_rename(folder); });
  // Deletes nothing yet: the pending folder makes its observer call apply_confirmations(), which
  // asks first.
  menu->addAction(q(l.t("Delete Folder", "删除文件夹")), this,
                  [this, folder] { state_->folder_pending_delete.set(folder); });
  return menu;
}

QMenu* AssetSidebarView::local_card_menu() {
  const auto& l = context_.language;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("localTerminalMenu"));
  menu->addAction(q(l.t("Open in New Tab", "在新标签页中打开")), this, [this] { actions_->open_local_terminal(); });
  // The axis is the one along which the panes line up: Horizontal puts the new terminal to the
  // right, Vertical puts it below.
  menu->addAction(q(l.t("Split Right", "向右分屏")), this,
                  [this] { actions_->open_local_terminal_in_split(SplitAxis::Horizontal); });
  menu->addAction(q(l.t("Split Down", "向下分屏")), this,
                  [this] { actions_->open_local_terminal_in_split(SplitAxis::Vertical); });
  return menu;
}

QMenu* AssetSidebarView::host_menu(const HostItem& host) {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("hostMenu"));
  // The store is asked for peer facts only when the host's menu is not of the default kind; a
  // default menu is built with empty facts.
  const auto facts = sidebar::host_menu_kind(host) == sidebar::HostMenuKind::Default
                         ? sidebar::PeerMenuFacts{}
                         : sidebar::peer_menu_facts(context_.store, host);
  fill_host_menu(menu, sidebar::host_context_menu(context_.language, host, facts), host);
  return menu;
}

void AssetSidebarView::fill_host_menu(QMenu* menu, const std::vector<sidebar::HostMenuEntry>& entries,
                                      const HostItem& host) {
  for (const auto& entry : entries) {
    if (entry.action == sidebar::HostMenuAction::Separator) {
      menu->addSeparator();
      continue;
    }
    // A menu reads "&" as the mark of a shortcut letter: the labels' own ones are doubled.
    const QString label = q(entry.label).replace(QLatin1Char('&'), QStringLiteral("&&"));
    // A checked entry shows the check mark in place of its symbol.
    const QIcon symbol = entry.icon.empty() || entry.checked ? QIcon() : brand::icon(entry.icon);
    // A submenu is filled by the same method, so separators, checks and further submenus work at
    // any depth. Its own entry performs nothing.
    if (entry.action == sidebar::HostMenuAction::Submenu) {
      QMenu* sub = menu->addMenu(symbol, label);
      fill_host_menu(sub, entry.children, host);
      continue;
    }
    // Host and entry are copied into the action: the list of entries ends with host_menu(), long
    // before the user picks one.
    QAction* action = menu->addAction(symbol, label, this, [this, host, entry] { actions_->perform(entry, host); });
    if (entry.checked) {
      action->setCheckable(true);
      action->setChecked(true);
    }
    if (entry.destructive) action->setProperty("destructive", true);
  }
}

// ---- the folder editor -------------------------------------------------------------------------------------

void AssetSidebarView::apply_folder_editor() {
  // Brings the sheet into line with folder_dialog_mode: no mode closes it, a mode with another id
  // replaces it, and the same id leaves the open sheet and its typed text alone.
  const auto mode = *state_->folder_dialog_mode;
  if (editor_ && (!mode || mode->id() != editor_->mode_id())) {
    QPointer<FolderEditorSheet> old = editor_;
    // Cleared before reject(), whose finished handler may touch the state: a pass nested in it
    // then finds no editor left to close.
    editor_ = nullptr;
    if (old) old->reject();
  }
  // When the mode went from one folder to another, the old sheet has just been closed and the same
  // pass goes on to open the next one.
  if (!mode || editor_) return;
  // The sheet belongs to the window and deletes itself on close; the QPointer then becomes null by
  // itself.
  editor_ = new FolderEditorSheet(*state_, *actions_, context_.ui, context_.language, window());
  editor_->open();
  editor_->name_field()->setFocus();
}

// ---- the peer tunnel sheet -----------------------------------------------------------------------------

void AssetSidebarView::apply_tunnel_sheet() {
  // Works like apply_folder_editor(), with the target's id as the key: a notice for the target
  // already shown changes nothing.
  const auto target = *state_->brisle_tunnel_target;
  if (tunnel_sheet_ && (!target || target->id() != tunnel_sheet_->target_id())) {
    QPointer<BrisleTunnelSheet> old = tunnel_sheet_;
    tunnel_sheet_ = nullptr;
    if (old) old->reject();
  }
  if (!target || tunnel_sheet_) return;
  tunnel_sheet_ = new BrisleTunnelSheet(context_, *state_, *target, window());
  tunnel_sheet_->open();
}

// ---- confirmations -----------------------------------------------------------------------------------------

void AssetSidebarView::apply_confirmations() {
  // One alert is shown at a time. While the open alert's own item is still pending, this returns
  // and a second item waits for the queued call made when the alert finishes. With both pending
  // and no alert open, the host comes first.
  if (confirmation_) {
    // The pending item went (another path cleared it): its alert goes too.
    const bool host_alert = confirmation_->property("host").toBool();
    if ((host_alert && !*state_->host_pending_delete) || (!host_alert && !*state_->folder_pending_delete)) {
      QPointer<QMessageBox> old = confirmation_;
      confirmation_ = nullptr;
      if (old) old->done(QMessageBox::Cancel);
    } else {
      return;
    }
  }
  const auto& l = context_.language;
  const auto host = *state_->host_pending_delete;
  const auto folder = *state_->folder_pending_delete;
  if (!host && !folder) return;
  auto* box = new QMessageBox(window());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setTextFormat(Qt::PlainText);
  box->setIcon(QMessageBox::Warning);
  // Notes which of the two pending values this alert belongs to; the check at the top reads it on
  // later passes.
  box->setProperty("host", bool(host));
  std::string title, message;
  if (host) {
    title = l.t("Delete Host?", "删除主机？");
    // For a host named web with user ops on db1, the English text is: Remove "web" (ops@db1) and
    // its keyring credential?
    message = l.t("Remove \"", "移除 \"") + sidebar::shown_text(host->name) + "\" (" +
              sidebar::shown_text(host->username + "@" + host->hostname) + ")" +
              l.t(" and its keyring credential?", " 及其密钥环凭据？");
  } else {
    title = l.t("Delete Folder?", "删除文件夹？");
    message = l.t("Delete folder \"", "删除文件夹 \"") + sidebar::shown_text(folder->name) +
              l.t("\"? Hosts inside will move to the ungrouped list.", "\"？其中的主机将移至未分组列表。");
  }
  box->setWindowTitle(q(title));
  box->setAccessibleName(q(title));
  box->setText(q(title));
  box->setInformativeText(q(message));
  QPushButton* cancel = box->addButton(q(l.t("Cancel", "取消")), QMessageBox::RejectRole);
  QPushButton* remove = box->addButton(q(l.t("Delete", "删除")), QMessageBox::DestructiveRole);
  cancel->setAccessibleName(cancel->text());
  remove->setAccessibleName(remove->text());
  // Return and Escape both lead to Cancel, so deleting takes a deliberate choice of the other
  // button.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  const bool for_host = bool(host);
  // Only a click on Delete confirms; any other end, a done() from code included, clears the
  // pending value. The confirm calls take no argument, so the pending value is left for them.
  // confirmation_ is let go before the state changes, as these notify apply_confirmations(), and
  // only if it still points to this box.
  connect(box, &QMessageBox::finished, this, [this, box, remove, for_host] {
    if (confirmation_ == box) confirmation_ = nullptr;
    if (box->clickedButton() == remove) {
      if (for_host)
        actions_->confirm_delete_host();
      else
        actions_->confirm_delete_folder();
    } else if (for_host) {
      state_->host_pending_delete.set(std::nullopt);
    } else {
      state_->folder_pending_delete.set(std::nullopt);
    }
    // A second item may be waiting.
    QMetaObject::invokeMethod(
        this, [this] { apply_confirmations(); }, Qt::QueuedConnection);
  });
  // Stored before open(), so that a pass from now on sees the alert and does not add another.
  confirmation_ = box;
  box->open();
}

}  // namespace quarrin::app
