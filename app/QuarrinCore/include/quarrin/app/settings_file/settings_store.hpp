#pragma once
// The application's preferences: small values under text keys, kept across runs. One store for
// the whole application (launch policy, sync, updates, language, themes), each part under its own
// keys, written exactly as the part names them. A data value is a byte array (a part's JSON, for
// instance). The program uses the INI file $XDG_CONFIG_HOME/Quarrin/Quarrin.conf (SettingsFile,
// settings_file.hpp); tests use the in-memory store below. Main thread only.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarrin::app {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Each reader gives none when the key is missing or holds a value of another kind.
  virtual std::optional<std::string> data(std::string_view key) const = 0;
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  virtual std::optional<bool> boolean(std::string_view key) const = 0;
  // Each writer stores at once (a crash right after loses nothing).
  virtual void set_data(std::string_view key, std::string_view bytes) = 0;
  virtual void set_string(std::string_view key, std::string_view value) = 0;
  virtual void set_boolean(std::string_view key, bool value) = 0;
  virtual void remove(std::string_view key) = 0;
};

class InMemorySettings final : public SettingsStore {
 public:
  std::optional<std::string> data(std::string_view key) const override;
  std::optional<std::string> string(std::string_view key) const override;
  std::optional<bool> boolean(std::string_view key) const override;
  void set_data(std::string_view key, std::string_view bytes) override;
  void set_string(std::string_view key, std::string_view value) override;
  void set_boolean(std::string_view key, bool value) override;
  void remove(std::string_view key) override;

  // How many writes (sets and removals) it has taken.
  std::size_t writes() const noexcept { return writes_; }

 private:
  struct Bytes {
    std::string bytes;
  };
  using Value = std::variant<Bytes, std::string, bool>;
  std::map<std::string, Value, std::less<>> values_;
  std::size_t writes_ = 0;
};

}  // namespace quarrin::app
