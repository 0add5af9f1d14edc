#include "quarrin/app/settings_file/settings_file.hpp"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>

namespace quarrin::app {

namespace {

QString key_of(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

}  // namespace

SettingsFile::SettingsFile()
    : settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quarrin"),
                                            QStringLiteral("Quarrin"))) {}

SettingsFile::SettingsFile(const std::filesystem::path& ini_file)
    : settings_(std::make_unique<QSettings>(QString::fromStdString(ini_file.string()), QSettings::IniFormat)) {}

SettingsFile::~SettingsFile() = default;

void SettingsFile::flush_all() {
  // Stores of one file share its pending changes inside the process; syncing one writes them.
  QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quarrin"), QStringLiteral("Quarrin")).sync();
}

std::optional<std::string> SettingsFile::data(std::string_view key) const {
  const QVariant v = settings_->value(key_of(key));
  if (v.typeId() != QMetaType::QByteArray) return std::nullopt;
  const QByteArray bytes = v.toByteArray();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::optional<std::string> SettingsFile::string(std::string_view key) const {
  const QVariant v = settings_->value(key_of(key));
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString().toStdString();
}

std::optional<bool> SettingsFile::boolean(std::string_view key) const {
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
  settings_->setValue(key_of(key), QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  settings_->sync();
}

void SettingsFile::set_string(std::string_view key, std::string_view value) {
  settings_->setValue(key_of(key), key_of(value));
  settings_->sync();
}

void SettingsFile::set_boolean(std::string_view key, bool value) {
  settings_->setValue(key_of(key), value);
  settings_->sync();
}

void SettingsFile::remove(std::string_view key) {
  settings_->remove(key_of(key));
  settings_->sync();
}

std::filesystem::path SettingsFile::file() const { return settings_->fileName().toStdString(); }

}  // namespace quarrin::app
