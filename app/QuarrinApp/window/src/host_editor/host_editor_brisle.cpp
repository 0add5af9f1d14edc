// The host editor's peer-desktop parts: the target and authentication section of a Brisle host,
// the bastion card of an SSH or RDP host reached through a Brisle machine, and the hub node
// picker both show while the peer is reached by device id. Passcodes are drafts of the keyring.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "host_editor_support.hpp"
#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/host_editor/host_editor_sections.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/widgets/badges.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

using namespace host_editor_detail;
namespace he = host_editor;

namespace {

// Placeholder shared by the device id fields of the target section and the bastion card; it shows
// the nine digits in groups of three.
constexpr std::string_view kExampleDeviceId = "123 456 789";

// A warning line: shown with its text, hidden without one.
void show_warning(QLabel* line, const std::optional<std::string>& text) {
  line->setVisible(text.has_value());
  line->setText(text ? q(*text) : QString());
}

// Replaces the field's whole style sheet, so a sheet set earlier on the field itself is lost. For
// size 13 and semibold the result is "font-family: monospace; font-size: 13px; font-weight: 600;".
// The size is a double because one caller passes 11.5.
void mono(QLineEdit* field, double size, bool semibold) {
  field->setStyleSheet(QStringLiteral("font-family: monospace; font-size: %1px;%2")
                           .arg(size)
                           .arg(semibold ? QStringLiteral(" font-weight: 600;") : QString()));
}

// Combo box for the hub node with a warning line below it. The target section and the bastion card
// each create their own, yet both write the same brisle_hub_node_id, so a choice made in one is
// what the other shows after its next refresh. The entries and the caption's text are not set
// until refresh() runs.
class HubNodePicker final : public EditorPart {
 public:
  HubNodePicker(EditorParts& parts, QWidget* parent) : EditorPart(parts, parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // column_box() points this at the layout inside the box it returns; the widgets are added
    // through it afterwards. The same pattern is used for the other boxes below.
    QVBoxLayout* column = nullptr;
    auto* box = column_box(this, column, 4);
    picker_ = new QComboBox(box);
    picker_->setObjectName(QStringLiteral("hubNodePicker"));
    // activated fires when the user picks an entry, not when code changes the index, so refresh()
    // can empty and refill the box without writing to the fields.
    QObject::connect(picker_, &QComboBox::activated, this, [this](int index) {
      const QVariant value = picker_->itemData(index);
      // A separator has no item data and gives an invalid QVariant. An entry whose value is an
      // empty string is still valid and gets stored.
      if (!value.isValid()) return;
      m().f.brisle_hub_node_id = value.toString().toStdString();
      parts_.changed();
    });
    column->addWidget(picker_);
    warning_ = warn_line(box);
    column->addWidget(warning_);
    caption_ = captioned(QString(), box, this);
    // Ties the caption to the combo box, which gives the box its name for screen readers. The
    // label is found by its object name, as in refresh(); if there is none, the step is skipped.
    if (auto* l = caption_->findChild<QLabel*>(QStringLiteral("caption"))) l->setBuddy(picker_);
    outer->addWidget(caption_);
  }

  void refresh() override {
    const Fields& f = m().f;
    const BrisleP2pStatus& status = *parts_.shell.store.brisle_p2p_status;
    auto& l = parts_.shell.language;
    if (auto* c = caption_->findChild<QLabel*>(QStringLiteral("caption")))
      c->setText(q(parts_.t("Sorvane Node (Per-host override)", "Sorvane 节点（按主机覆盖）")));
    // Node names and addresses are the user's text: shown plain.
    picker_->clear();
    // A separator takes up an index of its own: with entries A and B and a divider before B, A is
    // at 0, the separator at 1 and B at 2. Positions in the box therefore do not match positions
    // in the entry list.
    for (const auto& entry : he::hub_node_entries(f, status, l)) {
      if (entry.divider_before) picker_->insertSeparator(picker_->count());
      picker_->addItem(menu_text(entry.text), q(entry.value));
    }
    // Looks for the stored node by value. The isValid() test matters when the stored id is empty:
    // a separator's invalid value also turns into an empty string and would be matched. If no
    // entry matches, the index stays -1 and the box shows no choice.
    int selected = -1;
    for (int i = 0; i < picker_->count(); ++i) {
      const QVariant value = picker_->itemData(i);
      if (value.isValid() && value.toString() == q(f.brisle_hub_node_id)) {
        selected = i;
        break;
      }
    }
    picker_->setCurrentIndex(selected);
    const auto warning = he::hub_node_warning(f, status, l);
    show_warning(warning_, warning ? std::optional(std::string("\u26A0 ") + *warning) : std::nullopt);
  }

 private:
  // The whole captioned block, not the label alone; the label inside it is looked up by name.
  QWidget* caption_;
  QComboBox* picker_;
  QLabel* warning_;
};

// Builds the controls for both kinds of address once, then lets refresh() show the kind in use and
// bring every control up to date from the fields. Each handler writes one value to the fields and
// calls changed(); it does not touch other controls, so whatever follows from an edit, such as a
// warning or a hidden part, belongs in refresh().
class BrisleTargetSection final : public EditorSection {
 public:
  BrisleTargetSection(EditorParts& parts, QWidget* parent) : EditorSection(parts, parent) {
    auto* column = section_column(this, 12);
    // A copy of the callback, which the handlers below capture by value, so they do not depend on
    // this local variable after the constructor returns.
    auto changed = parts_.changed;
    Fields& f = m().f;

    // addressing
    auto* kinds_box = new QWidget(this);
    auto* kinds_row = new QHBoxLayout(kinds_box);
    kinds_row->setContentsMargins(0, 0, 0, 0);
    // The button ids follow the order of these texts: 0 is the device id and 1 the direct address.
    // The handler below and refresh() both count on it, so the three places have to change
    // together.
    kinds_ = segments(kinds_box, kinds_row,
                      {q(parts_.t("9-Digit Device ID (P2P Tunnel)", "9 位设备 ID（P2P 隧道）")),
                       q(parts_.t("LAN Direct IP:Port (28418)", "局域网直连 IP:端口 (28418)"))});
    kinds_row->addStretch(1);
    // idClicked comes from the user's clicks; the setChecked() in refresh() does not raise it.
    QObject::connect(kinds_, &QButtonGroup::idClicked, this, [this, changed](int id) {
      m().f.brisle_target_kind = id == 0 ? BrisleTargetKind::DeviceId : BrisleTargetKind::DirectAddr;
      changed();
    });
    column->addWidget(captioned(q(parts_.t("Connection Addressing", "连接寻址")), kinds_box, this));

    // direct address
    QVBoxLayout* direct_column = nullptr;
    auto* direct_box = column_box(this, direct_column, 3);
    direct_ = text_field(direct_box, f.brisle_direct_addr_text, changed);
    direct_->setPlaceholderText(QStringLiteral("192.168.1.50:28418"));
    mono(direct_, 12, false);
    direct_column->addWidget(direct_);
    direct_warning_ = warn_line(direct_box);
    direct_column->addWidget(direct_warning_);
    direct_part_ =
        captioned(q(parts_.t("LAN Direct IP:Port (Default port 28418)", "局域网直连 IP:端口（默认端口 28418）")),
                  direct_box, this);
    name_by_caption(direct_part_, direct_);
    column->addWidget(direct_part_);

    // device id, the hub notice beside it, the hub node below
    QVBoxLayout* device_column = nullptr;
    // The id row and the hub node picker share this box, so one setVisible() in refresh() hides or
    // shows them together.
    device_part_ = column_box(this, device_column, 10);
    auto* device_row = new QHBoxLayout;
    device_row->setSpacing(12);
    device_row->setAlignment(Qt::AlignTop);
    QVBoxLayout* id_column = nullptr;
    auto* id_box = column_box(device_part_, id_column, 3);
    device_ = new QLineEdit(id_box);
    device_->setPlaceholderText(q(std::string(kExampleDeviceId)));
    mono(device_, 13, true);
    // Typed ids go through set_device_id_text() and not straight into the field as the direct
    // address does. refresh() then shows what the model holds in brisle_device_id_text.
    QObject::connect(device_, &QLineEdit::textEdited, this, [this, changed](const QString& text) {
      m().set_device_id_text(text.toStdString());
      changed();
    });
    id_column->addWidget(device_);
    device_warning_ = warn_line(id_box);
    id_column->addWidget(device_warning_);
    auto* id_caption = captioned(q(parts_.t("9-Digit Device ID", "9 位设备 ID")), id_box, device_part_);
    name_by_caption(id_caption, device_);
    device_row->addWidget(id_caption, 1, Qt::AlignTop);
    QVBoxLayout* notice_column = nullptr;
    notice_ = column_box(device_part_, notice_column, 4);
    auto* notice_caption = plain_label(QStringLiteral("Sorvane"), notice_);
    notice_caption->setStyleSheet(
        QStringLiteral("color: %1; font-size: 11px; font-weight: 500;").arg(brand::css(brand::kMutedText)));
    notice_column->addWidget(notice_caption);
    auto* configure =
        new QPushButton(q(parts_.t("\u26A0 Configure Sorvane\u2026", "\u26A0 配置 Sorvane\u2026")), notice_);
    // Inside a dialog a push button is an auto-default button, and Enter pressed in a text field
    // could click it. This turns that off; the Clear button below does the same.
    configure->setAutoDefault(false);
    // Leaves out the warning sign of the visible text, so that a screen reader says just the
    // words.
    configure->setAccessibleName(q(parts_.t("Configure Sorvane\u2026", "配置 Sorvane\u2026")));
    configure->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 11px; font-weight: 600; }")
                                 .arg(brand::css(brand::kWarnAmber)));
    QObject::connect(configure, &QPushButton::clicked, this, [this] {
      // The callback may be empty, and calling an empty std::function throws.
      if (parts_.open_hub_settings) parts_.open_hub_settings();
    });
    notice_column->addWidget(configure);
    device_row->addWidget(notice_, 0, Qt::AlignTop);
    device_column->addLayout(device_row);
    // The picker is part of this section, which has to pass refresh() on to it.
    hub_ = make_hub_node_picker(parts_, device_part_);
    device_column->addWidget(hub_);
    column->addWidget(device_part_);

    // passcode and shell
    auto* auth_row = new QHBoxLayout;
    auth_row->setSpacing(12);
    passcode_ = secret_field(this, f.brisle_passcode_draft, changed);
    auth_row->addWidget(
        captioned(q(parts_.t("Unattended Access Passcode (Keyring only)", "无人值守访问口令（仅存密钥环）")), passcode_,
                  this),
        1);
    shell_ = new QComboBox(this);
    QObject::connect(shell_, &QComboBox::activated, this, [this, changed](int index) {
      const QVariant value = shell_->itemData(index);
      // Separators carry no value. Without this test toInt() would give 0, and picking one would
      // store whatever shell has that number.
      if (!value.isValid()) return;
      m().f.brisle_preferred_shell = static_cast<BrisleShellKind>(value.toInt());
      changed();
    });
    auth_row->addWidget(captioned(q(parts_.t("Default Shell", "默认 Shell")), shell_, this, 215));
    column->addLayout(auth_row);
    column->addWidget(
        note_line(q(parts_.t("Supports Unix (Zsh, Bash, Fish, sh) and Windows (PowerShell 7, Windows PowerShell, CMD, "
                             "WSL); Auto Detect picks the remote host's default login shell.",
                             "支持 Unix（Zsh、Bash、Fish、sh）和 Windows（PowerShell 7、Windows PowerShell、CMD、"
                             "WSL）；自动检测会选用远程主机的默认登录 Shell。")),
                  this, brand::kMutedText));
    keyring_line_ = note_line(q(parts_.t("\U0001F6E1 Unattended passcode is encrypted in the local keyring",
                                         "\U0001F6E1 无人值守口令已加密存于本地密钥环")),
                              this, brand::kSeaGlassTeal);
    // setStyleSheet() replaces any sheet the line had, so the colour is named again next to the
    // size and weight.
    keyring_line_->setStyleSheet(
        QStringLiteral("color: %1; font-size: 11px; font-weight: 500;").arg(brand::css(brand::kSeaGlassTeal)));
    column->addWidget(keyring_line_);
    column->addWidget(editor_divider(this));

    // pinned key
    QVBoxLayout* pin_column = nullptr;
    auto* pin_box = column_box(this, pin_column, 3);
    auto* pin_row = new QHBoxLayout;
    pin_row->setSpacing(8);
    pin_ = text_field(pin_box, f.brisle_pinned_fingerprint, changed);
    pin_->setPlaceholderText(q(parts_.t("Auto-pinned via TOFU on first connect, or paste 64-char hex fingerprint",
                                        "首次连接时通过 TOFU 自动固定，或粘贴 64 位十六进制指纹")));
    mono(pin_, 11.5, false);
    pin_row->addWidget(pin_, 1);
    pin_clear_ = new QPushButton(q(parts_.t("Clear", "清除")), pin_box);
    pin_clear_->setAutoDefault(false);
    // Empties the value in the fields alone; the line edit, its warning and this button's
    // visibility catch up in refresh().
    QObject::connect(pin_clear_, &QPushButton::clicked, this, [this, changed] {
      m().f.brisle_pinned_fingerprint.clear();
      changed();
    });
    pin_row->addWidget(pin_clear_);
    pin_column->addLayout(pin_row);
    pin_warning_ = warn_line(pin_box);
    pin_column->addWidget(pin_warning_);
    auto* pin_caption = captioned(q(parts_.t("Pinned Public Key Fingerprint (Ed25519 TOFU Pin, Optional)",
                                             "固定公钥指纹（Ed25519 TOFU 固定，可选）")),
                                  pin_box, this);
    name_by_caption(pin_caption, pin_);
    column->addWidget(pin_caption);

    // trust pairing
    QVBoxLayout* trust_column = nullptr;
    auto* trust_box = column_box(this, trust_column, 1);
    trust_ = new QCheckBox(
        q(parts_.t("Request peer to remember passwordless device pairing", "请求对端记住免密设备配对")), trust_box);
    trust_->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 500;"));
    // clicked and not toggled, because refresh() calls setChecked(), which would raise toggled and
    // report a change that nobody made.
    QObject::connect(trust_, &QCheckBox::clicked, this, [this, changed](bool on) {
      m().f.brisle_request_trust_pair = on;
      changed();
    });
    trust_column->addWidget(trust_);
    auto* trust_note = note_line(
        q(parts_.t("After SPAKE2+ passcode verification, registers this device's Ed25519 identity on the "
                   "remote host for seamless reconnects and file/tunnel reuse.",
                   "SPAKE2+ 口令验证后，在远程主机上登记本设备的 Ed25519 身份，以便无缝重连并复用文件/隧道。")),
        trust_box, brand::kMutedText);
    trust_note->setStyleSheet(QStringLiteral("color: %1; font-size: 10.5px;").arg(brand::css(brand::kMutedText)));
    trust_column->addWidget(trust_note);
    column->addWidget(trust_box);
  }

  // Brings all controls in line with the fields. It can run after any edit, so it must not set off
  // the handlers: they listen to textEdited, activated, clicked and idClicked, which changes made
  // from code do not raise. The part that is hidden is filled too, so switching the kind of
  // address shows current text at once.
  void refresh() override {
    const Fields& f = m().f;
    auto& l = parts_.shell.language;
    // The title contains an "&", which menu_text() keeps as a visible character.
    setTitle(menu_text(
        parts_.t("\u26A1 Brisle P2P Terminal & Zero-Plaintext Passcode", "\u26A1 Brisle P2P 终端与零明文口令")));
    // Any kind other than DirectAddr counts as a device id, so exactly one of the two parts is
    // shown and one of the two buttons is checked.
    const bool device = f.brisle_target_kind != BrisleTargetKind::DirectAddr;
    kinds_->button(device ? 0 : 1)->setChecked(true);
    direct_part_->setVisible(!device);
    device_part_->setVisible(device);
    show_text(direct_, f.brisle_direct_addr_text);
    show_warning(direct_warning_, he::direct_address_warning(f.brisle_direct_addr_text, l));
    show_text(device_, f.brisle_device_id_text);
    show_warning(device_warning_, he::device_id_warning(f.brisle_device_id_text, l));
    notice_->setVisible(he::shows_hub_notice(f, *parts_.shell.store.brisle_p2p_status));
    hub_->refresh();

    // Whether a secret is stored shows in the placeholder and in the keyring line. The field
    // itself is synced with the draft, so leaving it blank is how the user keeps the stored
    // passcode.
    const bool stored = m().has_stored_secret();
    passcode_->setPlaceholderText(
        q(stored ? parts_.t("Leave blank to keep the passcode in the keyring", "留空以保留密钥环中的口令")
                 : parts_.t("Enter remote Brisle unattended passcode", "输入远程 Brisle 无人值守口令")));
    sync_secret(passcode_, f.brisle_passcode_draft);
    shell_->clear();
    // An empty entry in the menu stands for a separator. The others keep their enum value as an
    // int, which the handler casts back.
    for (const auto& kind : he::shell_menu()) {
      if (!kind) {
        shell_->insertSeparator(shell_->count());
        continue;
      }
      shell_->addItem(q(he::shell_title(*kind, l)), static_cast<int>(*kind));
      // The entry just added is the last one, so its index is count() - 1, separators included:
      // after two shells and a separator, the next shell is at index 3.
      if (*kind == f.brisle_preferred_shell) shell_->setCurrentIndex(shell_->count() - 1);
    }
    keyring_line_->setVisible(stored);

    show_text(pin_, f.brisle_pinned_fingerprint);
    // With no fingerprint there is nothing to clear, so the button is hidden.
    pin_clear_->setVisible(!f.brisle_pinned_fingerprint.empty());
    show_warning(pin_warning_, he::fingerprint_warning(f.brisle_pinned_fingerprint, l));
    trust_->setChecked(f.brisle_request_trust_pair);
  }

 private:
  QButtonGroup* kinds_;
  QWidget* direct_part_;
  QLineEdit* direct_;
  QLabel* direct_warning_;
  QWidget* device_part_;
  QLineEdit* device_;
  QLabel* device_warning_;
  QWidget* notice_;
  // Held as an EditorPart, the type the factory returns; refresh() is all this section needs from
  // it.
  EditorPart* hub_;
  QLineEdit* passcode_;
  QComboBox* shell_;
  QLabel* keyring_line_;
  QLineEdit* pin_;
  QPushButton* pin_clear_;
  QLabel* pin_warning_;
  QCheckBox* trust_;
};

// Chooses the bastion in one of two ways, a saved Brisle host or a device id with a passcode. It
// edits the brisle_proxy_ values, apart from the ones the target section uses, except for the hub
// node, which is shared. Both ways keep their values when the user switches between them, since
// the switch changes just brisle_proxy_sub_mode.
class BastionCard final : public EditorPart {
 public:
  BastionCard(EditorParts& parts, QWidget* parent) : EditorPart(parts, parent) {
    setObjectName(QStringLiteral("bastionCard"));
    // A plain QWidget subclass does not paint the background and border of a style sheet unless
    // this attribute is set. The sheet's selector names the card's object name, so the border does
    // not appear on the widgets inside it.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#bastionCard { background: %1; border: 1px solid %2; border-radius: 8px; }")
                      .arg(brand::css(brand::kDeepNavyDark, 0.75), brand::css(brand::kSeaGlassTeal, 0.45)));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(10);
    auto changed = parts_.changed;
    Fields& f = m().f;

    auto* head = new QHBoxLayout;
    head->addWidget(new BrisleP2pRouteBadge(false, this));
    auto* title = plain_label(q(parts_.t("Brisle P2P Tunnel & LAN Bastion", "Brisle P2P 隧道与局域网堡垒")), this);
    title->setStyleSheet(
        QStringLiteral("color: %1; font-size: 11.5px; font-weight: 600;").arg(brand::css(brand::kFrostText)));
    head->addWidget(title);
    head->addStretch(1);
    column->addLayout(head);
    // The two ways of choosing the bastion, on a row of their own: beside the title they would
    // widen the sheet.
    auto* seg_row = new QHBoxLayout;
    // Button 0 is the saved host and button 1 the device id; the handler and refresh() rely on
    // this order.
    modes_ = segments(this, seg_row,
                      {q(parts_.t("Link Saved Brisle Asset", "关联已保存的 Brisle 资产")),
                       q(parts_.t("Enter 9-Digit Device ID", "输入 9 位设备 ID"))});
    seg_row->addStretch(1);
    QObject::connect(modes_, &QButtonGroup::idClicked, this, [this, changed](int id) {
      m().f.brisle_proxy_sub_mode = id == 0 ? he::BrisleProxySubMode::SavedHost : he::BrisleProxySubMode::DeviceId;
      changed();
    });
    column->addLayout(seg_row);

    linked_ = new QComboBox(this);
    linked_->setAccessibleDescription(q(parts_.t("Linked Brisle Asset", "已关联的 Brisle 资产")));
    // No check for separators is needed here, as refresh() adds nothing but hosts, each with its
    // id as the value.
    QObject::connect(linked_, &QComboBox::activated, this, [this, changed](int index) {
      m().f.brisle_proxy_host_id = linked_->itemData(index).toString().toStdString();
      changed();
    });
    linked_box_ = captioned(q(parts_.t("Linked Brisle Bastion (updating passcode once syncs all linked targets)",
                                       "已关联的 Brisle 堡垒（更新一次口令即同步到所有关联目标）")),
                            linked_, this);
    column->addWidget(linked_box_);
    // Takes the place of the linked host box when there is no host to choose from; refresh() sees
    // to it that the two are not visible together.
    none_ = note_line(
        q(parts_.t("\u24D8 No saved Brisle hosts yet. Switch to \"Enter 9-Digit Device ID\" or create a "
                   "Brisle terminal host first.",
                   "\u24D8 尚无已保存的 Brisle 主机。请切换到“输入 9 位设备 ID”，或先创建 Brisle 终端主机。")),
        this, brand::kWarnAmber);
    column->addWidget(none_);

    QVBoxLayout* device_column = nullptr;
    device_part_ = column_box(this, device_column, 10);
    auto* device_row = new QHBoxLayout;
    device_row->setSpacing(12);
    device_ = new QLineEdit(device_part_);
    device_->setPlaceholderText(q(std::string(kExampleDeviceId)));
    mono(device_, 12, true);
    // Goes through its own setter, set_proxy_device_id_text(), so this id stays apart from the one
    // the target section edits.
    QObject::connect(device_, &QLineEdit::textEdited, this, [this, changed](const QString& text) {
      m().set_proxy_device_id_text(text.toStdString());
      changed();
    });
    device_row->addWidget(
        captioned(q(parts_.t("Peer 9-Digit Device ID", "对端 9 位设备 ID")), device_, device_part_, 190));
    passcode_ = secret_field(device_part_, f.brisle_proxy_passcode_draft, changed);
    device_row->addWidget(
        captioned(q(parts_.t("Unattended Passcode (Keyring)", "无人值守口令（密钥环）")), passcode_, device_part_), 1);
    device_column->addLayout(device_row);
    // A second picker, separate from the target section's. It sits in device_part_ and so
    // disappears with it when a saved host is used.
    hub_ = make_hub_node_picker(parts_, device_part_);
    device_column->addWidget(hub_);
    column->addWidget(device_part_);

    auto* hint_row = new QHBoxLayout;
    hint_row->setSpacing(6);
    hint_row->setAlignment(Qt::AlignTop);
    auto* bulb = plain_label(QStringLiteral("\U0001F4A1"), this);
    bulb->setStyleSheet(
        QStringLiteral("color: %1; font-size: 10.5px; padding-top: 1px;").arg(brand::css(brand::kLuminousCursor)));
    hint_row->addWidget(bulb, 0, Qt::AlignTop);
    hint_ = plain_label(QString(), this);
    hint_->setWordWrap(true);
    hint_->setStyleSheet(QStringLiteral("color: %1; font-size: 10.5px;").arg(brand::css(brand::kMutedText)));
    hint_row->addWidget(hint_, 1);
    column->addLayout(hint_row);
  }

  // Shows the controls of the chosen way and fills both. The candidates are asked for again on
  // each call, so hosts added or removed in the meantime are taken into account.
  void refresh() override {
    const Fields& f = m().f;
    const bool saved = f.brisle_proxy_sub_mode == he::BrisleProxySubMode::SavedHost;
    modes_->button(saved ? 0 : 1)->setChecked(true);
    const auto bastions = m().available_brisle_bastions();
    // With the saved mode and two candidates the box is shown; with the saved mode and none, the
    // note is shown; in device id mode both are hidden.
    linked_box_->setVisible(saved && !bastions.empty());
    none_->setVisible(saved && bastions.empty());
    // Host names are the user's text: shown plain. A linked host that is no longer a candidate
    // shows no choice rather than being replaced.
    linked_->clear();
    for (const HostItem& h : bastions)
      linked_->addItem(menu_text(h.name + " (" + brisle_ui::host_subtitle(h) + ")"), q(h.id));
    // Adding the first item to an empty combo box makes it current, so the index has to be set
    // even when the linked host is missing. findData() then returns -1, which clears the choice on
    // screen and leaves brisle_proxy_host_id as it is.
    linked_->setCurrentIndex(linked_->findData(q(f.brisle_proxy_host_id)));

    device_part_->setVisible(!saved);
    show_text(device_, f.brisle_proxy_device_id_text);
    // As in the target section, a stored passcode is hinted at by the placeholder, while the field
    // follows the draft.
    passcode_->setPlaceholderText(q(m().has_stored_secret()
                                        ? parts_.t("Leave blank to keep existing passcode", "留空以保留现有口令")
                                        : parts_.t("Enter remote unattended passcode", "输入远程无人值守口令")));
    sync_secret(passcode_, f.brisle_proxy_passcode_draft);
    hub_->refresh();
    // The text depends on the host's protocol, which can change while the card exists, so it is
    // set here and not in the constructor.
    hint_->setText(q(he::bastion_hint(f.host_protocol, parts_.shell.language)));
  }

 private:
  QButtonGroup* modes_;
  QWidget* linked_box_;
  QComboBox* linked_;
  QLabel* none_;
  QWidget* device_part_;
  QLineEdit* device_;
  QLineEdit* passcode_;
  EditorPart* hub_;
  QLabel* hint_;
};

}  // namespace

// The classes above are local to this file, and these three functions are how other code creates
// them. The constructors leave visibility, warnings and the combo boxes' entries unset, so the
// caller has to call refresh() before the part shows the host's values.
EditorSection* make_brisle_target_section(EditorParts& parts, QWidget* parent) {
  return new BrisleTargetSection(parts, parent);
}
EditorPart* make_bastion_card(EditorParts& parts, QWidget* parent) { return new BastionCard(parts, parent); }
// The section and the card call this function above its definition, through the declaration in the
// included header, so the picker's class can stay local here.
EditorPart* make_hub_node_picker(EditorParts& parts, QWidget* parent) { return new HubNodePicker(parts, parent); }

}  // namespace quarrin::app
