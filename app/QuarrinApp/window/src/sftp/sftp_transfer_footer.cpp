/*
 * Shows one session's file transfers as a header with a count, a button to clear finished ones,
 * and a short list of rows with status and progress. The constructor builds the fixed frame once,
 * then rebuild() refills the rest from the transfer store. A change to the observed transfers or a
 * new session id leads to the same full rebuild, so rows hold no state of their own between
 * updates.
 */
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/support/plain_text.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/sftp/sftp_panel.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {
// Caps the rows, not the count: with nine transfers the header says 9 and six rows appear.
constexpr std::size_t kListed = 6;
}

SftpTransferFooter::SftpTransferFooter(AppStore& store, LanguageStore& language, std::uint32_t session_id,
                                       QWidget* parent)
    : QWidget(parent), store_(store), language_(language), session_id_(session_id) {
  setObjectName(QStringLiteral("transferFooter"));
  brand::fill_background(this, brand::with_alpha(brand::kDeepNavy, 0.9));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(10, 10, 10, 10);
  col->setSpacing(6);
  auto* head = new QHBoxLayout;
  header_ = new QLabel(this);
  header_->setObjectName(QStringLiteral("transfersHeader"));
  brand::set_text_colour(header_, brand::kLuminousCursor);
  QFont bold = header_->font();
  bold.setBold(true);
  header_->setFont(bold);
  head->addWidget(header_);
  head->addStretch();
  auto* clear = new QPushButton(QString::fromStdString(language_.t("Clear Done", "清除已完成")), this);
  clear->setObjectName(QStringLiteral("clearDone"));
  clear->setFlat(true);
  // The session id is read at click time, so the button follows later calls to set_session_id().
  connect(clear, &QPushButton::clicked, this, [this] { sftp::clear_done(store_.sftp_transfer_store, session_id_); });
  head->addWidget(clear);
  col->addLayout(head);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(5);
  col->addLayout(rows_);
  // Subscribe only after header_ and rows_ exist, because rebuild() dereferences both.
  sub_ = store_.sftp_transfer_store.transfers.observe([this](const auto&) { rebuild(); });
  rebuild();
}

void SftpTransferFooter::set_session_id(std::uint32_t session_id) {
  session_id_ = session_id;
  rebuild();
}

void SftpTransferFooter::rebuild() {
  // An unset tabVisible property reads as false, so the footer stays hidden until it is set and
  // rebuild() runs again.
  const auto mine = sftp::session_transfers(*store_.sftp_transfer_store.transfers, session_id_);
  // The panel marks whether its tab is shown: a hidden tab has no footer.
  setVisible(!mine.empty() && property("tabVisible").toBool());
  header_->setText(QString::fromStdString(language_.t("Transfers (", "传输（") + std::to_string(mine.size()) +
                                          language_.t(")", "）")));
  // takeAt() hands over the layout item but leaves its widget alive under this parent. Hiding the
  // widget at once keeps old rows from showing beside new ones until deleteLater() takes effect in
  // the event loop.
  while (auto* item = rows_->takeAt(0)) {
    if (auto* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  for (std::size_t i = 0; i < mine.size() && i < kListed; ++i) {
    const auto& t = mine[i];
    const bool failed = t.error.has_value();
    auto* item = new QWidget(this);
    auto* col = new QVBoxLayout(item);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(3);
    auto* line = new QHBoxLayout;
    auto* icon = new QLabel(item);
    icon->setPixmap(QIcon::fromTheme(QString::fromLatin1(is_delete(t)   ? "edit-delete"
                                                         : is_upload(t) ? "go-up"
                                                                        : "go-down"))
                        .pixmap(12, 12));
    line->addWidget(icon);
    auto* name = new QLabel(q(plain_line(sftp::last_path_component(t.remote_path))), item);
    // A label's default format would render a file name such as <b>a</b> as markup.
    name->setTextFormat(Qt::PlainText);
    brand::set_text_colour(name, brand::kFrostText);
    line->addWidget(name, 1);
    auto* status = new QLabel(q(plain_message(sftp::transfer_status(t, language_))), item);
    status->setObjectName(QStringLiteral("transferStatus"));
    status->setTextFormat(Qt::PlainText);
    // Failure takes precedence over completion when the colour is chosen.
    brand::set_text_colour(status,
                           failed ? brand::kProdCrimson : (t.completed ? brand::kSeaGlassTeal : brand::kMutedText));
    line->addWidget(status);
    col->addLayout(line);
    // An unknown or zero total gets no bar, which also avoids dividing by zero below.
    if (t.total_bytes > 0) {
      auto* bar = new QProgressBar(item);
      bar->setRange(0, 1000);
      // Scaling to thousandths keeps large byte counts out of the bar's int range: 512 of 2048
      // bytes gives 250.
      bar->setValue(
          static_cast<int>(1000.0 * static_cast<double>(t.bytes_transferred) / static_cast<double>(t.total_bytes)));
      bar->setTextVisible(false);
      bar->setFixedHeight(4);
      bar->setStyleSheet(QStringLiteral("QProgressBar{background:%1;border:none;} QProgressBar::chunk{background:%2;}")
                             .arg(brand::css(brand::kDeepNavyDark),
                                  brand::css(failed ? brand::kProdCrimson : brand::kLuminousCursor)));
      col->addWidget(bar);
    }
    rows_->addWidget(item);
  }
}

}  // namespace quarrin::app
