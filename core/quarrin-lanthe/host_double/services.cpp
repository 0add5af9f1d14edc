#include "services.hpp"

#include <fcntl.h>
#include <zstd.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <memory>
#include <vector>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/peer/services.hpp"
#include "quarrin/peer/wire.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::host_double {

namespace {

namespace asio = boost::asio;
using lanthe::ServiceStream;
using lanthe::TransportError;

peer::OsKind os_of(const Options& o) {
  if (o.os == "windows") return peer::OsKind::Windows;
  if (o.os == "macos") return peer::OsKind::Macos;
  return peer::OsKind::Linux;
}

// Frames written from more than one task: each whole, numbered in the order they are sent.
struct FrameWriter {
  explicit FrameWriter(lanthe::ServiceSendStream s) : send(std::move(s)) {}
  lanthe::ServiceSendStream send;
  std::atomic<std::uint64_t> seq{1};
  rt::awaitable<void> message(peer::WireMessage m) {
    auto frame = m.encode_frame(seq++);
    if (!frame) co_return;
    std::vector<std::uint8_t> bytes = std::move(frame).value();
    co_await send.write_whole(std::move(bytes));
  }
};

// Holds a stream open without answering, until the client gives up.
rt::awaitable<void> stay_silent(ServiceStream& s) {
  std::vector<std::uint8_t> buf(4096);
  while (co_await s.recv.read_some(buf) > 0) {
  }
}

std::string resolve_shell(const std::optional<std::string>& wanted) {
  std::string name = wanted && !wanted->empty() ? *wanted : "sh";
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

rt::awaitable<void> pump_output(std::shared_ptr<asio::posix::stream_descriptor> master,
                                std::shared_ptr<FrameWriter> out, peer::Uuid term_id, pid_t pid) {
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await master->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    try {
      peer::WireMessage m{peer::PtyMsg{peer::PtyMsg::Output{term_id, {buf.begin(), buf.begin() + n}}}};
      co_await out->message(std::move(m));
    } catch (const TransportError&) {
      break;
    }
  }
  // The shell is gone (or the client): reap it and report its exit code.
  const int status = co_await rt::spawn_blocking([pid] {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return st;
  });
  std::optional<std::int32_t> code;
  if (WIFEXITED(status)) code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
  try {
    peer::WireMessage m{peer::PtyMsg{peer::PtyMsg::Close{term_id, code, std::nullopt}}};
    co_await out->message(std::move(m));
    out->send.finish();
  } catch (const TransportError&) {
  }
}

namespace fs = std::filesystem;

// "~" and relative paths are taken from the double's directory, which plays the home folder.
fs::path resolve_path(const std::string& path, const Options& options) {
  const fs::path home = options.cwd.empty() ? fs::current_path() : fs::path(options.cwd);
  if (path.empty() || path == "~" || path == "~/") return home;
  if (path.rfind("~/", 0) == 0) return home / path.substr(2);
  if (path[0] == '/') return path;
  return home / path;
}

// Read in one piece: a byte at a time, a file of a few MiB keeps the double's thread from its
// connection for seconds under ThreadSanitizer, and on a loaded machine past the client's idle
// time-out, which then loses the connection instead of reading what the test is about.
std::vector<std::uint8_t> file_bytes(const fs::path& path, std::uint64_t offset, std::string& error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    error = "cannot open " + path.string();
    return {};
  }
  const auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  if (offset >= size) return {};
  std::vector<std::uint8_t> out(size - offset);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

std::vector<std::uint8_t> zstd(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

std::vector<std::uint8_t> unzstd(const std::vector<std::uint8_t>& data) {
  const auto size = ZSTD_getFrameContentSize(data.data(), data.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > 64 * 1024 * 1024) return {};
  std::vector<std::uint8_t> out(size);
  out.resize(ZSTD_decompress(out.data(), out.size(), data.data(), data.size()));
  return out;
}

// An upload: the chunks in order, the digest checked against the announced one, then the file
// written whole.
rt::awaitable<void> receive_upload(ServiceStream& s, const peer::FileTransferMsg::StartUpload& start,
                                   const Options& options) {
  FrameWriter out(s.send);
  std::vector<std::uint8_t> data;
  std::string problem;
  for (;;) {
    const peer::WireMessage m = co_await s.recv_message();
    const auto* ft = std::get_if<peer::FileTransferMsg>(&m.value);
    if (!ft) continue;
    if (const auto* chunk = std::get_if<peer::FileTransferMsg::Chunk>(&ft->value)) {
      if (chunk->offset != data.size()) problem = "chunk out of order";
      const auto bytes = chunk->compressed ? unzstd(chunk->data) : chunk->data;
      data.insert(data.end(), bytes.begin(), bytes.end());
    } else if (std::holds_alternative<peer::FileTransferMsg::Complete>(ft->value)) {
      break;
    }
  }
  const std::string digest = peer::crypto::to_hex(peer::crypto::blake3_256(data));
  if (problem.empty() && (digest != start.blake3_hex || data.size() != start.total_bytes))
    problem = "BLAKE3 mismatch on uploaded file";
  if (problem.empty()) {
    std::ofstream file(resolve_path(start.remote_path, options), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!file) problem = "cannot write " + start.remote_path;
  }
  peer::WireMessage reply = problem.empty() ? peer::WireMessage{peer::FileTransferMsg{peer::file_transfer::Complete{
                                                  start.transfer_id, digest, data.size()}}}
                                            : peer::WireMessage{peer::FileTransferMsg{peer::file_transfer::Error{
                                                  std::nullopt, start.transfer_id, problem}}};
  co_await out.message(std::move(reply));
  s.send.finish();
}

// A listing, or a download in chunks of 256 KiB (every second one compressed), with the faults
// of --fault: file-wrong-digest, file-no-digest, file-oversize (a chunk larger than a client
// takes), file-gap (a chunk that skips bytes), file-stall (silence after the first chunk),
// file-short (no byte at all, and the digest and count of none).
rt::awaitable<void> serve_file(ServiceStream& s, const peer::FileTransferMsg& first, const Options& options) {
  FrameWriter out(s.send);
  if (const auto* list = std::get_if<peer::FileTransferMsg::ListDir>(&first.value)) {
    const fs::path dir = resolve_path(list->path, options);
    std::error_code ec;
    peer::file_transfer::DirListing listing{list->req_id, dir.string(), {}};
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      peer::FileEntry e;
      e.name = it->path().filename().string();
      e.path = it->path().string();
      e.is_dir = it->is_directory();
      e.size = e.is_dir ? 0 : it->file_size();
      e.modified_unix = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::file_clock::to_sys(it->last_write_time()).time_since_epoch())
                            .count();
      listing.entries.push_back(std::move(e));
    }
    // Each listing read is said, so that a test can tell how often a folder was read.
    std::cerr << "quarrin-peer-host-double: listed " + dir.string() + " (" + std::to_string(listing.entries.size()) +
                     " entries)\n";
    peer::WireMessage reply =
        ec ? peer::WireMessage{peer::FileTransferMsg{peer::file_transfer::Error{
                 list->req_id, std::nullopt, "cannot list " + dir.string() + ": " + ec.message()}}}
           : peer::WireMessage{peer::FileTransferMsg{std::move(listing)}};
    co_await out.message(std::move(reply));
    s.send.finish();
    co_return;
  }
  if (const auto* upload = std::get_if<peer::FileTransferMsg::StartUpload>(&first.value)) {
    co_await receive_upload(s, *upload, options);
    co_return;
  }
  const auto* start = std::get_if<peer::FileTransferMsg::StartDownload>(&first.value);
  if (!start) co_return;
  std::string error;
  const std::vector<std::uint8_t> data =
      file_bytes(resolve_path(start->remote_path, options), start->resume_offset, error);
  if (!error.empty()) {
    peer::WireMessage m{peer::FileTransferMsg{peer::file_transfer::Error{std::nullopt, start->transfer_id, error}}};
    co_await out.message(std::move(m));
    s.send.finish();
    co_return;
  }
  const std::size_t piece = 256 * 1024;
  std::uint64_t offset = 0;
  // file-short: the file ends at once, whatever its listed size, as a file a reader cannot read.
  const std::size_t sent = options.fault == "file-short" ? 0 : data.size();
  for (std::size_t i = 0; offset < sent; ++i) {
    const std::size_t n = std::min<std::size_t>(piece, data.size() - offset);
    std::vector<std::uint8_t> bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                    data.begin() + static_cast<std::ptrdiff_t>(offset + n));
    const bool compress = i % 2 == 1 || options.fault == "file-oversize";
    if (options.fault == "file-oversize") bytes.assign(4 * 1024 * 1024 + 1, 0x41);
    peer::file_transfer::Chunk chunk{start->transfer_id, offset, compress, compress ? zstd(bytes) : bytes};
    if (options.fault == "file-gap" && i == 1) chunk.offset += 1;
    peer::WireMessage m{peer::FileTransferMsg{std::move(chunk)}};
    co_await out.message(std::move(m));
    offset += n;
    if (options.fault == "file-stall") co_return co_await stay_silent(s);
  }
  std::string digest = peer::crypto::to_hex(peer::crypto::blake3_256(peer::crypto::ByteView(data.data(), sent)));
  if (options.fault == "file-wrong-digest") digest = std::string(64, '0');
  if (options.fault == "file-no-digest") digest.clear();
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // case must not matter
  peer::WireMessage done{peer::FileTransferMsg{peer::file_transfer::Complete{start->transfer_id, digest, sent}}};
  co_await out.message(std::move(done));
  s.send.finish();
}

}  // namespace

rt::awaitable<void> serve_terminal(ServiceStream s, const Options& options) {
  const peer::WireMessage first = co_await s.recv_message();
  const auto* pty = std::get_if<peer::PtyMsg>(&first.value);
  const auto* open = pty ? std::get_if<peer::PtyMsg::Open>(&pty->value) : nullptr;
  if (!open) co_return;
  auto out = std::make_shared<FrameWriter>(s.send);
  if (options.fault == "pty-silent") co_return co_await stay_silent(s);
  if (options.fault == "pty-refuse" || options.grant != "terminal") {
    std::optional<std::string> reason;
    if (options.grant != "terminal") reason = "session mode forbids terminals";
    peer::WireMessage m{peer::PtyMsg{peer::PtyMsg::Close{open->term_id, std::nullopt, reason}}};
    co_await out->message(std::move(m));
    s.send.finish();
    co_return;
  }
  const std::string shell = resolve_shell(open->shell);
  if (shell.empty()) {
    peer::WireMessage m{peer::PtyMsg{peer::PtyMsg::Close{open->term_id, std::nullopt, std::string("no such shell")}}};
    co_await out->message(std::move(m));
    s.send.finish();
    co_return;
  }
  struct winsize ws {};
  ws.ws_col = open->cols;
  ws.ws_row = open->rows;
  int master_fd = -1;
  const pid_t pid = ::forkpty(&master_fd, nullptr, nullptr, &ws);
  if (pid < 0) co_return;
  if (pid == 0) {
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
    ::setenv("TERM", "xterm-256color", 1);
    const std::string argv0 = shell.substr(shell.rfind('/') + 1);
    ::execl(shell.c_str(), argv0.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::fcntl(master_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_fd, F_SETFL, ::fcntl(master_fd, F_GETFL) | O_NONBLOCK);
  const auto ex = co_await asio::this_coro::executor;
  auto master = std::make_shared<asio::posix::stream_descriptor>(ex, master_fd);
  peer::WireMessage opened{
      peer::PtyMsg{peer::PtyMsg::Opened{open->term_id, shell.substr(shell.rfind('/') + 1), os_of(options)}}};
  co_await out->message(std::move(opened));
  auto output = rt::spawn(ex, pump_output(master, out, open->term_id, pid));
  try {
    for (;;) {
      const peer::WireMessage m = co_await s.recv_message();
      const auto* p = std::get_if<peer::PtyMsg>(&m.value);
      if (!p) continue;
      if (const auto* in = std::get_if<peer::PtyMsg::Input>(&p->value)) {
        // A keystroke goes into the terminal at once; only what the terminal cannot take now waits.
        std::size_t done = 0;
        while (done < in->data.size()) {
          const ssize_t n = ::write(master->native_handle(), in->data.data() + done, in->data.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        if (done < in->data.size())
          co_await asio::async_write(*master, asio::buffer(in->data.data() + done, in->data.size() - done),
                                     asio::use_awaitable);
      } else if (const auto* r = std::get_if<peer::PtyMsg::Resize>(&p->value)) {
        struct winsize size {};
        size.ws_col = r->cols;
        size.ws_row = r->rows;
        ::ioctl(master->native_handle(), TIOCSWINSZ, &size);
      } else if (std::holds_alternative<peer::PtyMsg::Close>(p->value)) {
        break;
      }
    }
  } catch (const TransportError&) {
  } catch (const boost::system::system_error&) {
  }
  ::kill(pid, SIGHUP);
  co_await output.join();
}

rt::awaitable<void> serve_bulk(ServiceStream s, const Options& options) {
  const peer::WireMessage first = co_await s.recv_message();
  if (const auto* ft = std::get_if<peer::FileTransferMsg>(&first.value)) {
    co_await serve_file(s, *ft, options);
    co_return;
  }
  const auto* pf = std::get_if<peer::PortForwardMsg>(&first.value);
  const auto* open = pf ? std::get_if<peer::PortForwardMsg::OpenTunnel>(&pf->value) : nullptr;
  if (!open) co_return;
  FrameWriter out(s.send);
  if (options.fault == "tunnel-silent") co_return co_await stay_silent(s);
  auto refusal = [&](peer::TunnelErrorCode code, std::string text) {
    return peer::WireMessage{
        peer::PortForwardMsg{peer::PortForwardMsg::TunnelOpened{open->tunnel_id, false, std::move(text), code}}};
  };
  // Like the real host's default policy: tunnels reach this machine's own services only.
  const std::string& host = open->target_host;
  const bool loopback = host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
  if (!loopback) {
    peer::WireMessage m = refusal(peer::TunnelErrorCode::LoopbackOnlyRestricted, "only loopback targets are allowed");
    co_await out.message(std::move(m));
    s.send.finish();
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(open->target_port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    auto code = peer::TunnelErrorCode::HostUnreachable;
    if (ec == asio::error::connection_refused) code = peer::TunnelErrorCode::ConnectionRefused;
    if (ec == asio::error::timed_out) code = peer::TunnelErrorCode::TimedOut;
    peer::WireMessage m = refusal(code, ec.message());
    co_await out.message(std::move(m));
    s.send.finish();
    co_return;
  }
  peer::WireMessage ok{peer::PortForwardMsg{peer::PortForwardMsg::TunnelOpened{open->tunnel_id, true, {}, {}}}};
  co_await out.message(std::move(ok));
  auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
  auto upstream = [](std::shared_ptr<asio::ip::tcp::socket> sock, ServiceStream s) -> rt::awaitable<void> {
    std::vector<std::uint8_t> buf(64 * 1024);
    try {
      for (;;) {
        const std::size_t n = co_await s.recv.read_some(buf);
        if (n == 0) break;
        co_await asio::async_write(*sock, asio::buffer(buf.data(), n), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    boost::system::error_code ignored;
    sock->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  };
  auto up = rt::spawn(ex, upstream(sock, s));
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    const std::size_t n =
        co_await sock->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    co_await s.send.write(std::span<const std::uint8_t>(buf.data(), n));
  }
  s.send.finish();
  co_await up.join();
}

}  // namespace quarrin::host_double
