// Bytes a local client sends to an RD Gateway tunnel: the header is read in peeks of any size
// without consuming a byte past its terminator, stays within 8 KiB, and is accepted only when it
// names the configured gateway.
//
// Input: one control byte (peek size), then the client's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarrin/ssh/tunnel_wire.hpp"

using namespace quarrin::ssh::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t peek = std::size_t(data[0]) * 16 + 1;
  ++data;
  --size;
  ConnectHeaderScanner scanner;
  std::size_t consumed = 0;
  while (consumed < size) {
    const std::size_t n = std::min({peek, kConnectPeekWindow, size - consumed});
    auto step = scanner.scan({data + consumed, n});
    if (step.kind == ConnectHeaderScanner::Step::Kind::Malformed) {
      if (step.reason.empty()) std::abort();
      return 0;
    }
    if (step.consume > n) std::abort();
    consumed += step.consume;
    if (step.kind == ConnectHeaderScanner::Step::Kind::ConsumeHeader) {
      const auto& header = scanner.header();
      if (header.size() != consumed || header.size() > kConnectHeaderLimit) std::abort();
      std::string_view h(reinterpret_cast<const char*>(header.data()), header.size());
      if (!h.ends_with("\r\n\r\n") || h.substr(0, h.size() - 1).find("\r\n\r\n") != std::string_view::npos)
        std::abort();
      ConnectVerdict v = parse_and_verify_gateway_connect_header(header, "gw.example", 443);
      if (v.kind == ConnectVerdict::Kind::Accepted && !h.starts_with("CONNECT ")) std::abort();
      return 0;
    }
  }
  return 0;
}
