// libFuzzer over the reply the launcher reads from launch.sock: whatever Quarrin (or something in
// its place) writes, the reader gives a record or one of its fixed messages, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarrin/cli/socket_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto reply = quarrin::cli::decode_reply(bytes);
    if (bytes.size() > quarrin::cli::kMaxReplyLine) std::abort();
    (void)reply;
  } catch (const quarrin::cli::ClientError& e) {
    const std::string_view what = e.what();
    if (what.find("LaunchSocketWireResponse") == std::string_view::npos &&
        what.find("before replying") == std::string_view::npos)
      std::abort();
  }
  return 0;
}
