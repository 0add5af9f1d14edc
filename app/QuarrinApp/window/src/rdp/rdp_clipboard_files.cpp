/*
 * Offers files from a remote RDP clipboard to local applications and fetches a file only when its
 * path is asked for. A request for one of the two file-list formats makes the MIME object ask the
 * offer for each entry's local path, which runs the fetch or reuses an earlier result. Failed
 * transfers are kept per entry and put into one notice after the loop. The offer's flags and maps
 * are guarded by its mutex, which is released around the fetch.
 */
#include "quarrin/app/window/rdp/rdp_clipboard_files.hpp"

#include <QByteArray>
#include <QUrl>
#include <QVariant>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "quarrin/app/rdp/remote_paste.hpp"

namespace quarrin::app {

namespace {

const QString kUriList = QStringLiteral("text/uri-list");
const QString kGnomeFiles = QStringLiteral("x-special/gnome-copied-files");
const QString kPlainText = QStringLiteral("text/plain");

std::optional<std::string> resolved(const std::string& path) {
  char out[PATH_MAX];
  if (realpath(path.c_str(), out) == nullptr) return std::nullopt;
  return std::string(out);
}

// Errors after which no entry of the offer can come any more.
bool stalls_the_offer(std::string error) {
  std::transform(error.begin(), error.end(), error.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"timed out", "not connected", "expired", "aborted"}) {
    if (error.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> RdpRemoteFileOffer::local_path(std::uint32_t top_index) {
  {
    std::lock_guard lock(mu_);
    if (invalidated_ || aborted_ || !fetch) return std::nullopt;
    if (auto it = cached_.find(top_index); it != cached_.end()) {
      // A cached file may have been deleted since; then it is fetched again.
      std::error_code ec;
      if (std::filesystem::exists(it->second, ec)) return it->second;
    }
  }
  // The lock is not held here, so invalidate() does not have to wait for a transfer; that is why
  // invalidated_ is tested again below.
  const RdpClipboardFileReadyPayload ready = fetch(*this, top_index);
  std::lock_guard lock(mu_);
  if (invalidated_) return std::nullopt;
  // A NUL inside the path would cut it short in c_str(), and realpath would resolve a different
  // path.
  if (!ready.ok || ready.local_path.empty() || ready.local_path.find('\0') != std::string::npos) {
    // After a stalling error the remaining entries return at once instead of each waiting for its
    // own timeout.
    if (stalls_the_offer(ready.error)) aborted_ = true;
    failed_[top_index] = ready.error.empty() ? "Clipboard file transfer failed" : ready.error;
    return std::nullopt;
  }
  failed_.erase(top_index);
  // Only a path inside the offer's own folder, also after links are resolved.
  const auto path = resolved(ready.local_path);
  auto folder = resolved(dest_dir);
  if (!path || !folder) return std::nullopt;
  // Without the slash, a folder /tmp/a would also match /tmp/ab/x.
  if (folder->back() != '/') *folder += '/';
  if (path->compare(0, folder->size(), *folder) != 0) return std::nullopt;
  cached_[top_index] = *path;
  return *path;
}

std::optional<std::string> RdpRemoteFileOffer::failure(std::uint32_t top_index) const {
  std::lock_guard lock(mu_);
  auto it = failed_.find(top_index);
  if (it == failed_.end()) return std::nullopt;
  return it->second;
}

void RdpRemoteFileOffer::tell_what_was_left_out() {
  remote_paste::Outcome outcome;
  outcome.listed = listed;
  outcome.offered = offered;
  for (const auto& e : entries)
    if (auto why = failure(e.index)) outcome.failed.push_back({e.name, std::move(*why)});
  const auto text = remote_paste::notice(outcome);
  if (!text || !tell) return;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    // One paste may ask for both file-list formats; the same text within 5 seconds is told once.
    if (*text == last_told_ && now - told_at_ < std::chrono::seconds(5)) return;
    last_told_ = *text;
    told_at_ = now;
  }
  // Called without the lock, so the callback may use the offer without a deadlock.
  tell(*text);
}

void RdpRemoteFileOffer::invalidate() {
  std::lock_guard lock(mu_);
  invalidated_ = true;
}

bool RdpRemoteFileOffer::invalidated() const {
  std::lock_guard lock(mu_);
  return invalidated_;
}

bool RdpRemoteFileOffer::aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

RdpRemoteFilesMimeData::RdpRemoteFilesMimeData(std::shared_ptr<RdpRemoteFileOffer> offer) : offer_(std::move(offer)) {}

QStringList RdpRemoteFilesMimeData::formats() const {
  return {kUriList, kGnomeFiles, kPlainText, QString::fromLatin1(kRdpRemoteFilesMimeType)};
}

bool RdpRemoteFilesMimeData::hasFormat(const QString& mime_type) const { return formats().contains(mime_type); }

QVariant RdpRemoteFilesMimeData::retrieveData(const QString& mime_type, QMetaType) const {
  // The marker answers even for a withdrawn offer: the canvas must still know not to send it back.
  if (mime_type == QLatin1String(kRdpRemoteFilesMimeType)) return QByteArray(1, '\x01');
  if (!offer_ || offer_->invalidated()) return {};
  // The names are known already, so a request for plain text starts no transfer.
  if (mime_type == kPlainText) {
    QStringList names;
    for (const auto& e : offer_->entries) names << QString::fromStdString(e.name);
    return names.join(QLatin1Char('\n'));
  }
  if (mime_type != kUriList && mime_type != kGnomeFiles) return {};
  QList<QByteArray> urls;
  for (const auto& e : offer_->entries) {
    if (const auto path = offer_->local_path(e.index)) {
      urls << QUrl::fromLocalFile(QString::fromStdString(*path)).toEncoded();
    }
  }
  offer_->tell_what_was_left_out();
  if (urls.isEmpty()) return {};
  // The first line names the operation and the URLs follow, one per line: two files give three
  // lines.
  if (mime_type == kGnomeFiles) return QByteArray("copy\n") + urls.join('\n');
  // Each line of text/uri-list ends in CR LF, the last one too.
  return urls.join("\r\n") + "\r\n";
}

}  // namespace quarrin::app
