/*
 * Collects the settings of one SSH, VNC or RDP tunnel through a given host and starts it in a
 * coroutine. The pages for the three modes edit one shared form_, and refresh() derives titles,
 * visibility and the submit button from it. launch_tunnel() marks the form busy and spawns the
 * launch, which ends by closing the sheet or by putting an error into the form. The sheet deletes
 * itself on close and may be gone by then, so the coroutine checks before touching it. While open,
 * the sheet is counted in the shared UI state, and that count must be lowered exactly once.
 */
#include "quarrin/app/window/sidebar/tunnel_sheet.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/peer/peer_links.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "host_editor/host_editor_support.hpp"

namespace quarrin::app {

namespace {

QLabel* tunnel_label(const QString& text, QWidget* parent, int px, bool wrap = true) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(wrap);
  QFont f = l->font();
  f.setPixelSize(px);
  l->setFont(f);
  return l;
}
}  // namespace

using sidebar::TunnelMode;

// form_.mode is set before build(), which checks the segment for it, and build() comes before
// refresh(), which writes to the widgets made there. Since the sheet deletes itself on close, it
// has to be created with new, and a bare pointer kept to it goes stale.
BrisleTunnelSheet::BrisleTunnelSheet(ViewContext& context, sidebar::SidebarViewState& state,
                                     sidebar::BrisleTunnelSheetTarget target, QWidget* window)
    : QDialog(window), context_(context), state_(state), host_(target.host), target_id_(target.id()) {
  form_.mode = target.initial_mode;
  setObjectName(QStringLiteral("brisleTunnelSheet"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowModality(Qt::WindowModal);
  setFixedWidth(kWidth);
  build();
  refresh();
  // finished comes for both accept() and reject(). The count goes down here, while the object may
  // live a little longer, and clearing counted_ keeps the destructor from lowering it again.
  connect(this, &QDialog::finished, this, [this] {
    if (counted_) context_.ui.lower_local_modal_sheet_count();
    counted_ = false;
    // The shared target is cleared if it is still this sheet's own. If it has moved to another
    // target in the meantime, that newer request stays.
    const auto now = *state_.brisle_tunnel_target;
    if (now && now->id() == target_id_) state_.brisle_tunnel_target.set(std::nullopt);
  });
  context_.ui.raise_local_modal_sheet_count();
  counted_ = true;
}

// Clears the flag that a running launch shares with the sheet, so the launch leaves the sheet
// alone from here on. The count is lowered here when finished did not come, for example when the
// parent window is deleted with the sheet open.
BrisleTunnelSheet::~BrisleTunnelSheet() {
  *alive_ = false;
  if (counted_) context_.ui.lower_local_modal_sheet_count();
}

// Puts caption and field in one block, which takes ownership of the field. A width of 0 leaves the
// block to the layout; 140 fixes caption and field together at 140 pixels.
QLineEdit* BrisleTunnelSheet::place_field(QWidget* parent, const std::string& caption, QLineEdit* field, bool submits,
                                          QLayout* into, int width) {
  auto* block = new QWidget(parent);
  auto* col = new QVBoxLayout(block);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  auto* cap = tunnel_label(q(caption), block, 11, false);
  cap->setStyleSheet(QStringLiteral("color: %1; font-weight: 500;").arg(brand::css(brand::kMutedText)));
  col->addWidget(cap);
  field->setParent(block);
  field->setAccessibleName(q(caption));
  col->addWidget(field);
  if (width > 0) block->setFixedWidth(width);
  into->addWidget(block);
  // Enter can also reach the dialog's default button, which is the submit button, so one key press
  // may ask for a launch twice; the busy check in launch_tunnel() drops the second.
  if (submits) {
    connect(field, &QLineEdit::returnPressed, this, [this] {
      if (form_.can_submit()) launch_tunnel();
    });
  }
  return field;
}

// bound is kept by reference for as long as the field lives, so it must be a member of form_ and
// not a local. Each change is stored there and followed by refresh(), since the new text may alter
// whether the form can be submitted.
QLineEdit* BrisleTunnelSheet::add_field(QWidget* parent, const std::string& caption, const QString& placeholder,
                                        std::string& bound, bool submits, QLayout* into, int width) {
  // The starting text goes in before the signal is connected. Otherwise it could run refresh() in
  // the middle of build(), when the save box and the submit button do not exist yet.
  auto* field = new QLineEdit(q(bound));
  field->setPlaceholderText(placeholder);
  QFont mono(QStringLiteral("monospace"));
  mono.setPixelSize(12);
  field->setFont(mono);
  connect(field, &QLineEdit::textChanged, this, [this, &bound](const QString& t) {
    bound = t.toStdString();
    refresh();
  });
  return place_field(parent, caption, field, submits, into, width);
}

QLineEdit* BrisleTunnelSheet::add_secret_field(QWidget* parent, const std::string& caption, const QString& placeholder,
                                               SecretString& bound, QLayout* into) {
  // Typed text goes straight into wiping storage, as the host editor's password fields do.
  auto* field = host_editor_detail::secret_field(nullptr, bound, [this] { refresh(); });
  field->setPlaceholderText(placeholder);
  return place_field(parent, caption, field, true, into, 0);
}

// Runs once, from the constructor. Texts that depend on the mode are left empty for refresh(),
// which needs the widgets made here, so nothing in this method may trigger refresh() before its
// end.
void BrisleTunnelSheet::build() {
  const LanguageStore& l = context_.language;
  setStyleSheet(QStringLiteral("QDialog { background: %1; } QLabel { color: %2; }"
                               "QLineEdit { color: %2; background: %3; border: 1px solid %4; border-radius: 5px;"
                               " padding: 4px 6px; }"
                               "QCheckBox { color: %2; font-size: 12px; }"
                               "QPushButton { color: %2; background: %3; border: 1px solid %4; border-radius: 6px;"
                               " padding: 5px 14px; }"
                               "QPushButton[segment=\"true\"]:checked { background: %5; color: %1; border: none; }"
                               "QPushButton#submit { background: %5; color: %1; border: none; font-weight: 600; }"
                               "QPushButton#submit:disabled { background: %6; color: %7; }")
                    .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kFrostText), brand::css(brand::kDeepNavy),
                         brand::css(brand::kSubtleBorder), brand::css(brand::kSeaGlassTeal),
                         brand::css(brand::kSeaGlassTeal, 0.35), brand::css(brand::kDeepNavyDark, 0.7)));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(14);

  // Header: the mode's title, then the host's name and subtitle.
  auto* head = new QVBoxLayout;
  head->setSpacing(2);
  header_title_ = tunnel_label(QString(), this, 14, false);
  QFont hf = header_title_->font();
  hf.setBold(true);
  header_title_->setFont(hf);
  head->addWidget(header_title_);
  auto* sub = tunnel_label(q(host_.name + " \u00b7 " + brisle_ui::host_subtitle(host_)), this, 11, false);
  sub->setStyleSheet(QStringLiteral("color: %1; font-family: monospace;").arg(brand::css(brand::kMutedText)));
  head->addWidget(sub);
  layout->addLayout(head);

  // Mode picker.
  auto* seg_row = new QHBoxLayout;
  seg_row->setSpacing(0);
  segments_ = new QButtonGroup(this);
  segments_->setExclusive(true);
  // The enum value serves as button id and, in refresh(), as page index. The pages below must
  // therefore be added in the order of the enum's values: SSH, VNC, RDP.
  for (TunnelMode m : {TunnelMode::Ssh, TunnelMode::Vnc, TunnelMode::Rdp}) {
    auto* b = new QPushButton(q(sidebar::tunnel_mode_texts(m, l).segment_label), this);
    b->setCheckable(true);
    b->setAutoDefault(false);
    b->setProperty("segment", true);
    b->setAccessibleName(b->text());
    segments_->addButton(b, static_cast<int>(m));
    seg_row->addWidget(b);
  }
  // setChecked() does not emit idClicked, so choosing the starting mode does not call refresh()
  // from here.
  segments_->button(static_cast<int>(form_.mode))->setChecked(true);
  connect(segments_, &QButtonGroup::idClicked, this, [this](int id) {
    form_.mode = static_cast<TunnelMode>(id);
    refresh();
  });
  layout->addLayout(seg_row);

  auto* note = tunnel_label(q(l.t("Automatically reuses this Brisle host's P2P tunnel and keyring passcode — no need "
                                  "to re-enter.",
                                  "自动复用此 Brisle 主机的 P2P 隧道与密钥环口令，无需重新输入。")),
                            this, 11);
  note->setStyleSheet(QStringLiteral("background: %1; border-radius: 7px; padding: 7px 10px; color: %2;")
                          .arg(brand::css(brand::kSeaGlassTeal, 0.10), brand::css(brand::kMutedText)));
  layout->addWidget(note);

  // The fields of each mode.
  pages_ = new QStackedWidget(this);
  {
    auto* page = new QWidget(pages_);
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    // The user name is fixed at 140 pixels and the target, with width 0, takes the rest of the
    // row.
    add_field(page, l.t("SSH Username", "SSH 用户名"), QStringLiteral("root"), form_.ssh_username, false, row, 140);
    add_field(page, l.t("Target Host:Port (127.0.0.1 = same machine)", "目标主机:端口（127.0.0.1 = 同一台机器）"),
              QStringLiteral("127.0.0.1:22"), form_.ssh_target, false, row, 0);
    col->addLayout(row);
    add_secret_field(page,
                     l.t("SSH Password (Optional — leave blank for SSH Agent / key)",
                         "SSH 密码（可选——留空则使用 SSH Agent / 密钥）"),
                     q(l.t("Optional SSH password", "可选 SSH 密码")), form_.ssh_password, col);
    auto* sftp = new QCheckBox(q(l.t("Open SFTP File Panel automatically", "自动打开 SFTP 文件面板")), page);
    sftp->setAccessibleName(sftp->text());
    // The choice is just stored in the form, from which launch_tunnel() takes its snapshot.
    connect(sftp, &QCheckBox::toggled, this, [this](bool on) { form_.open_sftp_panel = on; });
    col->addWidget(sftp);
    pages_->addWidget(page);
  }
  {
    auto* page = new QWidget(pages_);
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    add_field(page,
              l.t("Target Host:Port (127.0.0.1:5900 = VNC server on the peer)",
                  "目标主机:端口（127.0.0.1:5900 = 对端本机的 VNC 服务）"),
              QStringLiteral("127.0.0.1:5900"), form_.vnc_target, true, col, 0);
    auto* info = new QWidget(page);
    auto* icol = new QVBoxLayout(info);
    icol->setContentsMargins(9, 9, 9, 9);
    icol->setSpacing(5);
    auto* line1 =
        tunnel_label(q(l.t("Opens a loopback-only tunnel (vnc://127.0.0.1:<port>) with no credentials in "
                           "the URL and hands it to this desktop's VNC viewer.",
                           "打开仅限回环的隧道（vnc://127.0.0.1:<port>），URL 中不含任何凭据，并交给本机桌面的 "
                           "VNC 查看器。")),
                     info, 11);
    auto* line2 = tunnel_label(
        q(l.t(
            "The remote machine needs a VNC server listening on the target port (its desktop's "
            "screen sharing, or x11vnc). You can stop the tunnel anytime in Port Forwards.",
            "远程机器需要在目标端口上运行 VNC 服务（其桌面的屏幕共享，或 x11vnc）。你可以随时在端口转发中停止隧道。")),
        info, 10);
    line2->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
    icol->addWidget(line1);
    icol->addWidget(line2);
    // The style sheet selects on this name, so the border goes round the box and not round the
    // labels in it.
    info->setObjectName(QStringLiteral("vncInfo"));
    info->setStyleSheet(QStringLiteral("QWidget#vncInfo { background: %1; border: 1px solid %2; border-radius: 7px; }")
                            .arg(brand::css(brand::kDeepNavyDark, 0.6), brand::css(brand::kSubtleBorder)));
    col->addWidget(info);
    pages_->addWidget(page);
  }
  {
    auto* page = new QWidget(pages_);
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    auto* row1 = new QHBoxLayout;
    row1->setSpacing(10);
    add_field(page, l.t("Windows Username", "Windows 用户名"), QStringLiteral("Administrator"), form_.rdp_username,
              false, row1, 0);
    add_field(page, l.t("Domain (Optional)", "域（可选）"), q(l.t("e.g. CORP", "例如 CORP")), form_.rdp_domain, false,
              row1, 130);
    col->addLayout(row1);
    auto* row2 = new QHBoxLayout;
    row2->setSpacing(10);
    add_secret_field(page, l.t("Windows Password", "Windows 密码"),
                     q(l.t("Enter Windows password", "输入 Windows 密码")), form_.rdp_password, row2);
    add_field(page, l.t("Target Host:Port", "目标主机:端口"), QStringLiteral("127.0.0.1:3389"), form_.rdp_target, false,
              row2, 170);
    col->addLayout(row2);
    pages_->addWidget(page);
  }
  layout->addWidget(pages_);

  // Save box (SSH and RDP).
  save_box_ = new QWidget(this);
  auto* save_col = new QVBoxLayout(save_box_);
  save_col->setContentsMargins(0, 0, 0, 0);
  save_col->setSpacing(8);
  // One box serves SSH and RDP, so the tick and the typed name carry over when the mode changes.
  // Its words come from refresh(), which also shows the name field once the box is ticked.
  save_check_ = new QCheckBox(save_box_);
  connect(save_check_, &QCheckBox::toggled, this, [this](bool on) {
    form_.save_as_host = on;
    refresh();
  });
  save_col->addWidget(save_check_);
  save_name_ = new QLineEdit(save_box_);
  connect(save_name_, &QLineEdit::textChanged, this,
          [this](const QString& t) { form_.save_host_name = t.toStdString(); });
  save_col->addWidget(save_name_);
  layout->addWidget(save_box_);

  // Error panel.
  error_panel_ = new QWidget(this);
  error_panel_->setObjectName(QStringLiteral("tunnelError"));
  error_panel_->setStyleSheet(
      QStringLiteral("QWidget#tunnelError { background: %1; border: 1px solid %2; border-radius: 7px; }")
          .arg(brand::css(brand::kProdCrimson, 0.10), brand::css(brand::kProdCrimson, 0.35)));
  auto* ecol = new QVBoxLayout(error_panel_);
  ecol->setContentsMargins(9, 9, 9, 9);
  ecol->setSpacing(8);
  error_label_ = tunnel_label(QString(), error_panel_, 11);
  error_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  error_label_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kProdCrimson)));
  ecol->addWidget(error_label_);
  handoff_ = new QPushButton(q(l.t("Open in Brisle App", "在 Brisle 应用中打开")), error_panel_);
  handoff_->setAccessibleName(handoff_->text());
  handoff_->setAutoDefault(false);
  // The URL is built afresh on the click. A missing URL and a failed opening end in the same
  // failure toast with the sheet left open; it closes once the URL has been opened.
  connect(handoff_, &QPushButton::clicked, this, [this] {
    const auto url =
        context_.store.peer_links().build_brisle_handoff_url(host_, peer::BrisleHandoffMode::Control, std::nullopt);
    if (url && context_.store.peer_links().open_handoff_url(*url)) {
      accept();
      return;
    }
    context_.ui.toast_presenter().show_failure(PeerLinks::handoff_failure_text(), std::chrono::seconds(3));
  });
  ecol->addWidget(handoff_);
  layout->addWidget(error_panel_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancel = new QPushButton(q(l.t("Cancel", "取消")), this);
  cancel->setAutoDefault(false);
  cancel->setAccessibleName(cancel->text());
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  submit_ = new QPushButton(this);
  submit_->setObjectName(QStringLiteral("submit"));
  submit_->setDefault(true);
  connect(submit_, &QPushButton::clicked, this, [this] { launch_tunnel(); });
  buttons->addWidget(cancel);
  buttons->addWidget(submit_);
  layout->addLayout(buttons);
}

// Brings titles, visibility and button states in line with form_, and can be called again at any
// time after build(). None of its setters changes a field's text or a check mark, so it does not
// set off the signals that call it.
void BrisleTunnelSheet::refresh() {
  const LanguageStore& l = context_.language;
  const auto texts = sidebar::tunnel_mode_texts(form_.mode, l);
  setWindowTitle(q(texts.header_title));
  setAccessibleName(q(texts.header_title));
  header_title_->setText(q(texts.header_title));
  pages_->setCurrentIndex(static_cast<int>(form_.mode));
  // The box is hidden for VNC, but form_.save_as_host keeps its value, so the tick is back on
  // return to SSH or RDP.
  const bool saves = form_.mode != TunnelMode::Vnc;
  save_box_->setVisible(saves);
  save_check_->setText(q(form_.mode == TunnelMode::Ssh
                             ? l.t("Save as SSH host in sidebar (linked to this Brisle bastion)",
                                   "保存为侧边栏 SSH 主机（关联此 Brisle 堡垒）")
                             : l.t("Save as Windows RDP host in sidebar (linked to this Brisle bastion)",
                                   "保存为侧边栏 Windows RDP 主机（关联此 Brisle 堡垒）")));
  save_check_->setAccessibleName(save_check_->text());
  save_name_->setVisible(form_.save_as_host);
  save_name_->setPlaceholderText(q(form_.default_saved_name(host_, l)));
  save_name_->setAccessibleName(save_name_->placeholderText());
  error_panel_->setVisible(form_.error_message.has_value());
  error_label_->setText(q(form_.error_message.value_or("")));
  // The button sits inside the error panel, so it takes three things to be seen: an error, VNC
  // mode and a host for which a handoff URL can be built.
  handoff_->setVisible(form_.mode == TunnelMode::Vnc &&
                       context_.store.peer_links()
                           .build_brisle_handoff_url(host_, peer::BrisleHandoffMode::Control, std::nullopt)
                           .has_value());
  submit_->setText(q((form_.is_submitting ? std::string("\u2026 ") : std::string()) + texts.submit_title));
  submit_->setAccessibleName(q(texts.submit_title));
  submit_->setEnabled(form_.can_submit());
  // The width is fixed, so this changes the height as the save box, name field and error panel
  // come and go.
  adjustSize();
}

// Puts the form in its busy state, then hands the work to a coroutine and returns. The busy flag
// is what stops a second launch while the first one runs.
void BrisleTunnelSheet::launch_tunnel() {
  if (form_.is_submitting) return;
  form_.is_submitting = true;
  form_.error_message.reset();
  refresh();
  // The fields stay editable during the launch, so it works from the form as it was at this
  // moment.
  auto launch = sidebar::snapshot(form_, host_, context_.language);
  // The lambda captures nothing, because its object dies when launch_tunnel() returns while the
  // coroutine may still be suspended, and captures would die with it. Parameters live in the
  // coroutine frame instead. ctx is a bare pointer, so the context must outlive the launch.
  auto run = [](ViewContext* ctx, QPointer<BrisleTunnelSheet> self, std::shared_ptr<bool> alive, HostItem host,
                sidebar::TunnelLaunch what) -> boost::asio::awaitable<void> {
    std::optional<std::string> failure;
    sidebar::TunnelLaunchOutcome outcome;
    try {
      outcome = co_await sidebar::run_tunnel_launch(ctx->store, std::move(host), std::move(what));
    } catch (...) {
      failure = AppStore::describe(std::current_exception());
    }
    // Goes through ctx and comes before the check on the sheet, so a launch that succeeds after
    // the sheet was closed still shows its toast.
    if (!failure && outcome.toast) ctx->ui.toast_presenter().show(*outcome.toast, std::chrono::milliseconds(5500));
    // The flag turns false at the start of the sheet's destructor, while QPointer clears later,
    // during the base class teardown. If the user cancels and the sheet is deleted while the
    // launch waits, the coroutine ends here.
    if (!*alive || !self) co_return;
    self->form_.is_submitting = false;
    // After a failure the form is open for another try, with the message in the error panel. After
    // success accept() emits finished, which lowers the count and clears the target.
    if (failure) {
      self->form_.error_message = failure;
      self->refresh();
    } else {
      self->accept();
    }
  };
  context_.store.guard().spawn(run(&context_, QPointer<BrisleTunnelSheet>(this), alive_, host_, std::move(launch)),
                               "peer tunnel launch");
}

}  // namespace quarrin::app
