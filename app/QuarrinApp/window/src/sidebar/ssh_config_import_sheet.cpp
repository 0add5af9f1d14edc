/*
 * Shows a window-modal sheet that takes SSH config text from a path, a chosen file or the editor,
 * previews the hosts found and imports them. The import model holds the state: widgets hand user
 * edits to its setters, and its changed signal runs apply(), which writes the model's values back
 * into the widgets. Because data flows both ways, apply() writes an input just where it differs
 * from the model. A good import arrives as a second signal and closes the sheet.
 */
#include "quarrin/app/window/sidebar/ssh_config_import_sheet.hpp"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

namespace {

QFont px(QFont f, int size, QFont::Weight weight = QFont::Normal, bool mono = false) {
  if (mono) f.setFamily(QStringLiteral("DejaVu Sans Mono"));
  f.setPixelSize(size);
  f.setWeight(weight);
  return f;
}

// Plain text is forced because aliases, addresses and errors come from outside, and QLabel's
// default would guess at markup in them. The accessible name is taken from the first text alone,
// so whoever calls setText() later must set it again, as apply() does.
QLabel* import_label(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setAccessibleName(text);
  return l;
}

QWidget* import_divider(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(brand::css(brand::kSubtleBorder, 0.6)));
  return line;
}

}  // namespace

// Returns at once; done runs later, from the dialog's finished signal. It gets the path on
// acceptance and nullopt on cancel.
void DialogFilePicker::choose_file(const std::string& title, const std::string& start_folder,
                                   std::function<void(std::optional<std::string>)> done) {
  auto* d = new QFileDialog(parent_, q(title), q(start_folder));
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setFileMode(QFileDialog::ExistingFile);
  // Hidden entries are listed because SSH config usually sits in a dot folder, which the default
  // filter leaves out.
  d->setFilter(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  d->setOption(QFileDialog::DontUseNativeDialog);
  d->setWindowModality(Qt::WindowModal);
  fit_file_dialog(*d);
  // Captures a copy of done and not the picker, so the picker may be gone when the answer comes.
  // An accepted dialog with an empty selection counts as a cancel.
  QObject::connect(d, &QFileDialog::finished, d, [d, done](int result) {
    const QStringList files = d->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty())
      done(files.front().toStdString());
    else
      done(std::nullopt);
  });
  d->open();
}

// Builds the widgets from top to bottom, then subscribes to the model and calls apply() to fill
// what was left blank. With a null picker the sheet makes a DialogFilePicker with itself as
// parent. Texts set here take the language once, while those set in apply() look it up on each
// run.
SshConfigImportSheet::SshConfigImportSheet(ViewContext& context, QWidget* window,
                                           std::shared_ptr<import::FilePicker> picker)
    : QDialog(window),
      context_(context),
      model_(std::make_unique<import::SshConfigImport>(context.store, context.ui, context.language,
                                                       QDir::homePath().toStdString(), import::current_login_name())),
      picker_(picker ? std::move(picker) : std::make_shared<DialogFilePicker>(this)) {
  const auto& l = context_.language;
  const QString title = q(l.t("Import SSH Config", "导入 SSH 配置"));
  setObjectName(QStringLiteral("sshConfigImport"));
  setWindowTitle(title);
  setAccessibleName(title);
  setWindowModality(Qt::WindowModal);
  setFixedSize(kWidth, kHeight);
  // Labels become secondary through a dynamic property that this style sheet selects on. Qt does
  // not restyle a widget when such a property changes later, so it is set right after the label is
  // made, before the first show.
  setStyleSheet(
      QStringLiteral("QDialog { background: %1; } QLabel { color: %2; } QLabel[secondary=\"true\"] { color: %3; }"
                     "QLineEdit, QPlainTextEdit { color: %2; background: %4; border: 1px solid %5; border-radius: 6px;"
                     " padding: 3px 6px; } QPlainTextEdit:disabled { color: %3; }"
                     "QPushButton { color: %2; background: %4; border: 1px solid %5; border-radius: 6px;"
                     " padding: 4px 12px; } QPushButton#importHosts { background: %6; color: %1; border: none;"
                     " font-weight: 600; } QPushButton#importHosts:disabled { background: %7; }"
                     "QCheckBox { color: %2; } QScrollArea { background: transparent; }")
          .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kFrostText), brand::css(brand::kMutedText),
               brand::css(brand::kDeepNavy), brand::css(brand::kSubtleBorder), brand::css(brand::kSeaGlassTeal),
               brand::css(brand::kSeaGlassTeal, 0.35)));

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Header.
  auto* header = new QWidget(this);
  auto* head = new QHBoxLayout(header);
  head->setContentsMargins(16, 16, 16, 16);
  head->setSpacing(10);
  auto* icon = new QLabel(header);
  icon->setPixmap(brand::icon("log-view", brand::kSeaGlassTeal).pixmap(22, 22));
  head->addWidget(icon);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* title_label = import_label(title, header);
  title_label->setFont(px(font(), 15, QFont::Bold));
  auto* subtitle = import_label(q(l.t("Imports Host entries into Quarrin with MCP opt-in disabled by default.",
                                      "将 Host 条目导入 Quarrin，默认关闭 MCP 授权。")),
                                header);
  subtitle->setProperty("secondary", true);
  subtitle->setFont(px(font(), 11));
  titles->addWidget(title_label);
  titles->addWidget(subtitle);
  head->addLayout(titles);
  head->addStretch();
  root->addWidget(header);
  root->addWidget(import_divider(this));

  // Content.
  auto* content = new QWidget(this);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);
  auto* source = new QHBoxLayout;
  source->setSpacing(8);
  path_ = new QLineEdit(content);
  path_->setObjectName(QStringLiteral("configPath"));
  path_->setPlaceholderText(q(l.t("~/.ssh/config path", "~/.ssh/config 路径")));
  path_->setAccessibleName(path_->placeholderText());
  path_->setFont(px(font(), 12, QFont::Normal, true));
  path_->setText(q(model_->source_path()));
  // textEdited fires for typing but not for setText(), so a path that apply() writes is not sent
  // back to the model.
  connect(path_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->set_source_path(t.toStdString()); });
  reload_ = new QPushButton(q(l.t("Reload", "重新加载")), content);
  // Buttons in a QDialog are auto-default unless told otherwise, and Enter in the path field would
  // click one. All the buttons here turn it off.
  reload_->setAutoDefault(false);
  reload_->setAccessibleName(reload_->text());
  connect(reload_, &QPushButton::clicked, this, [this] { model_->trigger_file_load(); });
  choose_ = new QPushButton(q(l.t("Choose File...", "选择文件...")), content);
  choose_->setAutoDefault(false);
  choose_->setAccessibleName(choose_->text());
  connect(choose_, &QPushButton::clicked, this, [this] { model_->browse(*picker_); });
  source->addWidget(path_, 1);
  source->addWidget(reload_);
  source->addWidget(choose_);
  column->addLayout(source);

  custom_ = new QCheckBox(
      q(l.t("Edit or paste custom SSH config text before importing", "导入前编辑或粘贴自定义 SSH 配置文本")), content);
  custom_->setAccessibleName(custom_->text());
  custom_->setFont(px(font(), 12));
  // toggled also fires when apply() calls setChecked(); the model is then handed the value it
  // already holds.
  connect(custom_, &QCheckBox::toggled, this, [this](bool on) { model_->set_use_custom_text(on); });
  column->addWidget(custom_);

  auto* panes = new QHBoxLayout;
  panes->setSpacing(12);
  auto* left = new QVBoxLayout;
  left->setSpacing(4);
  auto* source_caption = import_label(q(l.t("SSH Config Source", "SSH 配置来源")), content);
  source_caption->setProperty("secondary", true);
  source_caption->setFont(px(font(), 11, QFont::DemiBold));
  editor_ = new QPlainTextEdit(content);
  editor_->setObjectName(QStringLiteral("configText"));
  editor_->setAccessibleName(source_caption->text());
  editor_->setFont(px(font(), 11, QFont::Normal, true));
  // Both panes give up height to the result and error lines below them rather than be painted over.
  editor_->setMinimumHeight(120);
  editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
  // QPlainTextEdit has no signal for user edits alone, so this one fires for setPlainText() too,
  // and apply() has to block it.
  connect(editor_, &QPlainTextEdit::textChanged, this,
          [this] { model_->set_raw_config_text(editor_->toPlainText().toStdString()); });
  left->addWidget(source_caption);
  left->addWidget(editor_, 1);
  panes->addLayout(left, 1);

  auto* right = new QVBoxLayout;
  right->setSpacing(4);
  caption_ = import_label(QString(), content);
  caption_->setProperty("secondary", true);
  caption_->setFont(px(font(), 11, QFont::DemiBold));
  auto* scroll = new QScrollArea(content);
  scroll->setFixedWidth(220);
  scroll->setMinimumHeight(120);
  scroll->setWidgetResizable(true);
  // With the bar shown from the start, the cards keep one width whether or not the list overflows.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { border: 1px solid %1; border-radius: 6px; }")
                            .arg(brand::css(brand::kMutedText, 0.25)));
  cards_ = new QWidget(scroll);
  cards_->setObjectName(QStringLiteral("detectedHosts"));
  cards_layout_ = new QVBoxLayout(cards_);
  cards_layout_->setContentsMargins(6, 6, 6, 6);
  cards_layout_->setSpacing(6);
  scroll->setWidget(cards_);
  right->addWidget(caption_);
  right->addWidget(scroll, 1);
  panes->addLayout(right);
  column->addLayout(panes, 1);

  // The outcome lines, each after its mark.
  auto line_with_mark = [&](std::string_view symbol, const QColor& colour, QLabel*& text) {
    // The label comes back through text, into the caller's member, and the row is returned so that
    // apply() can hide mark and words together.
    auto* row = new QWidget(content);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    auto* mark = new QLabel(row);
    mark->setPixmap(brand::icon(symbol, colour).pixmap(13, 13));
    text = import_label(QString(), row);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(colour)));
    h->addWidget(mark, 0, Qt::AlignTop);
    h->addWidget(text, 1);
    column->addWidget(row);
    return row;
  };
  success_row_ = line_with_mark("done-filled", brand::kSeaGlassTeal, success_);
  success_->setFont(px(font(), 12, QFont::Medium));
  error_row_ = line_with_mark("alert-filled", brand::kProdCrimson, error_);
  error_->setObjectName(QStringLiteral("importError"));
  error_->setFont(px(font(), 11));
  error_->setWordWrap(true);
  root->addWidget(content, 1);
  root->addWidget(import_divider(this));

  // Footer.
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(14, 14, 14, 14);
  footer->setSpacing(8);
  footer->addStretch();
  auto* close = new QPushButton(q(l.t("Close", "关闭")), this);
  close->setAutoDefault(false);
  close->setAccessibleName(close->text());
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  import_ = new QPushButton(this);
  import_->setObjectName(QStringLiteral("importHosts"));
  import_->setAutoDefault(false);
  connect(import_, &QPushButton::clicked, this, [this] { model_->perform_import(); });
  footer->addWidget(close);
  footer->addWidget(import_);
  root->addLayout(footer);

  subscription_ = model_->changed.connect([this] { apply(); });
  // A good import is the sheet's work done: it goes, and the toast says what came in.
  imported_ = model_->imported.connect([this] { accept(); });
  apply();
}

// Both handlers capture this, so they are dropped before the members and child widgets go, and a
// late signal does not reach into a half-destroyed sheet.
SshConfigImportSheet::~SshConfigImportSheet() {
  imported_.reset();
  subscription_.reset();
}

// Qt can send a show event again when the window is shown anew; the flag lets the first one
// through to the model. It is set before the call, so a nested show event cannot get through
// either.
void SshConfigImportSheet::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (appeared_) return;
  appeared_ = true;
  model_->appear();
}

// Reads the texts back from the widgets, top to bottom. Alias web, user root, host db1 and port 22
// come out as "web root@db1:22"; the empty-list note is a label and gives its own text. The
// closing stretch has no widget and is skipped.
QStringList SshConfigImportSheet::preview_texts() const {
  QStringList out;
  for (int i = 0; i < cards_layout_->count(); ++i) {
    QWidget* w = cards_layout_->itemAt(i)->widget();
    if (!w) continue;
    if (auto* label = qobject_cast<QLabel*>(w))
      out << label->text();
    else
      out << w->accessibleName() + QLatin1Char(' ') + w->accessibleDescription();
  }
  return out;
}

// Throws away the whole list and builds it anew. It must leave shown_entries_ equal to what is on
// screen, or apply() would skip a needed rebuild.
void SshConfigImportSheet::rebuild_preview() {
  while (QLayoutItem* item = cards_layout_->takeAt(0)) {
    // Deleting a layout item does not delete its widget, so both go. For the stretch, widget() is
    // null, and deleting null does nothing.
    delete item->widget();
    delete item;
  }
  const auto& l = context_.language;
  const auto& entries = model_->preview_entries();
  if (entries.empty()) {
    auto* none = import_label(q(l.t("No concrete Host entries found.", "未找到具体的 Host 条目。")), cards_);
    none->setProperty("secondary", true);
    none->setFont(px(font(), 11));
    none->setWordWrap(true);
    none->setContentsMargins(10, 10, 10, 10);
    cards_layout_->addWidget(none);
  }
  for (const auto& e : entries) {
    auto* card = new QWidget(cards_);
    card->setObjectName(QStringLiteral("previewCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("QWidget#previewCard { background: %1; border-radius: 6px; }")
                            .arg(brand::css(brand::kMutedText, 0.08)));
    const QString where = q(e.user + "@" + e.host_name + ":" + e.port);
    card->setAccessibleName(q(e.alias));
    card->setAccessibleDescription(where);
    auto* lines = new QVBoxLayout(card);
    lines->setContentsMargins(7, 7, 7, 7);
    lines->setSpacing(2);
    auto* alias = import_label(q(e.alias), card);
    alias->setFont(px(font(), 12, QFont::DemiBold));
    auto* address = import_label(where, card);
    address->setProperty("secondary", true);
    address->setFont(px(font(), 10, QFont::Normal, true));
    lines->addWidget(alias);
    lines->addWidget(address);
    cards_layout_->addWidget(card);
  }
  // Takes up the spare height, so a few cards stay at the top instead of spreading out.
  cards_layout_->addStretch();
  shown_entries_ = entries;
}

// Brings the widgets in line with the model, and may run in the middle of typing. An input that
// already matches is left alone: writing the same text again would move the cursor, and in the
// editor it would also clear the undo history.
void SshConfigImportSheet::apply() {
  const auto& l = context_.language;
  const auto& m = *model_;
  if (path_->text().toStdString() != m.source_path()) path_->setText(q(m.source_path()));
  if (custom_->isChecked() != m.use_custom_text()) custom_->setChecked(m.use_custom_text());
  if (editor_->toPlainText().toStdString() != m.raw_config_text()) {
    // Without the blocker, setPlainText() would fire textChanged, send the text back to the model
    // and could run apply() again inside itself.
    const QSignalBlocker quiet(editor_);
    editor_->setPlainText(q(m.raw_config_text()));
  }
  editor_->setReadOnly(!m.use_custom_text());
  editor_->setEnabled(m.use_custom_text());
  caption_->setText(q(l.t("Detected Hosts (", "检测到的主机 (") + std::to_string(m.preview_entries().size()) + ")"));
  caption_->setAccessibleName(caption_->text());
  // Comparing first spares a rebuild on changes that leave the hosts alone. The flag covers the
  // first run: an empty model list equals the still empty shown_entries_, and the note about no
  // hosts would not appear.
  if (!shown_once_ || shown_entries_ != m.preview_entries()) rebuild_preview();
  shown_once_ = true;
  // The row is hidden while no host has been imported, though its text is still set. With 3 hosts
  // the English text is "Imported 3 host(s) successfully."
  success_row_->setVisible(!m.imported_hosts().empty());
  success_->setText(q(l.t("Imported ", "已导入 ") + std::to_string(m.imported_hosts().size()) +
                      l.t(" host(s) successfully.", " 台主机。")));
  success_->setAccessibleName(success_->text());
  error_row_->setVisible(m.error_message().has_value());
  error_->setText(q(m.error_message().value_or("")));
  error_->setAccessibleName(error_->text());
  import_->setText(q(m.is_importing() ? l.t("Importing...", "正在导入...") : l.t("Import Hosts", "导入主机")));
  import_->setAccessibleName(import_->text());
  import_->setEnabled(m.can_import());
}

}  // namespace quarrin::app
