#pragma once
// A layout for one child that lets it take its natural height up to a cap (popovers, the quick
// switcher, the quick-command bars): content that needs less keeps its own height, content that
// needs more is held to the cap. Further children are neither measured nor placed. A scroll area
// as the child is measured by its content, so it grows with it until the cap and scrolls beyond.
// The measuring rule is quarrin/app/brand/formatters.hpp's CappedHeight.
#include <QLayout>
#include <optional>
#include <vector>

namespace quarrin::app {

class CappedHeightLayout : public QLayout {
 public:
  explicit CappedHeightLayout(double max_height, QWidget* parent = nullptr);
  ~CappedHeightLayout() override;

  void set_max_height(double max_height);
  double max_height() const noexcept { return max_height_; }

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  Qt::Orientations expandingDirections() const override { return {}; }
  void setGeometry(const QRect& rect) override;

 private:
  QSize fit(std::optional<int> width) const;
  double max_height_;
  std::vector<QLayoutItem*> items_;
};

}  // namespace quarrin::app
