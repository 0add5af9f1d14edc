/*
 * Builds the settings page for external launches and keeps it in step with its model: default
 * handlers, the launcher CLI with its bastion templates, policy switches, trusted domains and
 * bridges. The constructor makes the model, lays out the cards once and then calls refresh(),
 * which writes the current state into them. Clicks and edits go to the model, and its changed
 * signal brings control back to refresh() through refresher_. Labels, switches and fields live as
 * long as the view, while tiles, domain chips and bridge rows are thrown away and rebuilt on each
 * refresh. Handlers on rebuilt widgets therefore capture copies, never references into model
 * lists.
 */
#include "quarrin/app/window/settings/external_launch_settings_view.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>

#include "quarrin/app/link/core_daemon.hpp"
#include "quarrin/app/settings/external_launch_settings.hpp"
#include "quarrin/app/settings_file/settings_file.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/launch/launch_coordinator.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/qobject_guard.hpp"
#include "quarrin/app/window/settings/app_settings_view.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "support/settings_support.hpp"

namespace quarrin::app {

using namespace settings_ui;

namespace {

// Empties a layout together with its widgets and nested layouts, but leaves the layout itself
// usable, so refresh() can fill the same one again.
void clear_layout(QLayout* layout) {
  // A control that goes while it has the keyboard (the "Set Default" just clicked) would hand it to
  // the next control down the page, which the page then scrolls to: it gives the keyboard up
  // first, and the page stays where the person had it.
  if (QWidget* focused = QApplication::focusWidget()) {
    // Looks only at the widgets that sit directly in this layout. Focus inside a nested layout is
    // found by the recursive call below, which runs this same check before it hides anything
    // there.
    for (int i = 0; i < layout->count(); ++i) {
      QWidget* w = layout->itemAt(i)->widget();
      if (w && (w == focused || w->isAncestorOf(focused))) {
        focused->clearFocus();
        break;
      }
    }
  }
  // takeAt() passes ownership of the item to this function, and it returns null once the layout is
  // empty, which ends the loop. Taking index 0 each time avoids skipping items as the rest move
  // up.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      // Deletion waits for the event loop, because the widget may be the very button whose click
      // is still being delivered. Until then it remains a child of the card, so hide() above keeps
      // it from being seen among its replacements.
      w->deleteLater();
    }
    // A nested layout is its own layout item, so the delete below destroys it. Its widgets belong
    // to their parent widget and not to the layout, so they must be removed first or they would
    // stay on the card with nothing to place them.
    if (QLayout* inner = item->layout()) clear_layout(inner);
    delete item;
  }
}

// Makes the quiet button used for secondary actions. The visible text passes through literal(),
// while the accessible name gets the text as it was given.
QPushButton* launch_small_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(literal(text), parent);
  b->setAccessibleName(text);
  // Inside a QDialog a push button is auto-default unless told otherwise, and Enter in a line edit
  // such as the trusted domain field could then press it. The other push buttons of this view are
  // given the same setting.
  b->setAutoDefault(false);
  b->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: %2; border: 0.75px solid %3; border-radius: 6px;"
                     " padding: 3px 9px; font-size: 11px; }"
                     " QPushButton:disabled { color: %4; }")
          .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavy), brand::css(brand::kSubtleBorder),
               brand::css(brand::kMutedText, 0.6)));
  return b;
}

QLabel* capsule(const QString& text, const QColor& fg, const QColor& bg, double opacity, QWidget* parent) {
  auto* l = label(text, parent, 10, fg, true);
  l->setStyleSheet(
      QStringLiteral("QLabel { background: %1; border-radius: 8px; padding: 1px 8px; }").arg(brand::css(bg, opacity)));
  return l;
}

// Makes the frame used for handler tiles, domain chips and bridge rows. The caller receives the
// frame as the result and its layout through the reference parameter, horizontal or vertical as
// asked, and adds its contents to that layout.
QFrame* bordered(QWidget* parent, const QColor& border, double opacity, QBoxLayout*& layout, bool vertical) {
  auto* f = new QFrame(parent);
  // The style sheet below selects by this object name, so that the border and background do not
  // spread to child labels, which are QFrames too. A caller that renames the frame loses its look.
  f->setObjectName(QStringLiteral("bordered"));
  f->setStyleSheet(QStringLiteral("QFrame#bordered { background: %1; border: 0.8px solid %2; border-radius: 8px; }")
                       .arg(brand::css(brand::kDeepNavy, 0.6), brand::css(border, opacity)));
  layout = vertical ? static_cast<QBoxLayout*>(new QVBoxLayout(f)) : static_cast<QBoxLayout*>(new QHBoxLayout(f));
  layout->setContentsMargins(10, 8, 10, 8);
  layout->setSpacing(8);
  return f;
}

QLabel* wrapped(const QString& text, QWidget* parent, double px, const QColor& colour) {
  auto* l = label(text, parent, px, colour);
  l->setWordWrap(true);
  return l;
}

}  // namespace

// The order here matters: first the policy store, then the model that works on it, then the cards,
// and last the watches and the first refresh(). When the view is not embedded it also gets a
// header and the hub settings on top. Header and footer are added to the outer layout, so they
// stay in place while the cards scroll.
ExternalLaunchSettingsView::ExternalLaunchSettingsView(ViewContext& context, bool embedded_in_settings, QWidget* parent)
    : QWidget(parent), context_(context), embedded_(embedded_in_settings), refresher_(this, [this] { refresh(); }) {
  setObjectName(QStringLiteral("externalLaunchSettingsView"));
  brand::fill_background(this);
  // With a launch coordinator present, the page edits the coordinator's own policy store, so both
  // work on one set of settings. Without one, the view makes a store over a SettingsFile of its
  // own and holds it in own_policy_, because the model is handed the store by reference.
  ExternalLaunchPolicyStore* policy = nullptr;
  if (context_.launches) {
    policy = &context_.launches->policy_store();
  } else {
    own_policy_ = std::make_shared<ExternalLaunchPolicyStore>(std::make_shared<SettingsFile>());
    policy = own_policy_.get();
  }
  std::shared_ptr<ExternalLaunchSystem> system =
      make_desktop_external_launch_system(process_environment(), CoreDaemonManager::own_executable_directory());
  model_ = std::make_unique<ExternalLaunchSettingsModel>(
      *policy, std::move(system), context_.store.background(), context_.ui.toast_presenter(),
      [this](boost::asio::awaitable<void> work) { spawn_for(*this, std::move(work), "bastion settings"); });

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  if (!embedded_) {
    outer->addWidget(build_header());
    outer->addWidget(divider(this));
  }
  const ScrollingColumn scrolled = scrolling_column(this, outer, 18, 14, 14);
  // The sheet leads with the peer-desktop hub settings; the settings tab has a Sorvane tab of its own.
  if (!embedded_) {
    scrolled.column->addWidget(new HubSettingsPage(context_, true, {}, scrolled.body, true));
    scrolled.column->addWidget(divider(scrolled.body));
  }
  scrolled.column->addWidget(build_handlers_card());
  scrolled.column->addWidget(build_cli_card());
  scrolled.column->addWidget(build_policies_card());
  scrolled.column->addWidget(build_bridges_card());
  scrolled.column->addStretch(1);
  outer->addWidget(divider(this));
  outer->addWidget(build_footer());

  // The model's changed signal and the language both lead to refresh(). A handler that calls the
  // model therefore need not touch the widgets itself, provided the model emits the signal.
  refresher_.watch_signal(model_->changed);
  refresher_.watch(context_.language.language);
  language_subscription_ = context_.language.language.observe([this](const UiLanguage&) {
    model_->refresh_all_diagnostics();  // the handler texts in the new language
  });
  // This must come after the build functions, since refresh() uses the widgets they store without
  // testing them. pill_ is the exception: it is tested there, because an embedded view has no
  // header.
  refresh();
}

ExternalLaunchSettingsView::~ExternalLaunchSettingsView() = default;

// The diagnostics are read again whenever the view is shown, so changes made on the desktop in the
// meantime can appear. hideEvent() is the counterpart and cancels a refresh once nobody can see
// its result.
void ExternalLaunchSettingsView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  model_->refresh_all_diagnostics();
}

void ExternalLaunchSettingsView::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  model_->cancel_refresh();
}

// Called only for a view that is not embedded. Title, subtitle and button texts are fixed here,
// while the pill starts empty and gets its text and colours from refresh().
QWidget* ExternalLaunchSettingsView::build_header() {
  const auto& l = context_.language;
  auto* header = new QWidget(this);
  brand::fill_background(header, brand::kDeepNavy);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(18, 12, 14, 12);
  row->setSpacing(10);
  auto* logo = new QLabel(header);
  logo->setPixmap(brand::logo(28));
  row->addWidget(logo);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(8);
  title_row->addWidget(
      label(q(l.t("Bastion, VPN & External Launch", "堡垒机、VPN 与外部启动")), header, 15, brand::kFrostText, true));
  pill_ = label(QString(), header, 10, brand::kLuminousCursor, true);
  pill_->setObjectName(QStringLiteral("urlHandlersPill"));
  title_row->addWidget(pill_);
  title_row->addStretch(1);
  texts->addLayout(title_row);
  auto* subtitle = new ElidedLabel(header);
  subtitle->setText(
      q(l.t("Browser ssh/sftp/rdp/jms links \u00b7 .rdp/.xsh bastion files \u00b7 "
            "SecureCRT/Xshell/iTerm2 bridges \u00b7 Launch Guard",
            "浏览器 ssh/sftp/rdp/jms 链接 \u00b7 .rdp/.xsh 堡垒机文件 \u00b7 "
            "SecureCRT/Xshell/iTerm2 桥接 \u00b7 启动防护")));
  QFont small = subtitle->font();
  small.setPixelSize(11);
  subtitle->setFont(small);
  brand::set_text_colour(subtitle, brand::kMutedText);
  texts->addWidget(subtitle);
  row->addLayout(texts, 1);
  auto* refresh = launch_small_button(q(l.t("Refresh", "刷新")), header);
  refresh->setIcon(brand::icon("reload", brand::kFrostText));
  connect(refresh, &QPushButton::clicked, this, [this] { model_->refresh_pressed(); });
  row->addWidget(refresh);
  auto* close = new QPushButton(header);
  close->setIcon(brand::icon("close", brand::kMutedText));
  close->setFlat(true);
  close->setAutoDefault(false);
  close->setFixedSize(24, 24);
  close->setToolTip(q(l.t("Close", "关闭")));
  close->setAccessibleName(q(l.t("Close", "关闭")));
  connect(close, &QPushButton::clicked, this, [this] {
    // The view closes whichever dialog it sits in by rejecting it. If the top-level window is not
    // a QDialog, the cast gives null and the click does nothing.
    if (auto* d = qobject_cast<QDialog*>(window())) d->reject();
  });
  row->addWidget(close);
  return header;
}

// Prepares the card with its heading and an empty grid. The tiles depend on the handler statuses
// in the model, so refresh() makes them.
QWidget* ExternalLaunchSettingsView::build_handlers_card() {
  const auto& l = context_.language;
  QVBoxLayout* content = nullptr;
  auto* box = card(q(l.t("System Default Protocol & File Handlers", "系统默认协议与文件处理程序")), this, content);
  box->setObjectName(QStringLiteral("defaultHandlersCard"));
  content->addWidget(wrapped(q(l.t("Register Quarrin as your desktop's default handler for one-click browser links "
                                   "and downloaded bastion session files.",
                                   "将 Quarrin 注册为桌面的默认处理程序，一键打开浏览器链接与下载的堡垒机会话文件。")),
                             box, 11, brand::kMutedText));
  handler_grid_ = new QGridLayout;
  handler_grid_->setSpacing(8);
  // Equal stretch on both columns gives the two tiles of a row the same share of the width,
  // however long their texts are.
  handler_grid_->setColumnStretch(0, 1);
  handler_grid_->setColumnStretch(1, 1);
  content->addLayout(handler_grid_);
  return box;
}

// Creates the widgets of the launcher and template parts once and leaves most of their texts
// empty. refresh() later sets status, path, button label, feedback, chips and snippet on these
// same objects, so their connections are made a single time.
QWidget* ExternalLaunchSettingsView::build_cli_card() {
  const auto& l = context_.language;
  QVBoxLayout* content = nullptr;
  auto* box = card(q(l.t("CLI & Bastion Launcher Templates", "CLI 与堡垒机启动模板")), this, content);
  box->setObjectName(QStringLiteral("cliTemplatesCard"));
  auto* status_row = new QHBoxLayout;
  status_row->addWidget(
      label(q(l.t("Quarrin Launcher CLI Binary", "Quarrin 启动器 CLI 程序")), box, 12, brand::kFrostText, true));
  status_row->addStretch(1);
  cli_dot_ = new QLabel(box);
  cli_dot_->setFixedSize(8, 8);
  status_row->addWidget(cli_dot_);
  cli_status_ = label(QString(), box, 11, brand::kMutedText, false, true);
  cli_status_->setObjectName(QStringLiteral("cliStatus"));
  status_row->addWidget(cli_status_);
  content->addLayout(status_row);

  auto* path_row = new QHBoxLayout;
  cli_path_ = label(QString(), box, 11, brand::kFrostText, false, true);
  cli_path_->setObjectName(QStringLiteral("cliPath"));
  cli_path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  cli_path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // a long path is cut, never widens
  cli_path_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 6px; padding: 4px 8px; }")
                               .arg(brand::css(brand::kDeepNavy)));
  path_row->addWidget(cli_path_, 1);
  cli_install_ = prominent(QString(), box);
  cli_install_->setObjectName(QStringLiteral("installCliSymlink"));
  cli_install_->setAutoDefault(false);
  cli_install_->setIcon(brand::icon("link-add", brand::kPorcelainWhite));
  connect(cli_install_, &QPushButton::clicked, this, [this] { model_->install_cli_symlink(); });
  path_row->addWidget(cli_install_);
  content->addLayout(path_row);
  cli_feedback_ = wrapped(QString(), box, 11, brand::kSeaGlassTeal);
  cli_feedback_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  cli_feedback_->setMaximumHeight(34);
  content->addWidget(cli_feedback_);
  content->addWidget(divider(box));

  template_chips_ = new QWidget(box);
  auto* chips = new QHBoxLayout(template_chips_);
  chips->setContentsMargins(0, 0, 0, 0);
  chips->setSpacing(6);
  for (BastionLauncherTemplate t : kAllBastionTemplates) {
    auto* chip = new QPushButton(template_chips_);
    chip->setAutoDefault(false);
    // The template is stored on the chip as an integer so that refresh() can tell which template a
    // button found by findChildren() stands for. The click handler has its own copy of the value
    // and does not read the property.
    chip->setProperty("template", static_cast<int>(t));
    connect(chip, &QPushButton::clicked, this, [this, t] { model_->select_template(t); });
    chips->addWidget(chip);
  }
  chips->addStretch(1);
  content->addWidget(template_chips_);
  instructions_ = wrapped(QString(), box, 11, brand::kMutedText);
  content->addWidget(instructions_);

  auto* snippet_box = new QWidget(box);
  auto* grid = new QGridLayout(snippet_box);
  grid->setContentsMargins(0, 0, 0, 0);
  snippet_ = new QPlainTextEdit(snippet_box);
  snippet_->setObjectName(QStringLiteral("templateSnippet"));
  snippet_->setReadOnly(true);
  snippet_->setLineWrapMode(QPlainTextEdit::NoWrap);
  snippet_->setFixedHeight(112);
  snippet_->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 0.8px solid %3;"
                     " border-radius: 6px; font-family: monospace; font-size: 11px; }")
          .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kFrostText), brand::css(brand::kSubtleBorder)));
  // The snippet and the copy button share grid cell (0, 0). The button is created later under the
  // same parent, so it is stacked above the text box, and its alignment holds it in the top right
  // corner instead of filling the cell.
  grid->addWidget(snippet_, 0, 0);
  copy_ = new QPushButton(snippet_box);
  copy_->setObjectName(QStringLiteral("copyTemplate"));
  copy_->setAutoDefault(false);
  copy_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px;"
                                      " padding: 3px 10px; font-size: 11px; font-weight: 600; }")
                           .arg(brand::css(brand::kLuminousCursor), brand::css(brand::kDeepNavyDark)));
  // The model supplies the text, the view puts it on the clipboard, and the timer later tells the
  // model that the time for the mark is over. The timer has the view as its context, so it does
  // not fire into a view that has been destroyed.
  connect(copy_, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(q(model_->copy_template()));
    QTimer::singleShot(ExternalLaunchSettingsModel::kCopiedMark, this, [this] { model_->copied_mark_elapsed(); });
  });
  grid->addWidget(copy_, 0, 0, Qt::AlignTop | Qt::AlignRight);
  content->addWidget(snippet_box);
  return box;
}

// Builds one row per policy switch and stores the check boxes in toggles_ in the order of
// policy_toggles(). refresh() pairs the two lists by index, so a check box must not be added, left
// out or reordered on one side alone.
QWidget* ExternalLaunchSettingsView::build_policies_card() {
  const auto& l = context_.language;
  QVBoxLayout* content = nullptr;
  auto* box = card(q(l.t("Security & Protocol Policies", "安全与协议策略")), this, content);
  box->setObjectName(QStringLiteral("securityPoliciesCard"));
  const auto toggles = policy_toggles(*context_.language.language);
  for (std::size_t i = 0; i < toggles.size(); ++i) {
    const PolicyToggle& t = toggles[i];
    auto* row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(q(t.title), box, 12, brand::kFrostText, true));
    texts->addWidget(wrapped(q(t.subtitle), box, 10.5, brand::kMutedText));
    row->addLayout(texts, 1);
    auto* toggle = new QCheckBox(box);
    toggle->setAccessibleName(q(t.title));
    toggle->setObjectName(QStringLiteral("policyToggle%1").arg(i));
    // The pointer to member is copied because t refers into a list that is local to this function.
    // The handler runs long after that list is gone.
    const auto field = t.field;
    // toggled is emitted when the state changes from code as well as from a click. That is why
    // refresh() blocks the signals of each check box before it sets it; otherwise merely showing
    // the settings would call set_policy_flag().
    connect(toggle, &QCheckBox::toggled, this, [this, field](bool on) { model_->set_policy_flag(field, on); });
    row->addWidget(toggle, 0, Qt::AlignTop);
    toggles_.push_back(toggle);
    content->addLayout(row);
    // The notice is tied to a position, not to a particular policy: with i running 0, 1, 2 it
    // lands beneath the third switch. Adding or moving an entry ahead of it in policy_toggles()
    // puts the notice under a different switch.
    if (i == 2) {
      auto* notice =
          wrapped(q(l.t("Security Notice: .command files execute local shell commands on your computer and "
                        "always require manual Launch Guard confirmation.",
                        "安全提示：.command 文件会在您的计算机上执行本地 Shell 命令，始终需要在启动防护中手动确认。")),
                  box, 10.5, brand::kWarnAmber);
      notice->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 6px; padding: 4px 8px; }")
                                .arg(brand::css(brand::kWarnAmber, 0.12)));
      content->addWidget(notice);
    }
    content->addWidget(divider(box));
  }
  auto* head = new QHBoxLayout;
  head->addWidget(icon_label("shield-check-filled", brand::kLuminousCursor, 13, box));
  head->addWidget(label(q(l.t("Trusted Bastion & Corporate Domains", "受信任的堡垒机与企业域名")), box, 12,
                        brand::kFrostText, true));
  head->addStretch(1);
  trusted_count_ = label(QString(), box, 10.5, brand::kMutedText, false, true);
  head->addWidget(trusted_count_);
  content->addLayout(head);
  content->addWidget(
      wrapped(q(l.t("LOW and MEDIUM risk SSH/SFTP/RDP launches targeting these hosts or wildcard suffixes "
                    "(e.g. *.corp.example) bypass the modal prompt. HIGH-risk launches and local commands "
                    "always prompt.",
                    "指向这些主机或通配后缀（例如 *.corp.example）的低、中风险 SSH/SFTP/RDP 启动将跳过确认弹窗。"
                    "高风险启动与本地命令始终需要确认。")),
              box, 10.5, brand::kMutedText));
  auto* input = new QHBoxLayout;
  domain_field_ = new QLineEdit(box);
  domain_field_->setObjectName(QStringLiteral("trustedDomainField"));
  domain_field_->setPlaceholderText(
      q(l.t("e.g. bastion.corp.example or *.corp.example", "例如 bastion.corp.example 或 *.corp.example")));
  domain_field_->setAccessibleName(q(l.t("Trusted domain", "受信任域名")));
  // The draft lives in the model, and every edit is copied there untrimmed. Trimming only decides
  // whether the button is enabled: three spaces leave it disabled, while " a " enables it and is
  // stored with its spaces. The handler uses add_domain_, which is created further down, so no
  // text may be set on the field before that.
  connect(domain_field_, &QLineEdit::textChanged, this, [this](const QString& text) {
    model_->new_trusted_domain = text.toStdString();
    add_domain_->setEnabled(!text.trimmed().isEmpty());
  });
  // Return calls the model directly and does not look at the button's state, so the model can be
  // asked to add a draft that is empty or blank.
  connect(domain_field_, &QLineEdit::returnPressed, this, [this] { model_->add_trusted_domain_from_draft(); });
  input->addWidget(domain_field_, 1);
  add_domain_ = prominent(q(l.t("Add Domain", "添加域名")), box);
  add_domain_->setAccessibleName(add_domain_->text());
  add_domain_->setAutoDefault(false);
  add_domain_->setEnabled(false);
  connect(add_domain_, &QPushButton::clicked, this, [this] { model_->add_trusted_domain_from_draft(); });
  input->addWidget(add_domain_);
  content->addLayout(input);
  // Starts empty. refresh() fills it with either the hint that no domain is configured or the grid
  // of domain chips.
  trusted_list_ = new QVBoxLayout;
  trusted_list_->setSpacing(4);
  content->addLayout(trusted_list_);
  return box;
}

// Sets up the heading, the empty list of rows and the feedback line below it. The rows depend on
// each bridge's status and are made in refresh().
QWidget* ExternalLaunchSettingsView::build_bridges_card() {
  const auto& l = context_.language;
  QVBoxLayout* content = nullptr;
  auto* box =
      card(q(l.t("App Bridge Stubs (~/.local/share/Quarrin/bridges)", "应用桥接（~/.local/share/Quarrin/bridges）")),
           this, content);
  box->setObjectName(QStringLiteral("bridgeStubsCard"));
  auto* head = new QHBoxLayout;
  head->addWidget(
      wrapped(
          q(l.t("Lightweight launcher shims in ~/.local/share/Quarrin/bridges, named after hardcoded bastion launchers "
                "(SecureCRT, iTerm2, Xshell, MSTSC), that forward sessions safely to Quarrin. Put the folder on PATH "
                "or point your bastion at a bridge's file.",
                "位于 ~/.local/share/Quarrin/bridges 的轻量启动垫片，以写死的堡垒机启动器命名（SecureCRT、iTerm2、"
                "Xshell、MSTSC），安全地将会话转交给 Quarrin。请将该文件夹加入 PATH，或让堡垒机指向桥接文件。")),
          box, 10.5, brand::kMutedText),
      1);
  auto* reveal_folder = launch_small_button(q(l.t("Reveal Folder", "显示文件夹")), box);
  reveal_folder->setIcon(brand::icon("folder", brand::kFrostText));
  connect(reveal_folder, &QPushButton::clicked, this,
          [this] { reveal(model_->reveal_bridges_folder().string(), false); });
  head->addWidget(reveal_folder, 0, Qt::AlignTop);
  content->addLayout(head);
  bridge_rows_ = new QVBoxLayout;
  bridge_rows_->setSpacing(6);
  content->addLayout(bridge_rows_);
  bridge_feedback_ = wrapped(QString(), box, 11, brand::kSeaGlassTeal);
  bridge_feedback_->setObjectName(QStringLiteral("bridgeFeedback"));
  bridge_feedback_->setMaximumHeight(34);
  content->addWidget(bridge_feedback_);
  return box;
}

QWidget* ExternalLaunchSettingsView::build_footer() {
  const auto& l = context_.language;
  auto* footer = new QWidget(this);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(16, 8, 16, 10);
  row->addWidget(icon_label("lock-shield-filled", brand::kMutedText, 13, footer));
  row->addWidget(label(q(l.t("Zero-plaintext credential redaction \u00b7 Launch Guard blocks unsafe argv/command "
                             "injection",
                             "凭据零明文脱敏 \u00b7 启动防护拦截不安全的参数与命令注入")),
                       footer, 10.5, brand::kMutedText));
  row->addStretch(1);
  QPushButton* button = nullptr;
  // An embedded view has no header and so no Refresh button there, which is why the footer offers
  // one. Otherwise the header already has it, and the footer gets Done, which rejects the
  // enclosing dialog just as the header's close button does.
  if (embedded_) {
    button = launch_small_button(q(l.t("Refresh", "刷新")), footer);
    connect(button, &QPushButton::clicked, this, [this] { model_->refresh_pressed(); });
  } else {
    button = prominent(q(l.t("Done", "完成")), footer);
    button->setAccessibleName(button->text());
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [this] {
      if (auto* d = qobject_cast<QDialog*>(window())) d->reject();
    });
  }
  row->addWidget(button);
  return footer;
}

// Asks the session's file manager over D-Bus to show a path. With select set, the item is marked
// in its folder through ShowItems; without it, path is taken as a folder and sent to ShowFolders.
void ExternalLaunchSettingsView::reveal(const std::string& path, bool select) {
  // The desktop's file manager, showing the item; else the folder opened as a link.
  const QString target = QUrl::fromLocalFile(q(path)).toString();
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"),
      select ? QStringLiteral("ShowItems") : QStringLiteral("ShowFolders"));
  // Both methods take a list of URIs, not plain paths, followed by a startup id, which is left
  // empty here.
  call << QStringList{target} << QString();
  // The call is asynchronous, so the window keeps responding while the file manager starts, and it
  // counts as failed after 3000 ms. The watcher is a child of the view: if the view is destroyed
  // first, the watcher goes too and the fallback does not run.
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 3000), this);
  // The fallback can open only a folder, so for a selected item it uses the parent:
  // /a/bridges/tool gives /a/bridges. It is worked out now and captured by value, because path is
  // a reference that may no longer be valid when the reply arrives.
  const QString folder = q(select ? std::filesystem::path(path).parent_path().string() : path);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, folder] {
    if (watcher->isError()) QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    // The watcher is still emitting finished at this point, so it may not be deleted outright.
    watcher->deleteLater();
  });
}

// Brings the whole view in line with the model, the settings and the language, and can be run any
// number of times. Permanent widgets are updated in place; the handler grid, the trusted list and
// the bridge rows are emptied with clear_layout() and built again. Nothing here may send a
// displayed value back to the model as if the user had entered it.
void ExternalLaunchSettingsView::refresh() {
  const auto& l = context_.language;
  const UiLanguage language = *l.language;
  auto& m = *model_;
  if (pill_) {
    const bool active = m.url_handlers_active();
    const QColor colour = active ? brand::kLuminousCursor : brand::kWarnAmber;
    pill_->setText(active ? q(l.t("URL HANDLERS ACTIVE", "URL 处理程序已启用"))
                          : q(l.t("URL HANDLERS PAUSED", "URL 处理程序已暂停")));
    pill_->setAccessibleName(pill_->text());
    brand::set_text_colour(pill_, colour);
    pill_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 8px; padding: 1px 8px; }")
                             .arg(brand::css(active ? brand::kSeaGlassTeal : brand::kWarnAmber, 0.16)));
  }

  // Handlers: two tiles a row.
  clear_layout(handler_grid_);
  // A layout is not a widget and cannot be the parent of one, so the new tiles are created on the
  // card widget that the grid belongs to.
  auto* handlers_parent = handler_grid_->parentWidget();
  for (std::size_t i = 0; i < m.handler_statuses.size(); ++i) {
    const DefaultHandlerStatus& s = m.handler_statuses[i];
    QBoxLayout* tile_row = nullptr;
    auto* tile = bordered(handlers_parent, s.is_quarrin_default ? brand::kSeaGlassTeal : brand::kSubtleBorder,
                          s.is_quarrin_default ? 0.55 : 0.7, tile_row, false);
    tile->setObjectName(QStringLiteral("bordered"));
    tile->setAccessibleName(q(s.label));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* first = new QHBoxLayout;
    first->addWidget(label(q(s.label), tile, 12, brand::kFrostText, true));
    if (s.is_quarrin_default)
      first->addWidget(capsule(q(l.t("DEFAULT", "默认")), brand::kLuminousCursor, brand::kSeaGlassTeal, 0.18, tile));
    first->addStretch(1);
    texts->addLayout(first);
    auto* current = label(q(l.t("Current: ", "当前：") + s.current_app_name), tile, 11,
                          s.is_quarrin_default ? brand::kSeaGlassTeal : brand::kMutedText);
    current->setAccessibleName(q(s.label + " " + l.t("Current: ", "当前：") + s.current_app_name));
    texts->addWidget(current);
    texts->addWidget(label(q(s.detail), tile, 10.5, brand::kMutedText));
    tile_row->addLayout(texts, 1);
    if (s.is_quarrin_default) {
      tile_row->addWidget(icon_label("done-filled", brand::kLuminousCursor, 16, tile));
    } else {
      // updating_handler_id is optional, and an empty one is unequal to every id. While one
      // handler is being set, its tile alone reads "Setting...", but the buttons on all tiles are
      // disabled, so a second change cannot be started from here.
      const bool mine = m.updating_handler_id == s.id;
      auto* set = prominent(mine ? q(l.t("Setting...", "设置中...")) : q(l.t("Set Default", "设为默认")), tile);
      set->setAccessibleName(q(l.t("Set Default", "设为默认") + " (" + s.label + ")"));
      set->setAutoDefault(false);
      set->setEnabled(!m.updating_handler_id);
      // The id is copied for the click handler, since s refers to an entry of the model's list,
      // which may have been replaced by the time of the click.
      const std::string id = s.id;
      connect(set, &QPushButton::clicked, this, [this, id] { model_->set_as_default_handler(id); });
      tile_row->addWidget(set);
    }
    // Fills the grid row by row: index 3 gives row 3 / 2 = 1 and column 3 % 2 = 1, the right tile
    // of the second row.
    handler_grid_->addWidget(tile, static_cast<int>(i / 2), static_cast<int>(i % 2));
  }
  // Where "Set Default" put the files it installed for the user.
  if (m.install_feedback) {
    auto* installed = label(q(l.t("Installed for you: ", "已为你安装：") + *m.install_feedback), handlers_parent, 10.5,
                            brand::kSeaGlassTeal);
    installed->setObjectName(QStringLiteral("installFeedback"));
    installed->setWordWrap(true);
    installed->setTextInteractionFlags(Qt::TextSelectableByMouse);
    installed->setAccessibleName(installed->text());
    // Rounding up gives the first row below the tiles: five tiles fill rows 0 to 2 and the text
    // goes to (5 + 1) / 2 = 3, while four tiles give 5 / 2 = 2. The text spans both columns.
    handler_grid_->addWidget(installed, static_cast<int>((m.handler_statuses.size() + 1) / 2), 0, 1, 2);
  }

  // The launcher.
  const LauncherState state = launcher_state(m.linked_cli_path, m.detected_cli_binary_path, m.found_cli_link);
  // Linked and NotBuilt have colours of their own, and whatever other state there is falls through
  // to amber.
  const QColor dot = state == LauncherState::Linked     ? brand::kLuminousCursor
                     : state == LauncherState::NotBuilt ? QColor(0x8E, 0x8E, 0x93)
                                                        : brand::kWarnAmber;
  cli_dot_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 4px; }").arg(brand::css(dot)));
  const std::string home = QDir::homePath().toStdString();
  // The linked path is preferred, then the place of a link that was found, then an empty string.
  // An empty name is passed on as it is and is not run through shown_path().
  const std::string named =
      m.linked_cli_path.value_or(m.found_cli_link ? m.found_cli_link->place.string() : std::string());
  cli_status_->setText(q(launcher_status_text(state, language, named.empty() ? named : shown_path(named, home))));
  brand::set_text_colour(cli_status_, state == LauncherState::Linked ? brand::kLuminousCursor : brand::kMutedText);
  // The link found, with where it leads; else the launcher an Install would link.
  const std::optional<std::string> path_line =
      m.found_cli_link ? std::optional(launcher_link_line(*m.found_cli_link, home)) : m.detected_cli_binary_path;
  if (path_line) {
    // The label cuts off a path that is too long for it, so the tooltip carries the full line.
    cli_path_->setText(q(*path_line));
    cli_path_->setToolTip(plain_tooltip(*path_line));
    brand::set_text_colour(cli_path_, brand::kFrostText);
  } else {
    cli_path_->setText(
        q(l.t("(Build or install Quarrin to get the quarrin CLI)", "（构建或安装 Quarrin 以获得 quarrin CLI）")));
    brand::set_text_colour(cli_path_, brand::kMutedText);
  }
  cli_install_->setText(m.is_installing_symlink
                            ? q(l.t("Installing\u2026", "安装中\u2026"))
                            : q(l.t("Install /usr/local/bin/quarrin Symlink", "安装 /usr/local/bin/quarrin 符号链接")));
  cli_install_->setAccessibleName(cli_install_->text());
  cli_install_->setEnabled(!m.is_installing_symlink);
  // Offered only where the link is missing or leads elsewhere (scripts/install makes one).
  cli_install_->setVisible(state != LauncherState::Linked || m.is_installing_symlink);
  // Success and error share this label. It is hidden while there is no message, and the flag next
  // to the message picks the colour.
  cli_feedback_->setVisible(m.cli_feedback_message.has_value());
  cli_feedback_->setText(q(m.cli_feedback_message.value_or("")));
  brand::set_text_colour(cli_feedback_, m.cli_feedback_is_error ? brand::kProdCrimson : brand::kSeaGlassTeal);
  for (QPushButton* chip : template_chips_->findChildren<QPushButton*>()) {
    // Turns the integer stored by build_cli_card() back into its template. A button without that
    // property would read as 0 and be taken for the template with that value, so other buttons do
    // not belong in template_chips_.
    const auto t = static_cast<BastionLauncherTemplate>(chip->property("template").toInt());
    const bool on = t == m.selected_template;
    chip->setText(literal(q(template_title(t, language))));
    chip->setAccessibleName(q(template_title(t, language)));
    chip->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 7px;"
                                       " padding: 4px 10px; font-size: 11px; font-weight: %3; }")
                            .arg(on ? brand::css(brand::kDeepNavyDark) : brand::css(brand::kFrostText),
                                 on ? brand::css(brand::kLuminousCursor) : brand::css(brand::kMutedText, 0.12),
                                 on ? QStringLiteral("700") : QStringLiteral("500")));
  }
  const std::string path = m.effective_cli_command_path();
  instructions_->setText(q(template_instructions(m.selected_template, path, language)));
  const QString snippet = q(template_snippet(m.selected_template, path));
  // Setting the text resets the cursor, the selection and the scroll position. Refreshes also come
  // from unrelated changes, so the text is replaced only when it differs, and a selection made by
  // the user survives.
  if (snippet_->toPlainText() != snippet) snippet_->setPlainText(snippet);
  // The mark belongs to the template that was copied. After copying one template and choosing
  // another, the button reads "Copy Template" again even if the timer has not run out.
  const bool copied = m.copied_template && *m.copied_template == m.selected_template;
  copy_->setText(copied ? q(l.t("Copied!", "已复制！")) : q(l.t("Copy Template", "复制模板")));
  copy_->setAccessibleName(copy_->text());
  copy_->setIcon(brand::icon(copied ? "done-filled" : "copy", brand::kDeepNavyDark));

  // The switches and the trusted list.
  const ExternalLaunchSettings& settings = m.policy().settings();
  const auto toggles = policy_toggles(language);
  // Stops at the shorter of the two lists, so neither index can run past its end.
  for (std::size_t i = 0; i < toggles_.size() && i < toggles.size(); ++i) {
    // Keeps setChecked() from emitting toggled, which would store the value just read as if the
    // user had changed it. The block ends with each pass of the loop, so later clicks are noticed.
    const QSignalBlocker block(toggles_[i]);
    toggles_[i]->setChecked(settings.*(toggles[i].field));
  }
  trusted_count_->setText(q(std::to_string(settings.trusted_domains.size()) + l.t(" configured", " 个已配置")));
  // While the user types, field and draft are equal and nothing is written, so the cursor stays
  // where it is. When the model has changed the draft itself, the field follows. The resulting
  // textChanged stores the same draft again and updates the Add button.
  if (domain_field_->text().toStdString() != m.new_trusted_domain) domain_field_->setText(q(m.new_trusted_domain));
  clear_layout(trusted_list_);
  // The chips need a widget as parent, and trusted_count_ sits directly on the same card, so its
  // parent is used.
  auto* trusted_parent = trusted_count_->parentWidget();
  if (settings.trusted_domains.empty()) {
    trusted_list_->addWidget(label(q(l.t("No trusted domains added yet \u2014 all external launches will prompt via "
                                         "Launch Guard.",
                                         "尚未添加受信任域名 \u2014 所有外部启动都将通过启动防护确认。")),
                                   trusted_parent, 11, brand::kMutedText));
  }
  // The grid is made anew each time and added even when there are no domains. The next
  // clear_layout() removes it along with its chips.
  auto* grid = new QGridLayout;
  grid->setSpacing(6);
  for (std::size_t i = 0; i < settings.trusted_domains.size(); ++i) {
    // The handler keeps its own copy of the domain. A reference into trusted_domains could become
    // invalid when the list changes, and removing this very entry changes it.
    const std::string entry = settings.trusted_domains[i];
    QBoxLayout* chip_row = nullptr;
    auto* chip = bordered(trusted_parent, brand::kSubtleBorder, 1.0, chip_row, false);
    chip_row->setContentsMargins(8, 3, 6, 3);
    chip_row->addWidget(icon_label("shield-half", brand::kLuminousCursor, 12, chip));
    chip_row->addWidget(label(q(entry), chip, 11, brand::kFrostText, false, true), 1);
    auto* remove = new QPushButton(chip);
    remove->setFlat(true);
    remove->setAutoDefault(false);
    remove->setIcon(brand::icon("cancel-filled", brand::kMutedText));
    remove->setToolTip(plain_tooltip(l.t("Remove ", "移除 ") + entry));
    remove->setAccessibleName(q(l.t("Remove ", "移除 ") + entry));
    connect(remove, &QPushButton::clicked, this, [this, entry] { model_->remove_trusted_domain(entry); });
    chip_row->addWidget(remove);
    // Three chips to a row: index 4 gives row 4 / 3 = 1 and column 4 % 3 = 1.
    grid->addWidget(chip, static_cast<int>(i / 3), static_cast<int>(i % 3));
  }
  trusted_list_->addLayout(grid);

  // The bridges.
  clear_layout(bridge_rows_);
  auto* bridges_parent = bridge_feedback_->parentWidget();
  for (const BridgeStubStatus& s : m.bridge_statuses) {
    const std::string name(bridge_display_name(s.kind));
    QBoxLayout* column = nullptr;
    auto* row =
        bordered(bridges_parent, s.is_installed ? brand::kSeaGlassTeal : brand::kSubtleBorder, 0.8, column, true);
    row->setAccessibleName(q("bridgeRow-" + std::string(bridge_id(s.kind))));
    auto* main = new QHBoxLayout;
    main->addWidget(icon_label(s.is_installed ? "verified-filled" : "app-missing",
                               s.is_installed ? brand::kLuminousCursor : brand::kMutedText, 16, row));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* first = new QHBoxLayout;
    first->addWidget(label(q(name), row, 12, brand::kFrostText, true));
    first->addWidget(label(q(std::string(bridge_file_name(s.kind))), row, 11, brand::kMutedText, false, true));
    first->addWidget(
        s.is_installed ? capsule(q(l.t("INSTALLED", "已安装")), brand::kLuminousCursor, brand::kSeaGlassTeal, 0.18, row)
                       : capsule(q(l.t("NOT INSTALLED", "未安装")), brand::kMutedText, brand::kMutedText, 0.15, row));
    first->addStretch(1);
    texts->addLayout(first);
    auto* second = new ElidedLabel(row);
    second->setText(q(bridge_subtitle(s.kind, language) + " \u00b7 Bridge ID: " + bridge_identifier(s.kind)));
    QFont small = second->font();
    small.setPixelSize(11);
    second->setFont(small);
    brand::set_text_colour(second, brand::kMutedText);
    texts->addWidget(second);
    main->addLayout(texts, 1);
    // One of three endings for the row: progress text while this bridge is busy, show and remove
    // when it is installed, or install when it is not. The busy case must be tested first.
    // is_installed then tells the direction: an installed bridge that is busy is being removed,
    // any other is being installed.
    if (m.busy_bridge_kind == s.kind) {
      main->addWidget(
          label(s.is_installed ? q(l.t("Removing\u2026", "移除中\u2026")) : q(l.t("Installing\u2026", "安装中\u2026")),
                row, 11, brand::kMutedText));
    } else if (s.is_installed) {
      auto* show = launch_small_button(q(l.t("Show in File Manager", "在文件管理器中显示")), row);
      show->setAccessibleName(q(l.t("Show in File Manager", "在文件管理器中显示") + " (" + name + ")"));
      const std::string path_text = s.install_path.string();
      // With true, the file manager is asked to select the bridge file itself, not just to open
      // its folder.
      connect(show, &QPushButton::clicked, this, [this, path_text] { reveal(path_text, true); });
      main->addWidget(show);
      auto* remove = launch_small_button(q(l.t("Remove", "移除")), row);
      remove->setAccessibleName(q(l.t("Remove", "移除") + " (" + name + ")"));
      // Any busy bridge disables the remove and install buttons of all the other rows, so this
      // view starts one bridge operation at a time. Showing a file changes nothing and stays
      // available.
      remove->setEnabled(!m.busy_bridge_kind);
      const BridgeStubKind kind = s.kind;
      connect(remove, &QPushButton::clicked, this, [this, kind] { model_->remove_bridge(kind); });
      main->addWidget(remove);
    } else {
      auto* install = prominent(q(l.t("Install Bridge", "安装桥接")), row);
      install->setAccessibleName(q(l.t("Install Bridge", "安装桥接") + " (" + name + ")"));
      install->setAutoDefault(false);
      install->setEnabled(!m.busy_bridge_kind);
      // The handler captures the kind alone, by value. The status entry s may be replaced before
      // the button is pressed.
      const BridgeStubKind kind = s.kind;
      connect(install, &QPushButton::clicked, this, [this, kind] { model_->install_bridge(kind); });
      main->addWidget(install);
    }
    column->addLayout(main);
    // Independent of the three cases above: the warning can appear under a bridge whether or not
    // it is installed.
    if (s.conflicting_system_path) {
      auto* warning = new QHBoxLayout;
      warning->setContentsMargins(24, 0, 0, 0);
      warning->addWidget(icon_label("alert-filled", brand::kWarnAmber, 12, row));
      warning->addWidget(
          wrapped(q(l.t("Existing application detected at ", "检测到已有程序：") + *s.conflicting_system_path +
                    l.t(" \u2014 it runs first unless the Quarrin bridges folder comes before it on PATH.",
                        " \u2014 除非 Quarrin 桥接文件夹在 PATH 中排在它之前，否则将优先运行它。")),
                  row, 10.5, brand::kWarnAmber),
          1);
      column->addLayout(warning);
    }
    bridge_rows_->addWidget(row);
  }
  // The label outlives the rows, so a result stays readable after the rebuild that follows an
  // install or a removal. It disappears once the model holds no message.
  bridge_feedback_->setVisible(m.bridge_feedback_message.has_value());
  bridge_feedback_->setText(q(m.bridge_feedback_message.value_or("")));
  bridge_feedback_->setAccessibleName(bridge_feedback_->text());
  brand::set_text_colour(bridge_feedback_, m.bridge_feedback_is_error ? brand::kProdCrimson : brand::kSeaGlassTeal);
}

}  // namespace quarrin::app
