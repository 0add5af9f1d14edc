#include "pane_empty_picker.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "pane_support.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/local_shell/local_pty.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/terminal/terminal_pane.hpp"

namespace quarrin::app::pane_detail {

EmptyPanePicker::EmptyPanePicker(TerminalPaneView& pane) : QWidget(&pane), pane_(pane) {
  brand::fill_background(this, brand::kDeepNavyDark);
  auto* col = new QVBoxLayout(this);
  col->setSpacing(14);
  col->addStretch(1);
  auto* logo = new QLabel(this);
  logo->setPixmap(brand::logo(36));
  col->addWidget(logo, 0, Qt::AlignHCenter);
  title_ = text_label({}, 14, QFont::DemiBold, brand::kFrostText, this);
  col->addWidget(title_, 0, Qt::AlignHCenter);
  local_ = row_button(this);
  local_->setObjectName(QStringLiteral("paneLocalTerminal"));
  auto* local_row = new QHBoxLayout(local_);
  local_row->setContentsMargins(10, 7, 10, 7);
  local_row->setSpacing(8);
  local_row->addWidget(env_badge(HostEnv::Local, local_));
  auto* term = new QLabel(local_);
  term->setPixmap(brand::icon("terminal", brand::kLuminousCursor).pixmap(11, 11));
  local_row->addWidget(term);
  local_label_ = text_label({}, 12, QFont::DemiBold, brand::kFrostText, local_);
  local_row->addWidget(local_label_);
  local_row->addStretch(1);
  local_row->addWidget(
      text_label(q(LocalPtyManager::cached_default_shell_name()), 11, QFont::Normal, brand::kMutedText, local_, true));
  local_->setStyleSheet(QStringLiteral("QPushButton#paneLocalTerminal { background: %1; border: 1px solid %2;"
                                       " border-radius: 6px; }")
                            .arg(brand::css(brand::kDeepNavy), brand::css(brand::kLocalSlate, 0.55)));
  connect(local_, &QPushButton::clicked, this, [this] { pane_.open_local_terminal_into_pane(); });
  col->addWidget(local_, 0, Qt::AlignHCenter);
  add_host_ = flat_button({}, brand::kDeepNavyDark, brand::css(brand::kSeaGlassTeal), QStringLiteral("none"), this);
  connect(add_host_, &QPushButton::clicked, this,
          [this] { pane_.context().ui.host_editor_target.set(HostEditorMode{HostEditorMode::Create{}}); });
  col->addWidget(add_host_, 0, Qt::AlignHCenter);
  list_ = new QScrollArea(this);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setWidgetResizable(true);
  list_->setMaximumHeight(240);
  list_->setMaximumWidth(380);
  list_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  col->addWidget(list_, 0, Qt::AlignHCenter);
  col->addStretch(1);
}

void EmptyPanePicker::refresh() {
  auto& l = pane_.context().language;
  title_->setText(q(l.t("Select a Session for This Split Pane", "为此拆分窗格选择会话")));
  local_label_->setText(q(l.t("Local Terminal", "本地终端")));
  local_->setAccessibleName(local_label_->text());
  add_host_->setText(q(l.t("Add Host", "添加主机")));
  const auto& hosts = *pane_.context().store.hosts;
  add_host_->setVisible(hosts.empty());
  list_->setVisible(!hosts.empty());
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < hosts.size() && i < 12; ++i) ids.push_back(hosts[i].id + "\n" + hosts[i].name);
  if (ids == shown_ids_) return;
  shown_ids_ = ids;
  auto* inner = new QWidget;
  auto* rows = new QVBoxLayout(inner);
  rows->setSpacing(6);
  rows->setContentsMargins(0, 0, 0, 0);
  for (std::size_t i = 0; i < hosts.size() && i < 12; ++i) rows->addWidget(host_row(hosts[i], inner));
  rows->addStretch(1);
  list_->setWidget(inner);  // the old rows go with the old widget
}

QPushButton* EmptyPanePicker::row_button(QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  b->setMinimumWidth(360);
  b->setMaximumWidth(360);
  b->setMinimumHeight(32);
  return b;
}

QPushButton* EmptyPanePicker::host_row(const HostItem& host, QWidget* parent) {
  auto* b = row_button(parent);
  b->setObjectName(QStringLiteral("paneHostRow"));
  b->setAccessibleName(q(host.name));
  b->setStyleSheet(QStringLiteral("QPushButton#paneHostRow { background: %1; border: none; border-radius: 6px; }")
                       .arg(brand::css(brand::kDeepNavy, 0.7)));
  auto* row = new QHBoxLayout(b);
  row->setContentsMargins(10, 6, 10, 6);
  row->setSpacing(8);
  row->addWidget(env_badge(host.env, b));
  if (host.protocol != HostProtocol::Ssh) {
    auto* sym = new QLabel(b);
    sym->setPixmap(
        brand::icon(host.protocol == HostProtocol::Brisle ? "peer-filled" : "desktop", brand::kLuminousCursor)
            .pixmap(11, 11));
    row->addWidget(sym);
  }
  row->addWidget(text_label(q(host.name), 12, QFont::Medium, brand::kFrostText, b));
  if (host.protocol == HostProtocol::Rdp) {
    auto* badge = text_label(QStringLiteral("RDP"), 8, QFont::Bold, brand::kLuminousCursor, b);
    badge->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 6px;"
                                        " padding: 1px 4px; }")
                             .arg(brand::css(brand::kSeaGlassTeal, 0.2), brand::css(brand::kSeaGlassTeal, 0.45)));
    row->addWidget(badge);
  }
  if (host.proxy_type == ProxyType::Brisle)
    row->addWidget(text_label(QStringLiteral("P2P"), 8, QFont::Bold, brand::kLuminousCursor, b));
  row->addStretch(1);
  const std::string subtitle =
      host.protocol == HostProtocol::Brisle ? host.hostname : host.username + "@" + host.hostname;
  auto* sub = text_label(q(subtitle), 11, QFont::Normal, brand::kMutedText, b, true);
  row->addWidget(sub);
  connect(b, &QPushButton::clicked, this, [this, host] { pane_.connect_host_into_pane(host); });
  return b;
}

}  // namespace quarrin::app::pane_detail
