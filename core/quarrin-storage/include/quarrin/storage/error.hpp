#pragma once
// The one error type of the store. `what()` is the display text the application sees (in its
// language), `english()` the one agents and the audit log read; the RPC router picks an error
// code from `kind()` and, for SQLite failures, from the result codes.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarrin/base/person_text.hpp"
#include "quarrin/protocol/error_code.hpp"

namespace quarrin::storage {

enum class StorageErrorKind : std::uint8_t {
  Sqlite,            // "sqlite error: <detail>"
  Io,                // "io error: <detail>"
  Json,              // "json serialization error: <detail>"
  ConnectionBroken,  // "storage connection left unusable by an operation that failed midway"
  HostNotFound,      // "host not found: <id>"
  FolderNotFound,    // "folder not found: <id>"
  InvalidInput,      // "invalid input: <detail>"
  JumpHostCycle,     // "jump host cycle detected involving host '<id>'"
  FolderCycle,       // "folder cycle detected involving folder '<id>'"
  CorruptValue,      // "corrupted database value in column '<column>': <value>"
  Migration,         // "migration v<n> (<name>) failed: <detail>"
};

class StorageError : public std::runtime_error {
 public:
  // `primary`/`extended`: SQLite's result codes when the failure came from the engine.
  static StorageError sqlite(std::string detail, std::optional<int> primary = std::nullopt,
                             std::optional<int> extended = std::nullopt);
  static StorageError io(std::string detail);
  static StorageError json(std::string detail);
  static StorageError connection_broken();
  static StorageError host_not_found(std::string id);
  static StorageError folder_not_found(std::string id);
  static StorageError invalid_input(text::PersonText detail);
  static StorageError jump_host_cycle(std::string id);
  static StorageError folder_cycle(std::string id);
  static StorageError corrupt_value(std::string column, std::string value);
  static StorageError migration(std::int64_t version, std::string name, const StorageError& sqlite_failure);

  StorageErrorKind kind() const noexcept { return kind_; }
  // The carried value: the id, the description, SQLite's message; for CorruptValue the value.
  const std::string& detail() const noexcept { return detail_; }
  // CorruptValue: the column; Migration: the migration's name.
  const std::string& subject() const noexcept { return subject_; }
  std::optional<int> sqlite_code() const noexcept { return primary_; }
  std::optional<int> sqlite_extended_code() const noexcept { return extended_; }
  std::int64_t migration_version() const noexcept { return version_; }

  // The error kind a caller answers with: already_exists for a primary-key or unique
  // violation (extended codes 1555, 2067), invalid_params for any other constraint failure
  // (primary code 19) and for invalid input and cycles, host_not_found / folder_not_found,
  // internal_error for the rest.
  protocol::TovanErrorCode wire_code() const noexcept;
  // The display text in English.
  const std::string& english() const noexcept { return english_; }

 private:
  StorageError(StorageErrorKind kind, text::PersonText text, std::string detail, std::string subject = {},
               std::optional<int> primary = std::nullopt, std::optional<int> extended = std::nullopt,
               std::int64_t version = 0);

  StorageErrorKind kind_;
  std::string english_;
  std::string detail_;
  std::string subject_;
  std::optional<int> primary_;
  std::optional<int> extended_;
  std::int64_t version_ = 0;
};

}  // namespace quarrin::storage
