#pragma once
// Lies over a pane's terminal: a backdrop and the connecting or failure card, or the disconnected
// banner in the bottom-right corner. Which one follows from pane::overlay_for. Main thread only.
#include <QColor>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/terminal/pane_rules.hpp"

namespace quarrin::app {

class TerminalPaneView;

namespace pane_detail {

class OverlayContent;

class OverlayLayer : public QWidget {
 public:
  OverlayLayer(TerminalPaneView& pane, QWidget* parent);

  void refresh(pane::Overlay kind, const SessionInfo* s, const std::string& background_hex);
  // Fills the terminal's area, except the banner, which keeps to its corner.
  void place();
  pane::Overlay kind() const { return kind_; }

 protected:
  bool event(QEvent* e) override;
  void paintEvent(class QPaintEvent* e) override;

 private:
  void fade_in();

  TerminalPaneView& pane_;
  OverlayContent* content_ = nullptr;
  pane::Overlay kind_ = pane::Overlay::None;
  std::optional<std::uint32_t> id_;
  std::optional<std::string> failure_code_, failure_message_;
  // What the failure card was made with besides its record: its host as shown, the language.
  std::optional<pane::FailureHostFace> failure_face_;
  std::optional<UiLanguage> failure_language_;
  QColor background_;
};

}  // namespace pane_detail
}  // namespace quarrin::app
