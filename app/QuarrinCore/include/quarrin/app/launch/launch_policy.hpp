#pragma once
// How the application treats launches from outside: which channels are accepted, whether
// connection files may run shell scripts, whether new targets go through the product's own local
// proxy, whether local commands keep their pane after the program ends, and which hosts are
// trusted. The store keeps the switches in the settings (one JSON data value under
// "quarrin.external_launch.settings") and makes the trust decision: a trusted request runs at
// once, every other waits for the user's confirmation.
//
// Trusted entries are exact hosts ("db1.corp", "10.0.0.5", "fe80::1") or "*." patterns covering
// the names below a suffix; an entry equal to a public suffix, a bare "*", and a pattern over a
// single label, an IP address or a public suffix are refused. Main thread only; other threads get
// copies of the switches from the observers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/launch_input/launch_request.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

struct ExternalLaunchSettings {
  bool enable_external_url_launch = true;
  bool enable_jump_server_direct = true;
  bool enable_command_script_files = false;
  bool auto_match_saved_hosts = true;
  bool use_tovan_proxy_by_default = false;
  bool hold_local_command_on_exit = true;
  std::vector<std::string> trusted_domains{};

  friend bool operator==(const ExternalLaunchSettings&, const ExternalLaunchSettings&) = default;
};

// The stored form: a JSON object with the seven snake_case keys. Reading gives none for anything
// that is not such an object or holds a value of the wrong kind; missing keys take their defaults.
std::string encode_launch_settings(const ExternalLaunchSettings& settings);
std::optional<ExternalLaunchSettings> decode_launch_settings(std::string_view bytes);

class ExternalLaunchPolicyStore {
 public:
  static constexpr std::string_view kStorageKey = "quarrin.external_launch.settings";

  // Loads the stored settings (the defaults when there are none or they do not read); writes
  // nothing.
  explicit ExternalLaunchPolicyStore(std::shared_ptr<SettingsStore> defaults,
                                     std::string storage_key = std::string(kStorageKey));

  const ExternalLaunchSettings& settings() const noexcept { return settings_; }
  // Stored at once when it differs from the current settings; observers told after.
  void set_settings(ExternalLaunchSettings settings);
  void save();
  // Called with each new value (not the present one).
  Subscription observe(std::function<void(const ExternalLaunchSettings&)> handler) {
    return changed_.connect(std::move(handler));
  }

  bool is_trusted(const ExternalLaunchRequest& request) const;
  // The normalised entry (also when it was there already), or none when the text is not one.
  std::optional<std::string> add_trusted_domain(std::string_view text);
  // Removes entries equal to the text, to it trimmed, or normalising the same.
  void remove_trusted_domain(std::string_view text);

  // Trimmed, lower-cased, one pair of brackets and every trailing '.' removed.
  static std::string normalize_candidate_host(std::string_view text);
  static std::optional<std::string> normalize_trusted_entry(std::string_view text);
  static bool is_ipv4_literal(std::string_view text);
  static bool is_public_suffix(std::string_view normalized);

 private:
  bool matches_any_trusted_entry(std::string_view host) const;

  std::shared_ptr<SettingsStore> defaults_;
  std::string storage_key_;
  ExternalLaunchSettings settings_;
  Signal<ExternalLaunchSettings> changed_;
};

}  // namespace quarrin::app
