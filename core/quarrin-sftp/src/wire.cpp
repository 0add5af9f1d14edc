/*
 * Turns SFTP requests into packet bytes and received bytes back into typed replies, with no I/O of
 * its own. The encoders chain fields through PacketWriter, which leaves room for the length at the
 * front and fills it in at finish(). On the way in, FrameSplitter gathers bytes and cuts them into
 * packets of a type and a body, and the decode functions walk a body with a Reader that checks
 * what is left before it takes anything. Integers are big-endian on both sides, and malformed
 * input surfaces as DecodeError.
 */
#include "quarrin/sftp/wire.hpp"

#include <fmt/format.h>

namespace quarrin::sftp {

// A code with no case leaves the switch and is shown by number: 42 gives "Unknown status 42".
std::string status_name(std::uint32_t code) {
  switch (static_cast<StatusCode>(code)) {
    case StatusCode::Ok: return "Ok";
    case StatusCode::Eof: return "Eof";
    case StatusCode::NoSuchFile: return "No such file";
    case StatusCode::PermissionDenied: return "Permission denied";
    case StatusCode::Failure: return "Failure";
    case StatusCode::BadMessage: return "Bad message";
    case StatusCode::NoConnection: return "No connection";
    case StatusCode::ConnectionLost: return "Connection lost";
    case StatusCode::OpUnsupported: return "Operation unsupported";
  }
  return fmt::format("Unknown status {}", code);
}

// --- Encoding --------------------------------------------------------------------------------------

PacketWriter::PacketWriter(PacketType type, std::size_t reserve) {
  // The five extra bytes are the length field and the type; the reserve is only a hint, and the
  // buffer grows past it if needed.
  out_.reserve(reserve + 5);
  // Placeholder for the length, unknown until finish().
  out_.append(4, '\0');
  out_.push_back(static_cast<char>(type));
}

PacketWriter& PacketWriter::u8(std::uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

PacketWriter& PacketWriter::u32(std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out_.append(b, 4);
  return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

// The length goes first and nothing terminates the bytes, so a string may hold NULs.
PacketWriter& PacketWriter::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

// The flags tell the receiver which fields follow, so the tests and the order below must match
// them exactly. The ids and the times each share one flag: a uid without a gid is left out. Size
// and permissions alone take 4 + 8 + 4 = 16 bytes; empty attributes are just four zero bytes.
PacketWriter& PacketWriter::attrs(const Attrs& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= attr_flags::kSize;
  if (a.uid && a.gid) flags |= attr_flags::kUidGid;
  if (a.permissions) flags |= attr_flags::kPermissions;
  if (a.atime && a.mtime) flags |= attr_flags::kAcModTime;
  u32(flags);
  if (a.size) u64(*a.size);
  if (a.uid && a.gid) u32(*a.uid).u32(*a.gid);
  if (a.permissions) u32(*a.permissions);
  if (a.atime && a.mtime) u32(*a.atime).u32(*a.mtime);
  return *this;
}

// The length counts the type byte and the body but not itself: an Init packet holds 1 + 4 bytes
// and says 5. The buffer is moved out, so a writer makes one packet.
std::string PacketWriter::finish() {
  const auto len = static_cast<std::uint32_t>(out_.size() - 4);
  out_[0] = static_cast<char>(len >> 24);
  out_[1] = static_cast<char>(len >> 16);
  out_[2] = static_cast<char>(len >> 8);
  out_[3] = static_cast<char>(len);
  return std::move(out_);
}

// The version stands where other requests carry their id.
std::string encode_init(std::uint32_t version) { return PacketWriter(PacketType::Init).u32(version).finish(); }

std::string encode_path_request(PacketType type, std::uint32_t id, std::string_view path) {
  return PacketWriter(type, 8 + path.size()).u32(id).str(path).finish();
}

std::string encode_handle_request(PacketType type, std::uint32_t id, std::string_view handle) {
  return PacketWriter(type, 8 + handle.size()).u32(id).str(handle).finish();
}

std::string encode_open(std::uint32_t id, std::string_view path, std::uint32_t pflags, const Attrs& attrs) {
  return PacketWriter(PacketType::Open, 16 + path.size()).u32(id).str(path).u32(pflags).attrs(attrs).finish();
}

std::string encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t len) {
  return PacketWriter(PacketType::Read, 20 + handle.size()).u32(id).str(handle).u64(offset).u32(len).finish();
}

// The 20 covers the id (4), the handle's length (4), the offset (8) and the data's length (4), so
// a large block is appended without reallocating.
std::string encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::string_view data) {
  return PacketWriter(PacketType::Write, 20 + handle.size() + data.size())
      .u32(id)
      .str(handle)
      .u64(offset)
      .str(data)
      .finish();
}

std::string encode_path_attrs(PacketType type, std::uint32_t id, std::string_view path, const Attrs& attrs) {
  return PacketWriter(type, 16 + path.size()).u32(id).str(path).attrs(attrs).finish();
}

std::string encode_rename(std::uint32_t id, std::string_view from, std::string_view to) {
  return PacketWriter(PacketType::Rename, 12 + from.size() + to.size()).u32(id).str(from).str(to).finish();
}

// An extended request names its operation in a string right after the id. The 40 is the id, three
// length fields and the 24 characters of that name.
std::string encode_posix_rename(std::uint32_t id, std::string_view from, std::string_view to) {
  return PacketWriter(PacketType::Extended, 40 + from.size() + to.size())
      .u32(id)
      .str("posix-rename@openssh.com")
      .str(from)
      .str(to)
      .finish();
}

std::string encode_limits(std::uint32_t id) {
  return PacketWriter(PacketType::Extended).u32(id).str("limits@openssh.com").finish();
}

// --- Framing -------------------------------------------------------------------------------------

namespace {

// Plain char may be signed: without the cast, a byte of 0x80 or more would be sign-extended and
// spoil the higher bits.
std::uint32_t be32(const char* p) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

}  // namespace

void FrameSplitter::push(std::string_view bytes) {
  // Consumed bytes are dropped once they are the larger part, so a long stream of packets costs
  // linear time and the buffer stays near one packet's size.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    // With 100 bytes buffered and 60 consumed, the 40 left move to the front; with 30 consumed,
    // nothing moves yet.
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

// Gives one packet, or nullopt until all of it has arrived. One push can complete several packets,
// so call it until it returns nullopt. A bad length throws without advancing, so later calls meet
// the same bytes again.
std::optional<RawPacket> FrameSplitter::next() {
  const std::size_t have = buf_.size() - start_;
  if (have < 4) return std::nullopt;
  const std::uint32_t len = be32(buf_.data() + start_);
  if (len == 0) throw DecodeError("Bad message: empty packet");
  // Judged before the body has arrived, so an absurd length fails at once instead of buffering
  // towards it.
  if (len > max_len_) throw DecodeError(fmt::format("Bad message: packet length {} exceeds {}", len, max_len_));
  if (have - 4 < len) return std::nullopt;
  RawPacket p;
  p.type = static_cast<std::uint8_t>(buf_[start_ + 4]);
  // The length includes the type byte already taken: a length of 5 leaves a body of 4, and 1 an
  // empty one.
  p.body.assign(buf_, start_ + 5, len - 1);
  start_ += 4 + static_cast<std::size_t>(len);
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return p;
}

// --- Decoding ------------------------------------------------------------------------------------

void Reader::need(std::size_t n, const char* what) const {
  if (remaining() < n) throw DecodeError(fmt::format("Bad message: truncated {}", what));
}

std::uint8_t Reader::u8() {
  need(1, "byte");
  return static_cast<std::uint8_t>(data_[pos_++]);
}

std::uint32_t Reader::u32() {
  need(4, "uint32");
  const std::uint32_t v = be32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

std::uint64_t Reader::u64() {
  // Read in its own statement because the operands of | have no fixed order, and the high half
  // must be taken first.
  const std::uint64_t hi = u32();
  return (hi << 32) | u32();
}

// The view points into the reader's input and lasts no longer than those bytes, which is why the
// decoders copy it into a std::string.
std::string_view Reader::str() {
  const std::uint32_t len = u32();
  need(len, "string");
  std::string_view s = data_.substr(pos_, len);
  pos_ += len;
  return s;
}

Attrs Reader::attrs() {
  Attrs a;
  const std::uint32_t flags = u32();
  if (flags & attr_flags::kSize) a.size = u64();
  if (flags & attr_flags::kUidGid) {
    a.uid = u32();
    a.gid = u32();
  }
  if (flags & attr_flags::kPermissions) a.permissions = u32();
  if (flags & attr_flags::kAcModTime) {
    a.atime = u32();
    a.mtime = u32();
  }
  if (flags & attr_flags::kExtended) {
    // Each pair takes at least its two length fields: a count that cannot fit fails here.
    const std::uint32_t count = u32();
    if (count > remaining() / 8) throw DecodeError("Bad message: extended attribute count exceeds the packet");
    // The pairs are dropped, but must be walked so that the position lands on whatever follows,
    // such as the next entry of a name reply.
    for (std::uint32_t i = 0; i < count; ++i) {
      (void)str();
      (void)str();
    }
  }
  return a;
}

std::uint32_t reply_id(std::string_view body) { return Reader(body).u32(); }

VersionReply decode_version(std::string_view body) {
  Reader r(body);
  VersionReply v;
  v.version = r.u32();
  // Extensions have no count: pairs run to the end of the body, and a partial pair throws.
  while (!r.empty()) {
    Extension e;
    e.name = std::string(r.str());
    e.data = std::string(r.str());
    v.extensions.push_back(std::move(e));
  }
  return v;
}

// Reading starts at the code, so the request id must already be stripped from the body; the other
// reply decoders expect the same.
StatusReply decode_status(std::string_view body) {
  Reader r(body);
  StatusReply s;
  s.code = r.u32();
  // Servers of protocol versions before 3 send the code alone.
  if (!r.empty()) s.message = std::string(r.str());
  if (!r.empty()) s.language = std::string(r.str());
  return s;
}

std::string decode_handle(std::string_view body) {
  Reader r(body);
  std::string_view h = r.str();
  if (h.size() > 256) throw DecodeError("Bad message: handle longer than 256 bytes");
  return std::string(h);
}

std::string decode_data(std::string_view body) {
  Reader r(body);
  return std::string(r.str());
}

std::vector<NameEntry> decode_name(std::string_view body) {
  Reader r(body);
  const std::uint32_t count = r.u32();
  // Two string lengths and the attribute flags: 12 bytes is the least an entry takes.
  if (count > r.remaining() / 12) throw DecodeError("Bad message: name count exceeds the packet");
  std::vector<NameEntry> out;
  // The check above bounds this allocation by the bytes really received: 40 bytes left admit at
  // most 3 entries.
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    NameEntry e;
    e.filename = std::string(r.str());
    e.longname = std::string(r.str());
    e.attrs = r.attrs();
    out.push_back(std::move(e));
  }
  return out;
}

Attrs decode_attrs(std::string_view body) {
  Reader r(body);
  return r.attrs();
}

ServerLimits decode_limits(std::string_view body) {
  Reader r(body);
  ServerLimits l;
  l.max_packet_length = r.u64();
  l.max_read_length = r.u64();
  l.max_write_length = r.u64();
  l.max_open_handles = r.u64();
  return l;
}

}  // namespace quarrin::sftp
