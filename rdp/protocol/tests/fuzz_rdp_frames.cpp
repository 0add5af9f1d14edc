// The application's side of the pipe as bytes: frames read by the buffered reader and by the
// unbuffered one must agree, and every payload goes through the decoder or parser the main loop
// would give it. No input may crash, read out of bounds or leak.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quarrin/rdp/frame_io.hpp"
#include "quarrin/rdp/requests.hpp"

using namespace quarrin::rdp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int fd_with(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("fuzz", MFD_CLOEXEC);
  check(fd >= 0);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    check(n > 0);
    done += static_cast<std::size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

void dispatch(const rdp_frame& f) {
  check(f.length == 0 || f.payload[f.length] == 0);
  switch (f.type) {
    case 1: {
      auto p = std::make_unique<rdp_connect_params>();
      rdp_parse_connect_json(f.payload, f.length, p.get());
      rdp_connect_params_wipe(p.get());
      break;
    }
    case 3: {
      rdp_mouse_event m;
      check(rdp_decode_mouse_event(f.payload, f.length, &m) == (f.length == kMouseEventSize));
      break;
    }
    case 4: {
      rdp_key_event k;
      check(rdp_decode_key_event(f.payload, f.length, &k) == (f.length == kKeyEventSize));
      break;
    }
    case 5: {
      rdp_resize_request r;
      check(rdp_decode_resize(f.payload, f.length, &r) == (f.length == kResizeSize));
      break;
    }
    case 7: {
      rdp_cert_decision d;
      rdp_parse_cert_decision_json(f.payload, f.length, &d);
      break;
    }
    case 8: {
      std::uint64_t token;
      check(rdp_decode_ping(f.payload, f.length, &token) == (f.length == kPingSize));
      break;
    }
    case 9: {
      std::uint32_t action;
      if (rdp_parse_special_key_json(f.payload, f.length, &action)) check(action >= 1 && action <= 5);
      break;
    }
    case 10: {
      rdp_clipboard_files files;
      if (rdp_parse_clipboard_files_json(f.payload, f.length, &files)) check(files.count <= kClipboardFilesMax);
      rdp_clipboard_files_free(&files);
      break;
    }
    case 11: {
      rdp_clipboard_file_fetch fetch;
      rdp_parse_clipboard_file_fetch_json(f.payload, f.length, &fetch);
      break;
    }
    case 12: {
      std::uint64_t offer;
      rdp_parse_clipboard_file_cancel_json(f.payload, f.length, &offer);
      break;
    }
    default: break;
  }
}

struct Seen {
  int rc;
  int type;
  std::uint32_t length;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Seen> buffered, unbuffered;
  {
    const int fd = fd_with(data, size);
    auto reader = std::make_unique<rdp_reader>();
    rdp_reader_init(reader.get(), fd);
    rdp_frame f;
    while (true) {
      const int rc = rdp_reader_read_frame(reader.get(), &f, nullptr, nullptr);
      buffered.push_back({rc, f.type, f.length});
      if (rc != 1) break;
      check(f.length <= kMaxFramePayload);
      check(f.payload_on_heap == (f.length > kInlinePayloadMax || ((f.type == 1 || f.type == 6) && f.length > 0)));
      dispatch(f);
      rdp_frame_free(&f);
    }
    rdp_reader_destroy(reader.get());
    close(fd);
  }
  {
    const int fd = fd_with(data, size);
    rdp_frame f;
    while (true) {
      const int rc = rdp_read_frame(fd, &f, nullptr, nullptr);
      unbuffered.push_back({rc, f.type, f.length});
      rdp_frame_free(&f);
      if (rc != 1) break;
    }
    close(fd);
  }
  check(buffered.size() == unbuffered.size());
  for (std::size_t i = 0; i < buffered.size(); ++i) {
    check(buffered[i].rc == unbuffered[i].rc && buffered[i].type == unbuffered[i].type &&
          buffered[i].length == unbuffered[i].length);
  }
  return 0;
}
