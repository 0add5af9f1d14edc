/*
 * Draws the settings page for Sorvane hubs: the relay mode, the hub in effect, the saved
 * self-hosted nodes, the import form, the pooled peer connections and the last feedback. Clicks
 * and edits go to HubSettingsModel, which works through the hub operations made from the store.
 * Changes come back as model signals, store status or a new language, and each asks the refresher
 * to run build_dynamic and then apply_form. build_dynamic throws away and recreates everything
 * above and below the form, while apply_form only updates the lasting form widgets from the
 * drafts. So the model and the store hold the state, and the widgets are a picture of it.
 */
#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>
#include <QToolButton>

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/peer/peer_texts.hpp"
#include "quarrin/app/settings/hub_settings.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/qobject_guard.hpp"
#include "quarrin/app/window/settings/app_settings_view.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "support/settings_support.hpp"

namespace quarrin::app {

using namespace settings_ui;

namespace {

// Hands the new layout back through the layout reference, so callers declare a null QBoxLayout
// pointer and fill it after the call. The layout already belongs to the frame. Pass vertical as
// false for a row.
QFrame* panel(QWidget* parent, const QColor& fill, double opacity, const QColor& border, double border_opacity,
              QBoxLayout*& layout, bool vertical = true) {
  auto* f = new QFrame(parent);
  f->setObjectName(QStringLiteral("panel"));
  // The #panel selector keeps the border and background on this frame. QLabel is itself a QFrame,
  // so a plain QFrame rule would draw the same box around each label inside the panel.
  f->setStyleSheet(QStringLiteral("QFrame#panel { background: %1; border: 0.8px solid %2; border-radius: 8px; }")
                       .arg(brand::css(fill, opacity), brand::css(border, border_opacity)));
  if (vertical)
    layout = new QVBoxLayout(f);
  else
    layout = new QHBoxLayout(f);
  layout->setContentsMargins(10, 8, 10, 8);
  layout->setSpacing(8);
  return f;
}

// Text and background share one colour, the background at 0.16 opacity, so a caller picks a single
// tone and gets a matching pill.
QLabel* chip(const QString& text, const QColor& colour, QWidget* parent) {
  auto* l = label(text, parent, 10, colour, true, true);
  l->setStyleSheet(
      QStringLiteral("QLabel { background: %1; border-radius: 8px; padding: 1px 7px; }").arg(brand::css(colour, 0.16)));
  return l;
}

// The accessible name is a copy of the text at this moment. Buttons made here with an empty text,
// such as the paste and refresh buttons, must have both set again once their wording is known;
// apply_form and relabel_footer do that.
QPushButton* small_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setAccessibleName(text);
  b->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: %2; border: 0.75px solid %3; border-radius: 6px;"
                     " padding: 3px 9px; font-size: 11px; }"
                     " QPushButton:disabled { color: %4; }")
          .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavy), brand::css(brand::kSubtleBorder),
               brand::css(brand::kMutedText, 0.6)));
  return b;
}

QColor badge_colour(AccessKeyBadge b) {
  switch (b) {
    case AccessKeyBadge::None: return brand::kMutedText;
    case AccessKeyBadge::KeyringProtected: return brand::kLuminousCursor;
    case AccessKeyBadge::MissingInKeyring: return brand::kWarnAmber;
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // still warn when a new badge is added without a colour.
  return brand::kMutedText;
}

// Passes the length along, because a string_view need not end with a null byte.
QString utf8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Goes through a temporary UTF-8 buffer and wipes it once the secret has been built from it. The
// order matters: wiping first would build the secret from cleared bytes.
SecretString secret_of(const QString& text) {
  QByteArray bytes = text.toUtf8();
  SecretString out(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  secure_wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
  return out;
}

}  // namespace

// Builds the lasting frame once: header slot, top slot, import form, bottom slot and footer. The
// order at the end counts too: build_dynamic and apply_form need the model and the form widgets,
// so they run after both exist, and refresh_on_show comes last, when the page has already been
// drawn once.
HubSettingsPage::HubSettingsPage(ViewContext& context, bool embedded_in_settings, std::function<void()> dismiss,
                                 QWidget* parent, bool as_section)
    : QWidget(parent),
      context_(context),
      embedded_(embedded_in_settings || as_section),
      dismiss_(std::move(dismiss)),
      ops_(make_store_hub_operations(context.store)),
      refresher_(this, [this] {
        build_dynamic();
        apply_form();
      }) {
  setObjectName(QStringLiteral("hubSettingsPage"));
  brand::fill_background(this);
  // The model works on *ops_ by reference, so ops_ is made first, in the initialiser list. The
  // model starts no coroutine by itself: it passes the work to this callback, which spawns it for
  // the page.
  model_ = std::make_unique<HubSettingsModel>(
      *ops_, context_.ui.toast_presenter(),
      [this](boost::asio::awaitable<void> work) { spawn_for(*this, std::move(work), "hub settings"); });
  auto& l = context_.language;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // header_ is only an empty holder here; build_dynamic fills it on each draw. An embedded page
  // has none, which is why build_dynamic tests the pointer.
  if (!embedded_) {
    header_ = new QWidget(this);
    outer->addWidget(header_);
    outer->addWidget(divider(this));
  }
  // A section puts its rows straight into the page's own layout, leaving any scrolling to whatever
  // holds it. Otherwise the rows go into a scrolling column, and the footer added to outer later
  // stays outside it.
  const ScrollingColumn scrolled =
      as_section ? ScrollingColumn{this, outer, nullptr} : scrolling_column(this, outer, 20, 16, 12);
  QWidget* body = scrolled.body;
  QVBoxLayout* column = scrolled.column;
  if (as_section) column->setSpacing(12);
  // A fixed slot for the part drawn again above the form. build_dynamic swaps the widget inside
  // it, so the form below keeps its place in the column.
  top_holder_ = new QVBoxLayout;
  column->addLayout(top_holder_);

  // The import form stays while the rest is drawn again, so typing keeps its focus.
  column->addWidget(divider(body));
  // The form's widgets start without text. apply_form sets all their wording, so a language change
  // relabels them in place and leaves what was typed alone.
  form_title_ = label(QString(), body, 11.5, brand::kFrostText, true);
  column->addWidget(form_title_);
  auto* link_row = new QHBoxLayout;
  link_ = new QLineEdit(body);
  link_->setObjectName(QStringLiteral("hubImportLink"));
  link_row->addWidget(link_, 1);
  paste_ = small_button(QString(), body);
  paste_->setObjectName(QStringLiteral("hubPasteClipboard"));
  link_row->addWidget(paste_);
  column->addLayout(link_row);
  auto* fields = new QHBoxLayout;
  name_ = new QLineEdit(body);
  name_->setObjectName(QStringLiteral("hubImportName"));
  key_ = new QLineEdit(body);
  key_->setObjectName(QStringLiteral("hubAccessKey"));
  key_->setEchoMode(QLineEdit::Password);
  // The key's field holds the longer hint ("Access Key (optional, saved only to the local
  // keyring)"); the name's "Optional label" needs less.
  fields->addWidget(name_, 2);
  fields->addWidget(key_, 3);
  import_ = prominent(QString(), body);
  import_->setObjectName(QStringLiteral("hubImportNode"));
  fields->addWidget(import_);
  column->addLayout(fields);
  preview_ = label(QString(), body, 11, brand::kMutedText, false, true);
  preview_->setObjectName(QStringLiteral("hubRedactedPreview"));
  preview_->setWordWrap(true);
  column->addWidget(preview_);

  // The second slot, for what is drawn again below the form: pooled connections and feedback.
  bottom_holder_ = new QVBoxLayout;
  column->addLayout(bottom_holder_);
  // The stretch takes up spare height, so the rows stay at the top when the page is taller than
  // its content.
  if (!as_section) column->addStretch(1);

  // textEdited fires for the user's edits but not for setText, so the setText calls here and in
  // apply_form don't come back into these handlers.
  connect(link_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // A key in the link moves to its own field; the link field is then set anew, which also
    // drops its undo history, so the key cannot come back into it.
    if (model_->apply_sanitized_import_uri_draft(text.toStdString())) link_->setText(q(model_->import_uri_draft));
    apply_form();
  });
  // Only stores the draft. Unlike the link and key handlers it doesn't run apply_form, so nothing
  // else in the form is updated while a name is typed.
  connect(name_, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_->custom_node_name_draft = text.toStdString(); });
  // The draft is replaced on each edit, and emptying the field leaves an empty secret, which
  // apply_form takes as no key. apply_form then asks the model for the preview again.
  connect(key_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_->access_key_draft = secret_of(text);
    apply_form();
  });
  for (QLineEdit* field : {link_, name_, key_})
    connect(field, &QLineEdit::returnPressed, this, [this] { model_->import_node_from_uri(); });
  connect(import_, &QPushButton::clicked, this, [this] { model_->import_node_from_uri(); });
  connect(paste_, &QPushButton::clicked, this, [this] { paste_clipboard(); });

  // Footer (a section shows the sheet's own).
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(20, 10, 20, 10);
  footer->addWidget(icon_label("lock-shield-filled", brand::kMutedText, 12, this));
  auto* note = label(QString(), this, 11, brand::kMutedText);
  note->setObjectName(QStringLiteral("hubFooterNote"));
  note->setWordWrap(true);
  footer->addWidget(note, 1);
  auto* refresh = small_button(QString(), this);
  refresh->setObjectName(QStringLiteral("hubRefresh"));
  connect(refresh, &QPushButton::clicked, this, [this] {
    spawn_for(
        *this,
        [](HubOperations* ops) -> boost::asio::awaitable<void> {
          try {
            co_await ops->refresh_status();
          } catch (...) {
          }
        }(ops_.get()),
        "hub refresh");
  });
  footer->addWidget(refresh);
  // Only a page that stands alone needs its own way out. The dismiss callback may be empty, so it
  // is tested on each click.
  if (!embedded_ && !as_section) {
    auto* done = prominent(QString(), this);
    done->setObjectName(QStringLiteral("hubDone"));
    connect(done, &QPushButton::clicked, this, [this] {
      if (dismiss_) dismiss_();
    });
    footer->addWidget(done);
  }
  if (as_section) {
    // The two widgets are hidden rather than deleted because relabel_footer goes on writing to
    // them, also after a later language change.
    note->hide();
    refresh->hide();
    delete footer;  // its widgets stay children of the page, hidden
  } else {
    outer->addWidget(divider(this));
    outer->addLayout(footer);
  }
  // Holds note and refresh by pointer, since a copy of this lambda lives on in the language
  // subscription. Both are children of the page, so they last as long as it does.
  auto relabel_footer = [this, note, refresh, &l] {
    note->setText(
        q(l.t("Custom Sorvane node metadata & mode preferences sync between devices \u00B7 Access Key protected "
              "with E2EE or the local keyring",
              "自定义 Sorvane 节点信息与模式偏好在设备间同步 \u00B7 访问密钥由端到端加密或本地密钥环保护")));
    refresh->setText(q(l.t("Refresh", "刷新")));
    refresh->setAccessibleName(refresh->text());
    // Looked up by object name because the button exists only on a page that stands alone;
    // elsewhere findChild returns null and the step is skipped.
    if (auto* done = findChild<QPushButton*>(QStringLiteral("hubDone"))) {
      done->setText(q(l.t("Done", "完成")));
      done->setAccessibleName(done->text());
    }
  };
  relabel_footer();

  subscriptions_.push_back(model_->changed.connect([this] { refresher_.request(); }));
  // The footer is outside what the refresher redraws, so it is relabelled here directly; the rest
  // gets its new wording from the requested redraw.
  subscriptions_.push_back(context_.language.language.observe([this, relabel_footer](const UiLanguage&) {
    relabel_footer();
    refresher_.request();
  }));
  // A change of the active node or of the node list asks the keyring again.
  subscriptions_.push_back(context_.store.brisle_p2p_status.observe(
      [this, last = std::make_shared<peer::BrisleP2pStatus>(*context_.store.brisle_p2p_status)](
          const peer::BrisleP2pStatus& now) {
        // Compare before *last is overwritten, or the two would always be equal. If only a pooled
        // session's round-trip time changes, the keyring isn't asked again, but the page is still
        // redrawn with the new number.
        if (now.active_node != last->active_node || now.nodes != last->nodes) model_->start_keyring_refresh();
        *last = now;
        refresher_.request();
      }));
  build_dynamic();
  apply_form();
  model_->refresh_on_show();
}

// Subscriptions go first, so no callback can reach for a model that is already gone. Resetting the
// model in the body also ends it before ops_, which it refers to, since members are destroyed only
// after the body has run.
HubSettingsPage::~HubSettingsPage() {
  subscriptions_.clear();
  // The drafts go with the page; the key is wiped by its own storage.
  model_.reset();
}

// Brings the lasting form in line with the language and the drafts. It runs after most edits and
// after each redraw, so it must be harmless to repeat: a field is written only when its text
// differs from the draft.
void HubSettingsPage::apply_form() {
  auto& l = context_.language;
  HubSettingsModel& m = *model_;
  form_title_->setText(q(l.t("Import Self-Hosted / Team Sorvane Node", "导入自托管 / 团队 Sorvane 节点")));
  link_->setPlaceholderText(q(l.t("sorvane://node/import?... or brisle://server/import?...",
                                  "sorvane://node/import?... 或 brisle://server/import?...")));
  link_->setAccessibleName(q(l.t("Node Import Link", "节点导入链接")));
  name_->setPlaceholderText(q(l.t("Optional label", "可选名称")));
  name_->setAccessibleName(name_->placeholderText());
  key_->setPlaceholderText(
      q(l.t("Access Key (optional, saved only to the local keyring)", "访问密钥（可选，仅保存到本地密钥环）")));
  key_->setAccessibleName(q(l.t("Access Key", "访问密钥")));
  paste_->setText(q(l.t("Paste Clipboard", "粘贴剪贴板")));
  paste_->setAccessibleName(paste_->text());
  import_->setText(m.is_importing_uri ? q(l.t("Importing\u2026", "导入中\u2026")) : q(l.t("Import Node", "导入节点")));
  import_->setAccessibleName(import_->text());
  // The test ignores surrounding blanks: a draft of three spaces keeps the button disabled, as
  // does an import that is still running.
  import_->setEnabled(!m.is_importing_uri && !QString::fromStdString(m.import_uri_draft).trimmed().isEmpty());
  // Keep the fields equal to the drafts the model changed (a finished import, a prefilled form).
  if (link_->text().toStdString() != m.import_uri_draft) link_->setText(q(m.import_uri_draft));
  if (name_->text().toStdString() != m.custom_node_name_draft) name_->setText(q(m.custom_node_name_draft));
  // An empty draft clears the field, for example after the model has dropped the key. Otherwise
  // the field is turned into a secret for the comparison, and the draft is written into it only if
  // they differ, as when a key was taken out of a pasted link.
  if (m.access_key_draft.empty()) {
    if (!key_->text().isEmpty()) key_->clear();
  } else if (!secret_of(key_->text()).equals(m.access_key_draft.view())) {
    key_->setText(utf8(m.access_key_draft.view()));
  }
  // No value means there is nothing to preview, and the label is then hidden instead of being left
  // with an old text.
  const auto preview = m.redacted_preview();
  preview_->setVisible(preview.has_value());
  if (preview) preview_->setText(q(l.t("Redacted Preview: ", "脱敏预览：") + *preview));
}

// Replaces the whole link draft with the trimmed clipboard text. A clipboard that is empty or
// holds only blanks changes nothing.
void HubSettingsPage::paste_clipboard() {
  const QString text = QGuiApplication::clipboard()->text().trimmed();
  if (text.isEmpty()) return;
  model_->apply_sanitized_import_uri_draft(text.toStdString());
  // Set from the model's draft and not from the clipboard text, since the model may have taken a
  // key out of it. apply_form then puts that key into the key field.
  link_->setText(q(model_->import_uri_draft));
  apply_form();
}

// Blocks in exec until the box is closed, and the model's flag is true for just that time.
void HubSettingsPage::confirm_clear_all() {
  auto& l = context_.language;
  model_->is_clear_all_confirm_presented = true;
  QMessageBox box(QMessageBox::Warning, q(l.t("Clear all self-hosted Sorvane nodes?", "清除所有自托管 Sorvane 节点？")),
                  q(l.t("Clear all self-hosted Sorvane nodes?", "清除所有自托管 Sorvane 节点？")),
                  QMessageBox::NoButton, this);
  box.setTextFormat(Qt::PlainText);
  box.setInformativeText(
      q(l.t("Removes all imported self-hosted Sorvane nodes and their Access Keys stored in the local "
            "keyring. Official Built-in Sorvane is unaffected.",
            "将移除所有导入的自托管 Sorvane 节点及其保存在本地密钥环中的访问密钥。官方内置 Sorvane 不受影响。")));
  auto* clear = box.addButton(q(l.t("Clear All Custom Nodes", "清除所有自定义节点")), QMessageBox::DestructiveRole);
  box.addButton(q(l.t("Cancel", "取消")), QMessageBox::RejectRole);
  box.exec();
  model_->is_clear_all_confirm_presented = false;
  // Only the destructive button goes on; Cancel, Escape or closing the box leave the nodes alone.
  // nullopt means all self-hosted nodes, whereas the trash button on a row passes the id of one.
  if (box.clickedButton() == clear) model_->clear_node(std::nullopt);
}

// Draws all the changing parts anew from the model and the store status, without comparing them
// with what is on screen. Button handlers must therefore copy the ids they need, because the
// locals used here are gone when a click arrives, and nothing worth keeping may live only in these
// widgets.
void HubSettingsPage::build_dynamic() {
  auto& l = context_.language;
  HubSettingsModel& m = *model_;
  const peer::BrisleP2pStatus& status = *context_.store.brisle_p2p_status;

  if (header_) {
    // A widget takes only one layout, and a second would be refused, so the old one goes before
    // the new row is made. Deleting a layout doesn't delete its widgets, hence the loop. They go
    // by deleteLater because a click on one of them may still be under way. On the first draw
    // there is neither layout nor child, and both steps do nothing.
    delete header_->layout();
    for (QWidget* w : header_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) w->deleteLater();
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(20, 12, 20, 10);
    row->addWidget(icon_label("peer-filled", brand::kLuminousCursor, 18, header_));
    row->addWidget(label(q(l.t("Sorvane", "Sorvane 点对点中枢")), header_, 15, brand::kFrostText, true));
    const HubHeaderBadge badge = hub_header_badge(status, l);
    const QColor colour = badge.tone == HubBadgeTone::Amber   ? brand::kWarnAmber
                          : badge.tone == HubBadgeTone::Muted ? brand::kMutedText
                                                              : brand::kLuminousCursor;
    auto* b = chip(q(badge.text), colour, header_);
    b->setObjectName(QStringLiteral("hubHeaderBadge"));
    b->setAccessibleName(q(badge.text));
    row->addWidget(b);
    row->addStretch(1);
    auto* close = new QToolButton(header_);
    close->setIcon(brand::icon("close", brand::kMutedText));
    close->setAutoRaise(true);
    close->setToolTip(q(l.t("Close", "关闭")));
    close->setAccessibleName(close->toolTip());
    connect(close, &QToolButton::clicked, this, [this] {
      if (dismiss_) dismiss_();
    });
    row->addWidget(close);
  }

  // The new part is built completely before the old one is replaced further down.
  auto* top = new QWidget(this);
  auto* col = new QVBoxLayout(top);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);

  // Mode bar.
  auto* mode_head = new QHBoxLayout;
  const QString mode_title = q(l.t("Global Default Relay Mode", "全局默认中继模式"));
  mode_head->addWidget(label(mode_title, top, 11.5, brand::kFrostText, true));
  mode_head->addStretch(1);
  if (m.is_switching_mode)
    mode_head->addWidget(label(q(l.t("Switching\u2026", "切换中\u2026")), top, 10.5, brand::kMutedText));
  col->addLayout(mode_head);
  auto* segments = new QHBoxLayout;
  segments->setSpacing(4);
  for (peer::SorvaneMode mode :
       {peer::SorvaneMode::BuiltIn, peer::SorvaneMode::SelfHosted, peer::SorvaneMode::DirectOnly}) {
    const bool on = status.hub_mode == mode;
    auto* b = new QToolButton(top);
    b->setText(literal(q(peer::mode_display_title(mode))));
    b->setAccessibleName(q(peer::mode_display_title(mode)));
    b->setCheckable(true);
    b->setChecked(on);
    // All the mode buttons are disabled while a switch is running, so a second choice can't be
    // made before the first has settled.
    b->setEnabled(!m.is_switching_mode);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    b->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: none; border-radius: 6px;"
                                    " padding: 5px 8px; font-weight: %3; }")
                         .arg(on ? brand::css(brand::kDeepNavyDark) : brand::css(brand::kFrostText),
                              on ? brand::css(brand::kLuminousCursor) : brand::css(brand::kMutedText, 0.12),
                              on ? QStringLiteral("700") : QStringLiteral("500")));
    // on is the state at drawing time. With BuiltIn in effect, a click on SelfHosted makes Qt
    // check that button; the handler unchecks it again and asks the model to switch. It shows as
    // chosen only when a redraw finds SelfHosted in the store's status.
    connect(b, &QToolButton::clicked, this, [this, mode, on, b] {
      b->setChecked(on);  // the bar shows what the store publishes, never its own choice
      model_->switch_hub_mode(mode);
    });
    segments->addWidget(b, 1);
  }
  col->addLayout(segments);

  // Local discovery.
  if (m.should_show_local_discovery_banner()) {
    QBoxLayout* row = nullptr;
    auto* banner = panel(top, brand::kSeaGlassTeal, 0.16, brand::kLuminousCursor, 0.65, row, false);
    row->addWidget(icon_label("sparkles", brand::kLuminousCursor, 16, banner));
    auto* texts = new QVBoxLayout;
    texts->addWidget(label(q(l.t("Local Brisle Self-Hosted Sorvane Detected \u2014 One-Click Import",
                                 "检测到本地 Brisle 自托管 Sorvane \u2014 一键导入")),
                           banner, 12.5, brand::kFrostText, true));
    auto* help =
        label(q(l.t("Reads local Brisle shared bootstrap (sorvane-bootstrap.json) signal address and Ed25519 public "
                    "key. If your self-hosted node requires SORVANE_ACCESS_KEY, enter it in the Access Key field "
                    "below (saved only to the local keyring).",
                    "读取本地 Brisle 共享引导文件（sorvane-bootstrap.json）的信令地址和 Ed25519 公钥。"
                    "若自托管节点需要 SORVANE_ACCESS_KEY，请在下方访问密钥输入框中填写（仅保存到本地密钥环）。")),
              banner, 10.5, brand::kMutedText);
    help->setWordWrap(true);
    texts->addWidget(help);
    row->addLayout(texts, 1);
    auto* now = prominent(
        m.is_importing_local ? q(l.t("Importing\u2026", "导入中\u2026")) : q(l.t("Import Now", "立即导入")), banner);
    now->setAccessibleName(now->text());
    // Follows its own flag, so an import from the link field doesn't disable this button.
    now->setEnabled(!m.is_importing_local);
    connect(now, &QPushButton::clicked, this, [this] { model_->import_from_local_bootstrap(); });
    row->addWidget(now);
    col->addWidget(banner);
  }

  // Effective hub.
  const EffectiveHubCard card = effective_hub_card(status, l);
  // Shared by the hub card and the node rows; card_style changes only the wording. While a probe
  // runs, all these buttons are disabled, but only the one with the matching id says so: with node
  // a being probed, a reads Probing and b still reads Probe.
  auto probe_button = [&](const std::string& id, bool card_style, QWidget* parent) {
    const bool mine = m.probing_node_id && *m.probing_node_id == id;
    auto* b = small_button(mine         ? q(l.t("Probing\u2026", "探测中\u2026"))
                           : card_style ? q(l.t("Test Latency", "测试延迟"))
                                        : q(l.t("Probe", "探测")),
                           parent);
    b->setEnabled(!m.probing_node_id);
    // id is captured by value, since the parameter is a reference that may not outlive this draw.
    connect(b, &QPushButton::clicked, this, [this, id] { model_->probe_hub(id); });
    return b;
  };
  // These two forms have no hub to describe, so a notice takes the place of the card: muted for
  // Direct Only, which is a choice, and amber for a missing node, which the user has to act on.
  if (card.form == EffectiveHubCard::Form::DirectOnly || card.form == EffectiveHubCard::Form::MissingNode) {
    const bool direct = card.form == EffectiveHubCard::Form::DirectOnly;
    QBoxLayout* row = nullptr;
    const QColor tone = direct ? brand::kMutedText : brand::kWarnAmber;
    auto* notice =
        panel(top, direct ? brand::kDeepNavyDark : brand::kWarnAmber, direct ? 0.65 : 0.12, tone, 0.0, row, false);
    row->addWidget(icon_label(direct ? "network" : "alert-filled", tone, 14, notice), 0, Qt::AlignTop);
    auto* text = label(
        direct
            ? q(l.t(
                  "Direct Only mode: connects to no Sorvane signaling or relay server (strictly enforced globally, "
                  "including hosts with per-host hub overrides). Only LAN / VPN direct connections (IP:28418) are used.",
                  "仅直连模式：不连接任何 Sorvane 信令或中继服务器（全局强制，包括设置了单独中枢的主机）。"
                  "只使用局域网 / VPN 直连（IP:28418）。"))
            : q(l.t(
                  "Self-Hosted Sorvane mode is selected, but no self-hosted node has been imported yet (security policy "
                  "forbids silent fallback to the official built-in hub). Paste a sorvane://node/import?... or "
                  "brisle://server/import?... link below, or switch to Built-in Sorvane.",
                  "已选择自托管 Sorvane 模式，但尚未导入自托管节点（安全策略禁止静默回退到官方内置中枢）。"
                  "请在下方粘贴 sorvane://node/import?... 或 brisle://server/import?... 链接，或切换到内置 Sorvane。")),
        notice, 11.5, tone);
    text->setObjectName(QStringLiteral("hubCardNotice"));
    text->setWordWrap(true);
    row->addWidget(text, 1);
    col->addWidget(notice);
  } else {
    QBoxLayout* box = nullptr;
    auto* hub = panel(top, brand::kDeepNavyDark, 0.75, brand::kSeaGlassTeal, 0.5, box);
    auto* head = new QHBoxLayout;
    auto* title = label(q(card.title), hub, 12, brand::kFrostText, true);
    title->setObjectName(QStringLiteral("hubCardTitle"));
    head->addWidget(title);
    // The chips depend on the form. A built-in hub shows either that it isn't configured or its
    // encryption chip, with the manifest chip added only when verified. For a node, the chip tells
    // the state of its access key.
    if (card.form == EffectiveHubCard::Form::BuiltIn && !card.configured) {
      head->addWidget(chip(q(l.t("Not Configured", "未配置")), brand::kWarnAmber, hub));
    } else if (card.form == EffectiveHubCard::Form::BuiltIn) {
      head->addWidget(chip(q(l.t("Zero-Knowledge E2EE \u00B7 Zero-Config", "零知识端到端加密 \u00B7 零配置")),
                           brand::kLuminousCursor, hub));
      if (card.manifest_verified)
        head->addWidget(chip(q(l.t("Signed Manifest Verified", "签名清单已验证")), brand::kSeaGlassTeal, hub));
    } else if (card.node) {
      const AccessKeyBadge badge = m.access_key_badge(*card.node);
      auto* c = chip(q(access_key_badge_text(badge, l)), badge_colour(badge), hub);
      if (badge == AccessKeyBadge::MissingInKeyring)
        c->setToolTip(
            q(l.t("This self-hosted node requires SORVANE_ACCESS_KEY, which is not yet in your local keyring. "
                  "Re-import with the URI and enter SORVANE_ACCESS_KEY in the Access Key field below (or enable "
                  "E2EE credential sync).",
                  "该自托管节点需要 SORVANE_ACCESS_KEY，但本地密钥环中还没有。请用链接重新导入，并在下方访问密钥"
                  "输入框中填写 SORVANE_ACCESS_KEY（或启用端到端加密凭据同步）。")));
      head->addWidget(c);
    }
    head->addStretch(1);
    head->addWidget(probe_button(card.probe_id, true, hub));
    box->addLayout(head);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    std::vector<std::pair<std::string, std::string>> tiles = {
        {l.t("Signal Address", "信令地址"), card.signal},
        {l.t("Relay Address", "中继地址"), card.relay},
        {l.t("Server Public Key (Ed25519)", "服务器公钥（Ed25519）"), card.pubkey}};
    if (card.wss) tiles.push_back({l.t("WSS-443 Relay", "WSS-443 中继"), *card.wss});
    // Picks the columns so that the rows come out full. Three tiles fill one row of three. With
    // the WSS relay there are four in two columns, so the last, with index 3, lands in row 3 / 2 =
    // 1 and column 3 % 2 = 1.
    const int columns = card.wss ? 2 : 3;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      auto* tile = new QVBoxLayout;
      tile->addWidget(label(q(tiles[i].first), hub, 10, brand::kMutedText));
      auto* v = label(q(tiles[i].second), hub, 11, brand::kFrostText, true, true);
      // Lets the user select an address or key with the mouse to copy it.
      v->setTextInteractionFlags(Qt::TextSelectableByMouse);
      v->setAccessibleName(q(tiles[i].first) + QStringLiteral(": ") + q(tiles[i].second));
      tile->addWidget(v);
      grid->addLayout(tile, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    }
    box->addLayout(grid);
    col->addWidget(hub);
    if (card.form == EffectiveHubCard::Form::BuiltIn && !card.configured) {
      // This build has no key for the built-in hub: say so here rather than failing each connect.
      QBoxLayout* row = nullptr;
      auto* notice = panel(top, brand::kWarnAmber, 0.12, brand::kWarnAmber, 0.0, row, false);
      row->addWidget(icon_label("alert-filled", brand::kWarnAmber, 14, notice), 0, Qt::AlignTop);
      auto* text = label(
          q(l.t("The built-in Sorvane hub is not configured in this build (it has no server key), so no connection "
                "can go through it. Import a self-hosted Sorvane node below (a sorvane://node/import?... link) and "
                "choose Self-Hosted Sorvane, or connect by a direct address.",
                "此版本未配置内置 Sorvane 中枢（没有服务器公钥），因此无法通过它连接。请在下方导入自托管 Sorvane "
                "节点（sorvane://node/import?... 链接）并选择自建 Sorvane，或使用直连地址连接。")),
          notice, 11.5, brand::kWarnAmber);
      text->setObjectName(QStringLiteral("builtinHubNotConfigured"));
      text->setWordWrap(true);
      row->addWidget(text, 1);
      col->addWidget(notice);
    }
  }

  // Shows the latest probe whichever button started it, and stays for as long as the model keeps
  // the result.
  if (m.last_probe_result) {
    const bool ok = m.last_probe_result->reachable;
    QBoxLayout* row = nullptr;
    auto* banner =
        panel(top, ok ? brand::kSeaGlassTeal : brand::kProdCrimson, 0.14, brand::kSubtleBorder, 0.0, row, false);
    const QColor tone = ok ? brand::kLuminousCursor : brand::kProdCrimson;
    row->addWidget(icon_label(ok ? "done-filled" : "cancel-filled", tone, 13, banner));
    auto* text = label(q(probe_banner_text(*m.last_probe_result, l)), banner, 11, tone, false, ok);
    text->setObjectName(QStringLiteral("hubProbeResult"));
    text->setWordWrap(true);
    row->addWidget(text, 1);
    col->addWidget(banner);
  }

  // Saved self-hosted nodes.
  col->addWidget(divider(top));
  const auto nodes = peer::custom_nodes(status);
  auto* list_head = new QHBoxLayout;
  list_head->addWidget(label(q(l.t("Saved Self-Hosted Sorvane Nodes (", "已保存的自托管 Sorvane 节点（") +
                               std::to_string(nodes.size()) + l.t(")", "）")),
                             top, 11.5, brand::kFrostText, true));
  list_head->addStretch(1);
  // With no nodes there is nothing to clear, so the button is left out and a hint about importing
  // is shown instead.
  if (!nodes.empty()) {
    auto* clear_all = small_button(
        m.is_clearing_node ? q(l.t("Clearing\u2026", "清除中\u2026")) : q(l.t("Clear Custom Nodes", "清除自定义节点")),
        top);
    clear_all->setEnabled(!m.is_clearing_node);
    connect(clear_all, &QPushButton::clicked, this, [this] { confirm_clear_all(); });
    list_head->addWidget(clear_all);
  }
  col->addLayout(list_head);
  if (nodes.empty()) {
    auto* none = label(
        q(l.t("No self-hosted Sorvane nodes yet. Import a sorvane://node/import?... (or legacy "
              "brisle://server/import?...) link below to manage multiple private nodes.",
              "还没有自托管 Sorvane 节点。在下方导入 sorvane://node/import?...（或旧版 brisle://server/import?...）"
              "链接即可管理多个私有节点。")),
        top, 11, brand::kMutedText);
    none->setWordWrap(true);
    col->addWidget(none);
  }
  for (const auto& node : nodes) {
    const bool active = m.is_active_row(node);
    QBoxLayout* row = nullptr;
    auto* r = panel(top, brand::kDeepNavyDark, 0.75, active ? brand::kSeaGlassTeal : brand::kSubtleBorder,
                    active ? 0.55 : 0.7, row, false);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name_row = new QHBoxLayout;
    name_row->addWidget(label(q(node.name), r, 12, brand::kFrostText, true));
    if (active) name_row->addWidget(chip(q(l.t("ACTIVE", "当前")), brand::kLuminousCursor, r));
    // An inactive row with a key doesn't ask the model for its badge. The value chosen here isn't
    // displayed in that case: the chip below then reads just Access Key, in teal. Only the active
    // row shows whether the key is in the keyring, and a node without a key gets no chip.
    const AccessKeyBadge badge =
        node.has_access_key && !active ? AccessKeyBadge::MissingInKeyring : m.access_key_badge(node);
    if (node.has_access_key)
      name_row->addWidget(chip(q(active ? access_key_badge_text(badge, l) : l.t("Access Key", "访问密钥")),
                               active ? badge_colour(badge) : brand::kSeaGlassTeal, r));
    name_row->addStretch(1);
    texts->addLayout(name_row);
    texts->addWidget(label(q(node.signal_addr + " \u00B7 " + brisle_ui::truncate_pubkey(node.server_pubkey_hex)), r,
                           10.5, brand::kMutedText, false, true));
    row->addLayout(texts, 1);
    // The active node has no Use button, as choosing it again would change nothing. On the others
    // it is disabled while the mode is switching.
    if (!active) {
      auto* use = small_button(q(l.t("Use", "使用")), r);
      use->setEnabled(!m.is_switching_mode);
      // Copied out of the node, because the handler outlives this loop and the nodes list.
      const std::string id = node.id;
      connect(use, &QPushButton::clicked, this, [this, id] { model_->select_custom_node(id); });
      row->addWidget(use);
    }
    row->addWidget(probe_button(node.id, false, r));
    auto* trash = new QToolButton(r);
    trash->setIcon(brand::icon("trash", brand::kProdCrimson));
    trash->setAutoRaise(true);
    trash->setToolTip(q(l.t("Delete", "删除")));
    trash->setAccessibleName(trash->toolTip());
    trash->setEnabled(!m.is_clearing_node);
    const std::string id = node.id;
    connect(trash, &QToolButton::clicked, this, [this, id] { model_->clear_node(id); });
    row->addWidget(trash);
    col->addWidget(r);
  }

  // The old part may hold the very button whose click led to this redraw, so it can't be deleted
  // at once. deleteLater waits for the event loop, and hide keeps the old and new parts from both
  // showing until then.
  if (top_) {
    top_->hide();
    top_->deleteLater();
  }
  top_ = top;
  top_holder_->addWidget(top);

  auto* bottom = new QWidget(this);
  auto* bcol = new QVBoxLayout(bottom);
  bcol->setContentsMargins(0, 0, 0, 0);
  bcol->setSpacing(8);
  // The whole section, heading included, is left out when there are no pooled sessions.
  if (!status.pool_sessions.empty()) {
    bcol->addWidget(divider(bottom));
    auto* head = new QHBoxLayout;
    head->addWidget(label(q(l.t("Active Multiplexed Peer Connections (", "活动的多路复用对端连接（") +
                            std::to_string(status.pool_sessions.size()) + l.t(")", "）")),
                          bottom, 11.5, brand::kFrostText, true));
    head->addStretch(1);
    auto* all = small_button(q(l.t("Disconnect All", "全部断开")), bottom);
    all->setEnabled(!m.disconnecting_pool_key);
    // nullopt asks for all connections to be closed; the button on each row passes its own pool
    // key.
    connect(all, &QPushButton::clicked, this, [this] { model_->disconnect_pool(std::nullopt); });
    head->addWidget(all);
    bcol->addLayout(head);
    for (const auto& entry : status.pool_sessions) {
      QBoxLayout* row = nullptr;
      auto* r = panel(bottom, brand::kDeepNavyDark, 0.75, brand::kSubtleBorder, 0.7, row, false);
      row->addWidget(label(q(pool_peer_name(entry, l)), r, 12, brand::kFrostText, true));
      const std::string device = brisle_ui::formatted_device_id(entry.peer_device_id);
      // The device id is shown only if formatting leaves something to show, so a row never carries
      // an empty label.
      if (!device.empty()) row->addWidget(label(q(device), r, 11, brand::kMutedText, false, true));
      const bool relay = peer::is_relay_path(entry.connection_path);
      row->addWidget(chip(q(peer::short_path_label(entry.connection_path, entry.path_badge)),
                          relay ? brand::kWarnAmber : brand::kLuminousCursor, r));
      // A session without a measured time gets no label instead of a misleading 0 ms. The number
      // is rounded to whole milliseconds: 12.6 shows as 13 ms.
      if (entry.rtt_ms)
        row->addWidget(label(QString::number(*entry.rtt_ms, 'f', 0) + QStringLiteral(" ms"), r, 10.5,
                             brand::kSeaGlassTeal, false, true));
      row->addWidget(label(q(pool_streams_text(entry.active_streams, l)), r, 10.5, brand::kMutedText, false, true));
      row->addStretch(1);
      // The same pattern as for probing: one disconnect at a time disables all these buttons, and
      // only the row with the matching key reads Disconnecting.
      const bool mine = m.disconnecting_pool_key && *m.disconnecting_pool_key == entry.pool_key;
      auto* b = small_button(mine ? q(l.t("Disconnecting\u2026", "断开中\u2026")) : q(l.t("Disconnect", "断开")), r);
      b->setEnabled(!m.disconnecting_pool_key);
      const std::string key = entry.pool_key;
      connect(b, &QPushButton::clicked, this, [this, key] { model_->disconnect_pool(key); });
      row->addWidget(b);
      bcol->addWidget(r);
    }
  }
  // Drawn last, below the connections, and there only while the model holds a message. The text
  // can be selected, so an error can be copied.
  if (m.feedback_message) {
    auto* row = new QHBoxLayout;
    const QColor tone = m.feedback_is_error ? brand::kProdCrimson : brand::kLuminousCursor;
    row->addWidget(icon_label(m.feedback_is_error ? "alert-filled" : "done-filled", tone, 12, bottom));
    auto* text = label(q(*m.feedback_message), bottom, 11, tone);
    text->setObjectName(QStringLiteral("hubFeedback"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(text, 1);
    bcol->addLayout(row);
  }
  // Replaced like the top part: hidden now, deleted later, since a Disconnect button in it may be
  // the sender of the current click.
  if (bottom_) {
    bottom_->hide();
    bottom_->deleteLater();
  }
  bottom_ = bottom;
  bottom_holder_->addWidget(bottom);
}

}  // namespace quarrin::app
