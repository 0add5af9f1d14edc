// The five smaller JSON requests and the value readers: the first byte picks the parser, the rest
// is its payload. A refused request leaves its output zeroed; an accepted one keeps its rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quarrin/rdp/requests.hpp"

using namespace quarrin::rdp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* payload = data + 1;
  const std::size_t length = size - 1;
  switch (data[0] % 6) {
    case 0: {
      rdp_cert_decision d{};
      if (!rdp_parse_cert_decision_json(payload, length, &d)) check(d.req_id == 0 && !d.accept && !d.remember);
      break;
    }
    case 1: {
      std::uint32_t action = 7;
      const bool ok = rdp_parse_special_key_json(payload, length, &action);
      check(ok ? action >= 1 && action <= 5 : action == 0 || length == 0);
      break;
    }
    case 2: {
      rdp_clipboard_files files;
      if (rdp_parse_clipboard_files_json(payload, length, &files)) {
        check(files.count <= kClipboardFilesMax);
        for (std::size_t i = 0; i < files.count; ++i) check(std::strlen(files.paths[i]) < kClipboardPathCapacity);
      } else {
        check(files.count == 0 && files.paths == nullptr);
      }
      rdp_clipboard_files_free(&files);
      break;
    }
    case 3: {
      rdp_clipboard_file_fetch fetch;
      if (rdp_parse_clipboard_file_fetch_json(payload, length, &fetch)) {
        check(fetch.dest_dir[0] != 0);
      } else if (length > 0) {
        check(fetch.offer_id == 0 && fetch.top_index == 0 && fetch.dest_dir[0] == 0);
      }
      break;
    }
    case 4: {
      std::uint64_t offer = 5;
      if (!rdp_parse_clipboard_file_cancel_json(payload, length, &offer)) check(offer == 0);
      break;
    }
    default: {
      // One value read and skipped by the strict reader, at any depth.
      json_cursor c{reinterpret_cast<const char*>(payload), reinterpret_cast<const char*>(payload) + length};
      char text[64];
      json_cursor s = c;
      if (json_parse_string_ex(&s, text, sizeof text, true)) check(std::strlen(text) < sizeof text);
      if (json_skip_value(&c, 0)) check(c.p <= c.end);
      break;
    }
  }
  return 0;
}
