// The bridge's file operations on peer hosts: listings (with the directory the peer reported
// kept per host), status, reads, writes, uploads and downloads over a pooled link, their
// failures as SshErrors, and the listing entries the file panel may use as local names.
#include "lanthe_bridge.hpp"
#include "peer_errors.hpp"
#include "quarrin/lanthe/pool.hpp"

namespace quarrin::daemon {

namespace {

using ssh::SshError;
using ssh::SshException;

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

bool is_drive_root_name(std::string_view name) {
  const bool letter = !name.empty() && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return letter && (name.substr(1) == ":" || name.substr(1) == ":\\" || name.substr(1) == ":/");
}

// A name that names one entry of its directory and nothing else.
bool is_safe_entry_name(std::string_view name, bool drive_list) {
  if (drive_list && is_drive_root_name(name)) return true;
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string join_path(std::string_view parent_in, std::string_view name, peer::OsKind os) {
  const std::string parent = trimmed(parent_in);
  if (parent.empty()) return std::string(name);
  const bool slash_form =
      os != peer::OsKind::Windows && parent.find('\\') == std::string::npos && !parent.ends_with(':');
  if (slash_form) {
    if (parent == "/") return "/" + std::string(name);
    std::string p = parent;
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p + "/" + std::string(name);
  }
  if (name.find(":\\") != std::string_view::npos) return std::string(name);
  std::string out = parent;
  if (!out.ends_with('\\') && !out.ends_with('/')) out += '\\';
  return out + std::string(name);
}

protocol::SftpEntry to_sftp_entry(const peer::FileEntry& entry, std::string path) {
  protocol::SftpEntry out;
  out.name = entry.name;
  out.path = std::move(path);
  out.is_dir = entry.is_dir;
  out.is_symlink = false;
  out.size = entry.size;
  out.permissions = entry.is_dir ? 0755 : 0644;
  if (entry.modified_unix > 0) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    out.modified_at = entry.modified_unix > kMax / 1000 ? kMax : entry.modified_unix * 1000;
  }
  return out;
}

[[noreturn]] void fail_peer(const lanthe::LantheError& e) {
  throw SshException(lanthe_err_to_ssh_with_os(e, false, peer::OsKind::Unknown));
}

lanthe::FileProgress forward(ssh::ExternalProgress progress) {
  return [progress = std::move(progress)](std::uint64_t done, std::uint64_t total) {
    if (progress) progress(done, total);
  };
}

}  // namespace

std::optional<protocol::SftpEntry> dir_entry_to_sftp_entry(const peer::FileEntry& entry, std::string_view parent,
                                                           peer::OsKind os) {
  if (!is_safe_entry_name(entry.name, trimmed(parent).empty())) return std::nullopt;
  std::string path = trimmed(entry.path).empty() ? join_path(parent, entry.name, os) : entry.path;
  return to_sftp_entry(entry, std::move(path));
}

rt::awaitable<std::vector<protocol::SftpEntry>> LantheBridge::fs_list(protocol::Host host, std::string path) {
  // Named: a temporary inside a co_await expression is destroyed twice by GCC 12.
  const ssh::StageSink no_stage;
  const rt::CancellationToken token;
  auto link = co_await acquire_host_session(host, no_stage, token);
  std::optional<lanthe::RemoteListing> listing;
  try {
    listing = co_await link->list_dir(std::move(path));
  } catch (const lanthe::LantheError& e) {
    fail_peer(e);
  }
  std::vector<protocol::SftpEntry> out;
  out.reserve(listing->entries.size());
  for (const auto& entry : listing->entries)
    if (auto mapped = dir_entry_to_sftp_entry(entry, listing->path, link->peer_os())) out.push_back(std::move(*mapped));
  resolved_dirs_.record(host.id, listing->path);
  co_return out;
}

rt::awaitable<protocol::SftpEntry> LantheBridge::fs_stat(protocol::Host host, std::string path) {
  // Named: a temporary inside a co_await expression is destroyed twice by GCC 12.
  const ssh::StageSink no_stage;
  const rt::CancellationToken token;
  auto link = co_await acquire_host_session(host, no_stage, token);
  std::optional<peer::FileEntry> entry;
  try {
    entry = co_await link->stat_entry(path);
  } catch (const lanthe::LantheError& e) {
    fail_peer(e);
  }
  co_return to_sftp_entry(*entry, trimmed(entry->path).empty() ? path : entry->path);
}

rt::awaitable<ssh::ExternalFileRead> LantheBridge::fs_read_file(protocol::Host host, std::string path,
                                                                std::uint64_t offset, std::uint64_t max_bytes) {
  // Named: a temporary inside a co_await expression is destroyed twice by GCC 12.
  const ssh::StageSink no_stage;
  const rt::CancellationToken token;
  auto link = co_await acquire_host_session(host, no_stage, token);
  std::optional<lanthe::PooledLantheSession::ReadResult> read;
  try {
    read = co_await link->read_file_bytes(path, offset, max_bytes);
  } catch (const lanthe::LantheError& e) {
    fail_peer(e);
  }
  ssh::ExternalFileRead out{std::move(read->content), read->total, read->truncated};
  // A read cut short saw only part of the file: its size comes from the file's own entry.
  if (out.truncated) {
    try {
      const peer::FileEntry entry = co_await link->stat_entry(path);
      if (!entry.is_dir) out.total_size = entry.size;
    } catch (const lanthe::LantheError&) {
      // Offset plus the bytes received is the best that is known.
    }
  }
  co_return out;
}

rt::awaitable<protocol::SftpWriteResult> LantheBridge::fs_write_bytes(protocol::Host host, std::string path,
                                                                      std::vector<std::uint8_t> data) {
  // Named: a temporary inside a co_await expression is destroyed twice by GCC 12.
  const ssh::StageSink no_stage;
  const rt::CancellationToken token;
  auto link = co_await acquire_host_session(host, no_stage, token);
  const std::uint64_t size = data.size();
  try {
    co_await link->write_file_bytes(path, std::move(data));
  } catch (const lanthe::LantheError& e) {
    fail_peer(e);
  }
  protocol::SftpWriteResult out;
  out.path = std::move(path);
  out.bytes_written = size;
  co_return out;
}

rt::awaitable<std::uint64_t> LantheBridge::fs_upload_file(protocol::Host host, std::string local_path,
                                                          std::string remote_path, ssh::ExternalProgress progress) {
  // Named: a temporary inside a co_await expression is destroyed twice by GCC 12.
  const ssh::StageSink no_stage;
  const rt::CancellationToken token;
  auto link = co_await acquire_host_session(host, no_stage, token);
  try {
    auto report = std::make_shared<const lanthe::FileProgress>(forward(std::move(progress)));
    co_return co_await link->upload_local_file(std::move(local_path), std::move(remote_path), std::move(report));
  } catch (const lanthe::LantheError& e) {
    fail_peer(e);
  }
}

rt::awaitable<std::uint64_t> LantheBridge::fs_download_file(protocol::Host host, std::string remote_path,
                                                            std::string local_path, ssh::ExternalProgress progress) {
  // Named: a temporary inside a co_await expression is destroyed twice by GCC 12.
  const ssh::StageSink no_stage;
  const rt::CancellationToken token;
  auto link = co_await acquire_host_session(host, no_stage, token);
  try {
    auto report = std::make_shared<const lanthe::FileProgress>(forward(std::move(progress)));
    co_return co_await link->download_remote_file(std::move(remote_path), std::move(local_path), std::move(report));
  } catch (const lanthe::LantheError& e) {
    fail_peer(e);
  }
}

}  // namespace quarrin::daemon
