// The custom theme editor sheet (theme_editor_sheet.hpp).
#include "quarrin/app/window/themes/theme_editor_sheet.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QColorDialog>
#include <QDialog>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/themes/terminal_theme_store.hpp"
#include "quarrin/app/window/themes/theme_access.hpp"
#include "quarrin/app/widgets/nerd_font.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace te = theme_editor;

namespace {

// Text that normalized_hex rejects becomes the fixed fallback #26B8AB, so painting and style
// sheets get a valid QColor even for an empty or half-written value. Callers that must tell good
// text from bad have to ask normalized_hex themselves, as the ANSI popover does.
QColor sheet_hex_colour(const std::string& hex) {
  if (auto n = TerminalTheme::normalized_hex(hex)) return QColor(q(*n));
  return QColor(0x26, 0xB8, 0xAB);
}

QString muted() { return QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)); }

// Opens the colour panel on `initial`; a picked colour is handed on as "#RRGGBB".
void pick_colour(QWidget* owner, const std::string& initial, std::function<void(std::string)> picked) {
  // open() returns at once, so the dialog has to live on the heap. It deletes itself on close, or
  // goes with its owner if that is destroyed first.
  auto* dialog = new QColorDialog(sheet_hex_colour(initial), owner);
  dialog->setOption(QColorDialog::DontUseNativeDialog);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The signal comes with each change inside the panel, before any OK, so the theme follows the
  // pointer. Using owner as the context object ends the connection when the owner dies, which
  // matters because callers capture their own this in picked.
  QObject::connect(dialog, &QColorDialog::currentColorChanged, owner, [picked](const QColor& c) {
    // The panel may hand back a colour in another spec such as HSV. It is turned into RGB before
    // the components are read as fractions from 0 to 1.
    const QColor rgb = c.toRgb();
    if (rgb.isValid()) picked(te::hex_from_components(rgb.redF(), rgb.greenF(), rgb.blueF()));
  });
  dialog->open();
}

}  // namespace

// ---- the preview card ----

class ThemePreviewCard : public QWidget {
 public:
  // paintEvent places its rows at absolute offsets from the top, so the height is fixed and only
  // the width follows the layout.
  ThemePreviewCard(const LanguageStore& l, QWidget* parent) : QWidget(parent), l_(l) { setFixedHeight(150); }
  // Keeps copies of the draft and the font, then asks for a repaint; the sheet's apply() calls
  // this on each refresh. The contrast badge is only painted, so its text is also given as the
  // accessible name for screen readers.
  void set_theme(const TerminalTheme& theme, const QFont& font) {
    theme_ = theme;
    font_ = font;
    const auto grade = te::contrast_grade(theme_, l_);
    setToolTip(q(l_.t("WCAG 2.1 foreground-to-background contrast ratio (4.5:1+ recommended for AA readability)",
                      "WCAG 2.1 前景与背景对比度（建议 4.5:1 以上以达到 AA 可读性）")));
    setAccessibleName(q(te::contrast_badge_text(grade, l_)));
    update();
  }

 protected:
  // Paints from back to front: canvas, title strip, badges, separator, sample text, then the
  // outline. Colours are worked out from theme_ again at each paint, so nothing derived has to be
  // kept in step with the draft.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool light = theme_.is_light();
    QPainterPath clip;
    // The half-pixel inset puts a 1 px pen exactly on whole pixels. The same rectangle and radius
    // are used again for the outline at the end; change both together or the corners no longer
    // meet.
    clip.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.setClipPath(clip);
    p.fillRect(rect(), sheet_hex_colour(theme_.background_hex));
    p.fillRect(QRect(0, 0, width(), 28), light ? QColor(0, 0, 0, 15) : QColor(255, 255, 255, 15));
    const QColor dots[] = {QColor("#FF5F56"), QColor("#FFBD2E"), QColor("#27C93F")};
    for (int i = 0; i < 3; ++i) {
      p.setPen(Qt::NoPen);
      p.setBrush(dots[i]);
      // The dots start at x = 12, 28 and 44. The last one ends at 52, which leaves a 12 px gap
      // before the title at 64.
      p.drawEllipse(QRectF(12 + i * 16, 10, 8, 8));
    }
    const QColor secondary = light ? QColor(0, 0, 0, 153) : QColor(255, 255, 255, 166);
    p.setPen(secondary);
    p.setFont(font_px(10.5, QFont::Medium));
    p.drawText(QRect(64, 0, width() / 2, 28), Qt::AlignVCenter, QStringLiteral("dev@prod-api — ~/quarrin"));
    const auto grade = te::contrast_grade(theme_, l_);
    const QString badge = (grade.warning ? QStringLiteral("⚠ ") : QString()) + q(te::contrast_badge_text(grade, l_));
    const QString pill = light ? q(l_.t("Light", "浅色")) : q(l_.t("Dark", "深色"));
    p.setFont(font_px(9.5, QFont::DemiBold));
    // The metrics come from the painter's current font, so the small badge font has to be set
    // before this line. Otherwise both pills would be sized for the title font.
    const QFontMetrics fm(p.font());
    const int bw = fm.horizontalAdvance(badge) + 14, pw = fm.horizontalAdvance(pill) + 13;
    // Laid out from the right edge. With a width of 600 and text widths of 100 and 25, bw is 114
    // and pw is 38: the contrast badge starts at 600 - 12 - 114 = 474 and the Light/Dark pill at
    // 474 - 8 - 38 = 428, ending 8 px short of the badge.
    QRectF b(width() - 12 - bw, 6, bw, 16), pr(b.left() - 8 - pw, 6, pw, 16);
    QColor gc = sheet_hex_colour(grade.colour_hex);
    QColor fill = gc;
    fill.setAlphaF(light ? 0.16 : 0.2);
    p.setBrush(fill);
    QColor outline = gc;
    outline.setAlphaF(0.55);
    p.setPen(QPen(outline, 0.75));
    p.drawRoundedRect(b, 8, 8);
    // The fill and the outline carry the grade's colour in both cases, but the text takes it only
    // for a warning. A passing grade uses a fixed accent chosen for a light or a dark canvas.
    p.setPen(grade.warning ? gc : (light ? QColor("#0F766E") : brand::kLuminousCursor));
    p.drawText(b, Qt::AlignCenter, badge);
    p.setPen(Qt::NoPen);
    p.setBrush(light ? QColor(0, 0, 0, 20) : QColor(255, 255, 255, 26));
    p.drawRoundedRect(pr, 8, 8);
    p.setPen(secondary);
    p.drawText(pr, Qt::AlignCenter, pill);
    // One pixel at y = 28, directly under the strip; the sample text counts its start from 29 for
    // that reason.
    p.fillRect(QRect(0, 28, width(), 1), light ? QColor(0, 0, 0, 23) : QColor(255, 255, 255, 20));

    // Four sample lines in the theme's own colours.
    const QColor fg = sheet_hex_colour(theme_.foreground_hex);
    // A palette with fewer than n + 1 entries yields the foreground colour instead of reading past
    // the end. This also covers a card painted before its first set_theme().
    auto ansi = [&](std::size_t n) {
      return theme_.ansi_palette_hex.size() > n ? sheet_hex_colour(theme_.ansi_palette_hex[n]) : fg;
    };
    QFont f = font_;
    const QFontMetrics lm(f);
    // drawText at a point takes the baseline, not the top, hence the added ascent. With an ascent
    // of 12 and a line height of 15 the first baseline is 29 + 10 + 12 = 51 and the second is 51 +
    // 15 + 6 = 72.
    int y = 29 + 10 + lm.ascent();
    struct Run {
      QString text;
      QColor colour;
      bool bold = false;
      std::optional<QColor> back{};
    };
    // Draws runs from left to right and then moves the shared y down, so the order of the calls
    // below is the order of the rows.
    auto line = [&](const std::vector<Run>& runs) {
      double x = 14;
      for (const auto& r : runs) {
        QFont rf = f;
        rf.setBold(r.bold);
        p.setFont(rf);
        // Each run is measured in its own weight, since bold text can be wider than regular. The
        // fractional metrics keep rounding errors from adding up along a row of many short runs.
        const QFontMetricsF m(rf);
        const double w = m.horizontalAdvance(r.text);
        // The background goes down before the glyphs and reaches 1 px above and below the font's
        // height. It is as wide as the text, spaces included.
        if (r.back) {
          p.setPen(Qt::NoPen);
          p.setBrush(*r.back);
          p.drawRoundedRect(QRectF(x, y - m.ascent() - 1, w, m.height() + 2), 2.5, 2.5);
        }
        p.setPen(r.colour);
        p.drawText(QPointF(x, y), r.text);
        x += w;
      }
      y += lm.height() + 6;
    };
    // Together the four rows use ANSI entries 1 to 15; entry 0 is the one that does not appear.
    // Keep that coverage when changing the samples, or an edited swatch would have no visible
    // effect here.
    line({{"dev@prod-api", ansi(2), true},
          {" ", fg},
          {"~/quarrin", ansi(4), true},
          {" ", fg},
          {"git:(", ansi(5)},
          {"main", ansi(13), true},
          {")", ansi(5)},
          {"*", ansi(3), true},
          {" ❯ ", ansi(6), true},
          {"cargo test --release", fg}});
    line({{"PASS", ansi(2), true},
          {" 48 passed   ", ansi(10)},
          {"WARN", ansi(3), true},
          {" 1 slow   ", ansi(11)},
          {"INFO", ansi(4), true},
          {" ssh-agent ", ansi(12)},
          {"ed25519", ansi(6)},
          {" (", ansi(8)},
          {"14ms", ansi(14)},
          {")", ansi(8)}});
    // The spaces inside the selected run are deliberate padding: they widen the selection colour
    // beyond the words on both sides.
    line({{"ERROR", ansi(1), true},
          {" retry#2  ", ansi(9)},
          {" selected: ssh-ed25519 verified ", sheet_hex_colour(theme_.resolved_selection_foreground_hex()), false,
           sheet_hex_colour(theme_.selection_hex)},
          {"  ", fg},
          {"dim", ansi(8)},
          {" · ", ansi(7)},
          {"ok", ansi(15)}});
    QColor dimmed = fg;
    dimmed.setAlphaF(0.85);
    // The cursor is shown as a block: a single bold letter in the cursor text colour over the
    // cursor colour. The rest of the word follows as a separate, slightly faded run.
    line({{"dev@prod-api", ansi(2), true},
          {" ❯ ", ansi(6), true},
          {"quarrin ", fg},
          {"s", sheet_hex_colour(theme_.resolved_cursor_text_hex()), true, sheet_hex_colour(theme_.cursor_hex)},
          {"tatus --live", dimmed}});
    // Clipping has to be off here, or the outer half of the 1 px outline would be cut away along
    // the very path it follows.
    p.setClipping(false);
    p.setPen(QPen(light ? QColor(0, 0, 0, 51) : QColor(255, 255, 255, 41), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }

 private:
  const LanguageStore& l_;
  TerminalTheme theme_;
  QFont font_;
};

// ---- a core-colour cell ----

class HexColorCell : public QFrame {
 public:
  // Ties a colour button and a text field to one core colour of the model. Text edits go through
  // cell_, which decides what the text means and reports colours through on_colour; panel picks
  // are written to the model directly. Changes from outside come back through sync().
  HexColorCell(std::string key, const std::string& title, const std::string& subtitle, te::EditorModel& model,
               QWidget* parent)
      : QFrame(parent),
        key_(std::move(key)),
        model_(model),
        cell_(model.core_colour(key_), [this](std::optional<std::string> pending) {
          // Passes the field's unfinished text to the model under this cell's key, so the model
          // knows of it too. An empty optional means that nothing is pending.
          model_.update_pending_hex_draft(key_, std::move(pending));
        }) {
    setObjectName(QStringLiteral("hexCell"));
    setStyleSheet(QStringLiteral("QFrame#hexCell { background: %1; border: 1px solid %2; border-radius: 8px; }")
                      .arg(brand::css(brand::kDeepNavy, 0.85), brand::css(brand::kSubtleBorder, 0.8)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(10);
    well_ = new QPushButton(this);
    well_->setFixedSize(44, 24);
    well_->setAccessibleName(q(title));
    connect(well_, &QPushButton::clicked, this, [this] {
      pick_colour(this, cell_.colour(), [this](std::string hex) {
        // The panel can report the colour the cell already has; stopping here spares the model a
        // write that changes nothing.
        if (hex == cell_.colour()) return;
        // The cell learns the colour before the model does. If the model's change callback then
        // runs sync(), it finds both equal and leaves the cell alone. A pending typed text is
        // dropped first, because the pick replaces it.
        cell_.colour_changed(hex);
        field_->setText(q(cell_.text()));
        model_.update_pending_hex_draft(key_, std::nullopt);
        model_.set_core_colour(key_, hex);
      });
    });
    auto* text = new QVBoxLayout;
    text->setSpacing(1);
    auto* t = new QLabel(q(title), this);
    t->setFont(font_px(11.5, QFont::DemiBold));
    auto* s = new QLabel(q(subtitle), this);
    s->setFont(font_px(10));
    s->setStyleSheet(muted());
    text->addWidget(t);
    text->addWidget(s);
    field_ = new QLineEdit(q(cell_.text()), this);
    field_->setPlaceholderText(QStringLiteral("#000000"));
    field_->setAccessibleName(q(title));
    field_->setFixedWidth(82);
    field_->setAlignment(Qt::AlignCenter);
    QFont mono = nerd_font::system_monospace_font(11.5);
    field_->setFont(mono);
    // Focus changes reach this cell through the filter, which needs no QLineEdit subclass;
    // eventFilter() commits and restyles on them.
    field_->installEventFilter(this);
    cell_.on_colour = [this](const std::string& hex) { model_.set_core_colour(key_, hex); };
    // textEdited fires for the user's typing only. The setText calls in sync() and commit()
    // therefore do not come back in as typed text.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
      cell_.typed(text.toStdString());
      restyle();
    });
    connect(field_, &QLineEdit::returnPressed, this, [this] { commit(); });
    row->addWidget(well_);
    row->addLayout(text);
    row->addStretch();
    row->addWidget(field_);
    // Needs both well_ and field_ to exist, as it styles the one and may write the other.
    sync();
  }

  // The draft changed elsewhere (preset, reset, the panel).
  void sync(bool reset = false) {
    // Without reset the cell is told of a colour only when it differs, so a change to some other
    // colour does not disturb text being typed here. With reset it is told in any case, because a
    // half-typed text can remain while the colour itself is unchanged.
    const std::string& colour = model_.core_colour(key_);
    if (reset) {
      cell_.colour_changed(colour);
      cell_.reset();
    } else if (colour != cell_.colour()) {
      cell_.colour_changed(colour);
    }
    // setText moves the caret to the end and clears the undo history, so it is skipped when the
    // text already matches.
    if (field_->text().toStdString() != cell_.text()) field_->setText(q(cell_.text()));
    well_->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 5px; }")
                             .arg(sheet_hex_colour(colour).name(), brand::css(brand::kSubtleBorder)));
    restyle();
  }
  // Ends an edit: cell_ settles the final text and the field then shows whatever the cell kept.
  // Runs on Return, on loss of focus and for each cell before a save, so it has to be harmless
  // when repeated.
  void commit() {
    cell_.commit();
    field_->setText(q(cell_.text()));
    restyle();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    // On FocusOut Qt has already moved the focus, so hasFocus() is false by now and the border
    // falls back to the plain one.
    if (watched == field_ && e->type() == QEvent::FocusOut) commit();
    if (watched == field_ && (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut)) restyle();
    // The event is only observed. Returning true would keep it from the line edit, which needs it
    // for its caret and selection.
    return false;
  }

 private:
  void restyle() {
    const bool focused = field_->hasFocus();
    // Invalid text is tested before plain focus, so amber wins while typing. Without focus the
    // border is neutral whatever the text.
    const QString border = focused && cell_.invalid_while_focused() ? brand::css(brand::kWarnAmber, 0.85)
                           : focused                                ? brand::css(brand::kLuminousCursor, 0.8)
                                                                    : brand::css(brand::kSubtleBorder);
    field_->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: 1px solid %3; "
                                         "border-radius: 5px; padding: 2px; }")
                              .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavyDark), border));
    // Exposes the same condition as the amber border as a dynamic property, so the state can be
    // read without parsing the style sheet.
    field_->setProperty("invalid", focused && cell_.invalid_while_focused());
  }

  // Members are initialised in the order of declaration, and cell_ is built from model_ and key_.
  // Both must stay declared above it.
  std::string key_;
  te::EditorModel& model_;
  te::HexCell cell_;
  QPushButton* well_;
  QLineEdit* field_;
};

// ---- an ANSI swatch with its popover ----

class AnsiSwatch : public QFrame {
 public:
  // Shows one palette entry. Unlike the core cells it keeps no colour or draft of its own: the
  // model is asked each time, and sync() repaints from the answer. The strip button opens the
  // colour panel, the hex button the popover.
  AnsiSwatch(int index, const std::string& label, te::EditorModel& model, const LanguageStore& l, QWidget* parent)
      : QFrame(parent), index_(index), label_(label), model_(model), l_(l) {
    setObjectName(QStringLiteral("swatch"));
    setStyleSheet(QStringLiteral("QFrame#swatch { background: %1; border: 1px solid %2; border-radius: 7px; }")
                      .arg(brand::css(brand::kDeepNavy, 0.9), brand::css(brand::kSubtleBorder, 0.8)));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(4, 0, 4, 4);
    col->setSpacing(4);
    strip_ = new QWidget(this);
    strip_->setFixedHeight(5);
    well_ = new QPushButton(this);
    well_->setFixedHeight(22);
    well_->setAccessibleName(q(label));
    connect(well_, &QPushButton::clicked, this, [this] {
      pick_colour(this, model_.ansi_colour(index_), [this](std::string hex) {
        // Compares with the model's colour at the time of the pick, not with the one the panel was
        // opened on.
        if (hex != model_.ansi_colour(index_)) model_.set_ansi_colour(index_, hex);
      });
    });
    auto* name = new QLabel(q(label), this);
    name->setFont(font_px(9.5, QFont::DemiBold));
    name->setAlignment(Qt::AlignCenter);
    hex_ = new QPushButton(this);
    hex_->setFlat(true);
    hex_->setFont(nerd_font::system_monospace_font(9));
    hex_->setToolTip(QStringLiteral("ANSI %1 (%2) — ").arg(index).arg(q(label)) +
                     q(l.t("click to edit or copy hex", "点击编辑或复制十六进制值")));
    hex_->setAccessibleName(QStringLiteral("ANSI %1 %2").arg(index).arg(q(label)));
    hex_->setStyleSheet(muted());
    connect(hex_, &QPushButton::clicked, this, [this] { open_popover(); });
    // Eight to a row: a button's usual minimum width (80 px in some styles) would push the row
    // past the sheet. The swatch's share of the row decides their width.
    for (QWidget* w : {static_cast<QWidget*>(well_), static_cast<QWidget*>(hex_), static_cast<QWidget*>(name)})
      w->setSizePolicy(QSizePolicy::Ignored, w->sizePolicy().verticalPolicy());
    col->addWidget(strip_);
    col->addWidget(well_);
    col->addWidget(name);
    col->addWidget(hex_);
    sync();
  }

  // The button text is the stored string in capitals, while the strip and the well go through
  // sheet_hex_colour. A value that cannot be read would thus show as it is, beside the fallback
  // colour.
  void sync() {
    const std::string hex = model_.ansi_colour(index_);
    const QString c = sheet_hex_colour(hex).name();
    strip_->setStyleSheet(QStringLiteral("background: %1;").arg(c));
    well_->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 4px; }")
                             .arg(c, brand::css(brand::kSubtleBorder)));
    QString upper = q(hex);
    hex_->setText(upper.toUpper());
  }

 private:
  // Builds a new popup on each click and lets it delete itself on close. The field's text reaches
  // the model in three ways: live while typing, on Return or Apply, and when the popup hides.
  // Connections use pop as context, so they end with it.
  void open_popover() {
    auto* pop = new QFrame(this, Qt::Popup);
    pop->setAttribute(Qt::WA_DeleteOnClose);
    pop->setObjectName(QStringLiteral("hexPopover"));
    pop->setStyleSheet(QStringLiteral("QFrame#hexPopover { background: %1; border: 1px solid %2; }")
                           .arg(brand::css(brand::kDeepNavy), brand::css(brand::kSubtleBorder)));
    pop->setFixedWidth(215);
    auto* col = new QVBoxLayout(pop);
    col->setContentsMargins(12, 12, 12, 12);
    col->setSpacing(8);
    auto* title_row = new QHBoxLayout;
    auto* chip = new QLabel(pop);
    chip->setFixedSize(18, 18);
    auto* title = new QLabel(QStringLiteral("ANSI %1 · %2").arg(index_).arg(q(label_)), pop);
    title->setFont(font_px(11.5, QFont::DemiBold));
    title_row->addWidget(chip);
    title_row->addWidget(title, 1);
    col->addLayout(title_row);
    auto* field_row = new QHBoxLayout;
    auto* field = new QLineEdit(q(model_.ansi_colour(index_)), pop);
    field->setPlaceholderText(QStringLiteral("#RRGGBB"));
    field->setAccessibleName(title->text());
    field->setFont(nerd_font::system_monospace_font(12));
    auto* apply = new QPushButton(q(l_.t("Apply", "应用")), pop);
    field_row->addWidget(field, 1);
    field_row->addWidget(apply);
    col->addLayout(field_row);
    auto* actions = new QHBoxLayout;
    auto* copy = new QPushButton(brand::icon("copy", brand::kMutedText), q(l_.t("Copy", "复制")), pop);
    auto* paste =
        new QPushButton(brand::icon("paste", brand::kLuminousCursor), q(l_.t("Paste Hex", "粘贴十六进制")), pop);
    for (auto* b : {copy, paste}) {
      b->setFlat(true);
      b->setAccessibleName(b->text());
      actions->addWidget(b);
    }
    actions->addStretch();
    col->addLayout(actions);
    // Captured by value because the connections below keep copies of this lambda after the
    // function has returned; capturing the local pointers by reference would leave them dangling.
    auto restyle = [field, apply, chip, this] {
      const auto value = TerminalTheme::normalized_hex(field->text().toStdString());
      apply->setEnabled(value.has_value());
      field->setStyleSheet(
          QStringLiteral("QLineEdit { color: %1; background: %2; border: 1px solid %3; border-radius: 5px; }")
              .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavyDark),
                   value ? brand::css(brand::kLuminousCursor, 0.75) : brand::css(brand::kWarnAmber)));
      // The chip previews the typed colour when it is valid and otherwise stays on the colour the
      // model holds.
      chip->setStyleSheet(QStringLiteral("background: %1; border: 1px solid rgba(255,255,255,64); border-radius: 4px;")
                              .arg(sheet_hex_colour(value ? *value : model_.ansi_colour(index_)).name()));
    };
    connect(field, &QLineEdit::textEdited, pop, [this, field, restyle] {
      // popover_live_value decides which texts count while typing, separately from the
      // normalized_hex check behind Apply. The model is written before restyle(), whose chip may
      // read the colour back from it.
      if (auto live = te::popover_live_value(field->text().toStdString()); live && *live != model_.ansi_colour(index_))
        model_.set_ansi_colour(index_, *live);
      restyle();
    });
    // Invalid text leaves the popover open, so Return cannot discard it by accident. Closing also
    // triggers the Hide branch in eventFilter(), which finds the model already at this value and
    // has nothing left to write.
    auto commit = [this, field, pop] {
      if (auto v = TerminalTheme::normalized_hex(field->text().toStdString())) {
        if (*v != model_.ansi_colour(index_)) model_.set_ansi_colour(index_, *v);
        pop->close();
      }
    };
    connect(field, &QLineEdit::returnPressed, pop, commit);
    connect(apply, &QPushButton::clicked, pop, commit);
    // Copies the model's colour, not the field's text, so an unfinished entry never reaches the
    // clipboard.
    connect(copy, &QPushButton::clicked, pop,
            [this] { QApplication::clipboard()->setText(q(model_.ansi_colour(index_)).toUpper()); });
    connect(paste, &QPushButton::clicked, pop, [this, field, restyle] {
      const auto v = TerminalTheme::normalized_hex(QApplication::clipboard()->text().toStdString());
      // A clipboard without a readable hex colour changes neither the field nor the model.
      if (!v) return;
      // setText does not emit textEdited, so the model write and the restyle have to be done by
      // hand below.
      field->setText(q(*v));
      if (*v != model_.ansi_colour(index_)) model_.set_ansi_colour(index_, *v);
      restyle();
    });
    // However it closes, a valid text that differs is written; an invalid one is dropped (the
    // event filter below).
    pop->installEventFilter(this);
    // Lets eventFilter() find the text when the popup hides, whatever closed it.
    popover_field_ = field;
    restyle();
    // The size must be settled before the move, which uses the popup's width and height to place
    // it.
    pop->adjustSize();
    // Centred over the hex button with its lower edge 4 px above it. For a button 60 wide and a
    // popup 215 by 110 the offset is (30 - 107, -110 - 4), that is (-77, -114), mapped to the
    // screen.
    pop->move(hex_->mapToGlobal(QPoint(hex_->width() / 2 - pop->width() / 2, -pop->height() - 4)));
    pop->show();
    field->setFocus();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    // The field's window is the popup itself, so this matches only the popup that popover_field_
    // belongs to. Escape and a click outside arrive here too, without having passed through
    // commit.
    if (e->type() == QEvent::Hide && popover_field_ && watched == popover_field_->window()) {
      if (auto v = TerminalTheme::normalized_hex(popover_field_->text().toStdString());
          v && *v != model_.ansi_colour(index_))
        model_.set_ansi_colour(index_, *v);
    }
    return false;
  }

 private:
  int index_;
  std::string label_;
  te::EditorModel& model_;
  const LanguageStore& l_;
  QWidget* strip_;
  QPushButton* well_;
  QPushButton* hex_;
  // Turns null by itself when the popup deletes its children, so the filter never reads a dead
  // field.
  QPointer<QLineEdit> popover_field_;
};

// ---- the sheet ----

std::optional<std::uint32_t> theme_editor_preview_session(const CustomThemeEditorTarget& target,
                                                          std::optional<std::uint32_t> active_editor_session) {
  // Picks the session the preview is limited to. A target without a session gives none, even if a
  // session is active. Otherwise the active editor session wins: target 7 with active 9 gives 9,
  // and target 7 with none active gives 7.
  if (!target.session_id()) return std::nullopt;
  return active_editor_session ? active_editor_session : target.session_id();
}

// Builds the model first and then the fixed header, the scrolling body and the footer, all of
// which read it. Widgets write to the model in their handlers, and apply() carries the model's
// state back to them.
CustomThemeEditorSheet::CustomThemeEditorSheet(ViewContext& context, CustomThemeEditorTarget target, QWidget* parent)
    : QWidget(parent), context_(context) {
  const auto& l = context_.language;
  auto& ui = context_.ui;
  // Has to be worked out before target is moved into the model on the next line; afterwards its
  // session could no longer be relied on.
  const auto preview = theme_editor_preview_session(target, *ui.active_theme_editor_session_id);
  model_ = std::make_unique<te::EditorModel>(*shared_theme_store(), std::move(target), preview, ui.main_queue());
  // Captures ui and not the sheet. Dismissing only clears the target in the workspace state.
  model_->on_dismiss = [&ui] { ui.custom_theme_editor_target.set(std::nullopt); };
  // apply() uses widgets that are created further down, so the model must not be changed from this
  // constructor before they exist.
  model_->on_changed = [this] { apply(); };
  auto& m = *model_;

  setObjectName(QStringLiteral("themeEditor"));
  setStyleSheet(QStringLiteral("QWidget#themeEditor { background: %1; } QLabel { color: %2; }")
                    .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kFrostText)));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* head = new QHBoxLayout;
  head->setContentsMargins(16, 12, 16, 12);
  head->setSpacing(10);
  auto* badge = new QLabel(this);
  badge->setPixmap(
      brand::icon(m.is_editing_existing() ? "adjust" : "palette-filled", brand::kLuminousCursor).pixmap(18, 18));
  auto* titles = new QVBoxLayout;
  auto* title = new QLabel(q(m.is_editing_existing() ? l.t("Edit Custom Theme", "编辑自定义主题")
                                                     : l.t("Create Custom Theme", "创建自定义主题")),
                           this);
  title->setObjectName(QStringLiteral("themeEditorTitle"));
  title->setFont(font_px(15, QFont::Bold));
  auto* subtitle = new QLabel(q(l.t("Customize core terminal colors and 16-color ANSI palette with instant preview.",
                                    "自定义终端核心颜色与 16 色 ANSI 调色板，并即时预览。")),
                              this);
  subtitle->setFont(font_px(11));
  subtitle->setStyleSheet(muted());
  titles->addWidget(title);
  titles->addWidget(subtitle);
  indicator_ = new QLabel(this);
  indicator_->setFont(font_px(10.5, QFont::DemiBold));
  head->addWidget(badge);
  head->addLayout(titles, 1);
  head->addWidget(indicator_);
  column->addLayout(head);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  // Without a horizontal bar, anything wider than the viewport would be cut off, so the rows
  // inside must be able to shrink.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);  // the content follows the sheet's width
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("editorContent"));
  content->setStyleSheet(
      QStringLiteral("QWidget#editorContent { background: %1; }").arg(brand::css(brand::kDeepNavyDark)));
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(16, 12, 16, 12);
  body->setSpacing(12);
  card_ = new ThemePreviewCard(l, content);
  body->addWidget(card_);

  auto* bar = new QHBoxLayout;
  bar->setSpacing(10);
  auto* name_label = new QLabel(q(l.t("Name", "名称")), content);
  name_ = new QLineEdit(q(m.draft().name), content);
  name_->setPlaceholderText(q(l.t("My Custom Theme", "我的自定义主题")));
  name_->setAccessibleName(name_label->text());
  // Only typing is sent on. The setText calls in showEvent() and in the reset handler show the
  // model's name without writing it back.
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->set_name(t.toStdString()); });
  auto* presets = new QToolButton(content);
  presets->setText(q(l.t("Copy from Preset", "从预设复制")));
  presets->setIcon(brand::icon("duplicate", brand::kFrostText));
  presets->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  presets->setToolTip(q(l.t("Copy all colors from any built-in preset", "从任一内置预设复制全部颜色")));
  presets->setAccessibleName(presets->text());
  presets->setPopupMode(QToolButton::InstantPopup);
  // QToolButton::setMenu does not take ownership, so the button is made the menu's parent to have
  // it freed.
  auto* menu = new QMenu(presets);
  const auto dark = te::dark_presets(), light = te::light_presets();
  menu->addSection(q(l.t("Dark Presets (", "深色预设 (") + std::to_string(dark.size()) + ")"));
  // Each action holds its own copy of the theme, since the preset lists are locals that end with
  // the constructor.
  for (const auto& t : dark)
    connect(menu->addAction(q(t.name)), &QAction::triggered, this, [this, t] { model_->clone_palette(t); });
  menu->addSection(q(l.t("Light Presets (", "浅色预设 (") + std::to_string(light.size()) + ")"));
  for (const auto& t : light)
    connect(menu->addAction(q(t.name)), &QAction::triggered, this, [this, t] { model_->clone_palette(t); });
  presets->setMenu(menu);
  live_ = new QCheckBox(q(l.t("Live Preview", "实时预览")), content);
  // Set before the toggled signal is connected, so this first check does not reach the model.
  live_->setChecked(true);
  live_->setToolTip(q(l.t("Preview color changes live in your active terminal", "在当前终端中实时预览颜色变化")));
  live_->setAccessibleName(live_->text());
  connect(live_, &QCheckBox::toggled, this, [this](bool on) { model_->set_live_preview_enabled(on); });
  bar->addWidget(name_label);
  bar->addWidget(name_, 1);
  bar->addWidget(presets);
  bar->addWidget(live_);
  body->addLayout(bar);

  auto* colours = new QFrame(content);
  colours->setObjectName(QStringLiteral("colourCard"));
  colours->setStyleSheet(
      QStringLiteral("QFrame#colourCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
          .arg(brand::css(brand::kDeepNavy, 0.55), brand::css(brand::kSubtleBorder, 0.85)));
  auto* card = new QVBoxLayout(colours);
  card->setContentsMargins(11, 11, 11, 11);
  card->setSpacing(8);
  // Adds a heading with a muted hint at the right to the colour card. It captures locals by
  // reference, which holds because it is called only inside this constructor.
  auto section_head = [&](const std::string& label, const std::string& hint) {
    auto* row = new QHBoxLayout;
    auto* a = new QLabel(q(label), colours);
    a->setFont(font_px(11.5, QFont::DemiBold));
    auto* b = new QLabel(q(hint), colours);
    b->setFont(font_px(10.5));
    b->setStyleSheet(muted());
    row->addWidget(a);
    row->addStretch();
    row->addWidget(b);
    card->addLayout(row);
  };
  section_head(l.t("Core Colors", "核心颜色"), l.t("Pick visually or enter #RRGGBB", "可视化选择或输入 #RRGGBB"));
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(8);
  // Paired by index with te::EditorModel::kCoreKeys in the loop below. Reordering one list without
  // the other would put the wrong title on a colour.
  const std::pair<std::string, std::string> titles_of[] = {
      {l.t("Background", "背景"), l.t("Terminal canvas", "终端画布")},
      {l.t("Foreground", "前景"), l.t("Default text", "默认文字")},
      {l.t("Cursor", "光标"), l.t("Caret & block fill", "光标与块填充")},
      {l.t("Selection", "选区"), l.t("Highlight range", "高亮范围")}};
  for (int i = 0; i < 4; ++i) {
    auto* cell = new HexColorCell(std::string(te::EditorModel::kCoreKeys[i]), titles_of[i].first, titles_of[i].second,
                                  m, colours);
    cells_.push_back(cell);
    // Fills two columns row by row: i = 2 lands in row 1, column 0.
    grid->addWidget(cell, i / 2, i % 2);
  }
  card->addLayout(grid);
  section_head(l.t("ANSI 16-Color Palette", "ANSI 16 色调色板"),
               l.t("Click any hex code to type or paste exact values", "点击任意十六进制值以输入或粘贴精确值"));
  const char* normal[][2] = {{"Black", "黑"}, {"Red", "红"},       {"Green", "绿"}, {"Yellow", "黄"},
                             {"Blue", "蓝"},  {"Magenta", "品红"}, {"Cyan", "青"},  {"White", "白"}};
  for (int block = 0; block < 2; ++block) {
    auto* caption =
        new QLabel(q(block == 0 ? l.t("NORMAL (0–7)", "常规 (0–7)") : l.t("BRIGHT (8–15)", "明亮 (8–15)")), colours);
    caption->setFont(font_px(9.5, QFont::Bold));
    caption->setStyleSheet(muted());
    card->addWidget(caption);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    for (int i = 0; i < 8; ++i) {
      const std::string label = block == 0 ? l.t(normal[i][0], normal[i][1])
                                           : l.t(std::string("Br. ") + normal[i][0], std::string("亮") + normal[i][1]);
      // The index counts through both blocks: block 1 with i = 3 is entry 11, labelled "Br.
      // Yellow".
      auto* swatch = new AnsiSwatch(block * 8 + i, label, m, l, colours);
      swatches_.push_back(swatch);
      // Equal stretch gives the eight swatches equal shares of the row; their buttons ignore their
      // own width hints to allow it.
      row->addWidget(swatch, 1);
    }
    card->addLayout(row);
  }
  body->addWidget(colours);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);

  auto* foot = new QHBoxLayout;
  foot->setContentsMargins(16, 10, 16, 12);
  // Decided once, when the sheet is built: a theme that is being created gets no Delete button.
  if (m.is_editing_existing()) {
    auto* del = new QPushButton(brand::icon("trash", brand::kProdCrimson), q(l.t("Delete", "删除")), this);
    del->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(brand::css(brand::kProdCrimson)));
    del->setAccessibleName(del->text());
    connect(del, &QPushButton::clicked, this, [this] {
      const auto& l = context_.language;
      // For an existing theme the question names it as it was when editing began, so an unsaved
      // rename does not make it look like another theme.
      const std::string name = model_->is_editing_existing() ? model_->initial_draft().name : model_->draft().name;
      QMessageBox box(QMessageBox::Warning, q(l.t("Delete Custom Theme?", "删除自定义主题？")),
                      q(l.t("Remove \"", "删除「") + name +
                        l.t("\"? Terminals using this theme will revert to the default theme.",
                            "」？使用此主题的终端将恢复为默认主题。")),
                      QMessageBox::NoButton, this);
      // The name is the user's own text. Left to detect the format, the box could take markup in
      // it as rich text.
      box.setTextFormat(Qt::PlainText);
      box.addButton(q(l.t("Cancel", "取消")), QMessageBox::RejectRole);
      auto* remove = box.addButton(q(l.t("Delete", "删除")), QMessageBox::DestructiveRole);
      box.exec();
      // Compares the button itself, so Cancel, Escape or closing the box all leave the theme in
      // place.
      if (box.clickedButton() == remove) model_->delete_theme();
    });
    foot->addWidget(del);
  }
  reset_ = new QPushButton(brand::icon("undo", brand::kFrostText), q(l.t("Reset", "重置")), this);
  reset_->setToolTip(q(l.t("Revert changes back to initial colors", "将更改恢复为初始颜色")));
  reset_->setAccessibleName(reset_->text());
  connect(reset_, &QPushButton::clicked, this, [this] {
    // The colour cells follow through apply(), which notices the new reset revision. apply() does
    // not touch the name's text, so that is set here.
    model_->reset();
    name_->setText(q(model_->draft().name));
  });
  auto* cancel = new QPushButton(q(l.t("Cancel", "取消")), this);
  cancel->setAccessibleName(cancel->text());
  connect(cancel, &QPushButton::clicked, this, [this] { model_->cancel(); });
  // The '&' is shown as itself, not taken as a shortcut mark (it underlined the space).
  save_ = new QPushButton(menu_text(l.t("Save & Apply", "保存并应用")), this);
  save_->setAccessibleName(q(l.t("Save & Apply", "保存并应用")));
  save_->setDefault(true);
  save_->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: %2; border-radius: 6px; padding: 5px 14px; }"
                     "QPushButton:disabled { background: %3; }")
          .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kSeaGlassTeal), brand::css(brand::kSubtleBorder)));
  connect(save_, &QPushButton::clicked, this, [this] {
    // A field being edited ends its edit first, so its final text counts.
    for (auto* cell : cells_) cell->commit();
    model_->save_and_apply();
  });
  foot->addWidget(reset_);
  foot->addStretch();
  foot->addWidget(cancel);
  foot->addWidget(save_);
  column->addLayout(foot);
  // The first full refresh, possible only now that every widget it uses exists. It sets the
  // indicator, the preview card and the enabled state of the buttons.
  apply();
}

CustomThemeEditorSheet::~CustomThemeEditorSheet() {
  // However the sheet goes, its preview ends with it (the model's end) and nothing calls back.
  model_->on_changed = nullptr;
  model_->on_dismiss = nullptr;
  // Comes after the callbacks are cleared. Otherwise a change reported while the preview ends
  // could run apply() on a sheet that is being destroyed.
  model_->disappeared();
}

void CustomThemeEditorSheet::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Must come before the name and the cells are refreshed, as it can change the draft they show.
  model_->appeared();
  // A create target's draft is the store's now: show its name and colours.
  name_->setText(q(model_->draft().name));
  // A forced sync, so the cells also drop any text left from before the sheet was shown.
  for (auto* cell : cells_) cell->sync(true);
}

// Refreshes the widgets from the model and writes nothing back, so it may run on each change. The
// name's text is left out on purpose: setting it on each keystroke would move the caret to the
// end.
void CustomThemeEditorSheet::apply() {
  const auto& l = context_.language;
  const auto& m = *model_;
  const bool live = m.live_preview_enabled();
  // A paused preview is reported before its scope is looked at. With no preview session, the live
  // text speaks of all terminals.
  indicator_->setText(QStringLiteral("● ") +
                      q(live ? (m.preview_session() ? l.t("Live Preview · Session", "实时预览 · 会话")
                                                    : l.t("Live Preview · All Terminals", "实时预览 · 全部终端"))
                             : l.t("Live Preview Paused", "实时预览已暂停")));
  indicator_->setStyleSheet(
      QStringLiteral("color: %1;").arg(live ? brand::css(brand::kLuminousCursor) : brand::css(brand::kMutedText)));
  card_->set_theme(m.draft(), nerd_font::system_monospace_font(11.5));
  // The model counts its resets and the sheet remembers the last count it saw. Going from 2 to 3
  // forces the cells to drop their drafts once; the next call sees 3 twice and syncs gently again.
  const bool reset = m.reset_revision() != seen_revision_;
  seen_revision_ = m.reset_revision();
  for (auto* cell : cells_) cell->sync(reset);
  // Swatches take no reset flag, as they hold no draft text to discard.
  for (auto* swatch : swatches_) swatch->sync();
  reset_->setEnabled(m.reset_enabled());
  save_->setEnabled(m.can_save());
  // The amber border follows can_save(), the same answer that enables the Save button, so the two
  // cannot disagree.
  name_->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 5px; padding: 3px; color: %2; "
                                      "background: %3; }")
                           .arg(m.can_save() ? brand::css(brand::kSubtleBorder) : brand::css(brand::kWarnAmber, 0.85),
                                brand::css(brand::kFrostText), brand::css(brand::kDeepNavyDark)));
}

}  // namespace quarrin::app
