#pragma once
// Where self-update stands: the one value every update view follows. Plain C++.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quarrin/app/update/errors.hpp"
#include "quarrin/app/update/evaluator.hpp"
#include "quarrin/app/update/update_kind.hpp"

namespace quarrin::app::update {

struct UpdateState {
  using Kind = UpdateKind;
  Kind kind = Kind::Idle;
  std::optional<UpdateAvailableInfo> info{};        // Available ... Installing; Error: the release concerned
  std::optional<UpdateManifest> manifest{};         // UpToDate, ComingSoon, IncompatibleSystem
  std::string current_version{}, latest_version{};  // UpToDate, as text
  std::optional<std::string> platform_key{};        // ComingSoon, IncompatibleSystem
  std::optional<UpdateAsset> asset{};               // ComingSoon
  std::string required_min_os{}, current_os{};      // IncompatibleSystem
  std::int64_t bytes_received = 0;                  // Downloading
  std::optional<std::int64_t> total_bytes{};        // Downloading
  std::filesystem::path downloaded_file{};          // ReadyToInstall
  std::string verified_sha256{};                    // ReadyToInstall
  bool signature_verified = false;                  // ReadyToInstall: a trusted release key signed it
  std::optional<UpdateError> error{};               // Error
  std::optional<std::string> download_page_url{};   // Error

  static UpdateState idle() { return {}; }
  static UpdateState checking() { return {Kind::Checking}; }
  static UpdateState available(UpdateAvailableInfo info);
  static UpdateState failed(UpdateError error, std::optional<UpdateAvailableInfo> release,
                            std::optional<std::string> download_page);

  // Available, downloading, verifying, ready to install or installing.
  bool has_actionable_update() const noexcept;
  bool is_busy() const noexcept;
  // The release of those five; none otherwise (an error's release is read from `info`).
  const UpdateAvailableInfo* available_info() const noexcept;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

}  // namespace quarrin::app::update
