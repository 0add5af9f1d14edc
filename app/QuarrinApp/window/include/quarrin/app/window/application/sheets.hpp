#pragma once
// Every modal sheet of the main window, presented in one place. Other views raise a flag or set a
// target of the workspace state; the coordinator shows the sheet (a dialog modal to the main
// window) and writes the flag or target back when the sheet closes. Sheets keyed by a target's id
// stay while the id stays and are presented again for another id.
//
// The SSH configuration import is its own dialog (ssh_config_import_sheet.hpp); the audit log
// (960 x 620) and the MCP settings (720 x 640) show their views in a sheet; the other sheets'
// contents (settings, host editor, ...) are later issues' views and until they exist each sheet
// says what it will hold. The host-key sheet is complete: the
// store asks it whenever an SSH server shows a key it does not know, or a changed one.
#include <QDialog>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarrin/app/store/engines.hpp"
#include "quarrin/app/sync/route_notices.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

class ExternalLaunchCoordinator;

class SheetCoordinator : public QObject {
 public:
  SheetCoordinator(ViewContext& context, QWidget* window);
  // The sheets of one popped-out RDP session on its own window: its certificate prompt, its
  // reconnect's credential prompt and the host editor opened from its pane, while it is
  // detached; the main window's coordinator leaves exactly those out. A sheet shown here brings
  // the window forward.
  SheetCoordinator(ViewContext& context, QWidget* window, std::uint32_t external_session);
  ~SheetCoordinator() override;
  // The sheets on screen, by their slot name, for tests.
  std::vector<std::string> shown() const;
  // The Launch Guard: the head of the coordinator's confirmation queue, a fresh sheet per request.
  void attach_launch_guard(ExternalLaunchCoordinator& launches);

 private:
  struct Slot {
    std::string name;
    std::function<std::optional<std::string>()> key;  // none: not shown; else the sheet's identity
    std::function<std::string()> title;
    std::function<void()> dismissed;  // the user closed it
    bool counts_as_local = false;     // raises the local sheet count while shown
    bool asks = false;                // a question from outside: takes the keyboard when it comes
    // A sheet that is its own dialog; else `content`, the sheet's own view at a fixed size; neither
    // (or `make` giving none): the placeholder of a later version.
    std::function<QDialog*()> make;
    std::function<QWidget*(QDialog* sheet)> content;
    QSize size;
    QPointer<QDialog> dialog;
    std::string shown_key;
  };
  void apply();
  void open(Slot& slot, const std::string& key);
  void add_session_slots();
  ViewContext& context_;
  QWidget* window_;
  std::optional<std::uint32_t> external_session_;
  ExternalLaunchCoordinator* launches_ = nullptr;
  std::vector<std::unique_ptr<Slot>> slots_;
  bool closing_ = false;
  Refresher refresher_;
};

// The operator's decision on an SSH server key: host, port, key type and fingerprint, a changed
// key shown as a warning with the key it replaces. "Trust and Connect" accepts; closing or
// "Refuse" refuses; the store refuses by itself when the daemon stops waiting.
class HostKeySheet final : public HostKeyPrompt {
 public:
  HostKeySheet(ViewContext& context, QWidget* window);
  boost::asio::awaitable<bool> confirm_host_key(HostKeyQuestion question) override;

 private:
  ViewContext& context_;
  QPointer<QWidget> window_;
};

// The password of an unsaved target's login, asked when the ssh-agent and the user's keys were not
// accepted: it names user@host:port, hides what is typed and, when the server refused the last
// answer, says "Permission denied, please try again"; for a saved host whose keyring cannot give
// the password it says so and, where a keyring exists, offers "Remember in keyring". "Log In"
// answers, closing or "Cancel" refuses; the store withdraws it when the daemon stops waiting. The
// typed text leaves the field at once and lives only in wiping memory, for that one login.
class LoginPasswordSheet final : public LoginPasswordPrompt {
 public:
  LoginPasswordSheet(ViewContext& context, QWidget* window);
  boost::asio::awaitable<std::optional<PasswordAnswer>> ask_password(PasswordQuestion question) override;

 private:
  ViewContext& context_;
  QPointer<QWidget> window_;
};

// The first connect of a saved host whose route another device changed: it names the new way of
// each host on the way (the jump host and its address, or the address), as plain text. "Connect"
// goes on; closing or "Cancel" leaves it unconnected.
class RouteNoticeSheet final : public RouteNoticePrompt {
 public:
  RouteNoticeSheet(ViewContext& context, QWidget* window);
  boost::asio::awaitable<bool> confirm_route(RouteNoticeQuestion question) override;

 private:
  ViewContext& context_;
  QPointer<QWidget> window_;
};

}  // namespace quarrin::app
