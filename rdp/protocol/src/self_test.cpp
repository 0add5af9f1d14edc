// The protocol and frame-buffer suites of `quarrin-rdp --self-test`: pipes, temporary files and a
// private directory, no network. Each property that fails writes its line and ends the suite.
#include "quarrin/rdp/self_test.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarrin/rdp/frame_io.hpp"
#include "quarrin/rdp/messages.hpp"
#include "quarrin/rdp/requests.hpp"
#include "quarrin/rdp/shm.hpp"

namespace quarrin::rdp {

namespace {

// Returns false in every case, so a check can print its reason and give up in one statement:
// `return fail(...)`, or `ok = fail(...)` where descriptors still have to be closed first. The
// attribute makes the compiler check the arguments against the format string, counting from
// parameter 2.
bool fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  return false;
}

// A connect record on the heap (it is large), wiped when it goes.
struct Params {
  Params() : p(std::make_unique<ConnectParams>()) {}
  bool parse(const std::string& json) { return parse_connect(bytes(json), *p); }
  ConnectParams* operator->() { return p.get(); }
  // The span only borrows the string's memory, so the string must stay alive and unchanged while
  // the span is in use. The length comes from size(), which lets a NUL byte inside the text reach
  // the parser instead of ending it.
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  std::unique_ptr<ConnectParams> p;
};

std::span<const std::uint8_t> bytes(const std::string& s) { return Params::bytes(s); }

// Builds one more JSON member with a leading comma, so it can only follow an existing member. The
// value is exactly `length` plain characters with no escapes, so its length in the JSON equals its
// length once parsed.
std::string text_member(const char* key, std::size_t length) {
  return std::string(",\"") + key + "\":\"" + std::string(length, 'x') + "\"";
}

// Whole JSON: one value and nothing after it (checked by skipping it).
bool is_one_json_value(const std::string& text) {
  JsonCursor c(text);
  if (!c.skip_value()) return false;
  c.skip_ws();
  return c.at_end();
}

bool codec_checks() {
  // Three big-endian 32-bit numbers: 0x0A00 is 2560, 0x05A0 is 1440 and 0xC8 is 200. Reading them
  // in the wrong byte order or with swapped fields changes at least one of the expected results.
  const std::uint8_t resize[] = {0, 0, 0x0A, 0, 0, 0, 0x05, 0xA0, 0, 0, 0, 0xC8};
  rdp_resize_request r;
  if (!rdp_decode_resize(resize, sizeof resize, &r) || r.width != 2560 || r.height != 1440 || r.scale_percent != 200) {
    return fail("[self-test] resize codec failed\n");
  }
  // The third value, 9876543210, does not fit in 32 bits, so a codec that narrows it fails the
  // comparison. The remaining numbers differ from each other, which exposes swapped fields.
  const rdp_frame_ready fr{3, 2, 9876543210ull, 10, 20, 300, 400};
  std::uint8_t out[kFrameReadySize];
  rdp_frame_ready back;
  if (!rdp_encode_frame_ready(&fr, out) || !rdp_decode_frame_ready(out, sizeof out, &back) ||
      std::memcmp(&fr, &back, sizeof fr) != 0) {
    return fail("[self-test] frame_ready codec failed\n");
  }
  return true;
}

bool connect_checks() {
  {
    Params p;
    // Sets each connect field checked below to a value other than its neighbour's, so a value
    // stored in the wrong place shows up. The last key is unknown and holds nested arrays and
    // objects, which the parser must skip as a whole without failing the request.
    const std::string json =
        R"({"host":"127.0.0.1","port":13389,"original_host":"desk.example.test","original_port":3389,)"
        R"("username":"alice","password":"a\"b\\c\u00e9d","domain":"CORP","width":1920,"height":1080,)"
        R"("scale_percent":150,"color_depth":24,"security_mode":"nla","trusted_cert_sha256":"AA:BB",)"
        R"("enable_gfx":true,"enable_clipboard":true,"enable_audio":true,"shared_folder_path":"/srv/share",)"
        R"("gateway_hostname":"gw.example.test","gateway_port":443,"original_gateway_hostname":"gw-out.example.test",)"
        R"("original_gateway_port":8443,"gateway_proxy_host":"127.0.0.1","gateway_proxy_port":54321,)"
        R"("gateway_username":"gwuser","gateway_password":"gwsecret","gateway_domain":"GW",)"
        R"("trusted_gateway_cert_sha256":"CC:DD","shm_dir":"/tmp/shm","parent_pid":4242,)"
        R"("an_unknown_key_longer_than_sixty_four_bytes_which_the_reader_keeps_as_the_empty_key":{"n":[1,{"m":[]}]}})";
    if (!p.parse(json) || std::strcmp(p->host, "127.0.0.1") != 0 || p->port != 13389 ||
        std::strcmp(p->original_host, "desk.example.test") != 0 || p->original_port != 3389 ||
        std::strcmp(p->username, "alice") != 0 ||
        std::strcmp(p->password,
                    "a\"b\\c\xC3\xA9"
                    "d") != 0 ||
        std::strcmp(p->domain, "CORP") != 0 || p->width != 1920 || p->height != 1080 || p->scale_percent != 150 ||
        p->color_depth != 24 || std::strcmp(p->security_mode, "nla") != 0 ||
        std::strcmp(p->trusted_cert_sha256, "AA:BB") != 0 || !p->enable_gfx || !p->enable_clipboard ||
        !p->enable_audio || std::strcmp(p->shared_folder_path, "/srv/share") != 0 ||
        std::strcmp(p->gateway_hostname, "gw.example.test") != 0 || p->gateway_port != 443 ||
        std::strcmp(p->original_gateway_hostname, "gw-out.example.test") != 0 || p->original_gateway_port != 8443 ||
        std::strcmp(p->gateway_proxy_host, "127.0.0.1") != 0 || p->gateway_proxy_port != 54321 ||
        std::strcmp(p->gateway_username, "gwuser") != 0 || std::strcmp(p->gateway_password, "gwsecret") != 0 ||
        std::strcmp(p->gateway_domain, "GW") != 0 || std::strcmp(p->trusted_gateway_cert_sha256, "CC:DD") != 0 ||
        std::strcmp(p->shm_dir, "/tmp/shm") != 0 || p->parent_pid != 4242) {
      return fail("[self-test] connect JSON parse failed\n");
    }
    // Wiped explicitly here because the result has to be inspected while the record still exists.
    // Only the first byte of each secret is looked at.
    p.p->wipe();
    if (p->password[0] != '\0' || p->gateway_password[0] != '\0') {
      return fail("[self-test] connect params wipe failed\n");
    }
  }
  {
    Params p;
    // A null original gateway name and port fall back to gateway_hostname and gateway_port, here
    // gw and 4443. The proxy fields have no such fallback: null leaves an empty host and port 0.
    if (!p.parse(R"({"host":"h","gateway_hostname":"gw","gateway_port":4443,"original_gateway_hostname":null,)"
                 R"("original_gateway_port":null,"gateway_proxy_host":null,"gateway_proxy_port":null})") ||
        std::strcmp(p->original_gateway_hostname, "gw") != 0 || p->original_gateway_port != 4443 ||
        p->gateway_proxy_host[0] != '\0' || p->gateway_proxy_port != 0) {
      return fail("[self-test] gateway fallback JSON parse failed\n");
    }
  }
  {
    Params p;
    // Only a host is given, so this pins the default size of 1440 by 900. It also requires an
    // omitted gateway_usage_method to be reported as absent through its flag rather than through a
    // special number.
    if (!p.parse(R"({"host":"h"})") || p->width != 1440 || p->height != 900 || p->gateway_usage_method_present) {
      return fail("[self-test] default connect dimensions / omitted gateway_usage_method failed\n");
    }
  }
  {
    Params p;
    // The fields are C strings, so a decoded NUL would silently shorten this host to "a". The
    // parser has to refuse the request instead of storing the shortened name.
    if (p.parse(R"({"host":"a\u0000b"})")) return fail("[self-test] embedded \\u0000 in host was not rejected\n");
    // The same rule holds for values that are otherwise ignored, so the NUL check cannot sit only
    // in the code that stores known fields.
    if (p.parse(R"({"host":"h","unknown":"a\u0000b"})")) {
      return fail("[self-test] embedded \\u0000 in unknown value was not rejected\n");
    }
    // The refused values are zero, one, a negative number and 2147483648, which is one more than a
    // signed 32-bit integer can hold. The loop bound is written by hand and must grow with this
    // list.
    const char* pids[] = {"0", "1", "-5", "2147483648"};
    for (std::size_t i = 0; i < 4; ++i) {
      if (p.parse(std::string(R"({"host":"h","parent_pid":)") + pids[i] + "}")) {
        return fail("[self-test] invalid parent_pid case %zu was not rejected\n", i);
      }
    }
    if (p.parse(R"({"host":"h","security_mode":"plaintext"})")) {
      return fail("[self-test] invalid security_mode was not rejected\n");
    }
  }
  {
    Params p;
    // The JSON value of load_balance_info ends in an escaped CR LF, while the expected text has
    // none: one trailing line ending is removed. The optional numbers must also raise their
    // present flags.
    if (!p.parse(
            R"({"host":"h","load_balance_info":"tsv://MS Terminal Services Plugin.1.Pool\r\n","pcb":"pcb-blob",)"
            R"("preconnection_id":77,"alternate_shell":"||bastion-token","shell_working_directory":"C:\\Work\\Dir",)"
            R"("gateway_usage_method":2,"gateway_access_token":"eyJ.token.sig","password":"pw",)"
            R"("gateway_password":"gpw"})") ||
        std::strcmp(p->load_balance_info, "tsv://MS Terminal Services Plugin.1.Pool") != 0 ||
        std::strcmp(p->pcb, "pcb-blob") != 0 || !p->preconnection_id_present || p->preconnection_id != 77 ||
        std::strcmp(p->alternate_shell, "||bastion-token") != 0 ||
        std::strcmp(p->shell_working_directory, "C:\\Work\\Dir") != 0 || !p->gateway_usage_method_present ||
        p->gateway_usage_method != 2 || std::strcmp(p->gateway_access_token, "eyJ.token.sig") != 0) {
      return fail("[self-test] bastion connect JSON parse failed\n");
    }
    // Besides the two passwords, wiping has to clear the routing text, the alternate shell and the
    // access token.
    p.p->wipe();
    if (p->load_balance_info[0] != '\0' || p->pcb[0] != '\0' || p->alternate_shell[0] != '\0' ||
        p->gateway_access_token[0] != '\0' || p->password[0] != '\0' || p->gateway_password[0] != '\0') {
      return fail("[self-test] bastion connect params wipe failed\n");
    }
  }
  {
    Params p;
    // An explicit null must behave like a missing key: text fields stay empty and the present
    // flags stay false.
    if (!p.parse(R"({"host":"h","load_balance_info":null,"pcb":null,"preconnection_id":null,"alternate_shell":null,)"
                 R"("shell_working_directory":null,"gateway_usage_method":null,"gateway_access_token":null})") ||
        p->load_balance_info[0] != '\0' || p->pcb[0] != '\0' || p->alternate_shell[0] != '\0' ||
        p->shell_working_directory[0] != '\0' || p->gateway_access_token[0] != '\0' || p->preconnection_id_present ||
        p->gateway_usage_method_present) {
      return fail("[self-test] bastion null fields JSON parse failed\n");
    }
    // Zero is a real setting here, so callers must test the present flag and not the number.
    // Treating 0 as unset would lose this request. The record is reused from here on, and each
    // check reads only fields that its own JSON sets.
    if (!p.parse(R"({"host":"h","gateway_usage_method":0})") || !p->gateway_usage_method_present ||
        p->gateway_usage_method != 0) {
      return fail("[self-test] gateway_usage_method=0 JSON parse failed\n");
    }
    if (!p.parse(R"({"host":"h","gateway_usage_method":4})") || !p->gateway_usage_method_present ||
        p->gateway_usage_method != 4) {
      return fail("[self-test] gateway_usage_method=4 JSON parse failed\n");
    }
    // The same distinction for preconnection_id: 0 with the flag set differs from null, which
    // leaves the flag clear.
    if (!p.parse(R"({"host":"h","preconnection_id":0})") || !p->preconnection_id_present || p->preconnection_id != 0) {
      return fail("[self-test] preconnection_id=0 JSON parse failed\n");
    }
    const std::string raw_nul = std::string(R"({"host":"h","x":1)") + '\0' + "}";
    if (p.parse(raw_nul)) return fail("[self-test] raw embedded NUL byte was not rejected\n");
    // Line breaks inside these fields must be refused. The second case shows that the tolerated CR
    // LF at the end of load_balance_info does not excuse a break before it. The number cases guard
    // against narrowing: 4294967296 would become 0 in 32 bits and -1 would become 4294967295.
    const char* smuggling[] = {
        R"({"host":"h","load_balance_info":"cookie\r\nX-Injected: 1"})",
        R"({"host":"h","load_balance_info":"a\nb\r\n"})",
        R"({"host":"h","load_balance_info":"a\rb"})",
        R"({"host":"h","gateway_access_token":"a\r\nb"})",
        R"({"host":"h","gateway_access_token":"a\nb"})",
        R"({"host":"h","alternate_shell":"a\r\nb"})",
        R"({"host":"h","shell_working_directory":"a\nb"})",
        R"({"host":"h","pcb":"a\r\nb"})",
        R"({"host":"h","preconnection_id":4294967296})",
        R"({"host":"h","preconnection_id":-1})",
        R"({"host":"h","gateway_usage_method":4294967296})",
    };
    for (std::size_t i = 0; i < sizeof smuggling / sizeof *smuggling; ++i) {
      if (p.parse(smuggling[i])) return fail("[self-test] invalid bastion security case %zu was not rejected\n", i);
    }
    // Each capacity counts the terminating NUL, so a value of exactly that many characters is one
    // too long. For gateway_access_token, 16384 characters must fail here while 16383 must pass
    // further down.
    struct {
      const char* key;
      std::size_t capacity;
    } overlong[] = {{"username", 512},
                    {"original_gateway_hostname", 512},
                    {"gateway_proxy_host", 512},
                    {"password", 2048},
                    {"gateway_password", 2048},
                    {"load_balance_info", 2048},
                    {"pcb", 2048},
                    {"alternate_shell", 1024},
                    {"shell_working_directory", 1024},
                    {"gateway_access_token", 16384}};
    for (const auto& o : overlong) {
      // The opening text leaves its object unclosed so that the generated member and the final
      // brace complete it. The request is otherwise valid, which leaves the length as the reason
      // for refusal.
      if (p.parse(R"({"host":"h")" + text_member(o.key, o.capacity) + "}")) {
        return fail("[self-test] overlong '%s' (%zu bytes) was not rejected\n", o.key, o.capacity);
      }
    }
    // Long values that still fit must arrive whole: 300 of 512, 1500 of 2048 and 8192 of 16384.
    // Comparing strlen catches a parser that accepts the request but cuts the text.
    if (!p.parse(R"({"host":"h")" + text_member("username", 300) + text_member("original_gateway_hostname", 300) +
                 text_member("gateway_proxy_host", 300) + text_member("password", 1500) +
                 text_member("gateway_password", 1500) + text_member("gateway_access_token", 8192) + "}") ||
        std::strlen(p->username) != 300 || std::strlen(p->original_gateway_hostname) != 300 ||
        std::strlen(p->gateway_proxy_host) != 300 || std::strlen(p->password) != 1500 ||
        std::strlen(p->gateway_password) != 1500 || std::strlen(p->gateway_access_token) != 8192) {
      return fail("[self-test] widened 8KB gateway_access_token / 300B gateway host parse failed\n");
    }
    if (!p.parse(R"({"host":"h")" + text_member("gateway_access_token", 16383) + "}") ||
        std::strlen(p->gateway_access_token) != 16383) {
      return fail("[self-test] max-length 16383B gateway_access_token failed\n");
    }
    // The decoded value is 2047 + 2 = 2049 characters, more than the 2048-byte field can hold. It
    // must still pass, so the trailing CR LF may not count towards the limit.
    if (!p.parse(R"({"host":"h","load_balance_info":")" + std::string(2047, 'l') + R"(\r\n"})") ||
        std::strlen(p->load_balance_info) != 2047) {
      return fail("[self-test] max-length load_balance_info + CRLF failed\n");
    }
  }
  return true;
}

bool small_request_checks() {
  std::string json =
      R"({"req_id":42,"accept":true,"remember":true,"an_unknown_key_longer_than_sixty_four_bytes_xxxxxxxxxxxxxxxxxxxxx":0})";
  auto d = parse_cert_decision(bytes(json));
  if (!d || d->req_id != 42 || !d->accept || !d->remember) return fail("[self-test] cert_decision parse failed\n");
  // The id may also come as a string of digits. This request leaves out `remember`, so that key is
  // optional.
  json = R"({"req_id":"987654321","accept":false})";
  d = parse_cert_decision(bytes(json));
  if (!d || d->req_id != 987654321 || d->accept) return fail("[self-test] cert_decision digits string parse failed\n");
  // A digit string must consist of digits from first to last. A sign, a leading space or a
  // trailing letter, which strtoull-style parsing would let through, makes the whole request
  // invalid.
  const char* bad_ids[] = {"-1", "+42", " 42", "42x"};
  for (std::size_t i = 0; i < 4; ++i) {
    json = std::string(R"({"req_id":")") + bad_ids[i] + R"(","accept":true})";
    if (parse_cert_decision(bytes(json))) return fail("[self-test] bad req_id case %zu was not rejected\n", i);
  }
  json = R"({"action":"ctrl_alt_del","an_unknown_key_longer_than_sixty_four_bytes_yyyyyyyyyyyyyyyyyyyyyyyyy":true})";
  if (parse_special_key(bytes(json)) != 1u) return fail("[self-test] special_key parse failed\n");
  return true;
}

// Sends one batch of messages through a pipe and reads it back in the same thread, then checks how
// the writer reports a pipe that has no reader.
bool writer_checks() {
  int p[2];
  if (pipe(p) != 0) return fail("[self-test] pipe() failed\n");
  bool wrote = false;
  {
    FrameWriter w(p[1]);
    const std::uint8_t pixel[] = {0x10, 0x20, 0x30, 0xFF};
    const rdp_frame_ready fr{1, 1, 1, 0, 0, 10, 10};
    // Each send returns an error code that is false on success, hence the negations, and the chain
    // stops at the first failure. Nothing reads until all sends are done, so together the frames
    // have to fit in the pipe's buffer. The order fixes the types and sequence numbers expected
    // below.
    wrote = !send_state_changed(w, "connecting", "tls", "Starting TLS", "") &&
            !send_surface_ready(w, 1, 1440, 900, 5760, 5184000, "/tmp/test.shm") && !send_frame_ready(w, fr) &&
            !send_cert_prompt(w, 7, "gw.example.test", 443, "gw", "CN = gw", "CN = gw", "AA", false, nullptr, true) &&
            !send_cursor_update(w, "custom", 1, 1, 0, 0, pixel, 4) && !send_pong(w, 123456789) &&
            !send_metrics(w, 3840, 2160, true, true, true, 1234567890123ull, 120.55) &&
            !send_metrics(w, 3840, 2160, false, false, false, 0, std::nan(""));
  }
  // Closing the last write end is what lets the reader meet end of file after the final frame.
  // With it open, that read would wait for more data. The inner scope has already ended the
  // writer's life.
  close(p[1]);
  if (!wrote) {
    close(p[0]);
    return fail("[self-test] pipe write failed\n");
  }
  bool ok = true;
  {
    FrameReader reader(p[0]);
    // One type per message in sending order, with 136 twice for the two metrics messages. Sequence
    // numbers start at 1, so the frame at index 0 must carry 1.
    const std::uint8_t types[] = {129, 130, 131, 133, 134, 135, 136, 136};
    Frame f;
    for (std::size_t i = 0; i < 8 && ok; ++i) {
      const ReadResult rc = reader.read(f);
      if (!rc.has_frame() || f.type() != types[i] || f.seq() != i + 1) {
        ok = fail("[self-test] buffered pipe frame %zu mismatch (read=%d type=0x%02x)\n", i, static_cast<int>(rc.kind),
                  f.type());
        break;
      }
      const std::string payload(f.text());
      // The index selects the message to look into: 3 is the certificate prompt, 5 the pong, and 6
      // and 7 the metrics. The other frames are checked by type and sequence number alone.
      if (i == 3 && payload.find("\"is_gateway\":true") == std::string::npos) {
        ok = fail("[self-test] cert_prompt missing is_gateway:true: %s\n", payload.c_str());
      } else if (i == 5) {
        std::uint64_t token = 0;
        // A pong carries its token in the same layout as a ping, so the ping decoder reads it
        // back. A payload this small must also stay in the frame's own storage and not cause an
        // allocation.
        if (f.on_heap() || !rdp_decode_ping(f.data(), f.length(), &token) || token != 123456789) {
          ok = fail("[self-test] small non-secret PONG should use inline stack buffer\n");
        }
      } else if (i == 6 && (f.length() <= 128 || payload.find("\"frames_total\":1234567890123") == std::string::npos)) {
        ok = fail("[self-test] >128B metrics check failed (len=%u): %s\n", f.length(), payload.c_str());
      } else if (i == 7 && payload.find("\"fps\":0.00") == std::string::npos) {
        ok = fail("[self-test] NaN fps was not sanitized to 0.00: %s\n", payload.c_str());
      }
    }
    if (ok && reader.read(f).kind != ReadResult::Kind::End) ok = fail("[self-test] expected clean EOF\n");
  }
  close(p[0]);
  if (!ok) return false;

  // Reuses the descriptor pair, whose earlier ends are both closed by now. The read end is closed
  // before anything is sent, so the write fails with EPIPE. That also raises SIGPIPE, which ends
  // the process unless it is ignored, as protocol_self_test() arranges before running this.
  if (pipe(p) != 0) return fail("[self-test] pipe() for EPIPE test failed\n");
  close(p[0]);
  std::error_code err;
  bool is_broken = false;
  {
    FrameWriter broken(p[1]);
    err = send_pong(broken, 1);
    // Read while the writer still exists. The failure must show both in the returned error and in
    // the writer's own state.
    is_broken = broken.broken();
  }
  close(p[1]);
  if (err != std::errc::broken_pipe || !is_broken) {
    return fail("[self-test] EPIPE broken-pipe check failed (error=%d broken=%d)\n", err.value(), is_broken);
  }
  return true;
}

bool clipboard_request_checks() {
  std::string json = R"({"paths":["/tmp/a.txt","/tmp/say \"hi\".txt"],"unknown":false})";
  auto files = parse_clipboard_files(bytes(json));
  if (!files || files->size() != 2 || (*files)[0] != "/tmp/a.txt" || (*files)[1] != "/tmp/say \"hi\".txt") {
    return fail("[self-test] clipboard_files parse failed\n");
  }
  // An empty list is a valid request with no files, unlike a missing `paths` key, which is the
  // first malformed case below.
  json = R"({"paths":[]})";
  files = parse_clipboard_files(bytes(json));
  if (!files || !files->empty()) return fail("[self-test] clipboard_files empty array parse failed\n");
  // In order: no paths key, an element that is not a string, an escaped NUL in a path, text that
  // ends too early, and a bare string in place of the array. The loop bound of 5 must follow any
  // change to this list.
  const char* malformed[] = {"{}", R"({"paths":[1]})", R"({"paths":["/a\u0000"]})", R"({"paths":["/a")",
                             R"({"paths":"/a"})"};
  for (std::size_t i = 0; i < 5; ++i) {
    json = malformed[i];
    if (parse_clipboard_files(bytes(json)))
      return fail("[self-test] malformed clipboard_files case %zu not rejected\n", i);
  }
  json = R"({"offer_id":42,"top_index":3,"dest_dir":"/tmp/stage"})";
  auto fetch = parse_clipboard_file_fetch(bytes(json));
  if (!fetch || fetch->offer_id != 42 || fetch->top_index != 3 || fetch->dest_dir != "/tmp/stage") {
    return fail("[self-test] clipboard_file_fetch parse failed\n");
  }
  // The destination must be present and not empty, and offer_id is required. A top_index of
  // 4294967296 would turn into 0 if cut to 32 bits and so would name a different entry.
  const char* bad_fetch[] = {R"({"offer_id":42,"top_index":3})", R"({"offer_id":42,"top_index":3,"dest_dir":""})",
                             R"({"offer_id":42,"top_index":4294967296,"dest_dir":"/d"})",
                             R"({"top_index":3,"dest_dir":"/d"})"};
  for (std::size_t i = 0; i < 4; ++i) {
    json = bad_fetch[i];
    if (parse_clipboard_file_fetch(bytes(json))) {
      return fail("[self-test] malformed clipboard_file_fetch case %zu not rejected\n", i);
    }
  }
  json = R"({"offer_id":42})";
  const bool one = parse_clipboard_file_cancel(bytes(json)) == 42u;
  // Leaving out offer_id is allowed here and gives 0, whereas a fetch request without it is
  // refused.
  json = "{}";
  const bool all = parse_clipboard_file_cancel(bytes(json)) == 0u;
  if (!one || !all) return fail("[self-test] clipboard_file_cancel parse failed\n");
  // Unlike req_id in a certificate decision, offer_id must be a JSON number, so the quoted 42 is
  // refused.
  const char* bad_cancel[] = {R"({"offer_id":"42"})", "not-json"};
  for (std::size_t i = 0; i < 2; ++i) {
    json = bad_cancel[i];
    if (parse_clipboard_file_cancel(bytes(json))) {
      return fail("[self-test] malformed clipboard_file_cancel case %zu not rejected\n", i);
    }
  }
  return true;
}

bool clipboard_message_checks() {
  int p[2];
  if (pipe(p) != 0) return fail("[self-test] pipe() failed\n");
  bool sent = false;
  {
    FrameWriter w(p[1]);
    const ClipboardFileEntry entries[] = {{0, "report.pdf", false, 12345}, {1, "myfolder", true, 0}};
    sent = !send_clipboard_file_list(w, 7, entries) &&
           !send_clipboard_file_ready(w, 7, 0, true, "/tmp/report.pdf", "") &&
           !send_clipboard_file_ready(w, 7, 1, false, "", "Expired");
  }
  close(p[1]);
  if (!sent) {
    close(p[0]);
    return fail("[self-test] clipboard file frame send failed\n");
  }
  // The payloads are compared as whole strings, so key order, spacing and the presence of empty
  // members such as "error":"" are all part of the expected format.
  const char* expected[] = {
      R"({"offer_id":7,"entries":[{"index":0,"name":"report.pdf","is_dir":false,"size":12345},{"index":1,"name":"myfolder","is_dir":true,"size":0}]})",
      R"({"offer_id":7,"top_index":0,"ok":true,"local_path":"/tmp/report.pdf","error":""})",
      R"({"offer_id":7,"top_index":1,"ok":false,"local_path":"","error":"Expired"})"};
  bool ok = true;
  // Frames are read straight from the descriptor in sending order. The write end is already
  // closed, so a missing frame shows up as a failed read and not as a wait.
  for (const char* e : expected) {
    Frame f;
    if (!read_frame_unbuffered(p[0], f).has_frame() || f.text() != e) ok = false;
  }
  close(p[0]);
  if (!ok) return fail("[self-test] clipboard file frame roundtrip check failed\n");

  // A file takes the place of the pipe because the next message is close to a megabyte. A pipe
  // would fill up with nobody reading it in this single thread.
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return fail("[self-test] tmpfile() failed\n");
  {
    FrameWriter big(fileno(file));
    std::vector<std::string> names;
    std::vector<ClipboardFileEntry> many;
    // All names are in place before the entries are built, and they outlive the entries. Keep this
    // order, since growing the vector later could move the strings.
    names.reserve(4096);
    for (std::uint32_t i = 0; i < 4096; ++i) names.push_back(std::string(400, 'n') + std::to_string(i));
    // 4096 names of more than 400 characters come to over 1.6 million bytes, well past the
    // 1048576-byte payload limit checked below. The send must still succeed, by leaving entries
    // out.
    for (std::uint32_t i = 0; i < 4096; ++i) many.push_back({i, names[i], false, i});
    if (const std::error_code e = send_clipboard_file_list(big, 1, many); e || big.broken()) {
      ok = fail("[self-test] oversized clipboard_file_list send failed (error=%d)\n", e.value());
    }
    if (ok) {
      // 1048640 is 64 bytes over the payload limit, in a single string. A list can drop entries,
      // but this message has nothing to drop, so the send must report message_size.
      const std::string error(1048640, 'e');
      const std::error_code huge = send_clipboard_file_ready(big, 1, 0, false, "", error.c_str());
      if (huge != std::errc::message_size)
        ok = fail("[self-test] an overlong message did not fail with EMSGSIZE (error=%d)\n", huge.value());
    }
  }
  if (ok) {
    // Writing left the descriptor's offset at the end of the data, so it has to go back to the
    // start before reading.
    lseek(fileno(file), 0, SEEK_SET);
    Frame f;
    Frame second;
    const ReadResult rc = read_frame_unbuffered(fileno(file), f);
    // End of file right after the first frame proves that the refused message left nothing behind,
    // not even a header.
    const bool only_one = read_frame_unbuffered(fileno(file), second).kind == ReadResult::Kind::End;
    // The list must be cut close to the limit: the payload may fall at most 2048 bytes short of
    // 1048576 (1048576 - 2048 = 1046528). Dropping far too many entries therefore fails as well.
    if (!rc.has_frame() || !only_one || f.type() != 137 || f.length() < 1046528 || f.length() > 1048576) {
      ok = fail("[self-test] truncated clipboard_file_list readback failed (len=%u)\n", f.length());
    } else if (!is_one_json_value(std::string(f.text()))) {
      ok = fail("[self-test] truncated clipboard_file_list is invalid JSON\n");
    }
  }
  std::fclose(file);
  return ok;
}

// ---- Frame buffer -------------------------------------------------------------------------------

struct Pixels {
  // The pixel vector's size uses stride, so stride must stay declared before pixels: members are
  // initialised in declaration order, not in the order of this list. For 640 by 480 the stride is
  // 2560 and the size 1228800 bytes.
  Pixels(std::uint32_t w, std::uint32_t h) : stride(w * 4), pixels(static_cast<std::size_t>(stride) * h) {}
  // Sets every byte in the rectangle to one value. Nothing is clipped, so the rectangle must lie
  // inside the image. At width 640, {10, 10, 20, 20} starts at byte 10 * 2560 + 40 = 25640 and
  // writes 80 bytes per row.
  void fill(Rect r, std::uint8_t value) {
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
      std::memset(pixels.data() + static_cast<std::size_t>(y) * stride + r.x * 4, value, r.width * 4);
    }
  }
  std::uint32_t stride;
  std::vector<std::uint8_t> pixels;
};

// Compares the whole image in one go, which works only while a slot has the same packed stride as
// Pixels. Bytes a slot may have beyond the image are left out.
bool slot_is(const SharedFrameBuffer& s, std::uint32_t slot, const Pixels& f) {
  return std::memcmp(s.slot(slot), f.pixels.data(), f.pixels.size()) == 0;
}

bool shm_checks(const std::string& dir, const std::string& link) {
  auto owned = std::make_unique<SharedFrameBuffer>();
  SharedFrameBuffer& s = *owned;
  // create() returns an error that is false on success, so the negation means the link was
  // accepted. The link leads to the same private directory used next, so a refusal can only be due
  // to the link itself.
  if (!s.create(link.c_str(), 1, 640, 480)) {
    s.close();
    return fail("[self-test] symlink shm_dir was not rejected!\n");
  }
  // The same object is used again, so a refused create() must leave it fit for another attempt.
  if (s.create(dir.c_str(), 1, 640, 480)) return fail("[self-test] frame buffer create failed\n");
  struct stat st {};
  if (stat(s.path(), &st) != 0) return fail("[self-test] shm file stat failed\n");
  if ((st.st_mode & 07777) != 0600) {
    return fail("[self-test] shm file permissions expected 0600, got %04o\n",
                static_cast<unsigned>(st.st_mode & 07777));
  }
  // The file is a 64-byte header followed by three slots of equal size.
  if (static_cast<std::uint64_t>(st.st_size) != 64 + 3 * s.slot_size()) {
    return fail("[self-test] shm v2 3-slot file size mismatch\n");
  }
  // 640 * 480 * 4 is 1228800, the least a slot must hold. Multiples of 64 keep each slot aligned
  // behind the 64-byte header.
  if (s.slot_size() < 1228800 || s.slot_size() % 64 != 0)
    return fail("[self-test] slot_size alignment/bounds mismatch\n");
  const RdpShmHeader* h = s.header();
  if (h->magic != kShmMagic || h->version != 2 || h->generation != 1 || h->width != 640 || h->height != 480 ||
      h->stride != 2560 || h->slotCount != 3 || h->readerSlot != kShmNoReader) {
    return fail("[self-test] shm v2 header fields mismatch\n");
  }

  Pixels src(640, 480);
  src.fill({0, 0, 640, 480}, 0x11);
  rdp_frame_ready r;
  // The first frame goes to slot 1 with sequence 1. With no reader holding a slot, later frames go
  // round in the order 1, 2, 0.
  if (!s.publish(src.pixels.data(), src.stride, {0, 0, 640, 480}, &r) || r.slot != 1 || r.sequence != 1) {
    return fail("[self-test] publish frame 1 failed\n");
  }
  // A copy, because src is changed for later frames while slot 1 must keep showing frame 1 as long
  // as it is pinned.
  const std::vector<std::uint8_t> first = src.pixels;
  // In 32-bit arithmetic 0xFFFFFFFF + 10 wraps to 9, which looks like a valid edge, so the bounds
  // test must not rely on that sum. The refused calls must not use up a slot or a sequence number
  // either: the next frame is expected in slot 2 with sequence 2.
  if (s.publish(src.pixels.data(), src.stride, {0xFFFFFFFF, 0, 10, 10}, &r) ||
      s.publish(src.pixels.data(), src.stride, {0, 0xFFFFFFFF, 10, 10}, &r)) {
    return fail("[self-test] UINT32_MAX dirty rect was not rejected!\n");
  }
  // Plays the part of a reader holding slot 1. Until this is cleared, publish() may not write to
  // that slot.
  rdp_shm_store_reader_slot(s.header(), 1);
  src.fill({10, 10, 20, 20}, 0x22);
  if (!s.publish(src.pixels.data(), src.stride, {10, 10, 20, 20}, &r) || r.slot != 2 || r.sequence != 2) {
    return fail("[self-test] publish frame 2 (pinned slot 1) failed\n");
  }
  src.fill({200, 200, 30, 30}, 0x33);
  // Slot 2 holds the newest frame and slot 1 is pinned, which leaves slot 0. The reported
  // rectangle must be the one passed in, even though the slot may need older changes copied as
  // well.
  if (!s.publish(src.pixels.data(), src.stride, {200, 200, 30, 30}, &r) || r.slot != 0 || r.sequence != 3 ||
      r.x != 200 || r.y != 200 || r.width != 30 || r.height != 30) {
    return fail("[self-test] publish frame 3 (pinned slot 1) failed\n");
  }
  if (std::memcmp(s.slot(1), first.data(), first.size()) != 0)
    return fail("[self-test] reader-pinned slot 1 was overwritten!\n");
  rdp_shm_store_reader_slot(s.header(), kShmNoReader);
  src.fill({50, 50, 16, 16}, 0x44);
  // Slot 1 is free again and next in turn, but it still holds frame 1. Publishing has to bring in
  // the areas of frames 2 and 3 along with the new one, which the full comparison after this
  // confirms.
  if (!s.publish(src.pixels.data(), src.stride, {50, 50, 16, 16}, &r) || r.slot != 1 || r.sequence != 4) {
    return fail("[self-test] publish frame 4 failed\n");
  }
  if (!slot_is(s, 1, src)) return fail("[self-test] 3-slot pixel consistency check failed on frame 4!\n");

  // Two corner updates: the slot that missed both copies only those, never the middle.
  const std::size_t middle = 240 * static_cast<std::size_t>(src.stride) + 320 * 4;
  src.fill({0, 0, 16, 16}, 0x55);
  if (!s.publish(src.pixels.data(), src.stride, {0, 0, 16, 16}, &r))
    return fail("[self-test] publish frame 5 failed\n");
  src.fill({624, 464, 16, 16}, 0x66);
  if (!s.publish(src.pixels.data(), src.stride, {624, 464, 16, 16}, &r)) {
    return fail("[self-test] publish frame 6 failed\n");
  }
  // Frames 4, 5 and 6 went to slots 1, 2 and 0, so the next one is (0 + 1) % 3 = 1.
  const std::uint32_t lagging = (r.slot + 1) % 3;  // written last before frames 5 and 6
  // A marker that differs from the source at this spot. If the two opposite corners were merged
  // into one bounding box, the copy would cover nearly the whole image and overwrite it.
  s.slot(lagging)[middle] = 0xEE;
  if (!s.publish(src.pixels.data(), src.stride, {1, 1, 1, 1}, &r) || r.slot != lagging) {
    return fail("[self-test] publish frame 7 (disjoint 2-rect) failed\n");
  }
  if (s.slot(lagging)[middle] != 0xEE)
    return fail("[self-test] disjoint 2-rect copy amplified to full bounding box!\n");
  // Puts the true byte back, since the marker alone would make the full comparison fail.
  s.slot(lagging)[middle] = src.pixels[middle];
  if (!slot_is(s, lagging, src)) return fail("[self-test] disjoint 2-rect pixel consistency failed!\n");

  // A second surface: alternating corners never touch the middle of any slot.
  auto small_owned = std::make_unique<SharedFrameBuffer>();
  SharedFrameBuffer& t = *small_owned;
  if (t.create(dir.c_str(), 2, 320, 240)) return fail("[self-test] frame buffer create (320x240) failed\n");
  Pixels small(320, 240);
  small.fill({0, 0, 320, 240}, 0x10);
  // Three frames visit each slot once. The rectangle names a single pixel, yet a slot's first
  // write must bring the whole image, or the comparisons below would find pixels that were never
  // copied.
  for (int i = 0; i < 3; ++i) {
    if (!t.publish(small.pixels.data(), small.stride, {0, 0, 1, 1}, &r))
      return fail("[self-test] 3-slot warmup failed\n");
  }
  const std::size_t mid = 120 * static_cast<std::size_t>(small.stride) + 160 * 4;
  // Marks the middle of every slot only after the warm-up, whose full copies would have erased the
  // marks.
  for (std::uint32_t i = 0; i < 3; ++i) t.slot(i)[mid] = 0xEE;
  for (std::uint32_t iter = 0; iter < 10; ++iter) {
    // The second corner ends exactly at the image edge: 304 + 16 = 320 and 224 + 16 = 240. Each
    // round uses a new fill value, so a slot that missed an earlier corner update cannot match by
    // chance.
    const Rect rect = iter % 2 == 0 ? Rect{0, 0, 16, 16} : Rect{304, 224, 16, 16};
    small.fill(rect, static_cast<std::uint8_t>(0x20 + iter));
    if (!t.publish(small.pixels.data(), small.stride, rect, &r)) {
      return fail("[self-test] alternating corner publish %u failed\n", iter);
    }
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
      if (t.slot(slot)[mid] != 0xEE)
        return fail("[self-test] alternating 3-slot copy amplified on iter %u slot %u!\n", iter, slot);
    }
    // The true byte goes in just for the comparison and the marker then returns, so that later
    // rounds can still detect an oversized copy.
    t.slot(r.slot)[mid] = small.pixels[mid];
    const bool same = slot_is(t, r.slot, small);
    t.slot(r.slot)[mid] = 0xEE;
    if (!same) return fail("[self-test] alternating 3-slot pixel consistency failed on iter %u!\n", iter);
  }

  // The front slot pinned through more scattered updates than a list holds.
  const std::uint32_t pinned = rdp_shm_load_front_index(t.header());
  rdp_shm_store_reader_slot(t.header(), pinned);
  for (std::uint32_t i = 0; i < 10; ++i) {
    // The factors scatter the rectangles, and the remainders keep them inside the image: x + 8 is
    // at most 307 of 320 and y + 8 at most 227 of 240.
    const Rect rect{(i * 37) % 300, (i * 53) % 220, 8, 8};
    small.fill(rect, static_cast<std::uint8_t>(0x80 + i));
    if (!t.publish(small.pixels.data(), small.stride, rect, &r) || r.slot == pinned) {
      return fail("[self-test] >MAX_SLOT_RECTS pinned publish %u failed\n", i);
    }
  }
  // The record of areas a slot has missed must stay within its fixed capacity however long a
  // reader holds on. It may not be empty either, or the slot would later be taken as up to date.
  if (t.dirty_count(pinned) < 1 || t.dirty_count(pinned) > kMaxSlotRects) {
    return fail("[self-test] pinned slot dirty count out of bounds: %u\n", t.dirty_count(pinned));
  }
  rdp_shm_store_reader_slot(t.header(), kShmNoReader);
  // Joining missed areas may or may not cover the middle, so the markers are removed before the
  // last comparison.
  for (std::uint32_t i = 0; i < 3; ++i) t.slot(i)[mid] = small.pixels[mid];
  bool refreshed = false;
  // With the pin gone, one of the next three frames must land in the held slot. The loop stops
  // there, so the comparison sees the slot right after it catches up.
  for (int i = 0; i < 3 && !refreshed; ++i) {
    if (!t.publish(small.pixels.data(), small.stride, {2, 2, 1, 1}, &r))
      return fail("[self-test] post-collapse publish failed\n");
    refreshed = r.slot == pinned;
  }
  if (!refreshed) return fail("[self-test] collapsed pinned slot was never refreshed\n");
  if (!slot_is(t, pinned, small)) return fail("[self-test] post-collapse pixel consistency failed!\n");

  // Copied before close(), because the path is needed afterwards to check that the file is gone.
  const std::string path = s.path();
  s.close();
  if (access(path.c_str(), F_OK) == 0) return fail("[self-test] shm file was not unlinked on destroy!\n");
  return true;
}

}  // namespace

// SIGPIPE stays ignored for the whole process after this returns. It has to be set before
// writer_checks(), which writes to a pipe without a reader on purpose. The chain stops at the
// first suite that fails.
bool protocol_self_test() {
  std::signal(SIGPIPE, SIG_IGN);
  return codec_checks() && connect_checks() && small_request_checks() && writer_checks() &&
         clipboard_request_checks() && clipboard_message_checks();
}

// Returns only a template for mkdtemp() and creates nothing. A TMPDIR that is unset, empty or
// relative is passed over for /tmp, so with TMPDIR=work the result starts with /tmp/ and is always
// an absolute path.
std::string self_test_scratch(const char* stem) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  return base + "/" + stem + "-XXXXXX";
}

bool frame_buffer_self_test() {
  std::string dir = self_test_scratch("quarrin-rdp-selftest");
  // mkdtemp() replaces the X characters in place, which is why dir is not const. Names derived
  // from it must be built after this call.
  if (mkdtemp(dir.data()) == nullptr) return fail("[self-test] mkdtemp failed\n");
  chmod(dir.c_str(), 0700);
  // The link lies beside the directory, not in it, because rmdir() removes only an empty
  // directory.
  const std::string link = dir + "-link";
  const bool linked = symlink(dir.c_str(), link.c_str()) == 0;
  // Without the link, the refusal of symlinks could not be tested, so a failed symlink() fails the
  // suite instead of skipping that part. The result is kept in a variable so that the clean-up
  // below runs either way.
  const bool ok = linked ? shm_checks(dir, link) : fail("[self-test] symlink shm_dir was not rejected!\n");
  // unlink() removes the link itself and leaves its target alone; the directory is removed
  // separately afterwards.
  unlink(link.c_str());
  rmdir(dir.c_str());
  return ok;
}

}  // namespace quarrin::rdp
