#pragma once
// launch.sock, the application's socket for the launcher and the bridges: one JSON request line in
// and one JSON reply line out per connection.
//
// Every connection is checked before anything of it is read: the peer must run as this user
// (SO_PEERCRED); its pid and executable (/proc/<pid>/exe) are measured here, whatever the request
// says. A request is at most 64 KiB, read within 5 s; at most 16 connections are handled at once
// and a 17th is answered at once, unread. The line is decoded and checked (launch_wire.hpp) on the
// connection's own thread; the handler gets the request and answers through the reply it is
// given, from any thread, exactly once. The server never waits for the handler.
//
// The socket lives in a folder of this user's (created 0700, reset to 0700), mode 0600. A socket
// left by an ended program is replaced; one that still accepts belongs to a running Quarrin and is
// never touched. stop() removes the file only while it is still the one this server bound. POSIX
// threads only: an accept thread, and a thread per connection.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "quarrin/app/launch_input/launch_request.hpp"

namespace quarrin::app {

struct LaunchReply {
  bool ok = false;
  std::string text;  // the message of an accepted launch, the error of a refused one
};

class LaunchSocketServer {
 public:
  static constexpr std::size_t kMaxRequestLineBytes = 64 * 1024;
  static constexpr int kMaxConcurrentClients = 16;
  static constexpr std::chrono::milliseconds kReadTimeout = std::chrono::seconds(5);

  using Reply = std::function<void(LaunchReply)>;
  using Handler = std::function<void(ExternalLaunchRequest request, Reply reply)>;
  using Provider = std::function<bool()>;  // called from connection threads

  LaunchSocketServer(std::filesystem::path socket_path, Provider allow_command_scripts,
                     Provider default_use_tovan_proxy, Handler handler);
  ~LaunchSocketServer();  // stop()
  LaunchSocketServer(const LaunchSocketServer&) = delete;
  LaunchSocketServer& operator=(const LaunchSocketServer&) = delete;

  // Binds and listens; nothing when already running. Throws LaunchSocketError, leaving nothing
  // listening and no socket file of its own behind.
  void start();
  // Stops accepting; connections being handled still get their replies.
  void stop();
  bool is_running() const;
  const std::filesystem::path& socket_path() const noexcept { return path_; }

  struct State;

 private:
  std::filesystem::path path_;
  std::shared_ptr<State> state_;
};

}  // namespace quarrin::app
