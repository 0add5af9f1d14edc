#pragma once
// The daemon's end of `gui.sock`, inside the application process: a stand-in for quarrin-core
// that a `UnixSocketClient` connects to exactly as to the daemon. It accepts any number of
// clients, shows every frame it receives to `on_frame`, answers requests with `on_rpc_request`,
// matches responses to the reverse requests it sent, and pushes PTY output, events and reverse
// requests to every client.
//
// Threads: one accepting thread; per client one reading thread and one writing thread.
// Callbacks run on the reading thread of the client concerned (a callback that blocks stops that
// client's reading, which tests use to hold a writer up); requests are answered in tasks on the
// executor given at construction. The server's lock and a client's lock are never held
// together, and no callback runs under either.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quarrin/app/link/daemon_link.hpp"

namespace quarrin::app {

class LoopbackClientConnection {
 public:
  // Queues the frame for this client (written in the order sent; the outcome is not reported).
  // Throws FrameError when it cannot be encoded, UnixSocketError::disconnected once closed.
  virtual void send(const TovanFrame& frame) = 0;
  virtual void close() = 0;
  virtual const std::string& id() const noexcept = 0;

 protected:
  ~LoopbackClientConnection() = default;
};

class UnixSocketLoopbackServer {
 public:
  using OnRpcRequest = std::function<boost::asio::awaitable<RpcResponse>(RpcRequest request)>;
  using OnFrame = std::function<void(const TovanFrame& frame, LoopbackClientConnection& client)>;

  UnixSocketLoopbackServer(std::string socket_path, boost::asio::any_io_executor requests);
  ~UnixSocketLoopbackServer();  // stop()
  UnixSocketLoopbackServer(const UnixSocketLoopbackServer&) = delete;
  UnixSocketLoopbackServer& operator=(const UnixSocketLoopbackServer&) = delete;

  const std::string& socket_path() const noexcept;

  // Stops first, replaces any file at the path, listens (backlog 16). Throws UnixSocketError:
  // socket_create_failed, path_too_long, bind_failed, listen_failed.
  void start();
  // Closes every client, ends every wait with disconnected, removes the socket file.
  void stop();

  void set_on_rpc_request(OnRpcRequest handler);
  OnRpcRequest on_rpc_request() const;
  void set_on_frame(OnFrame callback);
  OnFrame on_frame() const;

  // To every client, stopping at the first that fails; not_connected without clients.
  void send_to_all(const TovanFrame& frame);
  void send_pty_output(std::uint32_t session_id, std::span<const std::uint8_t> data);
  void send_event(std::uint32_t session_id, const RpcEvent& event);

  // Sends the request to every client and returns the first response carrying its id. Throws
  // UnixSocketError: invalid_response (no id), not_connected, timeout (limit clamped to
  // [0.05 s, 1 day]), disconnected (stop). A request whose id is already waiting for a response
  // is refused with RpcCallError (invalid_params).
  boost::asio::awaitable<RpcResponse> send_reverse_rpc(RpcRequest request, std::chrono::milliseconds timeout);
  // Once at least one client is connected; timeout with "accept" otherwise, which ends every
  // caller waiting at that moment.
  boost::asio::awaitable<void> wait_for_client_connection(std::chrono::milliseconds timeout);

  std::size_t client_count() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quarrin::app
