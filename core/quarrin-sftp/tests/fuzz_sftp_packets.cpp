// What an SFTP server sends, cut into packets and decoded: no input may crash the decoder,
// allocate beyond its bounds, or decode differently depending on how the bytes were chunked.
//
// Input: one control byte (chunk size), then the server's bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/sftp/diagnostics.hpp"
#include "quarrin/sftp/wire.hpp"

using namespace quarrin::sftp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every decoder over one body; a DecodeError is an answer, anything else a fault.
std::string decode_all(const RawPacket& p) {
  std::string seen;
  auto attempt = [&](auto&& decode) {
    try {
      decode();
      seen.push_back('1');
    } catch (const DecodeError&) {
      seen.push_back('0');
    }
  };
  attempt([&] { (void)decode_version(p.body); });
  attempt([&] {
    const std::string_view body(p.body);
    (void)reply_id(body);
    const std::string_view rest = body.substr(4);
    attempt([&] { (void)decode_status(rest); });
    attempt([&] { check(decode_handle(rest).size() <= 256); });
    attempt([&] { check(decode_data(rest).size() <= rest.size()); });
    attempt([&] {
      // An entry takes at least 12 bytes: the count can never outgrow the body.
      check(decode_name(rest).size() <= rest.size() / 12);
    });
    attempt([&] { (void)decode_attrs(rest); });
    attempt([&] { (void)decode_limits(rest); });
  });
  return seen;
}

// Packets and the decoding outcome of each, with the stream's own failure at the end.
std::vector<std::string> run(std::string_view data, std::size_t chunk) {
  FrameSplitter frames;
  std::vector<std::string> out;
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    frames.push(data.substr(off, chunk));
    try {
      while (auto p = frames.next()) {
        check(p->body.size() < kMaxIncomingPacket);
        out.push_back(std::string(1, static_cast<char>(p->type)) + p->body + decode_all(*p));
      }
    } catch (const DecodeError&) {
      out.push_back("error");
      return out;
    }
    check(frames.buffered() <= data.size());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + raw[0] % 97;
  const std::string_view data(reinterpret_cast<const char*>(raw + 1), size - 1);
  check(run(data, chunk) == run(data, data.size() + 1));

  // The same bytes as handshake output: the diagnostics stay bounded and one line.
  HandshakeDiagnostics d;
  d.record_stdout(data);
  d.record_stderr(data);
  check(d.stdout_bytes.size() <= HandshakeDiagnostics::kStdoutCap);
  check(d.stderr_bytes.size() <= HandshakeDiagnostics::kStderrCap);
  const std::string text = d.format_error("fuzz");
  check(text.find('\n') == std::string::npos);
  return 0;
}
