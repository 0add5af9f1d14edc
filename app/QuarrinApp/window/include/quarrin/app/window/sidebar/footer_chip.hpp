#pragma once
// The sidebar footer's painted chips.
#include <QAbstractButton>
#include <cstdint>

namespace quarrin::app {

// A painted button of the second row: MCP ("✦ MCP" and a dot at its right end) or Audit (its
// symbol, "Audit" and a crimson count).
class FooterChip : public QAbstractButton {
 public:
  enum class Kind { Mcp, Audit };
  FooterChip(Kind kind, QWidget* parent);
  void set_state(bool mcp_running, std::int64_t alerts);
  QSize sizeHint() const override;
  bool mcp_running() const noexcept { return running_; }
  std::int64_t alerts() const noexcept { return alerts_; }

 protected:
  void paintEvent(class QPaintEvent* e) override;

 private:
  Kind kind_;
  bool running_ = false;
  std::int64_t alerts_ = 0;
};

}  // namespace quarrin::app
