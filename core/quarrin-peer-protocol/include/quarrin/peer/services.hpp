#pragma once
// Service message families, each tagged by a "kind" member written first: remote terminals
// (channel 4), remote files and tunnels (channel 5), the clipboard (channel 3). Byte strings are
// arrays of integers 0 to 255; UUIDs are 36-character lower-case hyphenated text.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarrin/peer/enums.hpp"
#include "quarrin/peer/values.hpp"

namespace quarrin::peer {

// The variants of PtyMsg.
namespace pty {

struct Open {
  Uuid term_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> shell;  // null when absent: the host's default shell
  bool operator==(const Open&) const = default;
};
struct Opened {
  Uuid term_id;
  std::string shell_name;
  OsKind os = OsKind::Unknown;
  bool operator==(const Opened&) const = default;
};
struct Input {
  Uuid term_id;
  std::vector<std::uint8_t> data;
  bool operator==(const Input&) const = default;
};
struct Output {
  Uuid term_id;
  std::vector<std::uint8_t> data;
  bool operator==(const Output&) const = default;
};
struct Resize {
  Uuid term_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const Resize&) const = default;
};
struct Close {
  Uuid term_id;
  std::optional<std::int32_t> exit_code;  // null when absent
  std::optional<std::string> reason;      // left out when absent
  bool operator==(const Close&) const = default;
};

}  // namespace pty

struct PtyMsg {
  using Open = pty::Open;
  using Opened = pty::Opened;
  using Input = pty::Input;
  using Output = pty::Output;
  using Resize = pty::Resize;
  using Close = pty::Close;

  std::variant<Open, Opened, Input, Output, Resize, Close> value;

  bool operator==(const PtyMsg&) const = default;
};

struct FileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t modified_unix = 0;

  bool operator==(const FileEntry&) const = default;
};

// The variants of FileTransferMsg.
namespace file_transfer {

struct ListDir {
  std::uint64_t req_id = 0;
  std::string path;
  bool operator==(const ListDir&) const = default;
};
struct DirListing {
  std::uint64_t req_id = 0;
  std::string path;
  std::vector<FileEntry> entries;
  bool operator==(const DirListing&) const = default;
};
struct StartUpload {
  Uuid transfer_id;
  std::string remote_path;
  std::uint64_t total_bytes = 0;
  std::uint64_t resume_offset = 0;
  std::string blake3_hex;
  bool compressed_zstd = false;
  bool operator==(const StartUpload&) const = default;
};
struct StartDownload {
  Uuid transfer_id;
  std::string remote_path;
  std::uint64_t resume_offset = 0;
  bool operator==(const StartDownload&) const = default;
};
struct Chunk {
  Uuid transfer_id;
  std::uint64_t offset = 0;
  bool compressed = false;  // `data` is one zstd frame
  std::vector<std::uint8_t> data;
  bool operator==(const Chunk&) const = default;
};
struct Complete {
  Uuid transfer_id;
  std::string verified_blake3;  // empty: no digest given
  std::uint64_t bytes_transferred = 0;
  bool operator==(const Complete&) const = default;
};
struct Error {
  std::optional<std::uint64_t> req_id;  // null when absent
  std::optional<Uuid> transfer_id;      // null when absent
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace file_transfer

struct FileTransferMsg {
  using ListDir = file_transfer::ListDir;
  using DirListing = file_transfer::DirListing;
  using StartUpload = file_transfer::StartUpload;
  using StartDownload = file_transfer::StartDownload;
  using Chunk = file_transfer::Chunk;
  using Complete = file_transfer::Complete;
  using Error = file_transfer::Error;

  std::variant<ListDir, DirListing, StartUpload, StartDownload, Chunk, Complete, Error> value;

  bool operator==(const FileTransferMsg&) const = default;
};

// The variants of PortForwardMsg.
namespace port_forward {

struct OpenTunnel {
  Uuid tunnel_id;
  ForwardProto proto = ForwardProto::Tcp;
  std::string target_host;
  std::uint16_t target_port = 0;
  bool operator==(const OpenTunnel&) const = default;
};
struct TunnelOpened {
  Uuid tunnel_id;
  bool ok = false;
  std::optional<std::string> error;           // null when absent
  std::optional<TunnelErrorCode> error_code;  // left out when absent
  bool operator==(const TunnelOpened&) const = default;
};
struct Data {
  Uuid tunnel_id;
  std::vector<std::uint8_t> payload;
  bool operator==(const Data&) const = default;
};
struct Close {
  Uuid tunnel_id;
  bool operator==(const Close&) const = default;
};

}  // namespace port_forward

struct PortForwardMsg {
  using OpenTunnel = port_forward::OpenTunnel;
  using TunnelOpened = port_forward::TunnelOpened;
  using Data = port_forward::Data;
  using Close = port_forward::Close;

  std::variant<OpenTunnel, TunnelOpened, Data, Close> value;

  bool operator==(const PortForwardMsg&) const = default;
};

// The variants of ClipboardMsg.
namespace clipboard {

struct Text {
  std::uint64_t seq = 0;
  std::string utf8;
  bool operator==(const Text&) const = default;
};
struct ImageOffer {
  std::uint64_t seq = 0;
  std::string mime;
  std::uint64_t byte_len = 0;
  std::string blake3_hex;
  bool operator==(const ImageOffer&) const = default;
};
struct ImagePull {
  std::uint64_t seq = 0;
  bool operator==(const ImagePull&) const = default;
};
struct ImageChunk {
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;
  std::uint64_t total_len = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const ImageChunk&) const = default;
};

}  // namespace clipboard

struct ClipboardMsg {
  using Text = clipboard::Text;
  using ImageOffer = clipboard::ImageOffer;
  using ImagePull = clipboard::ImagePull;
  using ImageChunk = clipboard::ImageChunk;

  std::variant<Text, ImageOffer, ImagePull, ImageChunk> value;

  bool operator==(const ClipboardMsg&) const = default;
};

}  // namespace quarrin::peer
