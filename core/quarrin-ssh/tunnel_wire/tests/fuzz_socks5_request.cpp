// A SOCKS5 client's bytes, read the way the dynamic forward reads them: the exchange never asks
// for more than it can use, never answers anything but its fixed replies, and a finished request
// names a port and a host that is not blank.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarrin/base/text.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"

using quarrin::ssh::wire::Socks5Handshake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Socks5Handshake hs;
  std::size_t at = 0;
  while (hs.reading() && at + hs.wanted() <= size) {
    const std::size_t n = hs.wanted();
    if (n == 0 || n > 255) std::abort();
    const std::string out = hs.feed({data + at, n});
    if (!out.empty() && out.size() != 2 && out.size() != 10) std::abort();
    at += n;
  }
  if (hs.state() == Socks5Handshake::State::Done && (hs.port() == 0 || quarrin::text::is_blank(hs.host())))
    std::abort();
  if (hs.state() == Socks5Handshake::State::Failed && hs.error().empty()) std::abort();
  return 0;
}
