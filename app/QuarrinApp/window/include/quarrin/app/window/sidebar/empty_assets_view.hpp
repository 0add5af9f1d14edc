#pragma once
// The sidebar list's empty state.
#include <QWidget>

#include "quarrin/app/window/workspace/view_context.hpp"

class QPushButton;

namespace quarrin::app {

// What the list shows when nothing is saved: "No Hosts Yet", what to do, "Add Host" and
// "Import SSH".
class EmptyAssetsView : public QWidget {
 public:
  EmptyAssetsView(ViewContext& context, QWidget* parent);
  QPushButton* add_host_button() const noexcept { return add_; }
  QPushButton* import_button() const noexcept { return import_; }

 private:
  QPushButton* add_;
  QPushButton* import_;
};

}  // namespace quarrin::app
