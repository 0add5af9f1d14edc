// A remote file read whole for a check of what it holds (the MCP gateway's rating of a read by
// what it reads): exactly the file a command opening the same name would open, or a refusal.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client_internal.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/sftp/client.hpp"

namespace quarrin::sftp {

using detail::fail;
using detail::is;

namespace {

// "/a//b/./c" is "/a/b/c"; "x/../y" is resolved by the names alone. Empty for a path that is
// not from the root.
std::string lexical(std::string_view path) {
  if (path.empty() || path[0] != '/') return {};
  std::vector<std::string_view> parts;
  for (std::size_t at = 1; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (std::string_view p : parts) out.append("/").append(p);
  return out.empty() ? "/" : out;
}

FileStamp stamp_of(const Attrs& a) {
  return FileStamp{a.permissions.value_or(0), a.size.value_or(0), a.mtime.value_or(0)};
}

bool is_missing(const SftpLayerError& e) { return e.status() == static_cast<std::uint32_t>(StatusCode::NoSuchFile); }

}  // namespace

rt::awaitable<std::string> SftpClient::real_path(std::string path) {
  const std::uint32_t id = next_id();
  RawReply reply = co_await request(id, encode_path_request(PacketType::Realpath, id, path));
  if (!is(reply, PacketType::Name)) detail::throw_unexpected(reply);
  auto names = detail::decoded([&] { return decode_name(reply.body); });
  if (names.empty()) throw SftpLayerError("Bad message: no name in the reply", std::nullopt);
  co_return std::move(names.front().filename);
}

rt::awaitable<std::optional<FileStamp>> SftpClient::stamp(std::string path) {
  std::optional<FileStamp> out;
  std::optional<SftpLayerError> failed;
  try {
    out = stamp_of(co_await stat_attrs(path, false));
  } catch (const SftpLayerError& e) {
    failed = e;
  }
  if (failed && !is_missing(*failed)) fail(fmt::format("sftp stat '{}' failed: {}", path, failed->what()));
  co_return out;
}

rt::awaitable<CheckedRead> SftpClient::read_checked(std::string path, std::uint64_t max_bytes) {
  co_return co_await read_checked(std::move(path), max_bytes, nullptr);
}

rt::awaitable<CheckedRead> SftpClient::read_checked(std::string path, std::uint64_t max_bytes,
                                                    std::function<bool(std::string_view)> consume) {
  CheckedRead out;
  const auto refuse = [&](std::string why) {
    out.outcome = CheckedRead::Outcome::Refused;
    out.refusal = std::move(why);
    return out;
  };
  if (path.find('\0') != std::string::npos) co_return refuse("the name holds a NUL byte");
  const std::string named = lexical(path);
  if (named.empty()) co_return refuse("the name is not from the root");
  // What the name is, without following a link at its end; then what the server makes of the
  // whole way there.
  Attrs own;
  std::optional<SftpLayerError> failed;
  try {
    own = co_await stat_attrs(named, false);
  } catch (const SftpLayerError& e) {
    failed = e;
  }
  if (failed) {
    if (is_missing(*failed)) {
      out.outcome = CheckedRead::Outcome::Missing;
      co_return out;
    }
    co_return refuse(fmt::format("it could not be looked at ({})", failed->what()));
  }
  if (!own.permissions) co_return refuse("the server did not say what kind of file it is");
  if (own.is_symlink()) co_return refuse("it is a symbolic link, which may point elsewhere by the time it is read");
  if (own.is_dir()) co_return refuse("it is a directory");
  if (own.is_special()) co_return refuse("it is a device, a FIFO or a socket, not a plain file");
  if (own.size && *own.size > max_bytes) {
    co_return refuse(fmt::format("it is {} bytes, more than the {} the check reads", *own.size, max_bytes));
  }
  std::string real;
  try {
    real = co_await real_path(named);
  } catch (const SftpLayerError& e) {
    failed = e;
  }
  if (failed) co_return refuse(fmt::format("its path could not be resolved ({})", failed->what()));
  if (real != named) {
    co_return refuse("it is reached through a symbolic link (it is " + real +
                     "), which may point elsewhere by the "
                     "time it is read");
  }
  std::shared_ptr<File> file;
  try {
    file = co_await open_file(named, open_flags::kRead, Attrs{});
  } catch (const SftpLayerError& e) {
    failed = e;
  }
  if (failed) co_return refuse(fmt::format("it could not be opened ({})", failed->what()));
  std::optional<std::string> problem;
  try {
    // The file opened is the one looked at, and it does not change while it is read.
    const Attrs opened = co_await file->fstat();
    if (opened.is_special() || stamp_of(opened) != stamp_of(own)) {
      problem = "it changed while it was opened";
    } else {
      file->seek(0, max_bytes + 1);
      // Read whole, or handed on part by part and wiped: a large log is never held whole.
      std::uint64_t total = 0;
      bool stopped = false;
      while (total <= max_bytes) {
        std::string chunk = co_await file->read(64 * 1024);
        if (chunk.empty()) break;
        total += chunk.size();
        if (!consume) {
          out.bytes += chunk;
        } else if (total <= max_bytes) {
          stopped = !consume(chunk);
        }
        secure_wipe(chunk);
        if (stopped) break;
      }
      if (stopped) {
        problem = "the check stopped reading it";
      } else if (total > max_bytes) {
        problem = fmt::format("it holds more than the {} bytes the check reads", max_bytes);
      } else if (stamp_of(co_await file->fstat()) != stamp_of(own) || total != own.size.value_or(0)) {
        problem = "it changed while it was read";
      }
    }
  } catch (const SftpLayerError& e) {
    problem = fmt::format("it could not be read ({})", e.what());
  }
  co_await file->close_quietly(kCleanupBound);
  if (problem) {
    secure_wipe(out.bytes);
    co_return refuse(std::move(*problem));
  }
  out.outcome = CheckedRead::Outcome::Read;
  out.stamp = stamp_of(own);
  co_return out;
}

}  // namespace quarrin::sftp
