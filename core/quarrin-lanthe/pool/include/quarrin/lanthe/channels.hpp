#pragma once
// The long-lived streams of a pooled link: a remote terminal on the terminal channel and a TCP
// tunnel on the bulk-data channel. Both count as an open stream on their link while they live.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarrin/lanthe/connection.hpp"
#include "quarrin/peer/enums.hpp"
#include "quarrin/peer/values.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/oneshot.hpp"
#include "quarrin/runtime/task.hpp"

namespace quarrin::lanthe {

class PooledLantheSession;

// Counts one open stream on a pooled link while it lives; the link's idle clock starts when the
// last one goes.
class ActiveStreamGuard {
 public:
  explicit ActiveStreamGuard(std::shared_ptr<PooledLantheSession> session);
  ActiveStreamGuard(ActiveStreamGuard&& other) noexcept = default;
  ActiveStreamGuard& operator=(ActiveStreamGuard&& other) noexcept;
  ActiveStreamGuard(const ActiveStreamGuard&) = delete;
  ActiveStreamGuard& operator=(const ActiveStreamGuard&) = delete;
  ~ActiveStreamGuard() { release(); }
  void release() noexcept;
  const std::shared_ptr<PooledLantheSession>& session() const noexcept { return session_; }

 private:
  std::shared_ptr<PooledLantheSession> session_;
};

// A command for a terminal's writer task.
struct PtyOutboundCmd {
  struct Input {
    std::vector<std::uint8_t> data;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  struct Close {};
  std::variant<Input, Resize, Close> value;
};

// A remote terminal. Its user reads `output` (ends when the terminal ends) and `exit` (the exit
// code, absent when the stream ended without one) and queues commands. Dropping it closes the
// terminal: one close ("client_closed") goes to the peer unless the terminal already ended.
class LanthePtyChannel {
 public:
  LanthePtyChannel() = default;
  LanthePtyChannel(LanthePtyChannel&&) noexcept = default;
  LanthePtyChannel& operator=(LanthePtyChannel&& other) noexcept;
  ~LanthePtyChannel() { close_now(); }

  peer::Uuid term_id;
  std::uint32_t terminal_number = 0;
  std::string shell_name;
  peer::OsKind os = peer::OsKind::Unknown;
  std::string peer_name;
  std::string path_badge;
  rt::mpsc::Receiver<std::vector<std::uint8_t>> output;
  rt::oneshot::Receiver<std::optional<std::int32_t>> exit;
  rt::mpsc::Sender<PtyOutboundCmd> commands;
  std::shared_ptr<std::atomic<bool>> closed;
  rt::JoinHandle<void> reader;

 private:
  void close_now() noexcept;
};

// A TCP connection made by the peer; after the open it is a plain byte pipe.
class LantheTcpStream {
 public:
  LantheTcpStream(ServiceStream stream, ActiveStreamGuard guard, std::string route_label);
  LantheTcpStream(LantheTcpStream&& other) noexcept
      : stream_(std::exchange(other.stream_, std::nullopt)),
        guard_(std::exchange(other.guard_, std::nullopt)),
        route_label_(std::move(other.route_label_)) {}
  LantheTcpStream& operator=(LantheTcpStream&&) noexcept = delete;
  // Finishes the send half, stops the receive half with code 0, then releases the stream count.
  ~LantheTcpStream();

  // 0 at the end; throws TransportError.
  rt::awaitable<std::size_t> read_some(std::span<std::uint8_t> out);
  rt::awaitable<void> write(std::span<const std::uint8_t> bytes);
  // A FIN to the peer.
  void shutdown();
  const std::string& route_label() const noexcept { return route_label_; }

 private:
  std::optional<ServiceStream> stream_;
  std::optional<ActiveStreamGuard> guard_;
  std::string route_label_;
};

}  // namespace quarrin::lanthe
