#pragma once
// The JumpServer token exchange: after the user approved a pending jms:// request, its one-time
// token is sent to the bastion's API (the client-config path, or the RDP-file path for RDP) and
// the answer, a client configuration or an RDP file, becomes the real request, which the intake
// rates and shows again.
//
// Kept away from where it must not go: only http and https; the endpoint host checked
// (jump_server.hpp); the name resolved here and every address checked, and the connection pinned
// to those addresses (no second lookup, no proxy, any other socket refused); redirects refused;
// no cookies or cache; 8 s for the whole exchange; at most 256 KiB of answer, an announced larger
// length refused before any byte is read and a longer stream stopped at its 262145th byte.
// Blocking: run it on a background thread. Built on the application's HTTP client (libcurl).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/launch_input/launch_request.hpp"

namespace quarrin::app::JumpServerClient {

struct ExchangeOptions {
  // Tests only: loopback endpoints and addresses pass (link-local and unspecified never do).
  bool allow_loopback_for_testing = false;
  std::optional<std::filesystem::path> extra_ca_file{};
  std::chrono::milliseconds timeout{std::chrono::seconds(8)};
  // A name's addresses, numeric; the system's resolver when unset.
  std::function<std::vector<std::string>(const std::string& host, std::uint16_t port)> resolve{};
  const std::atomic<bool>* cancel = nullptr;
};

// The system resolver's addresses of a name (IPv4 and IPv6, numeric, each once); empty when the
// name does not resolve.
std::vector<std::string> system_addresses(const std::string& host, std::uint16_t port);

// Throws ExternalLaunchError: blocked (a refused host or address), jump_server_resolve_failed,
// response_too_large, and the errors of reading the answer.
ExternalLaunchRequest resolve(std::string_view endpoint, const SecretString& token,
                              const std::optional<std::string>& protocol_hint, bool default_use_tovan_proxy,
                              const ExchangeOptions& options = {});

}  // namespace quarrin::app::JumpServerClient
