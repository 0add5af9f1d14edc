// The host editor's last section: whether AI agents may use the host, and its policy override.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "host_editor_support.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

using namespace host_editor_detail;

namespace {

// Shows and edits whether AI clients may use a host and which policy applies to it. The
// constructor creates the widgets for all cases, and refresh() picks the visible ones from the
// protocol, the opt-in flag, the override flag and the environment. Clicks are written to the
// shared Fields and reported through the changed callback. This array links the rows of the policy
// combo box to the enum in both directions, so its order must match the order in which the rows
// are added.
constexpr McpPolicyOverride kModes[] = {McpPolicyOverride::Standard, McpPolicyOverride::StrictApprove,
                                        McpPolicyOverride::ReadonlyOnly};

// Uses one colour twice: plain for the text and with the given fill for the background, which
// keeps the box readable as a tinted panel. Word wrap is needed because the texts are longer than
// a line.
QLabel* guard_box(const QString& text, const QColor& colour, double fill, QWidget* parent) {
  auto* l = plain_label(text, parent);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 6px; padding: 8px; font-size: 11px;")
                       .arg(brand::css(colour), brand::css(colour, fill)));
  return l;
}

class McpSection final : public EditorSection {
 public:
  McpSection(EditorParts& parts, QWidget* parent) : EditorSection(parts, parent) {
    auto* column = section_column(this);
    auto changed = parts_.changed;

    rdp_notice_ = note_line(q(parts_.t("\U0001F6E1 AI MCP access is disabled for Windows RDP hosts by security policy.",
                                       "\U0001F6E1 出于安全策略，Windows RDP 主机禁用 AI MCP 访问。")),
                            this, brand::kMutedText);
    column->addWidget(rdp_notice_);

    // Everything about opting in sits in this container, so one call hides it for RDP hosts.
    opt_in_ = new QWidget(this);
    auto* opt_column = new QVBoxLayout(opt_in_);
    opt_column->setContentsMargins(0, 0, 0, 0);
    opt_column->setSpacing(2);
    auto* toggle_row = new QHBoxLayout;
    enabled_ = new QCheckBox(q(parts_.t("Allow AI MCP Access (Opt-In)", "允许 AI MCP 访问（选择加入）")), opt_in_);
    enabled_->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 600;"));
    // clicked is not emitted by setChecked(), so refresh() can set the box without writing back
    // into the model.
    QObject::connect(enabled_, &QCheckBox::clicked, this, [this, changed](bool on) {
      m().f.mcp_enabled = on;
      changed();
    });
    toggle_row->addWidget(enabled_);
    // The badge lives inside opt_in_ and so disappears with it, even when mcp_enabled is still
    // true on an RDP host.
    active_ = plain_label(QStringLiteral("\u2726 ACTIVE"), opt_in_);
    active_->setStyleSheet(
        QStringLiteral("color: %1; background: %2; border-radius: 7px; padding: 1px 5px; font-size: 9px;"
                       " font-weight: 700;")
            .arg(brand::css(brand::kSeaGlassTeal), brand::css(brand::kSeaGlassTeal, 0.16)));
    toggle_row->addWidget(active_);
    toggle_row->addStretch(1);
    opt_column->addLayout(toggle_row);
    opt_column->addWidget(
        note_line(q(parts_.t("Disabled by default. Only hosts explicitly opted in are visible to connected AI "
                             "clients (credentials are never shared).",
                             "默认禁用。仅明确选择加入的主机对已连接的 AI 客户端可见（凭据从不共享）。")),
                  opt_in_, brand::kMutedText));
    column->addWidget(opt_in_);

    windows_guard_ = guard_box(
        q(parts_.t(
            "\u2714 Security Guard: All AI commands in Windows PowerShell / CMD sessions are escalated to "
            "mandatory L2 manual approval to prevent non-POSIX syntax bypasses.",
            "\u2714 安全防护：Windows PowerShell / CMD 会话中的所有 AI 命令都升级为强制 L2 人工审批，以防非 POSIX "
            "语法绕过。")),
        brand::kWarnAmber, 0.12, this);
    column->addWidget(windows_guard_);

    // Groups the controls that matter only once access is allowed, so that they appear and vanish
    // as one.
    enabled_part_ = new QWidget(this);
    auto* on_column = new QVBoxLayout(enabled_part_);
    on_column->setContentsMargins(0, 0, 0, 0);
    on_column->setSpacing(10);
    auto* line = new QFrame(enabled_part_);
    line->setFrameShape(QFrame::HLine);
    on_column->addWidget(line);
    override_ = new QCheckBox(q(parts_.t("Override Global Policy Profile", "覆盖全局策略配置")), enabled_part_);
    QObject::connect(override_, &QCheckBox::clicked, this, [this, changed](bool on) {
      // Only the flag changes here. The chosen mode stays in mcp_policy_override, so ticking the
      // box again can bring it back.
      m().f.use_policy_override = on;
      changed();
    });
    on_column->addWidget(override_);
    mode_ = new QComboBox(enabled_part_);
    // These rows must follow the order of kModes. Picking the third row gives i = 2, and kModes[2]
    // is ReadonlyOnly.
    mode_->addItem(q(parts_.t("Standard (L1 Auto, L2 Approve, L3 Block)", "标准（L1 自动，L2 审批，L3 阻止）")));
    mode_->addItem(q(parts_.t("Strict Approve (Approve Every Command)", "严格审批（每条命令都需审批）")));
    mode_->addItem(q(parts_.t("Read-Only Only (Block All Writes)", "仅只读（阻止所有写入）")));
    QObject::connect(mode_, &QComboBox::activated, this, [this, changed](int i) {
      m().f.mcp_policy_override = kModes[i];
      changed();
    });
    // The label and the combo box share a row widget because they are hidden together while no
    // override is in use.
    mode_row_ = new QWidget(enabled_part_);
    auto* mode_line = new QHBoxLayout(mode_row_);
    mode_line->setContentsMargins(0, 0, 0, 0);
    auto* mode_label = plain_label(q(parts_.t("Policy Mode", "策略模式")), mode_row_);
    mode_label->setBuddy(mode_);
    mode_line->addWidget(mode_label);
    mode_line->addWidget(mode_, 1);
    mode_->setParent(mode_row_);
    on_column->addWidget(mode_row_);
    prod_guard_ = guard_box(
        q(parts_.t("\U0001F6E1 PROD Guard active: L2 write commands and SFTP edits on PROD hosts require explicit "
                   "approval and password confirmation.",
                   "\U0001F6E1 PROD 防护已启用：PROD 主机上的 L2 写入命令和 SFTP 编辑需要明确审批和密码确认。")),
        brand::kProdCrimson, 0.10, enabled_part_);
    on_column->addWidget(prod_guard_);
    column->addWidget(enabled_part_);
  }

  void refresh() override {
    const Fields& f = m().f;
    const bool rdp = f.host_protocol == HostProtocol::Rdp;
    setTitle(menu_text(parts_.t("\u2728 AI MCP Security Guardrails", "\u2728 AI MCP 安全护栏")));
    // The notice and the opt-in block exclude each other: exactly one of them is shown for any
    // protocol.
    rdp_notice_->setVisible(rdp);
    opt_in_->setVisible(!rdp);
    enabled_->setChecked(f.mcp_enabled);
    active_->setVisible(f.mcp_enabled);
    // This depends on the protocol alone, so the warning can be read before access is switched on.
    windows_guard_->setVisible(f.host_protocol == HostProtocol::Brisle);
    // Both conditions are needed because switching to RDP does not clear mcp_enabled in this
    // section. An RDP host with the flag still set must not show policy controls.
    enabled_part_->setVisible(!rdp && f.mcp_enabled);
    override_->setChecked(f.use_policy_override);
    mode_row_->setVisible(f.use_policy_override);
    // The bound 3 is the length of kModes and has to grow with it. If no entry matches, the combo
    // box keeps its current row.
    for (int i = 0; i < 3; ++i)
      if (kModes[i] == f.mcp_policy_override) mode_->setCurrentIndex(i);
    // The guard is a child of enabled_part_, so it is seen only when the host is PROD, is not RDP
    // and has access enabled.
    prod_guard_->setVisible(f.env == HostEnv::Prod);
  }

 private:
  // All of these are assigned in the constructor and carry no initial value before that.
  QLabel* rdp_notice_;
  QWidget* opt_in_;
  QCheckBox* enabled_;
  QLabel* active_;
  QLabel* windows_guard_;
  QWidget* enabled_part_;
  QCheckBox* override_;
  QWidget* mode_row_;
  QComboBox* mode_;
  QLabel* prod_guard_;
};

}  // namespace

// Hands out the file-local section as an EditorSection, so callers depend on the common interface
// alone.
EditorSection* make_mcp_section(EditorParts& parts, QWidget* parent) { return new McpSection(parts, parent); }

}  // namespace quarrin::app
