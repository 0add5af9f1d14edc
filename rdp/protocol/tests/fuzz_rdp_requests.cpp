// The five smaller JSON requests and the value readers: the first byte picks the parser, the rest
// is its payload. An accepted request keeps its rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "quarrin/rdp/requests.hpp"

using namespace quarrin::rdp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      if (auto d = parse_cert_decision(payload)) check(!payload.empty());
      break;
    }
    case 1: {
      const auto action = parse_special_key(payload);
      check(!action || (*action >= 1 && *action <= 5));
      break;
    }
    case 2: {
      if (auto files = parse_clipboard_files(payload)) {
        check(files->size() <= kClipboardFilesMax);
        for (const auto& path : *files)
          check(path.size() < kClipboardPathCapacity && path.find('\0') == std::string::npos);
      }
      break;
    }
    case 3: {
      if (auto fetch = parse_clipboard_file_fetch(payload))
        check(!fetch->dest_dir.empty() && fetch->dest_dir.size() < 1024);
      break;
    }
    case 4: {
      const auto offer = parse_clipboard_file_cancel(payload);
      check(offer || !payload.empty());
      break;
    }
    default: {
      // One value read and skipped by the strict reader, at any depth.
      const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      char out[64];
      JsonCursor s(text);
      if (s.string(out, sizeof out, true)) check(std::strlen(out) < sizeof out);
      JsonCursor c(text);
      if (c.skip_value()) check(c.remaining() <= text.size());
      break;
    }
  }
  return 0;
}
