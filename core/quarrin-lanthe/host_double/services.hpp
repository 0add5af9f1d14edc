#pragma once
// The host double's services beyond the echo: remote terminals and TCP tunnels.
#include <string>

#include "quarrin/lanthe/connection.hpp"

namespace quarrin::host_double {

struct Options {
  std::string listen;
  std::string passcode;
  std::string code, hub, hub_key, os = "linux", grant = "echo", cwd, fault;
  std::string offer = "direct,punch,udp-relay,wss-relay";
  int direct_after = -1;
  bool offers(std::string_view path) const {
    return ("," + offer + ",").find("," + std::string(path) + ",") != std::string::npos;
  }
};

// A terminal-channel stream: one shell in a pseudo-terminal, or a refusal.
rt::awaitable<void> serve_terminal(lanthe::ServiceStream s, const Options& options);
// A bulk-data stream: a TCP tunnel to a loopback target, or a refusal.
rt::awaitable<void> serve_bulk(lanthe::ServiceStream s, const Options& options);

}  // namespace quarrin::host_double
