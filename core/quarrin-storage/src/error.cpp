/*
 * Builds the storage layer's exceptions and maps them to protocol error codes. Each factory fixes
 * a kind, composes the message and keeps the raw parts beside it, so callers can read the cause
 * without parsing text. The kind, with the SQLite codes for SQLite failures, later decides what
 * `wire_code` answers.
 */
#include "quarrin/storage/error.hpp"

#include <utility>

#include "quarrin/base/person_text.hpp"

namespace quarrin::storage {

// `what()` carries the text as shown to the person, while `english_` keeps the English wording of
// the same message.
StorageError::StorageError(StorageErrorKind kind, text::PersonText text, std::string detail, std::string subject,
                           std::optional<int> primary, std::optional<int> extended, std::int64_t version)
    : std::runtime_error(text.shown()),
      kind_(kind),
      english_(text.english()),
      detail_(std::move(detail)),
      subject_(std::move(subject)),
      primary_(primary),
      extended_(extended),
      version_(version) {}

StorageError StorageError::sqlite(std::string detail, std::optional<int> primary, std::optional<int> extended) {
  // Braced initializers run left to right, so the message copies `detail` before the move empties
  // it. With parentheses that order would not be guaranteed.
  return {StorageErrorKind::Sqlite, "sqlite error: " + detail, std::move(detail), {}, primary, extended};
}
StorageError StorageError::io(std::string detail) {
  return {StorageErrorKind::Io, "io error: " + detail, std::move(detail)};
}
StorageError StorageError::json(std::string detail) {
  return {StorageErrorKind::Json, "json serialization error: " + detail, std::move(detail)};
}
StorageError StorageError::connection_broken() {
  return {
      StorageErrorKind::ConnectionBroken, "storage connection left unusable by an operation that failed midway", {}};
}
StorageError StorageError::host_not_found(std::string id) {
  return {StorageErrorKind::HostNotFound, text::both("host not found: ", "找不到主机：") + id, id};
}
StorageError StorageError::folder_not_found(std::string id) {
  return {StorageErrorKind::FolderNotFound, text::both("folder not found: ", "找不到文件夹：") + id, id};
}
StorageError StorageError::invalid_input(text::PersonText detail) {
  // `detail` is joined while still a `PersonText`, so its English wording survives in the message;
  // the stored detail keeps just the shown one.
  return {StorageErrorKind::InvalidInput, text::both("invalid input: ", "输入无效：") + detail, detail.shown()};
}
StorageError StorageError::jump_host_cycle(std::string id) {
  return {StorageErrorKind::JumpHostCycle,
          text::both("jump host cycle detected involving host '", "检测到跳板机循环，涉及主机 '") + id + "'", id};
}
StorageError StorageError::folder_cycle(std::string id) {
  return {StorageErrorKind::FolderCycle,
          text::both("folder cycle detected involving folder '", "检测到文件夹循环，涉及文件夹 '") + id + "'", id};
}
// The bad value becomes the detail and the column the subject: an audit row with exit code
// 3000000000 reads "corrupted database value in column 'exit_code': 3000000000".
StorageError StorageError::corrupt_value(std::string column, std::string value) {
  std::string text = "corrupted database value in column '" + column + "': " + value;
  return {StorageErrorKind::CorruptValue, std::move(text), std::move(value), std::move(column)};
}
StorageError StorageError::migration(std::int64_t version, std::string name, const StorageError& failure) {
  // Takes the failure's bare detail, not its `what()`, so a prefix such as "sqlite error: " is not
  // nested.
  std::string text = "migration v" + std::to_string(version) + " (" + name + ") failed: " + failure.detail();
  return {StorageErrorKind::Migration,    std::move(text), failure.detail(), std::move(name), failure.sqlite_code(),
          failure.sqlite_extended_code(), version};
}

namespace {
constexpr int kSqliteConstraint = 19;
// Extended codes hold the primary code in their low byte: 1555 is 6 * 256 + 19, and 2067 is 8 *
// 256 + 19.
constexpr int kSqliteConstraintPrimaryKey = 1555;
constexpr int kSqliteConstraintUnique = 2067;
}  // namespace

protocol::TovanErrorCode StorageError::wire_code() const noexcept {
  using Code = protocol::TovanErrorCode;
  switch (kind_) {
    case StorageErrorKind::Sqlite:
      // Must come before the primary test, since a duplicate key also has primary code 19. An
      // absent code equals neither constant and falls through to `InternalError`.
      if (extended_ == kSqliteConstraintPrimaryKey || extended_ == kSqliteConstraintUnique) return Code::AlreadyExists;
      if (primary_ == kSqliteConstraint) return Code::InvalidParams;
      return Code::InternalError;
    case StorageErrorKind::HostNotFound: return Code::HostNotFound;
    case StorageErrorKind::FolderNotFound: return Code::FolderNotFound;
    case StorageErrorKind::InvalidInput:
    case StorageErrorKind::JumpHostCycle:
    case StorageErrorKind::FolderCycle: return Code::InvalidParams;
    // Migration failures land here too, even when the SQLite codes they carry name a constraint.
    default: return Code::InternalError;
  }
}

}  // namespace quarrin::storage
