#pragma once
// The Device Sync page of the settings (also a sheet of its own).
#include <QWidget>
#include <functional>
#include <memory>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QLineEdit;
class QScrollArea;

namespace quarrin::app {

class SyncPassphraseForm;

// The Device Sync page: the sync engine's switch, transport and folder, what syncs, the last merge
// and the passphrase that seals synced credentials (kept only in the keyring).
class DeviceSyncPage : public QWidget {
 public:
  DeviceSyncPage(ViewContext& context, bool embedded_in_settings, std::function<void()> dismiss, QWidget* parent);
  ~DeviceSyncPage() override;

 protected:
  void hideEvent(class QHideEvent* e) override;

 private:
  void build();
  void choose_folder();
  void sync_now();

  ViewContext& context_;
  bool embedded_;
  std::function<void()> dismiss_;
  std::unique_ptr<SyncPassphraseForm> form_;
  QWidget* body_ = nullptr;
  class QScrollArea* scroll_ = nullptr;
  QLineEdit* passphrase_ = nullptr;
  QLineEdit* confirmation_ = nullptr;
  Refresher refresher_;
};

}  // namespace quarrin::app
