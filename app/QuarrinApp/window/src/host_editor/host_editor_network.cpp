// The host editor's network section: jump host, keep-alive, upstream proxy and crypto profile.
#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "host_editor_support.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

using namespace host_editor_detail;

namespace {

// Edits how a host is reached: through a jump host, a keep-alive interval, an upstream proxy and a
// set of SSH algorithms. Handlers store each choice in the shared Fields or pass it to the model,
// then call the changed callback; refresh() rebuilds the lists and decides what is visible or
// enabled. The central case is RDP through a jump host, where the proxy controls are locked
// because their settings come from that host. The Brisle proxy swaps the address field for a
// separate bastion card, which this section refreshes itself. This array maps the rows of the
// proxy combo box to the enum and must keep their order.
constexpr ProxyType kProxies[] = {ProxyType::None, ProxyType::Brisle, ProxyType::Tovan, ProxyType::Socks5,
                                  ProxyType::Http};

class NetworkSection final : public EditorSection {
 public:
  NetworkSection(EditorParts& parts, QWidget* parent) : EditorSection(parts, parent) {
    auto* column = section_column(this);
    auto changed = parts_.changed;
    Fields& f = m().f;

    rdp_line_ =
        note_line(q(parts_.t("Route RDP (3389) securely through Brisle P2P, an SSH bastion, or Tovan/SOCKS5/HTTP proxy",
                             "通过 Brisle P2P、SSH 堡垒机或 Tovan/SOCKS5/HTTP 代理安全转发 RDP (3389)")),
                  this, brand::kSeaGlassTeal);
    column->addWidget(rdp_line_);

    auto* jump_row = new QHBoxLayout;
    jump_row->setSpacing(12);
    jump_ = new QComboBox(this);
    // Only a pick by the user arrives here. The row's id is stored, and the null string of "Direct
    // Connection" turns into nullopt, meaning no jump host.
    QObject::connect(jump_, &QComboBox::activated, this, [this, changed](int index) {
      const QString id = jump_->itemData(index).toString();
      m().f.jump_host_id = id.isEmpty() ? std::nullopt : std::optional(id.toStdString());
      changed();
    });
    // The caption starts empty because its wording depends on the protocol; refresh() fills it in.
    jump_box_ = captioned(QString(), jump_, this);
    jump_row->addWidget(jump_box_, 1);
    keepalive_box_ = new QWidget(this);
    auto* stepper = new QHBoxLayout(keepalive_box_);
    stepper->setContentsMargins(0, 0, 0, 0);
    keepalive_ = plain_label(QString(), keepalive_box_);
    keepalive_->setStyleSheet(QStringLiteral("font-family: monospace; font-size: 12px;"));
    keepalive_->setMinimumWidth(90);
    stepper->addWidget(keepalive_, 1);
    // One pass makes the minus button and one the plus button. Each lambda copies delta, since the
    // loop variable is gone by the time of the click.
    for (int delta : {-1, 1}) {
      auto* b = new QToolButton(keepalive_box_);
      b->setText(delta < 0 ? QStringLiteral("\u2212") : QStringLiteral("+"));
      b->setAccessibleName(q(delta < 0 ? parts_.t("Decrease keepalive", "减少保活间隔")
                                       : parts_.t("Increase keepalive", "增加保活间隔")));
      QObject::connect(b, &QToolButton::clicked, this, [this, delta, changed] {
        // The handler gives just the direction, -1 or 1. The size of the step and any limits
        // belong to step_keepalive(), whose result replaces the old value.
        m().f.keepalive_sec = host_editor::step_keepalive(m().f.keepalive_sec, delta);
        changed();
      });
      stepper->addWidget(b);
    }
    keepalive_caption_ = captioned(q(parts_.t("Keepalive (sec)", "保活 (秒)")), keepalive_box_, this, 150);
    // The caption label is looked up by its object name, and the null check skips the link if no
    // such label exists.
    if (auto* l = keepalive_caption_->findChild<QLabel*>(QStringLiteral("caption"))) l->setBuddy(keepalive_);
    jump_row->addWidget(keepalive_caption_);
    column->addLayout(jump_row);

    auto* proxy_row = new QHBoxLayout;
    proxy_row->setSpacing(12);
    proxy_ = new QComboBox(this);
    // The five rows must be added in the order of kProxies: row 3, SOCKS5, is stored as
    // kProxies[3].
    proxy_->addItem(q(parts_.t("None", "无")));
    proxy_->addItem(q(parts_.t("Brisle P2P Tunnel", "Brisle P2P 隧道")));
    proxy_->addItem(q(parts_.t("Tovan Local Proxy", "Tovan 本地代理")));
    proxy_->addItem(QStringLiteral("SOCKS5"));
    proxy_->addItem(QStringLiteral("HTTP CONNECT"));
    QObject::connect(proxy_, &QComboBox::activated, this, [this, changed](int i) {
      // The model's setter is used instead of writing the field, so that the model can adjust
      // related state.
      m().set_proxy_type(kProxies[i]);
      changed();
    });
    proxy_row->addWidget(captioned(q(parts_.t("Upstream Proxy", "上游代理")), proxy_, this, 195));
    proxy_addr_ = text_field(this, f.proxy_addr, changed);
    proxy_addr_->setPlaceholderText(QStringLiteral("127.0.0.1:18080"));
    proxy_addr_box_ = captioned(q(parts_.t("Proxy Address", "代理地址")), proxy_addr_, this);
    proxy_row->addWidget(proxy_addr_box_, 1);
    proxy_spacer_ = new QWidget(this);
    proxy_row->addWidget(proxy_spacer_, 1);
    column->addLayout(proxy_row);

    bastion_ = make_bastion_card(parts_, this);
    column->addWidget(bastion_);

    inherit_ =
        note_line(q(parts_.t("\u24D8 Proxy settings are inherited from the selected SSH Jump Host when tunneling RDP.",
                             "\u24D8 通过隧道转发 RDP 时，代理设置继承自所选 SSH 跳板机。")),
                  this, brand::kMutedText);
    column->addWidget(inherit_);

    crypto_ = new QWidget(this);
    auto* crypto_column = new QVBoxLayout(crypto_);
    crypto_column->setContentsMargins(0, 6, 0, 0);
    crypto_column->setSpacing(6);
    auto* crypto_row = new QHBoxLayout;
    crypto_row->addWidget(plain_label(q(parts_.t("SSH Crypto Profile", "SSH 加密配置")), crypto_));
    crypto_row->addStretch(1);
    auto* seg_box = new QWidget(crypto_);
    auto* seg_row = new QHBoxLayout(seg_box);
    seg_row->setContentsMargins(0, 0, 0, 0);
    profiles_ = segments(
        seg_box, seg_row,
        {q(parts_.t("Modern (Recommended)", "现代（推荐）")), q(parts_.t("Legacy Compatibility", "旧版兼容"))});
    QObject::connect(profiles_, &QButtonGroup::idClicked, this, [this, changed](int id) {
      // The segment order has to match the CryptoProfile values, because the id is cast without a
      // lookup.
      m().f.crypto_profile = static_cast<CryptoProfile>(id);
      changed();
    });
    crypto_row->addWidget(seg_box);
    crypto_column->addLayout(crypto_row);
    profile_text_ = note_line(QString(), crypto_, brand::kMutedText);
    crypto_column->addWidget(profile_text_);
    column->addWidget(crypto_);
  }

  void refresh() override {
    const Fields& f = m().f;
    const bool rdp = f.host_protocol == HostProtocol::Rdp;
    // True when RDP runs through a jump host. With RDP and a jump host set, the proxy box and the
    // address are disabled, the bastion card is hidden and the note is shown. With SSH and the
    // same jump host, the proxy stays editable.
    const bool inherit = rdp && f.jump_host_id.has_value();
    setTitle(menu_text(rdp ? parts_.t("Network Routing (Brisle P2P / SSH Jump Host / Proxy)",
                                      "网络路由（Brisle P2P / SSH 跳板机 / 代理）")
                           : parts_.t("Networking, ProxyJump & Crypto", "网络、ProxyJump 与加密")));
    rdp_line_->setVisible(rdp);
    // findChild() may return null, in which case the caption is left unchanged.
    if (auto* l = jump_box_->findChild<QLabel*>(QStringLiteral("caption")))
      l->setText(q(rdp ? parts_.t("SSH Bastion / Jump Host", "SSH 堡垒机 / 跳板机")
                       : parts_.t("Jump Host (ProxyJump)", "跳板机 (ProxyJump)")));
    // Host names and addresses are the user's text: shown plain.
    jump_->clear();
    jump_->addItem(q(parts_.t("Direct Connection", "直接连接")), QString());
    for (const HostItem& h : m().available_jump_hosts())
      jump_->addItem(menu_text(h.name + " (" + h.username + "@" + h.hostname + ")"), q(h.id));
    // A jump host that is no longer offered gives -1 and so shows as "Direct Connection". The
    // stored id is not changed by this, and inherit above still follows the stored id.
    jump_->setCurrentIndex(std::max(0, jump_->findData(q(f.jump_host_id.value_or("")))));
    keepalive_caption_->setVisible(!rdp);
    keepalive_->setText(q(host_editor::keepalive_label(f.keepalive_sec, parts_.shell.language)));
    // The accessible name is set again after each text change, otherwise a screen reader would
    // keep announcing the old value.
    keepalive_->setAccessibleName(keepalive_->text());

    // The bound 5 is the length of kProxies. Setting the index here does not emit activated, so
    // set_proxy_type() is not called again.
    for (int i = 0; i < 5; ++i)
      if (kProxies[i] == f.proxy_type) proxy_->setCurrentIndex(i);
    proxy_->setEnabled(!inherit);
    const bool peer = f.proxy_type == ProxyType::Brisle;
    proxy_addr_box_->setVisible(!peer);
    proxy_spacer_->setVisible(peer);
    show_text(proxy_addr_, f.proxy_addr);
    // With no proxy the field remains visible but cannot be edited, which keeps the layout steady.
    proxy_addr_->setEnabled(!inherit && f.proxy_type != ProxyType::None);
    bastion_->setVisible(peer && !inherit);
    // The card is refreshed just when it is shown. Skipping this while hidden does no harm,
    // because the same refresh that reveals it also brings it up to date.
    if (peer && !inherit) bastion_->refresh();
    inherit_->setVisible(inherit);

    // The algorithms apply to SSH, so the block is hidden for RDP; the chosen profile stays in the
    // model.
    crypto_->setVisible(!rdp);
    profiles_->button(static_cast<int>(f.crypto_profile))->setChecked(true);
    const bool legacy = f.crypto_profile == CryptoProfile::Legacy;
    profile_text_->setText(q(
        legacy
            ? parts_.t(
                  "Legacy enabled for this host only: permits ssh-rsa, diffie-hellman-group14-sha1, and aes128-cbc for "
                  "CentOS 7 / legacy switches.",
                  "仅对此主机启用旧版：允许 ssh-rsa、diffie-hellman-group14-sha1 和 aes128-cbc，用于 CentOS 7 / 旧交换机。")
            : parts_.t("Enforces curve25519-sha256, aes256-gcm, chacha20-poly1305, and ssh-ed25519.",
                       "强制使用 curve25519-sha256、aes256-gcm、chacha20-poly1305 和 ssh-ed25519。")));
    // setStyleSheet() replaces the whole sheet, so the font size has to be repeated here along
    // with the colour.
    profile_text_->setStyleSheet(
        QStringLiteral("color: %1; font-size: 11px;").arg(brand::css(legacy ? brand::kWarnAmber : brand::kMutedText)));
  }

 private:
  // The constructor fills in all of these. The boxes exist beside their inputs so that a caption
  // and its control can be hidden as a unit.
  QLabel* rdp_line_;
  QWidget* jump_box_;
  QComboBox* jump_;
  QWidget* keepalive_box_;
  QWidget* keepalive_caption_;
  QLabel* keepalive_;
  QComboBox* proxy_;
  QWidget* proxy_addr_box_;
  QLineEdit* proxy_addr_;
  QWidget* proxy_spacer_;
  EditorPart* bastion_;
  QLabel* inherit_;
  QWidget* crypto_;
  QButtonGroup* profiles_;
  QLabel* profile_text_;
};

}  // namespace

// The one entry point to the section, whose class is not visible outside this file.
EditorSection* make_network_section(EditorParts& parts, QWidget* parent) { return new NetworkSection(parts, parent); }

}  // namespace quarrin::app
