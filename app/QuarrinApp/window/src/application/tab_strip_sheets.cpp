// The tab strip's sheets: renaming a tab, and saving an unsaved session as a host. Each follows
// its TabActions field: shown while it is set, and the field emptied however the sheet goes.
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/promotion.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/application/tab_strip_bar.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {

// A small dialog of the strip's kind: title, then the caller's rows.
QDialog* make_dialog(QWidget* window, const QString& title, int width) {
  auto* d = new QDialog(window);
  // Closing also deletes the dialog, so nobody keeps a plain pointer to it; the strip holds its
  // sheets through QPointer.
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowModality(Qt::WindowModal);
  d->setWindowTitle(title);
  d->setAccessibleName(title);
  d->setFixedWidth(width);
  // The numbered colours are reused: %1 is both the dialog's background and the text of the
  // default button, which sits on the %5 accent.
  d->setStyleSheet(QStringLiteral("QDialog { background: %1; } QLabel { color: %2; }"
                                  "QLineEdit { color: %2; background: %3; border: 1px solid %4; border-radius: 5px;"
                                  " padding: 4px 6px; }"
                                  "QPushButton { color: %2; background: %3; border: 1px solid %4; border-radius: 6px;"
                                  " padding: 5px 14px; } QPushButton:default { background: %5; color: %1;"
                                  " border: none; }")
                       .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kFrostText),
                            brand::css(brand::kDeepNavy), brand::css(brand::kSubtleBorder),
                            brand::css(brand::kSeaGlassTeal)));
  // Callers fetch this layout back with a static_cast from d->layout(), so it has to stay a
  // QVBoxLayout.
  auto* column = new QVBoxLayout(d);
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(14);
  return d;
}

// Blank input counts as no name: " db1 " gives "db1", while "   " gives nullopt.
std::optional<std::string> trimmed_or_none(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  return t.toStdString();
}

// Shows a sheet of the strip: counted as a local modal sheet while it is up, its slot emptied
// (and `gone` run) however it goes, its field focused once it is on screen.
void present(QDialog* d, QObject* owner, WorkspaceUIState& ui, QPointer<QDialog>& slot, QLineEdit* field,
             std::function<void()> gone) {
  // finished covers every way out: Cancel, Escape, the window's close button and a close from
  // apply_sheets. The count is lowered before the slot is compared, so that each raise below has
  // its matching lower even when the slot already holds another dialog. The handler keeps
  // references to ui and slot, so both must live as long as owner, whose destruction ends the
  // connection.
  QObject::connect(d, &QDialog::finished, owner, [&ui, &slot, d, gone = std::move(gone)] {
    ui.lower_local_modal_sheet_count();
    if (slot != d) return;
    slot = nullptr;
    gone();
  });
  // The slot is filled before the dialog opens, so the finished handler recognises it as the
  // current sheet.
  slot = d;
  ui.raise_local_modal_sheet_count();
  // open returns immediately and leaves the event loop running, so everything that follows the
  // user's choice happens in signal handlers.
  d->open();
  // Queued so that it runs from the event loop, after open has shown the dialog. With the field as
  // the receiver, the call is dropped if the field is destroyed first. Selecting all lets the
  // first keystroke replace the old name.
  QMetaObject::invokeMethod(
      field,
      [field] {
        field->setFocus();
        field->selectAll();
      },
      Qt::QueuedConnection);
}

}  // namespace

// Brings both sheets in line with the fields of TabActions. An empty field closes its sheet, and a
// set field without a sheet opens one. The id of the tab or session on show is remembered, so a
// further call for the same one changes nothing and a half-typed draft survives.
void TabStripBar::apply_sheets() {
  const auto& rename = *actions_->tab_pending_rename;
  if (!rename && rename_sheet_) {
    // With the field already empty, the sheet's own clean-up finds nothing left to clear and does
    // not set the field again.
    rename_shown_.reset();
    rename_sheet_->close();
  } else if (rename && (!rename_sheet_ || rename_shown_ != rename->id)) {
    if (rename_sheet_) rename_sheet_->close();
    open_rename_sheet(*rename);
  }
  const auto& promote = *actions_->session_pending_promotion;
  // The same rule as for renaming, keyed by the session id instead of the tab id.
  if (!promote && promote_sheet_) {
    promote_shown_.reset();
    promote_sheet_->close();
  } else if (promote && (!promote_sheet_ || promote_shown_ != promote->session_id)) {
    if (promote_sheet_) promote_sheet_->close();
    open_promote_sheet(*promote);
  }
}

// Builds the rename sheet and hands it to present. Its handlers hold a copy of the tab, because
// the argument refers to the pending field's value, which is emptied when the sheet goes. Save and
// Reset only call their action; the sheet closes once apply_sheets finds the field empty.
void TabStripBar::open_rename_sheet(const TerminalTab& tab) {
  const auto& l = context_.language;
  auto* d = make_dialog(window(), q(l.t("Rename Tab", "重命名标签页")), 340);
  d->setObjectName(QStringLiteral("renameTabSheet"));
  auto* column = static_cast<QVBoxLayout*>(d->layout());
  auto* head = new QLabel(d->windowTitle(), d);
  head->setTextFormat(Qt::PlainText);
  head->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600;"));
  column->addWidget(head);
  auto* field = new QLineEdit(q(tab.title), d);
  field->setObjectName(QStringLiteral("renameField"));
  field->setAccessibleName(q(l.t("Tab Title", "标签页标题")));
  // Clearing the field reveals the title the tab would have by default.
  field->setPlaceholderText(q(context_.store.tab_strip().default_title(tab)));
  column->addWidget(field);
  auto* buttons = new QHBoxLayout;
  // Offered only when there is a custom title to drop.
  if (tab.has_custom_title) {
    auto* reset = new QPushButton(q(l.t("Reset Default", "恢复默认")), d);
    // Push buttons in a QDialog are auto-default unless told otherwise, and a focused one would
    // then take Return from Save.
    reset->setAutoDefault(false);
    connect(reset, &QPushButton::clicked, this, [this, tab] { actions_->rename_reset(tab); });
    buttons->addWidget(reset);
  }
  buttons->addStretch(1);
  auto* cancel = new QPushButton(q(l.t("Cancel", "取消")), d);
  cancel->setAutoDefault(false);
  // reject emits finished, so Cancel needs no clean-up of its own.
  connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  auto* save = new QPushButton(q(l.t("Save", "保存")), d);
  save->setDefault(true);
  // Return in the field presses the default button: one save, with the draft as typed.
  connect(save, &QPushButton::clicked, this,
          [this, tab, field] { actions_->rename_save(tab, field->text().toStdString()); });
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  column->addLayout(buttons);
  // Recorded together with the slot that present fills: apply_sheets needs both to see that this
  // tab's sheet is already up.
  rename_shown_ = tab.id;
  present(d, this, context_.ui, rename_sheet_, field, [this] {
    rename_shown_.reset();
    // After Cancel the request is still set and is withdrawn here, otherwise the next apply_sheets
    // would open the sheet again. When the action emptied it first, there is nothing to set.
    if (*actions_->tab_pending_rename) actions_->tab_pending_rename.set(std::nullopt);
  });
}

// Built like the rename sheet, with a choice of two ways to save. The session is copied into the
// handlers for the same reason as the tab there.
void TabStripBar::open_promote_sheet(const SessionInfo& session) {
  const auto& l = context_.language;
  auto* d = make_dialog(window(), q(l.t("Save Ephemeral Session to Assets", "将临时会话保存到资产")), 400);
  d->setObjectName(QStringLiteral("promoteSheet"));
  auto* column = static_cast<QVBoxLayout*>(d->layout());
  auto* head = new QLabel(d->windowTitle(), d);
  head->setTextFormat(Qt::PlainText);
  head->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600;"));
  column->addWidget(head);
  auto* detail = new QLabel(q(l.t("Save this temporary external session into your Quarrin host inventory for quick "
                                  "reconnects and folder sync.",
                                  "将此临时外部会话保存到 Quarrin 主机清单，便于快速重连和同步。")),
                            d);
  // The sheet's width is fixed, so the long explanation has to wrap.
  detail->setWordWrap(true);
  detail->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(brand::css(brand::kMutedText)));
  column->addWidget(detail);
  auto* name_label = new QLabel(q(l.t("Display Name", "显示名称")), d);
  column->addWidget(name_label);
  auto* field = new QLineEdit(q(session.host_name), d);
  field->setAccessibleName(name_label->text());
  // The host name is both the starting text and the hint, so it stays visible after the user
  // clears the field.
  field->setPlaceholderText(q(session.host_name));
  column->addWidget(field);
  // An unsaved desktop's password stays out of the saved host unless the user keeps it.
  QCheckBox* keep = nullptr;
  // Without such a password there is no checkbox and keep stays null. The handlers therefore test
  // the pointer first and pass false. The box starts unticked, so keeping the password takes a
  // deliberate click.
  if (context_.store.promotion().holds_unsaved_rdp_password(session.session_id)) {
    keep = new QCheckBox(q(l.t("Keep the password in the keyring", "将密码保存在密钥环中")), d);
    keep->setObjectName(QStringLiteral("promoteKeepPassword"));
    column->addWidget(keep);
  }
  auto* buttons = new QHBoxLayout;
  auto* cancel = new QPushButton(q(l.t("Cancel", "取消")), d);
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  // This label contains an ampersand, which Qt reads as a mnemonic mark in button text, so it goes
  // through menu_text where the other labels use q.
  auto* edit = new QPushButton(menu_text(l.t("Save & Edit…", "保存并编辑…")), d);
  edit->setAutoDefault(false);
  auto* save = new QPushButton(q(l.t("Save to Assets", "保存到资产")), d);
  save->setDefault(true);
  // Both save buttons pass the same name and password choice; only the third argument differs,
  // true here and false for the plain save. A cleared name arrives as nullopt, not as an empty
  // string.
  connect(edit, &QPushButton::clicked, this, [this, session, field, keep] {
    actions_->promote_session_to_host(session, trimmed_or_none(field->text()), true, keep && keep->isChecked());
  });
  connect(save, &QPushButton::clicked, this, [this, session, field, keep] {
    actions_->promote_session_to_host(session, trimmed_or_none(field->text()), false, keep && keep->isChecked());
  });
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  buttons->addWidget(edit);
  buttons->addWidget(save);
  column->addLayout(buttons);
  promote_shown_ = session.session_id;
  present(d, this, context_.ui, promote_sheet_, field, [this] {
    promote_shown_.reset();
    // Cancel leaves the request set, so it is withdrawn here; otherwise the sheet would come back
    // on the next apply_sheets.
    if (*actions_->session_pending_promotion) actions_->session_pending_promotion.set(std::nullopt);
  });
}

}  // namespace quarrin::app
