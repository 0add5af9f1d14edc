#pragma once
// The MCP server page: whether the loopback Streamable HTTP endpoint is switched on and running,
// where it listens, which browser origins it lets through, how many AI clients are attached and how
// many saved hosts are opted in, with the switch; below it the credentials card (bearer token,
// socket path, bridge link), the client configuration wizard, and what approvals cover with how an
// agent that runs commands of its own stays under them. As the main window's sheet (Ctrl+Shift+M) it has a header and a
// "Done" button; embedded in the settings window's "AI MCP" tab it has neither.
//
// The view never polls: the status changes when the switch succeeds or a refresh answers. Its port
// field moves the endpoint (and is kept for the daemon's next start); "Pick a Free Port" chooses one
// nothing holds, which is how a port taken by someone else is left behind.
#include <QGroupBox>
#include <QWidget>
#include <cstdint>

class QSpinBox;
class QPushButton;
#include <filesystem>
#include <optional>
#include <string>

#include "quarrin/app/oversight/client_config.hpp"
#include "quarrin/app/oversight/mcp_settings.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace quarrin::app {

class McpBoundaryCard;
class McpCredentialsCard;
class ClientWizardCard;

// The page's own state, read and written by its cards; it lives as long as the view.
struct McpSettingsState {
  oversight::McpClientTarget selected_client = oversight::McpClientTarget::Antigravity;
  bool reveal_token = false;
  std::optional<oversight::McpClientTarget> copied_config;
  bool copied_token = false;
  bool copied_uds = false;
  std::optional<std::string> link_message;
  bool link_error = false;
  bool updating_server = false;
  bool rotating_token = false;
  std::filesystem::path link_path;          // ~/.local/bin/quarrin-mcp
  bool link_current = false;                // it leads to this bridge already: nothing to install
  std::filesystem::path resolved_cli_path;  // what the stdio snippets name
};

class McpSettingsView : public QWidget {
 public:
  McpSettingsView(ViewContext& context, bool embedded_in_settings, QWidget* parent);

  ViewContext& context() const noexcept { return context_; }
  McpSettingsState& state() noexcept { return state_; }
  oversight::McpServerCard server_card() const;
  // The wizard's snippet as it is copied (token unmasked).
  oversight::McpClientConfig active_config() const;
  void refresh();  // redraws every card
  void refresh_status();
  void set_server_enabled(bool enabled);
  // Listens on `port` from now on (switching the server on) and keeps it for the next start.
  void move_to_port(std::uint16_t port);
  void pick_free_port();

  QCheckBox* server_switch() const noexcept { return switch_; }
  QLabel* origins_label() const noexcept { return origins_; }
  McpBoundaryCard* boundary() const noexcept { return boundary_; }
  McpCredentialsCard* credentials() const noexcept { return credentials_; }
  ClientWizardCard* wizard() const noexcept { return wizard_; }

 private:
  QWidget* build_header();
  QGroupBox* build_server_card();
  void open_other_settings(bool hub);

  ViewContext& context_;
  bool embedded_;
  McpSettingsState state_;
  QLabel* status_dot_;
  QLabel* status_title_;
  QLabel* problem_;  // why the endpoint is off while switched on
  QLabel* endpoint_;
  QLabel* clients_;
  QCheckBox* switch_;
  QSpinBox* port_;
  QPushButton* pick_port_;
  QLabel* footer_note_;
  QLabel* opted_in_;
  QLabel* origins_;
  McpBoundaryCard* boundary_;
  McpCredentialsCard* credentials_;
  ClientWizardCard* wizard_;
  Refresher refresher_;
};

// "What Approvals Cover": that approvals bind what comes through MCP and not what a program of the
// user's own can do, and the steps that keep an agent which runs commands of its own under them.
class McpBoundaryCard : public QGroupBox {
 public:
  explicit McpBoundaryCard(McpSettingsView& view);
  void apply();

  QLabel* statement() const noexcept { return statement_; }
  const std::vector<QLabel*>& steps() const noexcept { return steps_; }

 private:
  McpSettingsView& view_;
  QLabel* statement_;
  std::vector<QLabel*> steps_;
};

// "Authentication & Stdio CLI Bridge": the bearer token (masked until revealed; copy; rotate), the
// mcp.sock path (copy) and the button that links ~/.local/bin/quarrin-mcp to the bridge.
class McpCredentialsCard : public QGroupBox {
 public:
  explicit McpCredentialsCard(McpSettingsView& view);
  void apply();
  void rotate_token();
  void install_link();

  QLabel* token_label() const noexcept { return token_; }
  QToolButton* reveal_button() const noexcept { return reveal_; }
  QPushButton* copy_token_button() const noexcept { return copy_token_; }
  QPushButton* rotate_button() const noexcept { return rotate_; }
  QPushButton* link_button() const noexcept { return link_; }
  QLabel* link_message() const noexcept { return link_message_; }

 private:
  McpSettingsView& view_;
  QLabel* token_caption_;
  QLabel* token_;
  QToolButton* reveal_;
  QPushButton* copy_token_;
  QPushButton* rotate_;
  QLabel* socket_caption_;
  QLabel* socket_;
  QPushButton* copy_socket_;
  QPushButton* link_;
  QLabel* link_message_;
};

// "One-Click AI Client Config Wizard": a tab per client, its instruction, the snippet (token
// masked unless revealed) and "Copy Config", which copies the real snippet.
class ClientWizardCard : public QGroupBox {
 public:
  explicit ClientWizardCard(McpSettingsView& view);
  void apply();
  void copy_config();
  void select(oversight::McpClientTarget target);

  QPlainTextEdit* preview() const noexcept { return preview_; }
  QPushButton* copy_button() const noexcept { return copy_; }
  QLabel* instructions() const noexcept { return instructions_; }

 private:
  McpSettingsView& view_;
  std::vector<QPushButton*> tabs_;
  QLabel* instructions_;
  QPlainTextEdit* preview_;
  QPushButton* copy_;
};

}  // namespace quarrin::app
