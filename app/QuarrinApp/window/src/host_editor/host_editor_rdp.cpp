// The host editor's two RDP sections: the Windows credentials, and the display and session
// settings with the RD Gateway group at their end. Pins are shown and cleared here, never typed;
// both passwords are drafts of the keyring.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "host_editor_support.hpp"
#include "quarrin/app/host_editor/host_editor_sections.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

using namespace host_editor_detail;
namespace he = host_editor;

namespace {

// Provides two editor sections for Windows hosts, one for the password and domain and one for the
// display, security, channels, shared folder and RD Gateway. Both write edits into the same Fields
// through m() and then call the changed callback, while refresh() copies the model back into the
// widgets. The display section fills its combo boxes in refresh() rather than in the constructor,
// since their rows depend on the language or on the current values. A picked row is translated
// back through arrays like this one or by computing the same list again, so both sides must use
// the same order. The gateway group is built and refreshed by two helpers that the constructor and
// refresh() call last.
constexpr RdpResolutionMode kResolutionModes[] = {RdpResolutionMode::DynamicFit, RdpResolutionMode::Fixed,
                                                  RdpResolutionMode::NativeHiDpi};
// refresh() adds the rows by walking this array, and the handler reads it by row number, so a
// reordering here stays consistent by itself. The length is repeated as 4 in refresh().
constexpr RdpSecurityMode kSecurity[] = {RdpSecurityMode::Auto, RdpSecurityMode::Nla, RdpSecurityMode::Tls,
                                         RdpSecurityMode::Rdp};
// refresh() relies on RawPc being at index 1 here and does not search the array.
constexpr RdpKeyboardMapping kMappings[] = {RdpKeyboardMapping::SuperAsControl, RdpKeyboardMapping::RawPc};

// Edits the Windows password and domain. What the user types is kept as a draft in Fields; from
// the keyring this section learns only whether a secret exists, never its content.
class RdpAuthSection final : public EditorSection {
 public:
  RdpAuthSection(EditorParts& parts, QWidget* parent) : EditorSection(parts, parent) {
    auto* column = section_column(this);
    auto changed = parts_.changed;
    Fields& f = m().f;

    auto* head = new QHBoxLayout;
    auto* kind = plain_label(q(parts_.t("Windows NLA / CredSSP Credentials", "Windows NLA / CredSSP 凭据")), this);
    kind->setStyleSheet(
        QStringLiteral("color: %1; font-size: 11.5px; font-weight: 500;").arg(brand::css(brand::kMutedText)));
    head->addWidget(kind);
    head->addStretch(1);
    // Created in any case and shown by refresh() once a secret is stored.
    badge_ = plain_label(q(parts_.t("\U0001F6E1 Password in the keyring", "\U0001F6E1 密码已存于密钥环")), this);
    badge_->setStyleSheet(
        QStringLiteral("color: %1; font-size: 11px; font-weight: 500;").arg(brand::css(brand::kSeaGlassTeal)));
    head->addWidget(badge_);
    column->addLayout(head);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    // The field works on password_draft, so typing here does not by itself change the stored
    // password.
    password_ = secret_field(this, f.password_draft, changed);
    row->addWidget(captioned(q(parts_.t("Password (Keyring)", "密码（密钥环）")), password_, this), 1);
    domain_ = text_field(this, f.rdp_domain, changed);
    domain_->setPlaceholderText(q(parts_.t("e.g. CORP", "例如 CORP")));
    row->addWidget(captioned(q(parts_.t("Windows Domain (Optional)", "Windows 域（可选）")), domain_, this, 175));
    column->addLayout(row);
  }

  void refresh() override {
    const Fields& f = m().f;
    setTitle(
        menu_text(parts_.t("\U0001F511 Authentication (Zero-Plaintext Keyring)", "\U0001F511 认证（零明文密钥环）")));
    // One answer drives both the badge and the hint. With a stored secret an empty field means
    // "keep it", so the hint has to say so; without one it asks for the password.
    const bool stored = m().has_stored_secret();
    badge_->setVisible(stored);
    password_->setPlaceholderText(
        q(stored ? parts_.t("Leave blank to keep the password in the keyring", "留空以保留密钥环中的密码")
                 : parts_.t("Enter Windows password", "输入 Windows 密码")));
    // The field is matched to the draft alone. A stored password leaves the field empty unless the
    // user has typed something.
    sync_secret(password_, f.password_draft);
    show_text(domain_, f.rdp_domain);
  }

 private:
  QLabel* badge_;
  QLineEdit* password_;
  QLineEdit* domain_;
};

// Holds the settings of the RDP session itself. The constructor lays out the blocks from top to
// bottom, and the combo boxes remain empty until the first refresh().
class RdpDisplaySection final : public EditorSection {
 public:
  RdpDisplaySection(EditorParts& parts, QWidget* parent) : EditorSection(parts, parent) {
    auto* column = section_column(this, 12);
    auto changed = parts_.changed;
    Fields& f = m().f;

    // display
    QHBoxLayout* display_row = nullptr;
    // row_box() returns the widget and hands its layout back through display_row, which is null
    // before this call and used right after it.
    column->addWidget(row_box(this, display_row, 12));
    mode_ = new QComboBox(this);
    QObject::connect(mode_, &QComboBox::activated, this, [this, changed](int i) {
      // The row number is a valid index because refresh() adds one row for each array entry, in
      // the same order.
      m().f.rdp_resolution_mode = kResolutionModes[i];
      changed();
    });
    display_row->addWidget(captioned(q(parts_.t("Resolution Mode", "分辨率模式")), mode_, this));
    preset_ = new QComboBox(this);
    QObject::connect(preset_, &QComboBox::activated, this, [this, changed](int i) {
      // The list is computed again from the size in the model, the same input that refresh() used
      // to fill the rows, so row i still means presets[i]. This holds as long as each change of
      // the size is followed by a refresh.
      const auto presets = he::available_resolution_presets({m().f.rdp_fixed_width, m().f.rdp_fixed_height});
      // Rejects -1 and any row beyond the new list, so that a mismatch ends in no change instead
      // of a read out of bounds.
      if (i < 0 || i >= static_cast<int>(presets.size())) return;
      // Width and height go to the model in one call, so it never holds the width of one preset
      // with the height of another.
      m().set_fixed_preset(presets[i].width, presets[i].height);
      changed();
    });
    preset_box_ = captioned(q(parts_.t("Resolution", "分辨率")), preset_, this);
    display_row->addWidget(preset_box_);
    scale_ = new QComboBox(this);
    QObject::connect(scale_, &QComboBox::activated, this, [this, changed](int i) {
      // In this mode the combo box has a single "Auto" row. Without the return, picking it would
      // store scales[0] and overwrite the percentage kept for the other modes.
      if (m().f.rdp_resolution_mode == RdpResolutionMode::NativeHiDpi) return;
      // As with the presets, the list is derived again from the current percentage and must match
      // the one shown.
      const auto scales = he::available_scale_percents(m().f.rdp_scale_percent);
      if (i < 0 || i >= static_cast<int>(scales.size())) return;
      m().f.rdp_scale_percent = scales[i];
      changed();
    });
    scale_box_ = captioned(q(parts_.t("Desktop Scale", "桌面缩放")), scale_, this, 110);
    display_row->addWidget(scale_box_);
    display_row->addStretch(1);
    column->addWidget(editor_divider(this));

    // security and keyboard
    auto* security_block = new QVBoxLayout;
    security_block->setSpacing(6);
    QHBoxLayout* security_row = nullptr;
    security_block->addWidget(row_box(this, security_row, 12));
    security_ = new QComboBox(this);
    QObject::connect(security_, &QComboBox::activated, this, [this, changed](int i) {
      // kSecurity also supplies the rows, so row 1 is Nla and row 2 is Tls.
      m().f.rdp_security_mode = kSecurity[i];
      changed();
    });
    security_row->addWidget(captioned(q(parts_.t("Security Mode", "安全模式")), security_, this, 190));
    keyboard_ = new QComboBox(this);
    QObject::connect(keyboard_, &QComboBox::activated, this, [this, changed](int i) {
      m().f.rdp_keyboard_mapping = kMappings[i];
      changed();
    });
    security_row->addWidget(captioned(q(parts_.t("Keyboard Mapping", "键盘映射")), keyboard_, this), 1);
    // The note begins empty; refresh() sets the text that fits the selected mapping.
    keyboard_note_ = note_line(QString(), this, brand::kMutedText);
    keyboard_note_->setStyleSheet(QStringLiteral("color: %1; font-size: 10.5px;").arg(brand::css(brand::kMutedText)));
    security_block->addWidget(keyboard_note_);
    column->addLayout(security_block);

    // certificates
    auto* cert_block = new QVBoxLayout;
    cert_block->setSpacing(1);
    ignore_cert_ = new QCheckBox(q(parts_.t("Ignore Certificate Errors", "忽略证书错误")), this);
    ignore_cert_->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 500;"));
    // clicked reports user input alone, so the setChecked() in refresh() does not come back
    // through here.
    QObject::connect(ignore_cert_, &QCheckBox::clicked, this, [this, changed](bool on) {
      m().f.rdp_ignore_cert = on;
      changed();
    });
    cert_block->addWidget(ignore_cert_);
    ignore_note_ =
        plain_label(q(parts_.t("Not recommended. By default Quarrin verifies certificates via TOFU SHA-256 pinning.",
                               "不推荐。默认情况下 Quarrin 通过 TOFU SHA-256 固定校验证书。")),
                    this);
    ignore_note_->setWordWrap(true);
    cert_block->addWidget(ignore_note_);
    column->addLayout(cert_block);
    // The row displays a pin and offers to drop it. The callback resets the optional in the model
    // and reports the change; the display itself follows when refresh() passes the empty value to
    // set().
    server_pin_ = new PinRow(
        q(parts_.t("Trusted Certificate SHA-256", "受信任证书 SHA-256")),
        q(parts_.t("Clear Trusted Cert", "清除受信任证书")),
        [this, changed] {
          m().f.rdp_trusted_cert_sha256.reset();
          changed();
        },
        this);
    column->addWidget(server_pin_);
    column->addWidget(editor_divider(this));

    // channels
    auto* channels = new QHBoxLayout;
    channels->setSpacing(18);
    // Creates a checkbox for any bool member of Fields, named by a pointer to member, so the three
    // channels share one handler. The outer lambda may capture by reference because it is used
    // only inside the constructor. The inner one outlives it and therefore copies changed and
    // flag.
    auto toggle = [&](const std::string& title, bool Fields::*flag) {
      auto* box = new QCheckBox(q(title), this);
      box->setStyleSheet(QStringLiteral("font-size: 11.5px;"));
      QObject::connect(box, &QCheckBox::clicked, this, [this, changed, flag](bool on) {
        // For the clipboard box, flag is &Fields::rdp_enable_clipboard, so this line writes
        // exactly that member.
        m().f.*flag = on;
        changed();
      });
      channels->addWidget(box);
      return box;
    };
    gfx_ = toggle(parts_.t("Modern Graphics Pipeline (RDPGFX)", "现代图形管线 (RDPGFX)"), &Fields::rdp_enable_gfx);
    clipboard_ = toggle(parts_.t("Clipboard Sync", "剪贴板同步"), &Fields::rdp_enable_clipboard);
    audio_ = toggle(parts_.t("Audio Redirection", "音频重定向"), &Fields::rdp_enable_audio);
    channels->addStretch(1);
    column->addLayout(channels);

    // shared folder
    QHBoxLayout* folder_row = nullptr;
    // The field and both buttons sit in one box, which is later given a single caption.
    auto* folder_box = row_box(this, folder_row, 8);
    folder_ = text_field(folder_box, f.rdp_shared_folder_path, changed);
    folder_->setPlaceholderText(
        q(parts_.t("None (click Browse to share a local folder)", "无（点击浏览以共享本地文件夹）")));
    folder_row->addWidget(folder_, 1);
    auto* browse = new QPushButton(q(parts_.t("Browse...", "浏览…")), folder_box);
    // In a QDialog a push button is auto-default unless told otherwise, and pressing Enter in a
    // text field could then open the folder picker.
    browse->setAutoDefault(false);
    QObject::connect(browse, &QPushButton::clicked, this, [this, changed] {
      // May return nothing, in which case the picker gets a null string and no particular starting
      // folder.
      const auto start = he::shared_folder_start(m().f.rdp_shared_folder_path);
      auto path = parts_.files->pick_folder(
          window(), q(TL("Select Shared Local Folder for RDP Session", "选择用于 RDP 会话的共享本地文件夹")),
          start ? q(*start) : QString());
      // No path means that nothing was chosen. The old folder is kept and changed() is not called.
      if (!path) return;
      m().f.rdp_shared_folder_path = path->toStdString();
      changed();
    });
    folder_row->addWidget(browse);
    folder_clear_ = new QPushButton(q(parts_.t("Clear", "清除")), folder_box);
    folder_clear_->setAutoDefault(false);
    QObject::connect(folder_clear_, &QPushButton::clicked, this, [this, changed] {
      // An empty path stands for no shared folder, and it also makes refresh() hide this button.
      m().f.rdp_shared_folder_path.clear();
      changed();
    });
    folder_row->addWidget(folder_clear_);
    auto* folder_caption =
        captioned(q(parts_.t("Shared Local Folder (Optional Drive Redirection)", "共享本地文件夹（可选驱动器重定向）")),
                  folder_box, this);
    // The caption was created for the whole box, so the text field inside has to be linked to it
    // separately.
    name_by_caption(folder_caption, folder_);
    column->addWidget(folder_caption);

    // Called last because it appends to the same column, which puts the gateway group at the
    // bottom.
    build_gateway(column, changed);
  }

  void refresh() override {
    const Fields& f = m().f;
    auto& l = parts_.shell.language;
    setTitle(menu_text(parts_.t("\U0001F5A5 Windows RDP Display & Session", "\U0001F5A5 Windows RDP 显示与会话")));

    // Clearing and refilling renews the labels in the current language. The steps change the
    // current row in passing, but activated stays silent, so the model is not touched.
    mode_->clear();
    for (auto mode : kResolutionModes) mode_->addItem(q(he::resolution_mode_label(mode, l)));
    // The search runs after all rows exist; 3 is the length of kResolutionModes.
    for (int i = 0; i < 3; ++i)
      if (kResolutionModes[i] == f.rdp_resolution_mode) mode_->setCurrentIndex(i);

    const bool fixed = f.rdp_resolution_mode == RdpResolutionMode::Fixed;
    // A fixed size matters only in Fixed mode. In the other modes the box is hidden and the stored
    // width and height remain.
    preset_box_->setVisible(fixed);
    const he::ResolutionPreset current{f.rdp_fixed_width, f.rdp_fixed_height};
    preset_->clear();
    // The current size is passed in so that the list can take it into account. The handler of
    // preset_ must call this with the same values to give the rows the same meaning.
    const auto presets = he::available_resolution_presets(current);
    for (const auto& p : presets) preset_->addItem(q(he::preset_label(p, l)), q(p.id()));
    // The row is found by the preset's id. An id that is not listed gives -1, which leaves the
    // combo box without a selection.
    preset_->setCurrentIndex(preset_->findData(q(current.id())));

    const bool native = f.rdp_resolution_mode == RdpResolutionMode::NativeHiDpi;
    // The "Auto (HiDPI)" text is longer than a percentage, so the box grows from 110 to 132 while
    // it is shown.
    scale_box_->setFixedWidth(native ? 132 : 110);
    scale_->clear();
    // The single row replaces the percentages, but rdp_scale_percent keeps its value, so leaving
    // this mode shows the earlier scale again.
    if (native) {
      scale_->addItem(q(parts_.t("Auto (HiDPI)", "自动（高分屏）")));
      scale_->setToolTip(
          q(parts_.t("Native HiDPI matches your display's scale factor.", "原生高分屏会匹配显示器的缩放比例。")));
    } else {
      const auto scales = he::available_scale_percents(f.rdp_scale_percent);
      for (auto s : scales) scale_->addItem(q(he::scale_label(s)));
      // The row is found by value. With scales of 100, 125 and 150 and a stored 125, the loop
      // selects row 1.
      for (std::size_t i = 0; i < scales.size(); ++i)
        if (scales[i] == f.rdp_scale_percent) scale_->setCurrentIndex(static_cast<int>(i));
      // The tooltip has to be emptied here, or the HiDPI explanation would remain after a change
      // of mode.
      scale_->setToolTip(QString());
    }
    scale_->setEnabled(!native);

    security_->clear();
    for (auto s : kSecurity) security_->addItem(q(he::security_mode_label(s, l)));
    // The bound is the length of kSecurity and must be raised when a mode is added.
    for (int i = 0; i < 4; ++i)
      if (kSecurity[i] == f.rdp_security_mode) security_->setCurrentIndex(i);
    keyboard_->clear();
    for (auto k : kMappings) keyboard_->addItem(q(he::keyboard_mapping_label(k, l)));
    // With two mappings a comparison is enough: RawPc is row 1 and any other value is row 0, as in
    // kMappings.
    keyboard_->setCurrentIndex(f.rdp_keyboard_mapping == RdpKeyboardMapping::RawPc ? 1 : 0);
    keyboard_note_->setText(q(he::keyboard_mapping_note(f.rdp_keyboard_mapping, l)));

    ignore_cert_->setChecked(f.rdp_ignore_cert);
    // The warning turns amber once checks are switched off. The sheet is replaced as a whole, so
    // the font size is given again.
    ignore_note_->setStyleSheet(QStringLiteral("color: %1; font-size: 10.5px;")
                                    .arg(brand::css(f.rdp_ignore_cert ? brand::kWarnAmber : brand::kMutedText)));
    // The optional is passed on as it is, so the row also learns when there is no pin.
    server_pin_->set(f.rdp_trusted_cert_sha256);

    gfx_->setChecked(f.rdp_enable_gfx);
    clipboard_->setChecked(f.rdp_enable_clipboard);
    audio_->setChecked(f.rdp_enable_audio);
    show_text(folder_, f.rdp_shared_folder_path);
    // With no folder set there is nothing to clear, so the button is hidden.
    folder_clear_->setVisible(!f.rdp_shared_folder_path.empty());

    refresh_gateway();
  }

 private:
  // Builds the foldable gateway group at the end of the column. It runs once, from the
  // constructor, and the lambdas copy changed because the reference is valid only during this
  // call.
  void build_gateway(QVBoxLayout* column, const std::function<void()>& changed) {
    Fields& f = m().f;
    QHBoxLayout* head = nullptr;
    column->addWidget(row_box(this, head, 6));
    gateway_toggle_ = new QToolButton(this);
    gateway_toggle_->setObjectName(QStringLiteral("gatewayToggle"));
    gateway_toggle_->setCheckable(true);
    gateway_toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    gateway_toggle_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; color: %1;"
                                                  " font-size: 11.5px; font-weight: 600; }")
                                       .arg(brand::css(brand::kFrostText)));
    // A checkable button switches before it emits clicked, so open is already the new state. It is
    // stored in Fields and not applied here; refresh_gateway() does the folding.
    QObject::connect(gateway_toggle_, &QToolButton::clicked, this, [this, changed](bool open) {
      m().f.is_gateway_expanded = open;
      changed();
    });
    head->addWidget(gateway_toggle_);
    // The host and the seal belong to the header, not to the foldable part, so they can still be
    // seen while the group is closed.
    gateway_host_ = plain_label(QString(), this);
    gateway_host_->setObjectName(QStringLiteral("gatewayLabelHost"));
    gateway_host_->setStyleSheet(
        QStringLiteral("color: %1; font-family: monospace; font-size: 10.5px;").arg(brand::css(brand::kSeaGlassTeal)));
    head->addWidget(gateway_host_);
    gateway_seal_ = plain_label(QStringLiteral("\u2714"), this);
    gateway_seal_->setObjectName(QStringLiteral("gatewayLabelSeal"));
    gateway_seal_->setStyleSheet(QStringLiteral("color: %1; font-size: 10px;").arg(brand::css(brand::kSeaGlassTeal)));
    // The label shows just a tick mark, so it needs a spoken name to make sense in a screen
    // reader.
    gateway_seal_->setAccessibleName(q(parts_.t("Gateway certificate pinned", "网关证书已固定")));
    head->addWidget(gateway_seal_);
    head->addStretch(1);

    // Parent of all gateway inputs and of the pin row; hiding this frame folds them away together.
    gateway_ = new QFrame(this);
    gateway_->setObjectName(QStringLiteral("gatewayContent"));
    auto* content = new QVBoxLayout(gateway_);
    content->setContentsMargins(0, 6, 0, 0);
    content->setSpacing(10);
    auto* first = new QHBoxLayout;
    first->setSpacing(10);
    gw_host_ = text_field(gateway_, f.rdp_gateway_hostname, changed);
    gw_host_->setPlaceholderText(QStringLiteral("rdgw.corp.example.com"));
    first->addWidget(captioned(q(parts_.t("Gateway Hostname", "网关主机名")), gw_host_, gateway_), 1);
    gw_port_ = text_field(gateway_, f.rdp_gateway_port_text, changed);
    gw_port_->setPlaceholderText(QStringLiteral("443"));
    first->addWidget(captioned(q(parts_.t("Port", "端口")), gw_port_, gateway_, 78));
    gw_user_ = text_field(gateway_, f.rdp_gateway_username, changed);
    gw_user_->setPlaceholderText(q(parts_.t("Optional", "可选")));
    first->addWidget(captioned(q(parts_.t("Gateway Username", "网关用户名")), gw_user_, gateway_, 150));
    content->addLayout(first);
    auto* second = new QHBoxLayout;
    second->setSpacing(10);
    gw_domain_ = text_field(gateway_, f.rdp_gateway_domain, changed);
    gw_domain_->setPlaceholderText(q(parts_.t("Optional (e.g. CORP)", "可选（例如 CORP）")));
    second->addWidget(captioned(q(parts_.t("Gateway Domain", "网关域")), gw_domain_, gateway_, 175));
    // Has its own draft, separate from that of the Windows password.
    gw_password_ = secret_field(gateway_, f.rdp_gateway_password_draft, changed);
    second->addWidget(
        captioned(q(parts_.t("Gateway Password (Keyring)", "网关密码（密钥环）")), gw_password_, gateway_), 1);
    content->addLayout(second);
    // Clears the gateway's pin alone. The pin of the RDP server is a different field with its own
    // row above.
    gateway_pin_ = new PinRow(
        q(parts_.t("Trusted RD Gateway Certificate SHA-256", "受信任 RD 网关证书 SHA-256")),
        q(parts_.t("Clear Gateway Cert", "清除网关证书")),
        [this, changed] {
          m().f.rdp_trusted_gateway_cert_sha256.reset();
          changed();
        },
        gateway_);
    content->addWidget(gateway_pin_);
    column->addWidget(gateway_);
  }

  // Brings the header and the fields in line with the model. It updates the fields even while the
  // group is folded, so they are current as soon as it opens.
  void refresh_gateway() {
    const Fields& f = m().f;
    const QString title = q(parts_.t("RD Gateway (Optional)", "RD 网关（可选）"));
    gateway_toggle_->setText(title);
    gateway_toggle_->setAccessibleName(title);
    // The arrow and the checked state both come from is_gateway_expanded, so they cannot disagree
    // after a refresh.
    gateway_toggle_->setArrowType(f.is_gateway_expanded ? Qt::DownArrow : Qt::RightArrow);
    gateway_toggle_->setChecked(f.is_gateway_expanded);
    // gateway_label() works out the summary for the header: an optional host name and whether the
    // seal is shown. Without a host the label is emptied as well as hidden.
    const auto label = he::gateway_label(f);
    gateway_host_->setVisible(label.host.has_value());
    gateway_host_->setText(label.host ? q(*label.host) : QString());
    gateway_seal_->setVisible(label.sealed);
    // Folding affects the view alone; the gateway values stay in the model.
    gateway_->setVisible(f.is_gateway_expanded);
    show_text(gw_host_, f.rdp_gateway_hostname);
    show_text(gw_port_, f.rdp_gateway_port_text);
    show_text(gw_user_, f.rdp_gateway_username);
    show_text(gw_domain_, f.rdp_gateway_domain);
    gw_password_->setPlaceholderText(
        q(m().has_stored_secret()
              ? parts_.t("Leave blank to keep the password in the keyring", "留空以保留密钥环中的密码")
              : parts_.t("Optional (defaults to RDP password)", "可选（默认使用 RDP 密码）")));
    // As in the credentials section, the field follows the draft and never receives the stored
    // password.
    sync_secret(gw_password_, f.rdp_gateway_password_draft);
    gateway_pin_->set(f.rdp_trusted_gateway_cert_sha256);
  }

  // The pointers from here to folder_clear_ have no initial value and are assigned in the
  // constructor's own body.
  QComboBox* mode_;
  QWidget* preset_box_;
  QComboBox* preset_;
  QWidget* scale_box_;
  QComboBox* scale_;
  QComboBox* security_;
  QComboBox* keyboard_;
  QLabel* keyboard_note_;
  QCheckBox* ignore_cert_;
  QLabel* ignore_note_;
  PinRow* server_pin_;
  QCheckBox* gfx_;
  QCheckBox* clipboard_;
  QCheckBox* audio_;
  QLineEdit* folder_;
  QPushButton* folder_clear_;
  // The gateway pointers start as null and are set in build_gateway(). refresh_gateway() uses them
  // unchecked, so that call must not be dropped from the constructor or made conditional.
  QToolButton* gateway_toggle_ = nullptr;
  QLabel* gateway_host_ = nullptr;
  QLabel* gateway_seal_ = nullptr;
  QFrame* gateway_ = nullptr;
  QLineEdit* gw_host_ = nullptr;
  QLineEdit* gw_port_ = nullptr;
  QLineEdit* gw_user_ = nullptr;
  QLineEdit* gw_domain_ = nullptr;
  QLineEdit* gw_password_ = nullptr;
  PinRow* gateway_pin_ = nullptr;
};

}  // namespace

// The two sections have separate factories, so the caller can place each of them on its own.
EditorSection* make_rdp_auth_section(EditorParts& parts, QWidget* parent) { return new RdpAuthSection(parts, parent); }
EditorSection* make_rdp_display_section(EditorParts& parts, QWidget* parent) {
  return new RdpDisplaySection(parts, parent);
}

}  // namespace quarrin::app
