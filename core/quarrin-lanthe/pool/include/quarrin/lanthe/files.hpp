#pragma once
// Remote files over a pooled link: path rules, zstd chunks and the progress callback. The
// operations themselves are members of PooledLantheSession (pool.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/peer/enums.hpp"
#include "quarrin/peer/services.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::lanthe {

// (bytes transferred, total bytes); a total of 0 is unknown.
using FileProgress = std::function<void(std::uint64_t, std::uint64_t)>;

struct RemoteListing {
  std::string path;  // the directory as the peer reports it
  std::vector<peer::FileEntry> entries;
};

// Trimmed; a lone "/" is the empty path (the drive list) on a Windows peer.
std::string normalize_brisle_remote_path(std::string_view path, peer::OsKind peer_os);
// "c:", "C:/", "c:\" -> 'C'.
std::optional<char> parse_windows_drive_root(std::string_view text);

// The largest chunk once decompressed.
inline constexpr std::size_t kMaxChunkBytes = 4 * 1024 * 1024;

// One zstd frame, at most kMaxChunkBytes once decompressed; LantheError (FileTransfer) otherwise.
std::vector<std::uint8_t> decompress_zstd_bounded(std::span<const std::uint8_t> data);
// Inline below 32 KiB, on the blocking pool above.
rt::awaitable<std::vector<std::uint8_t>> decompress_zstd_chunk_async(std::vector<std::uint8_t> data);
rt::awaitable<std::vector<std::uint8_t>> compress_zstd_chunk_async(std::vector<std::uint8_t> data, int level);

// The temporary file of a download: the destination with its extension replaced by
// "lanthe-<32 hex>.part".
std::string download_part_path(const std::string& local_path, const std::string& transfer_hex);

}  // namespace quarrin::lanthe
