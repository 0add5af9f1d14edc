#pragma once
// The import sheet's state and work, without its widgets: the configuration file's path, the
// editor text with its preview, the switch between importing the file and importing the text, the
// outcome lines, and the loads and the import themselves.
//
// A load reads the file and builds its preview on the background runtime and hands the result
// back to the main thread, where it applies only while it is the newest load (each load takes a
// new number; an older one that finishes later is dropped). Only regular files up to the daemon's
// own import limit are read: anything else (a directory, a FIFO, a device, a larger file, text
// that is not UTF-8) fails at once like an unreadable file. The sheet's own load (Reload, Choose
// File...) is cancelled by the next one and by the sheet going; the first load when the sheet
// opens is only overtaken. The import goes through the store: the path (its "~" expanded) while
// the custom-text box is off, the editor's text while it is on. Main thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/sidebar/ssh_config_preview.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {
class AppStore;
class WorkspaceUIState;
class LanguageStore;
}  // namespace quarrin::app

namespace quarrin::app::import {

// The system's file panel, as the window supplies it: a file (never a folder), hidden files shown,
// starting in a folder. `done` gets the chosen path, or none when the user cancels.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  virtual void choose_file(const std::string& title, const std::string& start_folder,
                           std::function<void(std::optional<std::string>)> done) = 0;
};

struct ConfigFile {
  std::string content;
  std::vector<PreviewHostEntry> entries;
};
// The file at `path` as UTF-8 text with its preview; throws std::runtime_error with the reason
// ("not a regular file", "larger than 4194304 bytes", "invalid utf-8 ...", or the system's) for
// anything else. Never waits on a FIFO or a device.
ConfigFile read_config_file(const std::string& path, std::size_t limit, const std::string& login_name);

// The toast of an import: how many hosts came in and the first few of their names ("Imported 6
// host(s) from SSH config: web, db, ci and 3 more").
std::string imported_toast(const std::vector<HostItem>& hosts);

class SshConfigImport {
 public:
  static constexpr std::chrono::milliseconds kToastDuration = std::chrono::seconds(3);

  // `home` is the user's home folder; the default path is its ".ssh/config".
  SshConfigImport(AppStore& store, WorkspaceUIState& ui, const LanguageStore& language, std::string home,
                  std::string login_name);
  ~SshConfigImport();
  SshConfigImport(const SshConfigImport&) = delete;
  SshConfigImport& operator=(const SshConfigImport&) = delete;

  // After any change of what the sheet shows.
  Signal<> changed;
  // After an import that brought hosts in: the sheet has done its work and closes itself (the
  // toast says what came in). Nothing follows on the model in the same turn.
  Signal<> imported;
  // What reads a file on the background runtime (read_config_file with the daemon's limit); tests
  // put a slower one in.
  std::function<ConfigFile(const std::string& path)> reader;

  const std::string& source_path() const noexcept { return source_path_; }
  const std::string& raw_config_text() const noexcept { return raw_config_text_; }
  const std::vector<PreviewHostEntry>& preview_entries() const noexcept { return preview_entries_; }
  bool use_custom_text() const noexcept { return use_custom_text_; }
  bool is_importing() const noexcept { return is_importing_; }
  const std::vector<HostItem>& imported_hosts() const noexcept { return imported_hosts_; }
  const std::optional<std::string>& error_message() const noexcept { return error_message_; }
  std::uint64_t load_generation() const noexcept { return load_generation_; }
  bool can_import() const;
  const std::string& home() const noexcept { return home_; }

  // What the view's fields write back.
  void set_source_path(std::string path);
  void set_use_custom_text(bool on);
  // The editor's text: a text other than the last one previewed is previewed at once.
  void set_raw_config_text(std::string text);

  // The first load, when the sheet opens (not cancelled by the next load, only overtaken).
  void appear();
  // Reload: the stored load is cancelled, and the current path loads.
  void trigger_file_load();
  // Choose File...: a picked file becomes the path, the custom-text box goes off, and it loads.
  void browse(FilePicker& picker);
  void perform_import();

  // Loads in flight (for tests that wait for them).
  int running_loads() const noexcept { return *running_loads_; }

 private:
  // Counts a load from its start until its frame goes (also one cancelled before it ran).
  struct LoadCount {
    std::shared_ptr<int> n;
    explicit LoadCount(std::shared_ptr<int> c);
    LoadCount(LoadCount&&) noexcept = default;
    ~LoadCount();
  };
  boost::asio::awaitable<void> load_from_file(std::string path, LoadCount count);
  std::string expanded(const std::string& path) const;

  AppStore& store_;
  WorkspaceUIState& ui_;
  const LanguageStore& language_;
  std::string home_;
  std::string login_name_;
  std::string source_path_;
  std::string raw_config_text_;
  std::vector<PreviewHostEntry> preview_entries_;
  std::string last_parsed_config_text_;
  bool use_custom_text_ = false;
  bool is_importing_ = false;
  std::vector<HostItem> imported_hosts_;
  std::optional<std::string> error_message_;
  std::uint64_t load_generation_ = 0;
  std::shared_ptr<int> running_loads_ = std::make_shared<int>(0);
  std::optional<TaskHandle> load_task_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // gone with the sheet
  // The import is the store's and outlives the sheet (its toast still shows); loads are the
  // sheet's and end with it.
  std::unique_ptr<LifetimeGuard> loads_;
};

}  // namespace quarrin::app::import
