#pragma once
// Terminal sessions on peer machines as the engine sees them. The engine does not know how the
// peer link works: it reaches it through the backend that opens remote terminals and serves a
// peer host's files (the daemon's peer bridge implements it), and through the writer of one open
// remote terminal. Failures are thrown as SshException.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/sftp.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/oneshot.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/stage.hpp"

namespace quarrin::ssh {

// Input, size changes and the close of one open remote terminal; callable from any task.
class ExternalPtyWriter {
 public:
  virtual ~ExternalPtyWriter() = default;
  virtual rt::awaitable<void> write_input(std::vector<std::uint8_t> bytes) = 0;
  virtual rt::awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Never fails.
  virtual rt::awaitable<void> close() = 0;
};

// A remote terminal as the backend opened it. `output` ends when the terminal is gone;
// `exit_status` carries its exit code (absent when it closed without one), or ends without a
// value when there is no exit notice.
struct ExternalPtyOpened {
  std::string shell;  // the shell the peer reports ("bash", "/usr/bin/fish", "pwsh.exe", ...)
  std::string os;     // "windows", "linux", ... ("unknown" when the peer did not say)
  std::string badge;  // the route in use, shown as the session's badge
  rt::mpsc::Receiver<std::vector<std::uint8_t>> output;
  rt::oneshot::Receiver<std::optional<std::int32_t>> exit_status;
  std::shared_ptr<ExternalPtyWriter> writer;
};

struct ExternalFileRead {
  std::vector<std::uint8_t> content;
  std::uint64_t total_size = 0;
  bool truncated = false;
};

// (bytes transferred, total bytes).
using ExternalProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Remote terminals and files of peer hosts; shared by every session and every task.
class ExternalSessionBackend {
 public:
  virtual ~ExternalSessionBackend() = default;
  virtual rt::awaitable<ExternalPtyOpened> open_pty(protocol::Host host, std::uint16_t cols, std::uint16_t rows,
                                                    rt::CancellationToken cancel, StageSink stage) = 0;
  // Whether a live link to the host exists; never dials, never fails.
  virtual rt::awaitable<bool> probe_host(protocol::Host host) = 0;
  virtual rt::awaitable<std::vector<protocol::SftpEntry>> fs_list(protocol::Host host, std::string path) = 0;
  virtual rt::awaitable<protocol::SftpEntry> fs_stat(protocol::Host host, std::string path) = 0;
  virtual rt::awaitable<ExternalFileRead> fs_read_file(protocol::Host host, std::string path, std::uint64_t offset,
                                                       std::uint64_t max_bytes) = 0;
  virtual rt::awaitable<protocol::SftpWriteResult> fs_write_bytes(protocol::Host host, std::string path,
                                                                  std::vector<std::uint8_t> data) = 0;
  virtual rt::awaitable<std::uint64_t> fs_upload_file(protocol::Host host, std::string local_path,
                                                      std::string remote_path, ExternalProgress progress) = 0;
  virtual rt::awaitable<std::uint64_t> fs_download_file(protocol::Host host, std::string remote_path,
                                                        std::string local_path, ExternalProgress progress) = 0;
};

// What the remote-file engine needs of a peer session: the backend and the session's host.
struct PeerFileAccess {
  std::shared_ptr<ExternalSessionBackend> backend;
  protocol::Host host;
};

}  // namespace quarrin::ssh
