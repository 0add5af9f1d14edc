// Any text gives hosts without failing: every alias concrete and unique, every port in range,
// and the jump-target readers agree with each other on every ProxyJump value.
#include <cstdlib>
#include <set>

#include "quarrin/storage/ssh_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hosts = quarrin::storage::parse_ssh_config_internal(text, std::string("/home/u/"), "me");
  std::set<std::string> names;
  for (const auto& h : hosts) {
    const auto& name = h.host.name;
    if (name.empty() || name[0] == '!' || name.find_first_of("*?") != std::string::npos) std::abort();
    if (!names.insert(name).second || h.host.port == 0 || h.host.hostname.empty()) std::abort();
    if (h.proxy_jump) {
      auto last = quarrin::storage::extract_immediate_jump_host(*h.proxy_jump);
      auto hops = quarrin::storage::jump_hop_hosts(*h.proxy_jump);
      if (last && (hops.empty() || hops.back() != last)) std::abort();
    }
  }
  return 0;
}
