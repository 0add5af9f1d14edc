// Connect requests from anywhere: a request is either refused with its record all zeros, or
// accepted with every rule of the record holding (a host, a known security mode, no control byte
// in the fields that reach the connection, text fields terminated within their capacity).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quarrin/rdp/requests.hpp"

using namespace quarrin::rdp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <std::size_t N>
void terminated(const char (&field)[N]) {
  check(std::memchr(field, 0, N) != nullptr);
}

template <std::size_t N>
void no_control(const char (&field)[N]) {
  for (const char* p = field; *p != 0; ++p) check(static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = std::make_unique<ConnectParams>();
  if (!parse_connect({data, size}, *p)) {
    if (size > 0) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(p.get());
      for (std::size_t i = 0; i < sizeof *p; ++i) check(bytes[i] == 0);
    }
    return 0;
  }
  check(p->host[0] != 0 && p->original_host[0] != 0);
  check(p->port >= 1 && p->original_port >= 1);
  check(p->width <= 16384 && p->height <= 16384 && p->scale_percent <= 500 && p->color_depth <= 32);
  check(p->parent_pid == 0 || (p->parent_pid >= 2 && p->parent_pid <= 2147483647));
  const char* mode = p->security_mode;
  check(!std::strcmp(mode, "auto") || !std::strcmp(mode, "nla") || !std::strcmp(mode, "tls") ||
        !std::strcmp(mode, "rdp"));
  terminated(p->host);
  terminated(p->password);
  terminated(p->gateway_access_token);
  terminated(p->shm_dir);
  no_control(p->load_balance_info);
  no_control(p->pcb);
  no_control(p->alternate_shell);
  no_control(p->shell_working_directory);
  no_control(p->gateway_access_token);
  check(std::strlen(p->load_balance_info) <= 2047);
  return 0;
}
