#pragma once
// The program's preferences: QSettings("Quarrin", "Quarrin") in its native format, the INI file
// $XDG_CONFIG_HOME/Quarrin/Quarrin.conf (~/.config/Quarrin/Quarrin.conf without the variable).
// Data values are stored as byte arrays, texts as texts, flags as "true"/"false". A file (or its
// lock) that is a FIFO, a device, a directory or a socket is never opened: the values live in
// memory for the run, shared by the stores of that file, and the refusal is noted
// (own_files.hpp). A link to a regular file is followed.
#include <filesystem>
#include <memory>
#include <optional>

#include "quarrin/app/settings_file/settings_store.hpp"

class QSettings;

namespace quarrin::app {

class SettingsFile final : public SettingsStore {
 public:
  // The application's file; or, for tests, an INI file of the caller's.
  SettingsFile();
  explicit SettingsFile(const std::filesystem::path& ini_file);
  ~SettingsFile() override;
  // Writes what any of the application's stores still holds in memory to the file (before an
  // exit that skips the stores' own ends).
  static void flush_all();

  std::optional<std::string> data(std::string_view key) const override;
  std::optional<std::string> string(std::string_view key) const override;
  std::optional<bool> boolean(std::string_view key) const override;
  void set_data(std::string_view key, std::string_view bytes) override;
  void set_string(std::string_view key, std::string_view value) override;
  void set_boolean(std::string_view key, bool value) override;
  void remove(std::string_view key) override;

  // Where the values live.
  std::filesystem::path file() const;

 private:
  std::filesystem::path path_;
  std::unique_ptr<QSettings> settings_;
  SettingsStore* fallback_ = nullptr;  // the run's stand-in of a file that cannot be used
};

}  // namespace quarrin::app
