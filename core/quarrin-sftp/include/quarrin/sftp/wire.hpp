#pragma once
// SFTP version 3 on the wire: packet types, status codes, attributes, the encoder of requests
// and the bounded decoder of what a server sends. No I/O, no Asio, no libssh: bytes in, bytes
// out, so libFuzzer links it on its own.
//
//   std::string init = encode_init();
//   FrameSplitter frames(kMaxIncomingPacket);
//   frames.push(received);                       // any chunking
//   while (auto p = frames.next()) handle(*p);   // DecodeError on a length that cannot be
//
// Every length a server states is checked against what is left (or the packet cap) before
// anything is allocated for it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrin::sftp {

inline constexpr std::uint32_t kProtocolVersion = 3;
// The largest packet this client sends, lowered by a server's smaller max-packet-length.
inline constexpr std::uint32_t kPacketLenCap = 256 * 1024;
// The largest packet accepted from a server (the length field's value). Replies never exceed it:
// a DATA reply answers a READ sized to fit the cap.
inline constexpr std::uint32_t kMaxIncomingPacket = kPacketLenCap;
// Target size of one whole WRITE packet.
inline constexpr std::uint32_t kWritePacketLen = 32 * 1024;
// READs kept in flight while reading a file in order, WRITEs while writing one.
inline constexpr std::size_t kPipelineDepth = 16;
// WRITE data of one file awaiting replies: 16 of 32 KiB, or 8 of a server's 255 KiB.
inline constexpr std::size_t kWriteBytesInFlight = 2 * 1024 * 1024;
// Bytes of a DATA reply before its data: length, type, request id, data length.
inline constexpr std::uint32_t kDataReplyOverhead = 13;
// Bytes of a WRITE packet besides its handle and data: length, type, id, two string lengths,
// offset.
inline constexpr std::uint32_t kWriteOverhead = 25;

enum class PacketType : std::uint8_t {
  Init = 1,
  Version = 2,
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  Lstat = 7,
  Fstat = 8,
  Setstat = 9,
  Fsetstat = 10,
  Opendir = 11,
  Readdir = 12,
  Remove = 13,
  Mkdir = 14,
  Rmdir = 15,
  Realpath = 16,
  Stat = 17,
  Rename = 18,
  Readlink = 19,
  Symlink = 20,
  Status = 101,
  Handle = 102,
  Data = 103,
  Name = 104,
  Attrs = 105,
  Extended = 200,
  ExtendedReply = 201,
};

enum class StatusCode : std::uint32_t {
  Ok = 0,
  Eof = 1,
  NoSuchFile = 2,
  PermissionDenied = 3,
  Failure = 4,
  BadMessage = 5,
  NoConnection = 6,
  ConnectionLost = 7,
  OpUnsupported = 8,
};

// "Ok", "No such file", ...; codes beyond the protocol's read "Unknown status <n>".
std::string status_name(std::uint32_t code);

namespace open_flags {
inline constexpr std::uint32_t kRead = 0x01;
inline constexpr std::uint32_t kWrite = 0x02;
inline constexpr std::uint32_t kAppend = 0x04;
inline constexpr std::uint32_t kCreat = 0x08;
inline constexpr std::uint32_t kTrunc = 0x10;
inline constexpr std::uint32_t kExcl = 0x20;
}  // namespace open_flags

namespace attr_flags {
inline constexpr std::uint32_t kSize = 0x01;
inline constexpr std::uint32_t kUidGid = 0x02;
inline constexpr std::uint32_t kPermissions = 0x04;
inline constexpr std::uint32_t kAcModTime = 0x08;
inline constexpr std::uint32_t kExtended = 0x80000000;
}  // namespace attr_flags

// File-type bits of a mode.
inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kTypeDir = 0040000;
inline constexpr std::uint32_t kTypeLink = 0120000;
inline constexpr std::uint32_t kTypeRegular = 0100000;

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;

  bool is_dir() const noexcept { return permissions && (*permissions & kTypeMask) == kTypeDir; }
  bool is_symlink() const noexcept { return permissions && (*permissions & kTypeMask) == kTypeLink; }
  // The type is known (the server sent permissions) and is something other than a plain file:
  // a directory, a device, a FIFO, a socket.
  bool is_special() const noexcept { return permissions && (*permissions & kTypeMask) != kTypeRegular; }
  friend bool operator==(const Attrs&, const Attrs&) = default;
};

// A server's packet that does not decode; `what()` is the reason.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- Encoding --------------------------------------------------------------------------------------

// One packet, built field by field; finish() fills in the length.
class PacketWriter {
 public:
  explicit PacketWriter(PacketType type, std::size_t reserve = 64);
  PacketWriter& u8(std::uint8_t v);
  PacketWriter& u32(std::uint32_t v);
  PacketWriter& u64(std::uint64_t v);
  PacketWriter& str(std::string_view s);
  PacketWriter& attrs(const Attrs& a);
  std::string finish();  // once

 private:
  std::string out_;
};

std::string encode_init(std::uint32_t version = kProtocolVersion);
// Requests naming one path: LSTAT, STAT, OPENDIR, REMOVE, RMDIR, REALPATH, READLINK.
std::string encode_path_request(PacketType type, std::uint32_t id, std::string_view path);
// Requests naming one handle: CLOSE, READDIR, FSTAT.
std::string encode_handle_request(PacketType type, std::uint32_t id, std::string_view handle);
std::string encode_open(std::uint32_t id, std::string_view path, std::uint32_t pflags, const Attrs& attrs);
std::string encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t len);
std::string encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::string_view data);
// SETSTAT and MKDIR.
std::string encode_path_attrs(PacketType type, std::uint32_t id, std::string_view path, const Attrs& attrs);
std::string encode_rename(std::uint32_t id, std::string_view from, std::string_view to);
std::string encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to);
std::string encode_limits(std::uint32_t id);

// --- Framing -------------------------------------------------------------------------------------

// One packet as received: its type byte and everything after it.
struct RawPacket {
  std::uint8_t type = 0;
  std::string body;
};

// Cuts a byte stream into packets. The length of each is checked against `max_len` before
// anything is set aside for it; a packet of length 0 (no type byte) is an error too. After an
// error the stream is unusable.
class FrameSplitter {
 public:
  explicit FrameSplitter(std::uint32_t max_len = kMaxIncomingPacket) : max_len_(max_len) {}
  void push(std::string_view bytes);
  // The next whole packet; nullopt until one is complete. Throws DecodeError.
  std::optional<RawPacket> next();
  std::size_t buffered() const noexcept { return buf_.size() - start_; }

 private:
  std::uint32_t max_len_;
  std::string buf_;
  std::size_t start_ = 0;
};

// --- Decoding ------------------------------------------------------------------------------------

// Reads fields off a packet body; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string_view str();
  Attrs attrs();
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  bool empty() const noexcept { return remaining() == 0; }

 private:
  void need(std::size_t n, const char* what) const;
  std::string_view data_;
  std::size_t pos_ = 0;
};

struct Extension {
  std::string name;
  std::string data;
  friend bool operator==(const Extension&, const Extension&) = default;
};

struct VersionReply {
  std::uint32_t version = 0;
  std::vector<Extension> extensions;
};

struct StatusReply {
  std::uint32_t code = 0;
  std::string message;
  std::string language;
};

struct NameEntry {
  std::string filename;
  std::string longname;
  Attrs attrs;
};

// The reply to "limits@openssh.com"; 0 means no limit.
struct ServerLimits {
  std::uint64_t max_packet_length = 0;
  std::uint64_t max_read_length = 0;
  std::uint64_t max_write_length = 0;
  std::uint64_t max_open_handles = 0;
  friend bool operator==(const ServerLimits&, const ServerLimits&) = default;
};

// Body decoders; each throws DecodeError on a short or inconsistent body. Those of replies
// start after the request id.
VersionReply decode_version(std::string_view body);
StatusReply decode_status(std::string_view body);
std::string decode_handle(std::string_view body);
std::string decode_data(std::string_view body);
// A count beyond what the body could possibly hold fails before any entry is read.
std::vector<NameEntry> decode_name(std::string_view body);
Attrs decode_attrs(std::string_view body);
ServerLimits decode_limits(std::string_view body);

// The request id at the start of a reply body; DecodeError when the body is shorter.
std::uint32_t reply_id(std::string_view body);

}  // namespace quarrin::sftp
