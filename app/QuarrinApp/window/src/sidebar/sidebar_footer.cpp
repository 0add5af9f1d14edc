/*
 * Builds the bottom strip of the sidebar: one row with the add-host, new-folder and import
 * buttons, and a second with tunnels, MCP and audit. The constructor creates the widgets and wires
 * the clicks, which hand over to shared UI state or the sidebar's view state and open nothing
 * themselves. apply() then fills in what depends on the language or the store. The refresher holds
 * apply() as its callback and watches the three values apply() reads, so the constructor's direct
 * call at the end supplies the first state.
 */
#include "quarrin/app/window/sidebar/sidebar_footer.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/sidebar/menus.hpp"
#include "quarrin/app/sidebar/view_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/sidebar/footer_chip.hpp"
#include "quarrin/app/window/forwards/tunnels_button.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {

// The colour goes into both icon and style sheet here, so a button cannot change its highlight
// later through setText alone. Empty text picks 6 px side padding instead of 8, which keeps the
// icon-only import button narrow.
QPushButton* footer_button(const QString& text, std::string_view symbol, bool highlighted, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  const QColor fg = highlighted ? brand::kDeepNavyDark : brand::kFrostText;
  b->setIcon(brand::icon(symbol, fg));
  b->setIconSize(QSize(11, 11));
  b->setFont(font_px(11, highlighted ? QFont::DemiBold : QFont::Medium));
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 6px;"
                                  " padding: 5px %3px; }")
                       .arg(brand::css(fg), brand::css(highlighted ? brand::kSeaGlassTeal : brand::kDeepNavy),
                            text.isEmpty() ? QStringLiteral("6") : QStringLiteral("8")));
  return b;
}

}  // namespace

// The click handlers capture the UI state and the view state by reference, so both must outlive
// this widget.
SidebarFooter::SidebarFooter(ViewContext& context, sidebar::SidebarViewState& state, QWidget* parent)
    : QWidget(parent), context_(context), refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("sidebarFooter"));
  brand::fill_background(this);
  const auto& l = context_.language;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(6);

  auto* first = new QHBoxLayout;
  first->setSpacing(6);
  host_ = footer_button(q(l.t("Host", "主机")), "plus", true, this);
  // An expanding policy plus stretch 1 gives this button the width the other two leave over.
  host_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  folder_ = footer_button(q(l.t("Folder", "文件夹")), "folder-add", false, this);
  import_ = footer_button(QString(), "import", false, this);
  first->addWidget(host_, 1);
  first->addWidget(folder_);
  first->addWidget(import_);
  column->addLayout(first);

  auto* second = new QHBoxLayout;
  second->setSpacing(5);
  tunnels_ = new SidebarTunnelsButton(context_, this);
  mcp_ = new FooterChip(FooterChip::Kind::Mcp, this);
  audit_ = new FooterChip(FooterChip::Kind::Audit, this);
  second->addWidget(tunnels_);
  second->addWidget(mcp_, 1);
  second->addWidget(audit_);
  column->addLayout(second);

  auto& ui = context_.ui;
  connect(host_, &QPushButton::clicked, this,
          [&ui] { ui.host_editor_target.set(HostEditorMode{HostEditorMode::Create{std::nullopt}}); });
  connect(folder_, &QPushButton::clicked, this, [&state] { state.begin_new_folder(std::nullopt); });
  connect(import_, &QPushButton::clicked, this, [&ui] { ui.is_import_ssh_config_presented.set(true); });
  connect(mcp_, &QAbstractButton::clicked, this, [&ui] { ui.is_mcp_settings_presented.set(true); });
  connect(audit_, &QAbstractButton::clicked, this, [&ui] { ui.is_audit_log_presented.set(true); });

  // These are the values apply() reads. If apply() starts to read another one, it needs a watch
  // here too, or the footer keeps showing the old value.
  refresher_.watch(context_.store.mcp_status);
  refresher_.watch(context_.store.security_alerts);
  refresher_.watch(context_.language.language);
  apply();
}

// Sets properties on existing widgets and creates none, so it can run any number of times.
void SidebarFooter::apply() {
  const auto& l = context_.language;
  const auto marks = sidebar::footer_marks(*context_.store.mcp_status, context_.store.security_alerts->size());
  // The tool tip doubles as the accessible name, which the import button needs because it has no
  // text of its own.
  auto tip = [](QWidget* w, const std::string& text) {
    w->setToolTip(QString::fromStdString(text));
    w->setAccessibleName(QString::fromStdString(text));
  };
  host_->setText(q(l.t("Host", "主机")));
  folder_->setText(q(l.t("Folder", "文件夹")));
  tip(host_, l.t("Add New SSH / Brisle / RDP Host", "添加新的 SSH / Brisle / RDP 主机"));
  tip(folder_, l.t("New Folder", "新建文件夹"));
  tip(import_, l.t("Import ~/.ssh/config", "导入 ~/.ssh/config"));
  tip(mcp_, l.t("MCP Server & AI Client Setup", "MCP 服务器与 AI 客户端设置"));
  tip(audit_, l.t("MCP Audit Logs", "MCP 审计日志"));
  audit_->setText(q(l.t("Audit", "审计")));
  mcp_->setText(QStringLiteral("MCP"));
  mcp_->set_state(marks.mcp_running, 0);
  audit_->set_state(false, marks.security_alerts);
  // With 3 alerts the description reads "3 security alerts"; the space comes from the translated
  // string. At zero it must be cleared, or the previous count would still be announced.
  if (marks.security_alerts > 0)
    audit_->setAccessibleDescription(QString::number(marks.security_alerts) +
                                     q(l.t(" security alerts", " 条安全警报")));
  else
    audit_->setAccessibleDescription(QString());
}

}  // namespace quarrin::app
