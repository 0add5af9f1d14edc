// The host editor sheet: header, the protocol's sections in a scroll area, and the footer.
#include "quarrin/app/window/host_editor/host_editor_sheet.hpp"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "host_editor_support.hpp"
#include "quarrin/app/host_editor/host_editor_sections.hpp"
#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/themes/terminal_theme_store.hpp"
#include "quarrin/app/widgets/badges.hpp"
#include "quarrin/app/widgets/brand_art.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/themes/theme_access.hpp"

namespace quarrin::app {

using namespace host_editor_detail;

namespace {

// The seven colours fill %1 to %7 in a single arg() call, so a number may repeat, as %2 does for
// text and %1 does for both the background and the Save button's text. The #saveButton rules win
// over the plain QPushButton rule because an id selector is more specific.
QString host_editor_style() {
  return QStringLiteral(
             "QWidget#hostEditor, QWidget#hostEditorBody { background: %1; } QLabel, QCheckBox { color: %2; }"
             "QLineEdit, QComboBox { color: %2; background: %3; border: 1px solid %4; border-radius: 5px; padding: 4px 6px; }"
             "QLineEdit:disabled, QComboBox:disabled { color: %5; }"
             "QPushButton { color: %2; background: %3; border: 1px solid %4; border-radius: 6px; padding: 5px 14px; }"
             "QPushButton#saveButton { background: %6; color: %1; border: none; }"
             "QPushButton#saveButton:disabled { background: %7; color: %5; }"
             "QScrollArea { background: transparent; border: none; }")
      .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kFrostText), brand::css(brand::kDeepNavy),
           brand::css(brand::kSubtleBorder), brand::css(brand::kMutedText), brand::css(brand::kSeaGlassTeal),
           brand::css(brand::kSeaGlassTeal, 0.35));
}

// The application's theme store offered to the editor: every built-in and custom theme, and a
// saved host's theme taking effect on its open sessions.
class StoreThemeSource final : public host_editor::ThemeSource {
 public:
  // Keeps a reference to the store, so the store must outlive this source and the model that is
  // handed it.
  explicit StoreThemeSource(TerminalThemeStore& store) : store_(store) {}
  std::optional<TerminalTheme> theme(std::string_view id) const override { return store_.theme(id); }
  TerminalTheme global_theme() const override { return store_.resolved_theme(std::nullopt, nullptr, false); }
  std::vector<TerminalTheme> custom_themes() const override { return *store_.custom_themes(); }
  std::vector<TerminalTheme> built_in_themes() const override { return theme_catalog::built_in_themes(); }
  void clear_session_override(std::uint32_t session_id) override { store_.clear_session_override(session_id); }

 private:
  TerminalThemeStore& store_;
};

// Gives null when there is no shared theme store; the model is then constructed with a null theme
// source.
std::unique_ptr<host_editor::ThemeSource> store_theme_source() {
  TerminalThemeStore* store = shared_theme_store();
  return store ? std::make_unique<StoreThemeSource>(*store) : nullptr;
}

}  // namespace

// The model receives the raw pointer from themes_, so themes_ has to be initialized before model_.
// C++ initializes members in the order the class declares them, whatever order this list uses, so
// keep that declaration order when adding members.
HostEditorSheet::HostEditorSheet(ViewContext& context, HostEditorMode mode, QDialog* sheet)
    : QWidget(sheet),
      context_(context),
      sheet_(sheet),
      themes_(store_theme_source()),
      model_(std::make_unique<host_editor::HostEditorModel>(
          context.store, std::move(mode), &context.ui.toast_presenter(), context.language, themes_.get())),
      files_(make_dialog_file_picker()),
      refresher_(this, [this] { refresh(); }) {
  setObjectName(QStringLiteral("hostEditor"));
  // A QWidget subclass needs this attribute before it paints a background set by a style sheet.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(host_editor_style());
  // The sections share this one bundle. Its file picker is a borrowed pointer that files_ owns,
  // and its two callbacks lead back into this sheet: sections edit the model and then call the
  // first one to have everything redrawn.
  parts_ = std::make_unique<EditorParts>(
      EditorParts{*model_, context_, files_.get(), [this] { refresh(); }, [this] { open_hub_settings(); }});

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 14, 20, 14);
  header->setSpacing(10);
  header->addWidget(new LogoMark(24, this));
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  // Title and subtitle start empty; refresh() fills them at the end of the constructor.
  title_ = plain_label(QString(), this);
  title_->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 700;"));
  titles->addWidget(title_);
  subtitle_ = plain_label(QString(), this);
  subtitle_->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(brand::css(brand::kMutedText)));
  titles->addWidget(subtitle_);
  header->addLayout(titles);
  header->addStretch(1);
  // The protocol badges are both built here and refresh() shows or hides them, so a change of
  // protocol in the open sheet needs no rebuilding.
  brisle_badge_ = new BrisleProtocolBadge(false, this);
  header->addWidget(brisle_badge_);
  auto* rdp = plain_label(QStringLiteral("RDP"), this);
  rdp->setStyleSheet(
      QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 8px; padding: 2px 6px;"
                     " font-size: 9.5px; font-weight: 700;")
          .arg(brand::css(brand::kLuminousCursor), brand::css(brand::kSeaGlassTeal, 0.18),
               brand::css(brand::kSeaGlassTeal, 0.45)));
  rdp_badge_ = rdp;
  header->addWidget(rdp_badge_);
  // Dev is just a starting value; refresh() sets the host's environment before the constructor
  // returns.
  env_badge_ = new EnvBadge(HostEnv::Dev, false, this);
  header->addWidget(env_badge_);
  column->addLayout(header);
  column->addWidget(editor_divider(this));

  auto* scroll = new QScrollArea(this);
  // Makes the body follow the viewport's width. With the horizontal bar switched off, a body that
  // kept its own width could be cut off with no way to scroll to the rest.
  scroll->setWidgetResizable(true);
  // A permanent bar keeps the body's width the same when a change of protocol makes the form
  // taller or shorter.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget(scroll);
  body->setObjectName(QStringLiteral("hostEditorBody"));
  sections_ = new QVBoxLayout(body);
  sections_->setContentsMargins(20, 20, 20, 20);
  sections_->setSpacing(18);
  general_ = make_general_section(*parts_, body);
  ssh_auth_ = make_ssh_auth_section(*parts_, body);
  rdp_auth_ = make_rdp_auth_section(*parts_, body);
  rdp_display_ = make_rdp_display_section(*parts_, body);
  brisle_target_ = make_brisle_target_section(*parts_, body);
  network_ = make_network_section(*parts_, body);
  mcp_ = make_mcp_section(*parts_, body);
  // In the protocol's order; the others are hidden.
  for (QWidget* w :
       {static_cast<QWidget*>(general_), static_cast<QWidget*>(ssh_auth_), static_cast<QWidget*>(rdp_auth_),
        static_cast<QWidget*>(rdp_display_), static_cast<QWidget*>(brisle_target_), static_cast<QWidget*>(network_),
        static_cast<QWidget*>(mcp_)})
    sections_->addWidget(w);
  // Takes the spare height, so a short form stays at the top instead of spreading its sections
  // apart.
  sections_->addStretch(1);
  scroll->setWidget(body);
  column->addWidget(scroll, 1);
  column->addWidget(editor_divider(this));

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(20, 12, 20, 12);
  error_ = plain_label(QString(), this);
  error_->setWordWrap(true);
  error_->setMaximumHeight(32);
  error_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(brand::css(brand::kProdCrimson)));
  footer->addWidget(error_, 1);
  footer->addStretch(0);
  auto* cancel = new QPushButton(q(context_.language.t("Cancel", "取消")), this);
  // Push buttons in a dialog are auto-default, so Enter could otherwise trigger Cancel when it has
  // the focus. Save is the default button instead.
  cancel->setAutoDefault(false);
  QObject::connect(cancel, &QPushButton::clicked, sheet_, &QDialog::reject);
  footer->addWidget(cancel);
  save_ = new QPushButton(this);
  save_->setObjectName(QStringLiteral("saveButton"));
  save_->setDefault(true);
  QObject::connect(save_, &QPushButton::clicked, this, [this] { model_->save(); });
  footer->addWidget(save_);
  column->addLayout(footer);

  // Set before appear() so that no change it reports is missed. The dismissal below is queued:
  // accept() runs from the event loop after the model's call has returned, not in the middle of
  // it.
  model_->on_changed = [this] { refresh(); };
  // A saved host closes the sheet; the coordinator then clears the target.
  model_->on_dismiss = [this] { QMetaObject::invokeMethod(sheet_, &QDialog::accept, Qt::QueuedConnection); };
  // Typed secrets go with the sheet, however it closes.
  QObject::connect(sheet_, &QDialog::finished, this, [this] {
    // The drafts go before the fields. In the other order, a refresh() set off while clearing a
    // field could copy a draft that is still filled back into it.
    model_->clear_drafts();
    for (auto* field : findChildren<QLineEdit*>())
      if (field->echoMode() == QLineEdit::Password) field->clear();
  });
  refresher_.watch(context_.store.hosts);
  refresher_.watch(context_.store.folders);
  refresher_.watch(context_.store.port_forwards);
  refresher_.watch(context_.language.language);
  refresher_.watch(context_.store.brisle_p2p_status);
  model_->appear();
  // Draws the first state even if appear() reported no change.
  refresh();
}

// Both callbacks capture this. Detaching them first keeps the model from calling refresh() while
// the members are being destroyed.
HostEditorSheet::~HostEditorSheet() {
  model_->on_changed = nullptr;
  model_->on_dismiss = nullptr;
}

// Sections look up parts_->files when a button is clicked, so the new picker works without
// rebuilding them. The borrowed pointer has to be updated together with its owner, and the picker
// must not be null because the SSH section calls it unchecked.
void HostEditorSheet::set_file_picker(std::unique_ptr<FilePicker> picker) {
  files_ = std::move(picker);
  parts_->files = files_.get();
}

void HostEditorSheet::open_hub_settings() {
  // Nothing typed is saved; the hub settings follow once the sheet has gone.
  WorkspaceUIState& ui = context_.ui;
  // The anchor and the ui reference are taken before reject(), and the timer's lambda captures ui
  // rather than this, because the sheet may be gone when it fires. If the anchor is destroyed
  // first, Qt drops the call.
  QObject* anchor = sheet_->parentWidget() ? static_cast<QObject*>(sheet_->parentWidget()) : qApp;
  sheet_->reject();
  QTimer::singleShot(host_editor::kHubSettingsDelay, anchor, [&ui] { ui.is_brisle_settings_presented.set(true); });
}

void HostEditorSheet::refresh() {
  // Setting widgets below can lead back here through their change signals; such a nested call
  // returns at once. There must be no early return further down, or refreshing_ would stay true
  // and later refreshes would do nothing.
  if (refreshing_) return;
  refreshing_ = true;
  const auto& f = model_->f;
  const HostProtocol p = f.host_protocol;
  title_->setText(q(model_->header_title()));
  title_->setAccessibleName(title_->text());
  subtitle_->setText(
      q(context_.language.t("Credentials are stored exclusively in the keyring — never written to SQLite.",
                            "凭据仅存储在密钥环中——绝不写入 SQLite。")));
  brisle_badge_->setVisible(p == HostProtocol::Brisle);
  rdp_badge_->setVisible(p == HostProtocol::Rdp);
  env_badge_->set_env(f.env);
  // Ssh shows ssh_auth_ and network_; Rdp shows rdp_auth_, rdp_display_ and network_; Brisle shows
  // brisle_target_ alone. The general and MCP sections are not switched here.
  ssh_auth_->setVisible(p == HostProtocol::Ssh);
  rdp_auth_->setVisible(p == HostProtocol::Rdp);
  rdp_display_->setVisible(p == HostProtocol::Rdp);
  brisle_target_->setVisible(p == HostProtocol::Brisle);
  network_->setVisible(p != HostProtocol::Brisle);
  // Hidden sections are refreshed too, so they are already up to date when the protocol changes.
  // This runs after the visibility above is set.
  for (auto* section : {general_, ssh_auth_, rdp_auth_, rdp_display_, brisle_target_, network_, mcp_})
    section->refresh();
  // Hidden, the message still holds the row's free space so the buttons keep their size.
  auto policy = error_->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  // sizePolicy() returns a copy, so the changed policy has to be set back on the label.
  error_->setSizePolicy(policy);
  error_->setVisible(f.error_message.has_value());
  error_->setText(f.error_message ? QStringLiteral("\u26A0 ") + q(*f.error_message) : QString());
  save_->setText(q(model_->save_title()));
  // A form that is valid but already being saved also disables the button, which blocks a second
  // click during the save.
  save_->setEnabled(model_->is_valid() && !f.is_saving);
  refreshing_ = false;
}

}  // namespace quarrin::app
