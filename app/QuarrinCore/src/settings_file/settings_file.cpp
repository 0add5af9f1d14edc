#include "quarrin/app/settings_file/settings_file.hpp"

#include <QByteArray>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QVariant>
#include <map>

#include "quarrin/app/settings_file/own_files.hpp"

namespace quarrin::app {

namespace {

QString key_of(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

// Where QSettings("Quarrin", "Quarrin") keeps the user's values in its native format.
std::filesystem::path application_file() {
  return std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString()) /
         "Quarrin" / "Quarrin.conf";
}

// The values of a file that could not be used, for this run: every store of that file shares them.
InMemorySettings& stand_in(const std::filesystem::path& file) {
  static std::map<std::filesystem::path, InMemorySettings> by_file;
  return by_file[file];
}

// Whether QSettings may have the file: neither it nor the lock QSettings takes beside it to write
// is something it would wait on or read without end. Otherwise the refusal is noted.
bool usable(const std::filesystem::path& file) {
  for (const auto& path : {file, std::filesystem::path(file.string() + ".lock")}) {
    if (const auto mode = own_files::foreign_kind(path)) {
      own_files::refuse({own_files::Role::Settings, path, *mode});
      return false;
    }
  }
  return true;
}

}  // namespace

SettingsFile::SettingsFile() : path_(application_file()) {
  if (usable(path_))
    settings_ = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quarrin"),
                                            QStringLiteral("Quarrin"));
  else
    fallback_ = &stand_in(path_);
}

SettingsFile::SettingsFile(const std::filesystem::path& ini_file) : path_(ini_file) {
  if (usable(path_))
    settings_ = std::make_unique<QSettings>(QString::fromStdString(ini_file.string()), QSettings::IniFormat);
  else
    fallback_ = &stand_in(path_);
}

SettingsFile::~SettingsFile() = default;

void SettingsFile::flush_all() {
  if (!usable(application_file())) return;
  // Stores of one file share its pending changes inside the process; syncing one writes them.
  QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quarrin"), QStringLiteral("Quarrin")).sync();
}

std::optional<std::string> SettingsFile::data(std::string_view key) const {
  if (fallback_) return fallback_->data(key);
  const QVariant v = settings_->value(key_of(key));
  if (v.typeId() != QMetaType::QByteArray) return std::nullopt;
  const QByteArray bytes = v.toByteArray();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::optional<std::string> SettingsFile::string(std::string_view key) const {
  if (fallback_) return fallback_->string(key);
  const QVariant v = settings_->value(key_of(key));
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString().toStdString();
}

std::optional<bool> SettingsFile::boolean(std::string_view key) const {
  if (fallback_) return fallback_->boolean(key);
  const QVariant v = settings_->value(key_of(key));
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  // Read back from the file, a flag is the text "true" or "false".
  if (v.typeId() == QMetaType::QString) {
    if (v.toString() == QStringLiteral("true")) return true;
    if (v.toString() == QStringLiteral("false")) return false;
  }
  return std::nullopt;
}

void SettingsFile::set_data(std::string_view key, std::string_view bytes) {
  if (fallback_) return fallback_->set_data(key, bytes);
  settings_->setValue(key_of(key), QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  settings_->sync();
}

void SettingsFile::set_string(std::string_view key, std::string_view value) {
  if (fallback_) return fallback_->set_string(key, value);
  settings_->setValue(key_of(key), key_of(value));
  settings_->sync();
}

void SettingsFile::set_boolean(std::string_view key, bool value) {
  if (fallback_) return fallback_->set_boolean(key, value);
  settings_->setValue(key_of(key), value);
  settings_->sync();
}

void SettingsFile::remove(std::string_view key) {
  if (fallback_) return fallback_->remove(key);
  settings_->remove(key_of(key));
  settings_->sync();
}

std::filesystem::path SettingsFile::file() const {
  return settings_ ? std::filesystem::path(settings_->fileName().toStdString()) : path_;
}

}  // namespace quarrin::app
