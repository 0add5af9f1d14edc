// The host editor's SSH authentication section: the method and the secrets it needs. Key
// material is never drawn: the managed-key area shows only the key's type and fingerprint.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "host_editor_support.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

using namespace host_editor_detail;

namespace {

// The managed key's place: focusable, takes a paste, shows what it holds without the key.
class KeyDropArea final : public QLabel {
 public:
  KeyDropArea(std::function<void(QString)> pasted, QWidget* parent) : QLabel(parent), pasted_(std::move(pasted)) {
    // A label takes no focus by default, and without focus it would get no key presses.
    // StrongFocus accepts both Tab and a click.
    setFocusPolicy(Qt::StrongFocus);
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setMinimumHeight(54);
    setMargin(8);
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    // Matches the platform's paste shortcuts, not just Ctrl+V. The clipboard text goes to the
    // callback and is never set on the label; the label changes when the section's refresh()
    // writes a summary into it.
    if (e->matches(QKeySequence::Paste)) {
      pasted_(QApplication::clipboard()->text());
      return;
    }
    // The label does not use other keys, so they travel on to the dialog, where Escape and Enter
    // keep their usual effect.
    QLabel::keyPressEvent(e);
  }

 private:
  std::function<void(QString)> pasted_;
};

// The position in this table ties three lists together: the combo box entries, the pages added to
// pages_, and these values. Index 3, for example, is KeyManaged, the "Keyring Managed Key" entry
// and the managed-key page. A new method needs the same position in each of them, and the loop
// bound of 5 in refresh() has to grow with it.
constexpr AuthType kMethods[] = {AuthType::Agent, AuthType::Password, AuthType::KeyFile, AuthType::KeyManaged,
                                 AuthType::KeyboardInteractive};

// Data runs in a circle here: a widget's handler writes to the model's fields and calls changed(),
// which makes the sheet refresh, and refresh() then writes the fields back into the widgets.
// Handlers therefore don't update other widgets themselves.
class SshAuthSection final : public EditorSection {
 public:
  SshAuthSection(EditorParts& parts, QWidget* parent) : EditorSection(parts, parent) {
    auto* column = section_column(this);
    auto changed = parts_.changed;
    // A reference to the model's own fields, not a copy, so the field helpers below are given the
    // real drafts.
    Fields& f = m().f;

    auto* head = new QHBoxLayout;
    method_ = new QComboBox(this);
    method_->addItem(q(parts_.t("SSH Agent", "SSH 代理")));
    method_->addItem(q(parts_.t("Password", "密码")));
    method_->addItem(q(parts_.t("Private Key File", "私钥文件")));
    method_->addItem(q(parts_.t("Keyring Managed Key", "密钥环托管密钥")));
    method_->addItem(q(parts_.t("Keyboard-Interactive (2FA)", "键盘交互 (2FA)")));
    // activated fires for a choice made by the user and not for setCurrentIndex(), so refresh()
    // can select the entry without setting this handler off again.
    QObject::connect(method_, &QComboBox::activated, this, [this, changed](int i) {
      m().f.auth_type = kMethods[i];
      changed();
    });
    head->addWidget(method_);
    head->addStretch(1);
    badge_ = plain_label(q(parts_.t("\U0001F6E1 Secret in the keyring", "\U0001F6E1 密钥已存于密钥环")), this);
    badge_->setStyleSheet(
        QStringLiteral("color: %1; font-size: 11px; font-weight: 500;").arg(brand::css(brand::kSeaGlassTeal)));
    head->addWidget(badge_);
    column->addLayout(head);

    // One block per method; only the chosen one is shown, so the box is as tall as that block.
    stack_ = new QWidget(this);
    // Holds exactly one widget per method, in the order of kMethods. refresh() calls widget() on
    // each item without a check, so a stretch or spacer added here would give it a null pointer.
    pages_ = new QVBoxLayout(stack_);
    pages_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(stack_);

    // agent
    pages_->addWidget(
        note_line(q(parts_.t("Uses the system SSH agent via SSH_AUTH_SOCK (e.g. ssh-add, GNOME Keyring or KeePassXC).",
                             "通过 SSH_AUTH_SOCK 使用系统 SSH 代理（如 ssh-add、GNOME Keyring 或 KeePassXC）。")),
                  stack_, brand::kMutedText));
    // password
    password_ = secret_field(stack_, f.password_draft, changed);
    pages_->addWidget(captioned(q(parts_.t("Password (Keyring)", "密码（密钥环）")), password_, stack_));
    // key file
    auto* key_file = new QWidget(stack_);
    auto* key_file_column = new QVBoxLayout(key_file);
    key_file_column->setContentsMargins(0, 0, 0, 0);
    key_file_column->setSpacing(10);
    // Groups the edit and the Browse button into one widget, since captioned() takes a single one.
    auto* path_box = new QWidget(key_file);
    auto* path_row = new QHBoxLayout(path_box);
    path_row->setContentsMargins(0, 0, 0, 0);
    path_row->setSpacing(8);
    key_path_ = text_field(path_box, f.key_path, changed);
    key_path_->setPlaceholderText(QStringLiteral("~/.ssh/id_ed25519"));
    path_row->addWidget(key_path_, 1);
    auto* browse = new QPushButton(q(parts_.t("Browse...", "浏览…")), path_box);
    browse->setAutoDefault(false);
    QObject::connect(browse, &QPushButton::clicked, this, [this, changed] {
      // A cancelled dialog leaves the path as it was. Just the path is stored; the key file is not
      // read here, and the edit shows the new path once changed() has led to a refresh.
      if (auto path = parts_.files->pick_file(window(), q(TL("Select SSH Private Key", "选择 SSH 私钥")))) {
        m().f.key_path = path->toStdString();
        changed();
      }
    });
    path_row->addWidget(browse);
    auto* path_caption = captioned(q(parts_.t("Private Key Path", "私钥路径")), path_box, key_file);
    // The caption was made for the container, so its buddy is pointed at the edit inside, which is
    // what a shortcut or a screen reader should reach. The label is found by its object name; if
    // that name changes, this step is silently skipped.
    if (auto* l = path_caption->findChild<QLabel*>(QStringLiteral("caption"))) l->setBuddy(key_path_);
    key_file_column->addWidget(path_caption);
    file_passphrase_ = secret_field(key_file, f.passphrase_draft, changed);
    key_file_column->addWidget(
        captioned(q(parts_.t("Key Passphrase (Optional, stored in the keyring)", "密钥口令（可选，存于密钥环）")),
                  file_passphrase_, key_file));
    pages_->addWidget(key_file);
    // managed key
    auto* managed = new QWidget(stack_);
    auto* managed_column = new QVBoxLayout(managed);
    managed_column->setContentsMargins(0, 0, 0, 0);
    managed_column->setSpacing(10);
    auto* key_box = new QWidget(managed);
    auto* key_column = new QVBoxLayout(key_box);
    key_column->setContentsMargins(0, 0, 0, 0);
    key_column->setSpacing(6);
    // Pasting and loading from a file both end in take_key(), so the two ways of entering a key
    // behave alike.
    key_area_ = new KeyDropArea([this, changed](const QString& text) { take_key(text, changed); }, key_box);
    key_area_->setObjectName(QStringLiteral("managedKeySummary"));
    key_column->addWidget(key_area_);
    auto* key_buttons = new QHBoxLayout;
    key_buttons->addStretch(1);
    auto* load = new QPushButton(q(parts_.t("Load PEM from File...", "从文件加载 PEM…")), key_box);
    load->setAutoDefault(false);
    QObject::connect(load, &QPushButton::clicked, this, [this, changed] {
      auto path =
          parts_.files->pick_file(window(), q(TL("Import Private Key PEM into the keyring", "导入私钥 PEM 到密钥环")));
      // Cancelling, or a file that can't be opened, leaves the current key draft untouched.
      if (!path) return;
      QFile file(*path);
      if (!file.open(QIODevice::ReadOnly)) return;
      QByteArray bytes = file.readAll();
      const QString text = QString::fromUtf8(bytes);
      // fromUtf8() replaces invalid bytes rather than failing, so converting back and comparing
      // detects them. A single byte 0xFF becomes U+FFFD, which encodes to the three bytes EF BF BD
      // and no longer matches. The comparison must come before the wipe below destroys the bytes.
      const bool valid_utf8 = text.toUtf8() == bytes;
      // Runs before the validity test, so a rejected file's buffer is wiped as well. Don't make a
      // second copy of bytes before this: data() detaches a shared QByteArray, and the wipe would
      // then reach the new copy instead of the original buffer.
      secure_wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
      if (valid_utf8) take_key(text, changed);
    });
    key_buttons->addWidget(load);
    auto* clear = new QPushButton(q(parts_.t("Clear", "清除")), key_box);
    clear->setAutoDefault(false);
    // Empties the draft in the model; the handler itself does not touch the keyring. The refresh
    // that follows brings back the prompt to paste or load a key.
    QObject::connect(clear, &QPushButton::clicked, this, [this, changed] {
      m().f.managed_private_key_pem.clear();
      changed();
    });
    key_buttons->addWidget(clear);
    key_column->addLayout(key_buttons);
    auto* key_caption = captioned(
        q(parts_.t("Private Key PEM (Encrypted in the keyring)", "私钥 PEM（加密存于密钥环）")), key_box, managed);
    if (auto* l = key_caption->findChild<QLabel*>(QStringLiteral("caption"))) l->setBuddy(key_area_);
    managed_column->addWidget(key_caption);
    // Uses the same draft as the key file page, so a passphrase typed there is still present after
    // switching to the managed key.
    managed_passphrase_ = secret_field(managed, f.passphrase_draft, changed);
    managed_passphrase_->setPlaceholderText(q(parts_.t("Optional passphrase", "可选口令")));
    managed_column->addWidget(
        captioned(q(parts_.t("Key Passphrase (Optional)", "密钥口令（可选）")), managed_passphrase_, managed));
    pages_->addWidget(managed);
    // keyboard-interactive
    auto* kbd = new QWidget(stack_);
    auto* kbd_column = new QVBoxLayout(kbd);
    kbd_column->setContentsMargins(0, 0, 0, 0);
    kbd_column->addWidget(
        note_line(q(parts_.t("Supports PAM challenge-response and 2FA OTP prompts; optional password can be "
                             "stored in the keyring.",
                             "支持 PAM 质询应答与 2FA 一次性密码提示；可选密码可存于密钥环。")),
                  kbd, brand::kMutedText));
    kbd_password_ = secret_field(kbd, f.password_draft, changed);
    kbd_password_->setPlaceholderText(q(parts_.t("Optional initial password", "可选初始密码")));
    // This field has no caption, so its placeholder also serves as its name for screen readers.
    kbd_password_->setAccessibleName(kbd_password_->placeholderText());
    kbd_column->addWidget(kbd_password_);
    pages_->addWidget(kbd);
  }

  void refresh() override {
    const Fields& f = m().f;
    setTitle(
        menu_text(parts_.t("\U0001F511 Authentication (Zero-Plaintext Keyring)", "\U0001F511 认证（零明文密钥环）")));
    // With KeyFile, i is 2: the third entry is selected, page 2 is shown and the other four are
    // hidden. A value missing from kMethods would leave the selection and the pages as they were.
    for (int i = 0; i < 5; ++i)
      if (kMethods[i] == f.auth_type) {
        method_->setCurrentIndex(i);
        for (int p = 0; p < pages_->count(); ++p) pages_->itemAt(p)->widget()->setVisible(p == i);
      }
    // The typed secret isn't needed when one is already stored, so the placeholders then say that
    // blank means keep, and the badge appears.
    const bool stored = m().has_stored_secret();
    badge_->setVisible(stored);
    password_->setPlaceholderText(
        q(stored ? parts_.t("Leave blank to keep the password in the keyring", "留空以保留密钥环中的密码")
                 : parts_.t("Enter SSH password", "输入 SSH 密码")));
    file_passphrase_->setPlaceholderText(
        q(stored ? parts_.t("Leave blank to keep existing passphrase", "留空以保留现有口令")
                 : parts_.t("Optional passphrase", "可选口令")));
    // Both password fields and both passphrase fields share one draft each.
    sync_secret(password_, f.password_draft);
    sync_secret(kbd_password_, f.password_draft);
    sync_secret(file_passphrase_, f.passphrase_draft);
    sync_secret(managed_passphrase_, f.passphrase_draft);
    show_text(key_path_, f.key_path);

    const auto summary = host_editor::describe_private_key(f.managed_private_key_pem.view());
    QString text;
    QColor colour = brand::kFrostText;
    // Emptiness is tested first; otherwise an empty draft could be reported as "Not a private key"
    // instead of showing the prompt.
    if (f.managed_private_key_pem.empty()) {
      text = q(parts_.t("Paste a private key here (Ctrl+V) or load it from a file.",
                        "在此粘贴私钥（Ctrl+V）或从文件加载。"));
      colour = brand::kMutedText;
    } else if (!summary.is_private_key) {
      text = q(parts_.t("Not a private key", "不是私钥"));
      colour = brand::kWarnAmber;
    } else {
      // Builds the type, then two spaces and the fingerprint if there is one, then the passphrase
      // note for an encrypted key. The colour stays at its initial value in this case.
      text = q(summary.type);
      if (!summary.fingerprint.empty()) text += QStringLiteral("  ") + q(summary.fingerprint);
      if (summary.encrypted) text += q(parts_.t("  (passphrase protected)", "（受口令保护）"));
    }
    key_area_->setText(text);
    key_area_->setAccessibleName(text);
    // Set on each refresh because the text colour depends on the state above. The focus border
    // shows where a paste will go.
    key_area_->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-family: monospace; font-size: 11px; border: 1px solid %2;"
                       " border-radius: 6px; } QLabel:focus { border-color: %3; }")
            .arg(brand::css(colour), brand::css(brand::kMutedText, 0.25), brand::css(brand::kSeaGlassTeal)));
  }

 private:
  // Writes only when the text differs. setText() moves the cursor to the end and drops the undo
  // history, so without the test a refresh after each keystroke would disturb typing in the
  // middle. With "abc" typed in password_, the draft holds "abc" too, so that field is left alone
  // while kbd_password_ is updated. The draft's size counts UTF-8 bytes, not characters.
  static void sync_secret(QLineEdit* field, const SecretString& draft) {
    const QString text = QString::fromUtf8(draft.view().data(), static_cast<qsizetype>(draft.size()));
    if (field->text() != text) field->setText(text);
  }
  // Replaces the whole draft without judging it. Text that is no key is kept and refresh() labels
  // it as such, while an empty paste leaves an empty draft.
  void take_key(const QString& text, const std::function<void()>& changed) {
    m().f.managed_private_key_pem = SecretString::take(text.toStdString());
    changed();
  }

  // Plain pointers, because Qt's parent-child tree owns these widgets and deletes them with the
  // section.
  QComboBox* method_;
  QLabel* badge_;
  QWidget* stack_;
  QVBoxLayout* pages_;
  QLineEdit* password_;
  QLineEdit* key_path_;
  QLineEdit* file_passphrase_;
  KeyDropArea* key_area_;
  QLineEdit* managed_passphrase_;
  QLineEdit* kbd_password_;
};

}  // namespace

// The parent owns the returned section, so callers must not delete it or wrap it in a smart
// pointer.
EditorSection* make_ssh_auth_section(EditorParts& parts, QWidget* parent) { return new SshAuthSection(parts, parent); }

}  // namespace quarrin::app
