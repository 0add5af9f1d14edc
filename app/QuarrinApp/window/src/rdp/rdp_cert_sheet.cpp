/*
 * Builds the modal sheet that asks whether to trust a certificate, and passes one answer on. The
 * constructor lays out a header, a scrolling block of details and fingerprints, and a footer with
 * three buttons, taking most of its wording, its height and its warning from a single Texts value
 * computed from the prompt. The buttons, and Escape by way of the refusing button, end in respond,
 * which lets the first answer through and drops later ones. Answering does not itself close the
 * sheet; the close event ignores requests from the window system and passes on those made by the
 * program.
 */
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/rdp/rdp_cert_sheet_model.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/rdp/rdp_sheets.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {

QLabel* cert_text(const std::string& s, int px, QFont::Weight weight, const QColor& colour, QWidget* parent,
                  bool mono = false) {
  return styled_plain_label(s, px, weight, colour, parent, mono);
}

// Qt turns autoDefault on for push buttons inside a QDialog, and then Return presses the focused
// one; both flags are cleared here to prevent it.
QPushButton* cert_button(const std::string& label, const QString& style, QWidget* parent) {
  auto* b = new QPushButton(menu_text(label), parent);
  b->setAccessibleName(q(label));
  b->setStyleSheet(style);
  b->setCursor(Qt::PointingHandCursor);
  // Return presses nothing in this sheet, whichever button has the focus.
  b->setAutoDefault(false);
  b->setDefault(false);
  return b;
}

QString fill_style(const QColor& fg, const QColor& fill, const QColor& border) {
  return QStringLiteral(
             "QPushButton{color:%1;background:%2;border:1px solid %3;border-radius:6px;padding:6px 14px;"
             "font-size:12px;font-weight:600}")
      .arg(brand::css(fg), brand::css(fill), brand::css(border));
}

}  // namespace

RdpCertApprovalSheet::RdpCertApprovalSheet(ViewContext& context, RdpCertPrompt prompt, QWidget* window)
    : QDialog(window), context_(context), prompt_(std::move(prompt)) {
  // Closing deletes the sheet, so it has to be made with new, and a plain pointer to it must not
  // be used after the close.
  setAttribute(Qt::WA_DeleteOnClose);
  // A visible modal dialog whose parent lies in the pane's window is what
  // RdpCanvasFocusHost::has_attached_sheet looks for, so the focus host holds the canvas back
  // while this sheet is shown.
  setWindowModality(Qt::WindowModal);
  setObjectName(QStringLiteral("rdpCertificateSheet"));
  const rdp_cert::Texts t = rdp_cert::texts_for(prompt_);
  setWindowTitle(q(t.title));
  setAccessibleName(q(t.title));
  setFixedSize(rdp_cert::kWidth, t.height);
  // A changed certificate gets crimson instead of amber, a stronger header tint (0.14 against
  // 0.10) and the error icon instead of the shield.
  const QColor tone = t.changed ? brand::kProdCrimson : brand::kWarnAmber;
  setStyleSheet(QStringLiteral("QDialog{background:%1}").arg(brand::css(brand::kDeepNavy)));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  // Header.
  auto* header = new QWidget(this);
  brand::fill_background(header, brand::with_alpha(tone, t.changed ? 0.14 : 0.10));
  auto* hrow = new QHBoxLayout(header);
  hrow->setContentsMargins(20, 15, 20, 15);
  hrow->setSpacing(12);
  auto* tile = new QLabel(header);
  tile->setFixedSize(40, 40);
  tile->setAlignment(Qt::AlignCenter);
  tile->setStyleSheet(QStringLiteral("background:%1;border-radius:9px").arg(brand::css(tone, 0.2)));
  tile->setPixmap(brand::icon(t.changed ? "error-filled" : "shield-alert-filled", tone).pixmap(22, 22));
  hrow->addWidget(tile);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(3);
  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(8);
  auto* title = cert_text(t.title, 15, QFont::Bold, brand::kFrostText, header);
  title->setObjectName(QStringLiteral("rdpCertTitle"));
  title_row->addWidget(title);
  if (t.gateway_badge) {
    auto* badge = cert_text(context_.language.t("RD GATEWAY CERTIFICATE", "RD 网关证书"), 9, QFont::Bold,
                            brand::kLuminousCursor, header);
    // Appended, because setStyleSheet replaces the whole sheet and whatever cert_text had set
    // there would be lost.
    badge->setStyleSheet(badge->styleSheet() +
                         QStringLiteral(";background:%1;border:1px solid %2;border-radius:8px;"
                                        "padding:2px 6px")
                             .arg(brand::css(brand::kSeaGlassTeal, 0.22), brand::css(brand::kSeaGlassTeal, 0.55)));
    title_row->addWidget(badge);
  }
  title_row->addStretch(1);
  titles->addLayout(title_row);
  auto* subtitle =
      cert_text(t.subtitle, 12, QFont::Normal, t.changed ? brand::kProdCrimson : brand::kMutedText, header);
  subtitle->setWordWrap(true);
  titles->addWidget(subtitle);
  hrow->addLayout(titles, 1);
  col->addWidget(header);

  // Details.
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // The details follow the viewport's width, so the wrapped labels break their lines instead of
  // running past the edge.
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* details = new QWidget(scroll);
  brand::fill_background(details, brand::kDeepNavy);
  auto* dcol = new QVBoxLayout(details);
  dcol->setContentsMargins(20, 20, 20, 20);
  dcol->setSpacing(14);
  if (t.warning) {
    auto* banner = new QWidget(details);
    banner->setObjectName(QStringLiteral("rdpCertWarning"));
    banner->setAttribute(Qt::WA_StyledBackground);
    // The id selector limits the fill to the banner; a rule without a selector would reach the
    // label inside it too.
    banner->setStyleSheet(
        QStringLiteral("#rdpCertWarning{background:%1;border-radius:8px}").arg(brand::css(brand::kProdCrimson)));
    auto* brow = new QHBoxLayout(banner);
    brow->setContentsMargins(11, 11, 11, 11);
    auto* warning = cert_text(*t.warning, 12, QFont::DemiBold, Qt::white, banner);
    warning->setWordWrap(true);
    brow->addWidget(warning);
    dcol->addWidget(banner);
  }
  auto* box = new QWidget(details);
  box->setObjectName(QStringLiteral("rdpCertRows"));
  box->setAttribute(Qt::WA_StyledBackground);
  box->setStyleSheet(QStringLiteral("#rdpCertRows{background:%1;border:1px solid %2;border-radius:8px}")
                         .arg(brand::css(brand::kDeepNavyDark, 0.85), brand::css(brand::kSubtleBorder)));
  auto* rows = new QVBoxLayout(box);
  rows->setContentsMargins(12, 12, 12, 12);
  rows->setSpacing(8);
  for (const auto& r : t.rows) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* label = cert_text(r.label, 11, QFont::DemiBold, brand::kMutedText, box);
    // One fixed width lines the values up in a column; labels sit at the top right because a value
    // may wrap over several lines.
    label->setFixedWidth(96);
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    row->addWidget(label);
    // Text from the server is plain text, selectable.
    auto* value = cert_text(r.value, 12, QFont::Normal, brand::kFrostText, box, r.monospaced);
    value->setWordWrap(true);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(value, 1);
    rows->addLayout(row);
  }
  dcol->addWidget(box);
  for (const auto& fb : t.boxes) {
    const QColor badge = fb.tone == rdp_cert::BoxTone::Previous  ? brand::kMutedText
                         : fb.tone == rdp_cert::BoxTone::Changed ? brand::kProdCrimson
                                                                 : brand::kWarnAmber;
    // A previous fingerprint gets the neutral border; the others take their badge colour at 0.65
    // opacity, so crimson marks a changed one and amber the remaining tone.
    const QColor border =
        fb.tone == rdp_cert::BoxTone::Previous ? brand::kSubtleBorder : brand::with_alpha(badge, 0.65);
    auto* frame = new QWidget(details);
    frame->setObjectName(QStringLiteral("rdpFingerprintBox"));
    frame->setAttribute(Qt::WA_StyledBackground);
    frame->setStyleSheet(QStringLiteral("#rdpFingerprintBox{background:%1;border:1px solid %2;border-radius:8px}")
                             .arg(brand::css(brand::kDeepNavyDark), brand::css(border)));
    auto* fcol = new QVBoxLayout(frame);
    fcol->setContentsMargins(11, 11, 11, 11);
    fcol->setSpacing(6);
    auto* line = new QHBoxLayout;
    line->addWidget(cert_text(fb.title, 10, QFont::Bold, badge, frame));
    line->addStretch(1);
    auto* copy = cert_button(context_.language.t("Copy", "复制"),
                             QStringLiteral("QPushButton{color:%1;background:transparent;border:none;font-size:11px;"
                                            "font-weight:600}")
                                 .arg(brand::css(brand::kMutedText)),
                             frame);
    copy->setIcon(brand::icon("copy", brand::kMutedText));
    // Replaces the name cert_button gave: with more than one box, a screen reader needs the box
    // title to tell the Copy buttons apart.
    copy->setAccessibleName(q(context_.language.t("Copy ", "复制 ") + fb.title));
    // The click handler needs its own string, because t is local to the constructor and is gone
    // when the button is clicked.
    const std::string fingerprint = fb.fingerprint;
    connect(copy, &QPushButton::clicked, this, [this, copy, fingerprint] {
      if (auto* board = QApplication::clipboard()) {
        board->clear();
        board->setText(q(fingerprint));
      }
      // The text, icon and colour stay changed as long as the sheet lives; another click copies
      // again.
      copy->setText(q(context_.language.t("✓ Copied", "✓ 已复制")));
      copy->setIcon(QIcon());
      copy->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:transparent;border:none;font-size:11px;"
                                         "font-weight:600}")
                              .arg(brand::css(brand::kLuminousCursor)));
      context_.ui.toast_presenter().show(rdp_cert::copied_toast());
    });
    line->addWidget(copy);
    fcol->addLayout(line);
    auto* value = cert_text(fb.fingerprint, 12, QFont::Medium, brand::kFrostText, frame, true);
    // The two kinds of fingerprint get different object names, so that a lookup by name can tell
    // them apart.
    value->setObjectName(fb.previous ? QStringLiteral("rdpPreviousFingerprint")
                                     : QStringLiteral("rdpPresentedFingerprint"));
    value->setWordWrap(true);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fcol->addWidget(value);
    dcol->addWidget(frame);
  }
  dcol->addStretch(1);
  scroll->setWidget(details);
  // The scroll area is the only part with a stretch factor, so long details scroll inside the
  // fixed height while the header and the footer's buttons stay in view.
  col->addWidget(scroll, 1);

  // Footer.
  auto* footer = new QWidget(this);
  brand::fill_background(footer, brand::kDeepNavyDark);
  auto* fcol = new QVBoxLayout(footer);
  fcol->setContentsMargins(20, 12, 20, 12);
  fcol->setSpacing(8);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  // Kept as a member because the initial focus and the Escape key need it; the other two buttons
  // are local.
  reject_ = cert_button(t.reject_label,
                        fill_style(brand::kProdCrimson, brand::kDeepNavy, brand::with_alpha(brand::kProdCrimson, 0.6)),
                        footer);
  // The three answers differ in two flags, accept and remember: refusing sends (false, false),
  // trusting once (true, false) and the primary button (true, true).
  connect(reject_, &QPushButton::clicked, this, [this] { respond(false, false); });
  buttons->addWidget(reject_);
  buttons->addStretch(1);
  auto* once =
      cert_button(t.trust_once_label, fill_style(brand::kFrostText, brand::kDeepNavy, brand::kSubtleBorder), footer);
  connect(once, &QPushButton::clicked, this, [this] { respond(true, false); });
  buttons->addWidget(once);
  const QColor primary_fill = t.changed ? brand::kWarnAmber : brand::kSeaGlassTeal;
  auto* primary = cert_button(t.primary_label, fill_style(brand::kDeepNavyDark, primary_fill, primary_fill), footer);
  connect(primary, &QPushButton::clicked, this, [this] { respond(true, true); });
  buttons->addWidget(primary);
  fcol->addLayout(buttons);
  auto* notice = cert_text("⏱ " + t.footer, 11, QFont::Normal, brand::kMutedText, footer);
  notice->setWordWrap(true);
  fcol->addWidget(notice);
  col->addWidget(footer);
  // The sheet opens on the refusing button: a stray Return presses nothing, a stray Space refuses,
  // and trusting takes a deliberate click or Tab.
  reject_->setFocus(Qt::OtherFocusReason);
}

void RdpCertApprovalSheet::respond(bool accept, bool remember) {
  // One answer; the sheet itself stays until the store publishes another prompt or none.
  if (answered_) return;
  // Set before the call, so a second click or an Escape during it finds the flag and sends
  // nothing.
  answered_ = true;
  rdp_cert::respond(context_.store, context_.ui.toast_presenter(), prompt_, accept, remember);
}

void RdpCertApprovalSheet::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    // QDialog would hide the sheet on Escape without an answer reaching the store; clicking the
    // button takes the same path as the mouse.
    reject_->click();
    e->accept();
    return;
  }
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    // Accepted here so that QDialog does not look for a default button to press.
    e->accept();
    return;
  }
  QDialog::keyPressEvent(e);
}

void RdpCertApprovalSheet::closeEvent(QCloseEvent* e) {
  // Not by the window's close button: only an answer, or the store withdrawing the prompt.
  if (e->spontaneous()) {
    e->ignore();
    return;
  }
  // A close() called by the program is not spontaneous and gets here; with WA_DeleteOnClose it
  // then deletes the sheet.
  QDialog::closeEvent(e);
}

}  // namespace quarrin::app
