// The client suites of `quarrin-rdp --self-test`: settings, certificates, worker health and the
// clipboard channel for text and files, against mock clipboard servers in place of FreeRDP's
// channel. No network; every session, pipe, context and temporary tree is released again.
#include <fcntl.h>
#include <freerdp/utils/cliprdr_utils.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "certs.hpp"
#include "clipboard.hpp"
#include "freerdp_compat.hpp"
#include "quarrin/rdp/messages.hpp"
#include "quarrin/rdp/self_test.hpp"
#include "session_internal.hpp"

namespace quarrin::rdp {

namespace {

// The attribute lets the compiler check the arguments against the format string.
bool fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Always returns false, so a check can report and give up in a single return statement.
bool fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  return false;
}

// The pointer is valid only as long as the string: a temporary made in a call's argument lasts
// until that call has returned.
const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// ---- A session on a pipe whose frames a thread collects ---------------------------------------

struct Seen {
  int type = 0;
  std::string payload;
};

// Runs a real session against a pipe, with a thread that stores each frame the session writes. If
// a step of the constructor fails, `ok` stays false and the destructor releases whatever was made
// so far.
struct Harness {
  Harness() {
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    writer = std::make_unique<FrameWriter>(fds[1]);
    s = rdp_session_create(writer.get());
    if (s == nullptr) return;
    // std::thread reports failure by throwing; catching it here turns that into `ok` being false.
    try {
      reader = std::thread([this] { read_frames(); });
    } catch (...) {
      return;
    }
    ok = true;
  }
  // The order matters. The session goes first because it writes through the writer; closing the
  // write end then ends the reader's loop, and only after that can join return. The read end is
  // closed once nobody reads from it.
  ~Harness() {
    if (s != nullptr) rdp_session_destroy(s);
    if (writer) writer->close();
    if (fds[1] >= 0) close(fds[1]);
    if (reader.joinable()) reader.join();
    if (fds[0] >= 0) close(fds[0]);
  }
  void read_frames() {
    quarrin::rdp::Frame f;
    while (read_frame_unbuffered(fds[0], f).has_frame()) {
      // The payload is copied out before the frame is cleared, as the stored text must outlive it.
      std::string payload(f.text());
      const int type = f.type();
      f.clear();
      // Taken only to store the frame, so a blocking read never holds up a test that is counting
      // frames.
      std::lock_guard lock(mutex);
      frames.push_back({type, std::move(payload)});
      cond.notify_all();
    }
  }
  // The frames of `type` once there are `count` of them (within 10 s), else what there is.
  std::vector<Seen> wait(int type, std::size_t count) {
    std::unique_lock lock(mutex);
    auto matching = [&] {
      std::vector<Seen> out;
      for (const auto& f : frames) {
        if (f.type == type) out.push_back(f);
      }
      return out;
    };
    // Frames are never removed, so `count` is the total since the harness started, not the number
    // of new ones. A test expecting its third reply waits for 3 and looks at index 2.
    cond.wait_for(lock, std::chrono::seconds(10), [&] { return matching().size() >= count; });
    return matching();
  }
  // Counts without waiting, for use as a starting point before an action that produces another
  // frame.
  std::size_t count(int type) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& f : frames) n += f.type == type ? 1 : 0;
    return n;
  }

  // A value of -1 tells the destructor that the pipe was never opened.
  int fds[2] = {-1, -1};
  std::unique_ptr<FrameWriter> writer;
  rdp_session* s = nullptr;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Seen> frames;
  bool ok = false;
};

constexpr int kClipboardUpdate = 132, kFileList = 137, kFileReady = 138;

// ---- Client suite steps ---------------------------------------------------------------------

struct Settings {
  // Creation can fail and leave `s` null, so each test checks it before use.
  Settings() : s(freerdp_settings_new(0)) {}
  ~Settings() { freerdp_settings_free(s); }
  // Turns a null string into "", so comparing with "" doesn't tell an unset value from an empty
  // one; `unset` does.
  std::string str(size_t key) const {
    const char* v = freerdp_settings_get_string(s, key);
    return v != nullptr ? v : "";
  }
  bool unset(size_t key) const { return freerdp_settings_get_string(s, key) == nullptr; }
  bool flag(size_t key) const { return freerdp_settings_get_bool(s, key) != FALSE; }
  UINT32 u32(size_t key) const { return freerdp_settings_get_uint32(s, key); }
  rdpSettings* s;
};

// Keeps the parameters on the heap, since their fixed arrays include one for a token of 8192
// bytes.
struct Params {
  Params() : p(std::make_unique<ConnectParams>()) {}
  bool parse(const std::string& json) { return parse_connect({bytes_of(json), json.size()}, *p); }
  ConnectParams* operator->() { return p.get(); }
  std::unique_ptr<ConnectParams> p;
};

// Looks at the whole array, so a buffer in which only the first byte was cleared still fails.
bool all_zero(const char* field, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (field[i] != 0) return false;
  }
  return true;
}

// Models a tunnelled connection: FreeRDP connects to [::1]:13389 while the user asked for
// 2001:db8::42. The address must be the first, the certificate name and user-specified name the
// second, both without brackets.
bool settings_mapping_step() {
  Settings st;
  if (st.s == nullptr) return fail("[self-test] apply_connect_settings failed\n");
  Params p;
  const bool parsed = p.parse(
      R"({"host":"[::1]","port":13389,"original_host":"[2001:db8::42]","original_port":3389,"username":"alice",)"
      R"("password":"rdp-secret","gateway_hostname":"gw.example.test","gateway_port":443,"gateway_username":"gwuser",)"
      R"("gateway_password":"gw-secret","gateway_domain":"GWCORP","width":1440,"height":900,"scale_percent":100,)"
      R"("color_depth":32,"security_mode":"nla","enable_gfx":true,"enable_clipboard":true,"shm_dir":"/tmp/q"})");
  if (!parsed || !apply_connect_settings(st.s, p.p.get())) return fail("[self-test] apply_connect_settings failed\n");
  // The parameters must lose their passwords as soon as these have been handed to the settings.
  if (!all_zero(p->password, sizeof p->password) || !all_zero(p->gateway_password, sizeof p->gateway_password)) {
    return fail("[self-test] password buffers were not zeroized after settings setup\n");
  }
  if (!compat::synchronous_dynamic_channels_on(st.s) || !st.flag(FreeRDP_ExternalCertificateManagement) ||
      !compat::user_specified_server_name_is(st.s, "2001:db8::42") || st.str(FreeRDP_ServerHostname) != "::1" ||
      st.str(FreeRDP_CertificateName) != "2001:db8::42" || st.str(FreeRDP_GatewayDomain) != "GWCORP") {
    return fail("[self-test] FreeRDP settings verification failed\n");
  }
  clear_freerdp_passwords(st.s);
  // The settings hold their own copies, which are checked separately. They have to be unset, not
  // merely empty.
  if (!st.unset(FreeRDP_Password) || !st.unset(FreeRDP_GatewayPassword)) {
    return fail("[self-test] clear_freerdp_passwords did not clear settings\n");
  }
  return true;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // A memory BIO doesn't terminate its data, so the string is built from the length, and before
  // the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

// A small lookup for flat JSON that takes the first match and leaves escapes as they are. A string
// comes back without its quotes and anything else up to the next ',' or '}', so "port":8443 gives
// 8443; a missing key gives "".
std::string json_member(const std::string& json, const std::string& key) {
  // The opening quote is part of the search, so "host" is not found inside a longer key that ends
  // in host.
  const std::string needle = "\"" + key + "\":";
  const std::size_t at = json.find(needle);
  if (at == std::string::npos) return {};
  std::size_t start = at + needle.size();
  std::size_t end = start;
  if (json[start] == '"') {
    end = json.find('"', start + 1);
    return end == std::string::npos ? std::string() : json.substr(start + 1, end - start - 1);
  }
  while (end < json.size() && json[end] != ',' && json[end] != '}') ++end;
  return json.substr(start, end - start);
}

// Runs one verification on a second thread; answers the prompt with a rejection.
bool prompt_and_reject(Harness& h, freerdp* instance, const std::string& pem, const char* host, UINT16 port,
                       DWORD flags, std::uint64_t req_id, std::string* prompt, int* rc) {
  // Counted before the thread starts, because earlier prompts stay in the list and would otherwise
  // be taken for the new one.
  const std::size_t prompts_before = h.count(133);
  *rc = -1;
  std::thread t;
  try {
    // Verification blocks until it is answered, so it can't run on the thread that gives the
    // answer. Its captures are references, which stay valid because the thread is joined before
    // this function returns.
    t = std::thread(
        [&] { *rc = tovan_verify_x509_certificate(instance, bytes_of(pem), pem.size(), host, port, flags); });
  } catch (...) {
    return false;
  }
  const auto prompts = h.wait(133, prompts_before + 1);
  // If no prompt came, the text of the previous one stays in place and the caller's checks on its
  // members decide.
  if (prompts.size() > prompts_before) *prompt = prompts.back().payload;
  // The id has to match the session's counter, which begins at 1. With a wrong id the answer would
  // be dropped and the join below would last until the prompt times out.
  const CertDecision d{req_id, false, false};
  rdp_session_cert_decision(h.s, &d);
  // The result may be read only after the join, since the other thread writes it.
  t.join();
  return true;
}

// Uses a single certificate for every step: first the helper functions on their own, then the
// callback with a matching pin, a wrong pin and no pin.
bool certificate_steps() {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  if (!create_ephemeral_self_signed_cert("desk.example.test", &cert, &key)) {
    return fail("[self-test] failed to generate ephemeral self-signed X.509 cert\n");
  }
  // Frees the certificate and key on each of the early returns below.
  struct Owned {
    X509* c;
    EVP_PKEY* k;
    ~Owned() {
      X509_free(c);
      EVP_PKEY_free(k);
    }
  } owned{cert, key};
  char fp[kFingerprintCapacity];
  // 64 digits and 31 colons make 95 characters.
  if (!compute_x509_sha256_colon(cert, fp) || std::strlen(fp) != 95) {
    return fail("[self-test] compute_x509_sha256_colon failed\n");
  }
  char cn[256];
  if (!extract_x509_cn(cert, cn, sizeof cn) || std::strcmp(cn, "desk.example.test") != 0) {
    return fail("[self-test] extract_x509_cn mismatch: '%s'\n", cn);
  }
  // The name matches, so the rejection has to come from the missing trust anchor.
  if (evaluate_system_trust(&cert, 1, "desk.example.test")) {
    return fail("[self-test] untrusted self-signed cert unexpectedly passed the system trust store!\n");
  }

  Harness h;
  if (!h.ok) return fail("[self-test] pthread_create for cert prompt test failed\n");
  // A context on the stack with just the session in it, enough for the callback to get from the
  // FreeRDP instance to the harness's session.
  tovan_context ctx{};
  ctx.session = h.s;
  freerdp instance{};
  instance.context = &ctx.common.context;
  const std::string pem = pem_of(cert);
  // With a null pointer, i2d_X509 allocates the buffer itself; it is copied into a string and then
  // released.
  unsigned char* der = nullptr;
  const int der_length = i2d_X509(cert, &der);
  const std::string der_bytes(reinterpret_cast<char*>(der), der_length > 0 ? static_cast<std::size_t>(der_length) : 0);
  OPENSSL_free(der);

  // The pins are written straight into the session, so no target is recorded; the callback
  // compares only the fingerprint.
  std::snprintf(h.s->server_pin, sizeof h.s->server_pin, "%s", fp);
  std::snprintf(h.s->gateway_pin, sizeof h.s->gateway_pin, "%s", fp);
  // These three calls run on the test's own thread. They return at once only because the pin
  // matches; a prompt would have nobody to answer it. The DER call covers the second branch of
  // read_x509_chain.
  const int host_ok = tovan_verify_x509_certificate(&instance, bytes_of(pem), pem.size(), "desk.example.test", 3389, 0);
  const int gw_ok =
      tovan_verify_x509_certificate(&instance, bytes_of(pem), pem.size(), "gw.example.test", 443, kCertFlagGateway);
  const int der_ok =
      tovan_verify_x509_certificate(&instance, bytes_of(der_bytes), der_bytes.size(), "desk.example.test", 3389, 0);
  if (host_ok != 1 || gw_ok != 1 || der_ok != 1) {
    return fail("[self-test] VerifyX509Certificate pinned match failed (host=%d gw=%d der=%d)\n", host_ok, gw_ok,
                der_ok);
  }

  // A different server pin: the user is asked as for a changed certificate, and says no.
  std::snprintf(h.s->server_pin, sizeof h.s->server_pin, "%s", "00:11:22:33");
  std::string prompt;
  int rc = -1;
  // The pin has just 8 digits, so it can't equal any SHA-256 fingerprint, yet it isn't empty; that
  // is what makes the prompt say "changed". The pinned calls above asked nothing, so this is
  // request 1.
  if (!prompt_and_reject(h, &instance, pem, "desk.example.test", 3389, 0, 1, &prompt, &rc)) {
    return fail("[self-test] pthread_create for cert prompt test failed\n");
  }
  const bool prompt_ok =
      h.count(129) >= 1 && json_member(prompt, "is_changed") == "true" && json_member(prompt, "is_gateway") == "false";
  if (!prompt_ok || rc != 0) {
    return fail("[self-test] pin mismatch prompt/reject test failed (prompt_ok=%d rc=%d)\n", prompt_ok ? 1 : 0, rc);
  }

  // A tunnelled gateway is shown under its original name and port.
  h.s->gateway_pin[0] = '\0';
  // 284 letters and the 16 characters of the suffix make 300, so a shorter buffer anywhere on the
  // way to the prompt would show up as a cut name.
  const std::string long_host = std::string(284, 'g') + ".gw.example.test";
  std::snprintf(h.s->gateway_host, sizeof h.s->gateway_host, "127.0.0.1");
  h.s->gateway_port = 54321;
  std::snprintf(h.s->original_gateway_host, sizeof h.s->original_gateway_host, "%s", long_host.c_str());
  h.s->original_gateway_port = 8443;
  // FreeRDP's arguments name the tunnel's end; the prompt has to show the original host and 8443
  // instead. With the pin emptied, it must not say "changed". This is request 2.
  if (!prompt_and_reject(h, &instance, pem, "127.0.0.1", 54321, kCertFlagGateway, 2, &prompt, &rc)) {
    return fail("[self-test] pthread_create for gateway cert prompt test failed\n");
  }
  const bool gw_prompt_ok = json_member(prompt, "host") == long_host && json_member(prompt, "port") == "8443" &&
                            json_member(prompt, "is_gateway") == "true" && json_member(prompt, "is_changed") == "false";
  if (!gw_prompt_ok || rc != 0) {
    return fail("[self-test] gateway original_gateway_hostname cert prompt test failed (ok=%d rc=%d)\n",
                gw_prompt_ok ? 1 : 0, rc);
  }
  return true;
}

// Covers three matters that need no channel: the worker's health, clearing and comparing values,
// and text conversion.
bool worker_health_and_text_steps() {
  Harness h;
  if (!h.ok) return fail("[self-test] fresh worker tick reported unhealthy\n");
  h.s->streaming.store(true);
  h.s->last_tick.store(monotonic_now_ns());
  if (!rdp_session_is_worker_healthy(h.s)) return fail("[self-test] fresh worker tick reported unhealthy\n");
  // Sets the last tick back by 11 seconds, just over the 10 after which a streaming worker counts
  // as stalled.
  h.s->last_tick.store(monotonic_now_ns() - 11'000'000'000);
  if (rdp_session_is_worker_healthy(h.s)) return fail("[self-test] >10s stalled worker reported healthy!\n");
  // Ends the pretended streaming before the session is used for the clipboard checks.
  h.s->streaming.store(false);

  h.s->clipboard_enabled = true;
  rdp_session_set_clipboard(h.s, bytes_of("Hello, RDP!\n!"), 13);
  // No data with length 0 must remove the text that was just stored.
  rdp_session_set_clipboard(h.s, nullptr, 0);
  bool held = false;
  {
    // The session's clipboard fields are read under its clipboard_lock.
    std::lock_guard lock(h.s->clipboard_lock);
    held = h.s->local_text.ok();
  }
  if (held) return fail("[self-test] empty clipboard failed to clear local clipboard buffer\n");

  const char* upper = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  const char* lower = "sha256:abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  // Differs from `lower` in the last digit only, 8 in place of 9, so a comparison that stopped
  // early would call them equal.
  const char* other = "sha256:abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456788";
  if (!sha256_fingerprints_equal(upper, lower) || sha256_fingerprints_equal(upper, other)) {
    return fail("[self-test] SHA-256 fingerprint comparison failed\n");
  }

  // An LF, CJK characters and an emoji: 32 bytes there and back.
  const std::string text = "Quarrin\n\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e copy \xf0\x9f\x98\x80 ok!!";
  // The bytes add up as 8 for the first line, 9 for three CJK characters, 6 for " copy ", 4 for
  // the emoji and 5 for the rest.
  if (text.size() != 32) return fail("[self-test] utf8_to_utf16le_crlf failed\n");
  WipedBytes wide = utf8_to_utf16le_crlf(bytes_of(text), text.size());
  if (!wide.ok() || wide.size() < 4) return fail("[self-test] utf8_to_utf16le_crlf failed\n");
  // The LF becomes CR LF on the way out and must be a single LF again, so the size has to be 32
  // once more.
  WipedBytes back = utf16le_to_utf8_lf(wide.data(), wide.size());
  if (!back.ok() || back.size() != text.size() || std::memcmp(back.data(), text.data(), text.size()) != 0) {
    return fail("[self-test] UTF-8 <-> UTF-16LE clipboard roundtrip mismatch\n");
  }
  // Little-endian: 'A', then 0xD800, the first half of a surrogate pair with nothing after it. The
  // replacement character takes 3 bytes, so the result has 4.
  const std::uint8_t lone[] = {'A', 0, 0x00, 0xD8};
  WipedBytes replaced = utf16le_to_utf8_lf(lone, sizeof lone);
  if (!replaced.ok() || replaced.size() != 4 || std::memcmp(replaced.data(), "A\xef\xbf\xbd", 4) != 0) {
    return fail("[self-test] trailing lone UTF-16 high surrogate did not emit U+FFFD\n");
  }
  return true;
}

// ---- Gateway settings sub-suite ---------------------------------------------------------------

bool secrets_unset(const Settings& st) {
  // The load-balance info is kept as a pointer and a length, so both are checked directly and not
  // through a string getter.
  return st.unset(FreeRDP_Password) && st.unset(FreeRDP_GatewayPassword) && st.unset(FreeRDP_GatewayAccessToken) &&
         st.unset(FreeRDP_PreconnectionBlob) && st.unset(FreeRDP_AlternateShell) && st.s->LoadBalanceInfo == nullptr &&
         st.s->LoadBalanceInfoLength == 0;
}

// Builds settings from JSON again and again and checks what reaches FreeRDP, that the secrets
// leave the parameters, and that they can then be cleared from the settings.
bool test_rd_gateway_settings_cases() {
  // One credential case: extra JSON members, and the gateway user, password and domain they should
  // lead to.
  struct Case {
    const char* name;
    const char* members;
    const char* user;
    const char* password;
    const char* domain;
  } cases[] = {
      // The RDP password goes to the gateway only when the person agreed to it, and only to a
      // gateway account that is the RDP user's own.
      {"same_creds", R"(,"gateway_uses_rdp_password":true)", "alice", "rdp-pw", "CORP"},
      {"same_creds_unagreed", "", "alice", "", "CORP"},
      {"custom_user_inherit", R"(,"gateway_username":"gwuser")", "gwuser", "", ""},
      {"blank_user_custom_pw", R"(,"gateway_password":"gw-pw","gateway_domain":"GWD")", "alice", "gw-pw", "GWD"},
      {"custom_user_and_pw", R"(,"gateway_username":"gwuser","gateway_password":"gw-pw","gateway_domain":"GWD")",
       "gwuser", "gw-pw", "GWD"},
  };
  for (const auto& c : cases) {
    Settings st;
    if (st.s == nullptr) return fail("[self-test] gw case '%s': context alloc failed\n", c.name);
    Params p;
    // Each non-empty `members` begins with a comma, so it can be appended to the common part
    // before the closing brace.
    const std::string json = std::string(R"({"host":"desk","username":"alice","password":"rdp-pw","domain":"CORP",)") +
                             R"("gateway_hostname":"gw.example.test","gateway_port":443,"shm_dir":"/tmp/q")" +
                             c.members + "}";
    bool ok = p.parse(json) && apply_connect_settings(st.s, p.p.get());
    // UseSameCredentials has to stay off even in the case that reuses the RDP password: the values
    // are written into the gateway fields explicitly. An expected "" is met by an empty or an
    // unset value.
    ok = ok && st.str(FreeRDP_GatewayUsername) == c.user && st.str(FreeRDP_GatewayPassword) == c.password &&
         st.str(FreeRDP_GatewayDomain) == c.domain && st.flag(FreeRDP_GatewayEnabled) &&
         !st.flag(FreeRDP_GatewayUseSameCredentials) && st.u32(FreeRDP_ProxyType) == 0 &&
         all_zero(p->password, sizeof p->password) && all_zero(p->gateway_password, sizeof p->gateway_password);
    clear_freerdp_passwords(st.s);
    ok = ok && st.unset(FreeRDP_Password) && st.unset(FreeRDP_GatewayPassword);
    // Reported only after the clearing check, so one message covers both halves of a case.
    if (!ok) return fail("[self-test] RD Gateway credential case '%s' failed\n", c.name);
  }

  {
    Settings st;
    if (st.s == nullptr) return fail("[self-test] tunneled gw context alloc failed\n");
    Params p;
    // With a tunnel, the gateway keeps its own name and port 443, and the local end becomes the
    // proxy. ProxyType is 1 here where the cases above, with no proxy, have 0.
    const bool ok = p.parse(R"({"host":"desk","gateway_hostname":"gw.example.test","gateway_port":443,)"
                            R"("gateway_proxy_host":"127.0.0.1","gateway_proxy_port":54321,"shm_dir":"/tmp/q"})") &&
                    apply_connect_settings(st.s, p.p.get()) && st.flag(FreeRDP_GatewayEnabled) &&
                    !st.flag(FreeRDP_GatewayUseSameCredentials) &&
                    st.str(FreeRDP_GatewayHostname) == "gw.example.test" && st.u32(FreeRDP_GatewayPort) == 443 &&
                    st.u32(FreeRDP_ProxyType) == 1 && st.str(FreeRDP_ProxyHostname) == "127.0.0.1" &&
                    freerdp_settings_get_uint16(st.s, FreeRDP_ProxyPort) == 54321;
    if (!ok) return fail("[self-test] tunneled RD Gateway proxy settings test failed\n");
  }

  {
    Settings st;
    if (st.s == nullptr) return fail("[self-test] bastion context alloc failed\n");
    Params p;
    // The \r\n inside the raw string is JSON's escape, so the parsed value ends in a real CR LF.
    bool ok = p.parse(
        R"({"host":"desk","password":"rdp-pw","load_balance_info":"tsv://MS Terminal Services Plugin.1.CorpPool\r\n",)"
        R"("pcb":"pcb-blob","preconnection_id":42,"alternate_shell":"||bastion-token",)"
        R"("shell_working_directory":"C:\\Work","gateway_hostname":"gw.example.test","gateway_usage_method":2,)"
        R"("gateway_access_token":"paa-token","shm_dir":"/tmp/q"})");
    ok = ok && apply_connect_settings(st.s, p.p.get());
    // 44 is the length without the closing CR LF, so the line end must not be part of the stored
    // value.
    ok = ok && st.s->LoadBalanceInfoLength == 44 &&
         std::memcmp(st.s->LoadBalanceInfo, "tsv://MS Terminal Services Plugin.1.CorpPool", 44) == 0 &&
         st.str(FreeRDP_PreconnectionBlob) == "pcb-blob" && st.flag(FreeRDP_SendPreconnectionPdu) &&
         st.u32(FreeRDP_PreconnectionId) == 42 && st.str(FreeRDP_AlternateShell) == "||bastion-token" &&
         st.str(FreeRDP_ShellWorkingDirectory) == "C:\\Work" && st.flag(FreeRDP_GatewayEnabled) &&
         st.flag(FreeRDP_GatewayBypassLocal) && st.u32(FreeRDP_GatewayUsageMethod) == 2 &&
         st.str(FreeRDP_GatewayAccessToken) == "paa-token" && st.u32(FreeRDP_GatewayCredentialsSource) == 4 &&
         st.unset(FreeRDP_GatewayUsername) && st.unset(FreeRDP_GatewayPassword);
    // Holds only the settings, which is enough for the token callback to find the gateway token.
    rdpContext context{};
    context.settings = st.s;
    freerdp instance{};
    instance.context = &context;
    char* token = nullptr;
    ok = ok && tovan_get_access_token(&instance, compat::kAccessTokenTypeGateway, &token) &&
         std::strcmp(token, "paa-token") == 0;
    // The callback hands over an allocated copy. If an earlier check failed, the call was skipped
    // and the pointer is still null, which free accepts.
    std::free(token);
    ok = ok && all_zero(p->password, sizeof p->password) &&
         all_zero(p->gateway_access_token, sizeof p->gateway_access_token) &&
         all_zero(p->load_balance_info, sizeof p->load_balance_info) && all_zero(p->pcb, sizeof p->pcb);
    if (!ok) return fail("[self-test] bastion & PAA token FreeRDP settings test failed\n");
    // Runs after the token was fetched, because clearing removes the token from the settings.
    clear_freerdp_passwords(st.s);
    if (!secrets_unset(st)) return fail("[self-test] clear_freerdp_passwords did not wipe all bastion secrets\n");
  }

  {
    Settings st, smuggled;
    if (st.s == nullptr || smuggled.s == nullptr) return fail("[self-test] tunnel override context alloc failed\n");
    Params p, q;
    // Usage method 2 kept its value and allowed a local bypass in the block above. With a tunnel
    // it must turn into 1 with no bypass, as a direct connection would go round the tunnel.
    bool ok = p.parse(R"({"host":"desk","gateway_hostname":"gw","gateway_usage_method":2,)"
                      R"("gateway_proxy_host":"127.0.0.1","gateway_proxy_port":40000,"shm_dir":"/tmp/q"})") &&
              apply_connect_settings(st.s, p.p.get()) && st.flag(FreeRDP_GatewayEnabled) &&
              !st.flag(FreeRDP_GatewayBypassLocal) && st.u32(FreeRDP_GatewayUsageMethod) == 1 &&
              st.u32(FreeRDP_ProxyType) == 1;
    // The parser refuses such a value; a record that holds one anyway is refused here too.
    ok = ok && q.parse(R"({"host":"desk","password":"pw","shm_dir":"/tmp/q"})");
    // Written into the record after parsing. A CR LF at the end was accepted above; here more text
    // follows it, which would begin another line.
    std::snprintf(q->load_balance_info, sizeof q->load_balance_info, "tsv://pool\r\nX-Injected: 1");
    // Refusing the settings must wipe the secrets too, just as accepting them does.
    ok = ok && !apply_connect_settings(smuggled.s, q.p.get()) && all_zero(q->password, sizeof q->password) &&
         all_zero(q->load_balance_info, sizeof q->load_balance_info);
    if (!ok) return fail("[self-test] loopback tunnel GatewayBypassLocal=FALSE override test failed\n");
  }

  // The first two values switch the gateway off; null and a missing member both mean the default,
  // method 1.
  const char* methods[] = {R"(,"gateway_usage_method":0)", R"(,"gateway_usage_method":4)",
                           R"(,"gateway_usage_method":null)", ""};
  for (std::size_t i = 0; i < 4; ++i) {
    Settings st;
    if (st.s == nullptr) return fail("[self-test] gw_mode_cases[%zu] context alloc failed\n", i);
    Params p;
    bool ok = p.parse(std::string(R"({"host":"desk","gateway_hostname":"gw.example.test","gateway_password":"gp",)") +
                      R"("gateway_proxy_host":"proxy","gateway_proxy_port":3128,"gateway_access_token":"tok",)" +
                      R"("shm_dir":"/tmp/q")" + methods[i] + "}") &&
              apply_connect_settings(st.s, p.p.get());
    if (i < 2) {
      // With the gateway off, neither its name nor the proxy may be set, and the secrets that
      // weren't needed are still wiped.
      ok = ok && !st.flag(FreeRDP_GatewayEnabled) && st.u32(FreeRDP_GatewayUsageMethod) == (i == 0 ? 0u : 4u) &&
           st.unset(FreeRDP_GatewayHostname) && st.u32(FreeRDP_ProxyType) == 0 &&
           all_zero(p->gateway_password, sizeof p->gateway_password) &&
           all_zero(p->gateway_access_token, sizeof p->gateway_access_token);
    } else {
      ok = ok && st.flag(FreeRDP_GatewayEnabled) && st.u32(FreeRDP_GatewayUsageMethod) == 1 &&
           st.str(FreeRDP_GatewayHostname) == "gw.example.test";
    }
    if (!ok) return fail("[self-test] gateway_usage_method disable/enable case %zu failed\n", i);
  }

  {
    Settings zero, none;
    if (zero.s == nullptr || none.s == nullptr) return fail("[self-test] preconnection_id=0 context alloc failed\n");
    Params p, q;
    // An id of 0 is a real value and turns the preconnection message on, while null counts as no
    // id. Comparing the number with zero would mix up the two.
    const bool ok = p.parse(R"({"host":"desk","preconnection_id":0,"shm_dir":"/tmp/q"})") &&
                    apply_connect_settings(zero.s, p.p.get()) && zero.flag(FreeRDP_SendPreconnectionPdu) &&
                    zero.u32(FreeRDP_PreconnectionId) == 0 && zero.unset(FreeRDP_PreconnectionBlob) &&
                    q.parse(R"({"host":"desk","preconnection_id":null,"shm_dir":"/tmp/q"})") &&
                    apply_connect_settings(none.s, q.p.get()) && !none.flag(FreeRDP_SendPreconnectionPdu);
    if (!ok) return fail("[self-test] preconnection_id=0 empty-pcb SendPreconnectionPdu test failed\n");
  }

  {
    Settings st;
    if (st.s == nullptr) return fail("[self-test] 8KB token context alloc failed\n");
    Params p;
    // Lengths well above common limits: 300 for names, 1500 for passwords and 8192 for the token.
    // The comparisons are with the whole text, so a cut in any of the fields checked would be
    // noticed.
    const std::string user(300, 'u'), host(300, 'h'), proxy(300, 'p'), pw(1500, 'w'), gpw(1500, 'v'), tok(8192, 't');
    bool ok = p.parse(R"({"host":"desk","username":")" + user + R"(","password":")" + pw +
                      R"(","gateway_hostname":"gw.example.test","original_gateway_hostname":")" + host +
                      R"(","gateway_password":")" + gpw + R"(","gateway_proxy_host":")" + proxy +
                      R"(","gateway_proxy_port":3128,"gateway_access_token":")" + tok + R"(","shm_dir":"/tmp/q"})") &&
              apply_connect_settings(st.s, p.p.get());
    ok = ok && st.str(FreeRDP_Username) == user && st.str(FreeRDP_Password) == pw &&
         st.str(FreeRDP_GatewayPassword) == gpw && st.str(FreeRDP_ProxyHostname) == proxy &&
         st.str(FreeRDP_GatewayAccessToken) == tok;
    rdpContext context{};
    context.settings = st.s;
    freerdp instance{};
    instance.context = &context;
    char* token = nullptr;
    // A length of exactly 8192 shows that the token also comes through the callback whole.
    ok = ok && tovan_get_access_token(&instance, compat::kAccessTokenTypeGateway, &token) && std::strlen(token) == 8192;
    std::free(token);
    clear_freerdp_passwords(st.s);
    ok = ok && secrets_unset(st);
    if (!ok) return fail("[self-test] 8KB gateway_access_token / 300B proxy host settings test failed\n");
  }
  return true;
}

// ---- Mock clipboard servers ---------------------------------------------------------------------

struct MockServer {
  // Each mock operation that records something holds this lock while it does so.
  std::mutex mutex;
  int caps = 0;
  UINT32 caps_flags = 0;
  int format_lists = 0;
  UINT32 last_format_count = 0;
  UINT32 first_format_id = 0;
  std::string first_format_name;
  int list_responses = 0;
  int data_requests = 0;
  UINT32 last_requested = 0;
  int data_responses = 0;
  UINT16 response_flags = 0;
  std::vector<std::uint8_t> response;
  int locks = 0, unlocks = 0;
  UINT32 last_lock = 0, last_unlock = 0;
  int content_requests = 0;
  bool request_had_lock = false;
  UINT32 request_lock_id = 0;
  int content_responses = 0;
  UINT16 content_flags = 0;
  std::vector<std::uint8_t> content;
  // The server's files by list index, and whether a range is answered with 16 bytes too many.
  std::map<UINT32, std::vector<std::uint8_t>> files;
  // Affects ranges only; a size request is answered correctly either way.
  bool oversized = false;
};

// The clipboard operations receive only FreeRDP's context, so they find the mock server through
// this pointer. MockChannel sets and resets it, which allows one channel at a time.
MockServer* g_mock = nullptr;

UINT record_caps(CliprdrClientContext*, const CLIPRDR_CAPABILITIES* caps) {
  std::lock_guard lock(g_mock->mutex);
  ++g_mock->caps;
  if (caps->cCapabilitiesSets > 0 && caps->capabilitySets != nullptr) {
    // Takes the first capability set to be the general one.
    g_mock->caps_flags = reinterpret_cast<const CLIPRDR_GENERAL_CAPABILITY_SET*>(caps->capabilitySets)->generalFlags;
  }
  return CHANNEL_RC_OK;
}
UINT record_format_list(CliprdrClientContext*, const CLIPRDR_FORMAT_LIST* list) {
  std::lock_guard lock(g_mock->mutex);
  ++g_mock->format_lists;
  g_mock->last_format_count = list->numFormats;
  // An empty list has no first entry, so the id is recorded as 0.
  g_mock->first_format_id = list->numFormats > 0 ? list->formats[0].formatId : 0;
  // A format without a name becomes "", since a std::string can't be made from null.
  g_mock->first_format_name =
      list->numFormats > 0 && list->formats[0].formatName != nullptr ? list->formats[0].formatName : "";
  return CHANNEL_RC_OK;
}
UINT record_list_response(CliprdrClientContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*) {
  std::lock_guard lock(g_mock->mutex);
  ++g_mock->list_responses;
  return CHANNEL_RC_OK;
}
UINT record_data_request(CliprdrClientContext*, const CLIPRDR_FORMAT_DATA_REQUEST* request) {
  std::lock_guard lock(g_mock->mutex);
  ++g_mock->data_requests;
  g_mock->last_requested = request->requestedFormatId;
  return CHANNEL_RC_OK;
}
UINT record_data_response(CliprdrClientContext*, const CLIPRDR_FORMAT_DATA_RESPONSE* response) {
  std::lock_guard lock(g_mock->mutex);
  ++g_mock->data_responses;
  g_mock->response_flags = response->msgFlags;
  // With no data, both ends of the range are null, so the stored response becomes empty and no
  // length is added to a null pointer.
  g_mock->response.assign(response->requestedFormatData, response->requestedFormatData != nullptr
                                                             ? response->requestedFormatData + response->dataLen
                                                             : response->requestedFormatData);
  return CHANNEL_RC_OK;
}

// Thin wrappers for the text channel; they and the mock_cf functions below record through the same
// helpers, so both kinds of channel are judged by the same fields.
UINT mock_clip_caps(CliprdrClientContext* c, const CLIPRDR_CAPABILITIES* caps) { return record_caps(c, caps); }
UINT mock_clip_format_list(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* l) { return record_format_list(c, l); }
UINT mock_clip_format_list_resp(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST_RESPONSE* r) {
  return record_list_response(c, r);
}
UINT mock_clip_data_req(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* r) {
  return record_data_request(c, r);
}
UINT mock_clip_data_resp(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* r) {
  return record_data_response(c, r);
}

UINT mock_cf_caps(CliprdrClientContext* c, const CLIPRDR_CAPABILITIES* caps) { return record_caps(c, caps); }
UINT mock_cf_format_list(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* l) { return record_format_list(c, l); }
UINT mock_cf_format_list_resp(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST_RESPONSE* r) {
  return record_list_response(c, r);
}
UINT mock_cf_lock(CliprdrClientContext*, const CLIPRDR_LOCK_CLIPBOARD_DATA* lock_data) {
  std::lock_guard lock(g_mock->mutex);
  ++g_mock->locks;
  g_mock->last_lock = lock_data->clipDataId;
  return CHANNEL_RC_OK;
}
UINT mock_cf_unlock(CliprdrClientContext*, const CLIPRDR_UNLOCK_CLIPBOARD_DATA* unlock) {
  std::lock_guard lock(g_mock->mutex);
  ++g_mock->unlocks;
  g_mock->last_unlock = unlock->clipDataId;
  return CHANNEL_RC_OK;
}
UINT mock_cf_data_req(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* r) {
  return record_data_request(c, r);
}
UINT mock_cf_data_resp(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* r) {
  return record_data_response(c, r);
}
// Plays the server: answers the helper's file-contents request at once from its files.
UINT mock_cf_file_contents_req(CliprdrClientContext* context, const CLIPRDR_FILE_CONTENTS_REQUEST* request) {
  // Declared outside the locked block, because the response points into it after the lock is
  // released.
  std::vector<std::uint8_t> data;
  bool ok = false;
  {
    std::lock_guard lock(g_mock->mutex);
    ++g_mock->content_requests;
    g_mock->request_had_lock = request->haveClipDataId != FALSE;
    g_mock->request_lock_id = request->clipDataId;
    // An index with no file behind it leaves `ok` false and is answered with a failure.
    auto it = g_mock->files.find(request->listIndex);
    if (it != g_mock->files.end()) {
      const auto& file = it->second;
      if (request->dwFlags & FILECONTENTS_SIZE) {
        // The size goes out as 8 bytes, lowest first: 1200 becomes B0 04 and six zeros.
        for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(file.size() >> (8 * i)));
        ok = true;
      } else {
        const std::size_t pos = request->nPositionLow;
        // A position at or beyond the end isn't an error; the answer is OK with no bytes.
        if (pos < file.size()) {
          const std::size_t n = std::min<std::size_t>(request->cbRequested, file.size() - pos);
          data.assign(file.begin() + static_cast<std::ptrdiff_t>(pos),
                      file.begin() + static_cast<std::ptrdiff_t>(pos + n));
        }
        // Makes the answer 16 bytes longer than the file's share, to see whether the receiver
        // checks it against its request.
        if (g_mock->oversized) data.resize(data.size() + 16, 0xEE);
        ok = true;
      }
    }
  }
  CLIPRDR_FILE_CONTENTS_RESPONSE response{};
  response.msgType = CB_FILECONTENTS_RESPONSE;
  response.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
  response.streamId = request->streamId;
  response.cbRequested = ok ? static_cast<UINT32>(data.size()) : 0;
  // The 4 bytes are the stream id, which the protocol counts as part of the data.
  response.dataLen = 4 + response.cbRequested;
  response.requestedData = data.data();
  // Called without the mock's lock, so a further request made from inside this call can take it;
  // holding the lock here would block that request.
  return tovan_cliprdr_server_file_contents_response(context, &response);
}
UINT mock_cf_file_contents_resp(CliprdrClientContext*, const CLIPRDR_FILE_CONTENTS_RESPONSE* response) {
  std::lock_guard lock(g_mock->mutex);
  ++g_mock->content_responses;
  g_mock->content_flags = response->msgFlags;
  g_mock->content.assign(response->requestedData, response->requestedData != nullptr
                                                      ? response->requestedData + response->cbRequested
                                                      : response->requestedData);
  return CHANNEL_RC_OK;
}

// A clipboard channel of the session's own, with the mock server's operations.
struct MockChannel {
  // Connects the session first and then installs the server's operations. The context is still all
  // zero when the session attaches.
  explicit MockChannel(Harness& h, bool files) {
    g_mock = &server;
    clip_channel_connected(h.s, &context);
    if (files) {
      context.ClientCapabilities = mock_cf_caps;
      context.ClientFormatList = mock_cf_format_list;
      context.ClientFormatListResponse = mock_cf_format_list_resp;
      context.ClientLockClipboardData = mock_cf_lock;
      context.ClientUnlockClipboardData = mock_cf_unlock;
      context.ClientFormatDataRequest = mock_cf_data_req;
      context.ClientFormatDataResponse = mock_cf_data_resp;
      context.ClientFileContentsRequest = mock_cf_file_contents_req;
      context.ClientFileContentsResponse = mock_cf_file_contents_resp;
    } else {
      // The text-only channel gets no operations for locks or file contents.
      context.ClientCapabilities = mock_clip_caps;
      context.ClientFormatList = mock_clip_format_list;
      context.ClientFormatListResponse = mock_clip_format_list_resp;
      context.ClientFormatDataRequest = mock_clip_data_req;
      context.ClientFormatDataResponse = mock_clip_data_resp;
    }
  }
  ~MockChannel() { g_mock = nullptr; }
  void server_caps(UINT32 flags) {
    // Lives on the stack, as do the other messages here, so it is valid only until the call below
    // returns.
    CLIPRDR_GENERAL_CAPABILITY_SET general{CB_CAPSTYPE_GENERAL, CB_CAPSTYPE_GENERAL_LEN, CB_CAPS_VERSION_2, flags};
    CLIPRDR_CAPABILITIES caps{};
    caps.cCapabilitiesSets = 1;
    caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
    tovan_cliprdr_server_capabilities(&context, &caps);
  }
  void monitor_ready() {
    CLIPRDR_MONITOR_READY ready{};
    ready.msgType = CB_MONITOR_READY;
    tovan_cliprdr_monitor_ready(&context, &ready);
  }
  // Takes the formats by value because the message needs a pointer to entries that aren't const.
  void server_list(std::vector<CLIPRDR_FORMAT> formats) {
    CLIPRDR_FORMAT_LIST list{};
    list.msgType = CB_FORMAT_LIST;
    list.numFormats = static_cast<UINT32>(formats.size());
    list.formats = formats.data();
    tovan_cliprdr_server_format_list(&context, &list);
  }
  void server_data(bool ok, const std::vector<std::uint8_t>& data) {
    CLIPRDR_FORMAT_DATA_RESPONSE response{};
    response.msgType = CB_FORMAT_DATA_RESPONSE;
    response.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
    response.dataLen = static_cast<UINT32>(data.size());
    // An empty vector is sent as a null pointer; together with `ok` false that is a plain refusal.
    response.requestedFormatData = data.empty() ? nullptr : data.data();
    tovan_cliprdr_server_format_data_response(&context, &response);
  }
  void server_request(UINT32 format) {
    CLIPRDR_FORMAT_DATA_REQUEST request{};
    request.msgType = CB_FORMAT_DATA_REQUEST;
    request.requestedFormatId = format;
    tovan_cliprdr_server_format_data_request(&context, &request);
  }
  // A file-contents request of the server; true when answered OK, with the bytes in `out`.
  bool contents(UINT32 index, UINT32 flags, UINT32 pos, UINT32 length, bool lock, UINT32 id,
                std::vector<std::uint8_t>* out = nullptr) {
    // Needs a channel made with `files` set, because the answer is recorded by the file-contents
    // operation.
    CLIPRDR_FILE_CONTENTS_REQUEST request{};
    request.msgType = CB_FILECONTENTS_REQUEST;
    request.streamId = 77;
    request.listIndex = index;
    request.dwFlags = flags;
    request.nPositionLow = pos;
    request.cbRequested = length;
    request.haveClipDataId = lock ? TRUE : FALSE;
    request.clipDataId = id;
    tovan_cliprdr_server_file_contents_request(&context, &request);
    // The answer is read right after the call, so it has to be given before the call returns.
    std::lock_guard guard(server.mutex);
    if (out != nullptr) *out = server.content;
    return (server.content_flags & CB_RESPONSE_OK) != 0;
  }
  void server_lock(UINT32 id) {
    CLIPRDR_LOCK_CLIPBOARD_DATA lock{};
    lock.msgType = CB_LOCK_CLIPDATA;
    lock.clipDataId = id;
    tovan_cliprdr_server_lock_clipboard_data(&context, &lock);
  }

  CliprdrClientContext context{};
  MockServer server;
};

// Plays a whole text exchange in protocol order; each step depends on the state the one before it
// left behind.
bool test_cliprdr_handshake_and_roundtrip() {
  // Mixed line ends on purpose: the bare LF gains a CR while the existing CR LF stays single,
  // which makes 15 letters and 4 bytes of line ends, 19 in all.
  const std::string crlf_in = "line1\nline2\r\nline3";
  WipedBytes crlf = utf8_to_crlf_cstr(bytes_of(crlf_in), crlf_in.size());
  if (!crlf.ok() || crlf.size() != 19 || std::memcmp(crlf.data(), "line1\r\nline2\r\nline3", 19) != 0) {
    return fail("[self-test] utf8_to_crlf_cstr failed\n");
  }
  WipedBytes lf = crlf_text_to_lf(crlf.data(), crlf.size());
  // Each CR LF shrinks to one byte, so 19 becomes 17.
  if (!lf.ok() || lf.size() != 17 || std::memcmp(lf.data(), "line1\nline2\nline3", 17) != 0) {
    return fail("[self-test] crlf_text_to_lf failed\n");
  }

  Harness h;
  if (!h.ok) return fail("[self-test] CLIPRDR handshake / roundtrip test failed\n");
  h.s->clipboard_enabled = true;
  MockChannel m(h, false);
  auto& srv = m.server;
  bool ok = true;
  m.server_caps(0x02);
  m.monitor_ready();
  {
    std::lock_guard lock(h.s->clipboard_lock);
    // With nothing on the clipboard the client still has to send a format list, an empty one, and
    // count the channel as ready.
    ok = ok && srv.caps == 1 && srv.format_lists == 1 && srv.last_format_count == 0 && h.s->channel_ready &&
         !h.s->announce_pending;
  }
  const std::string local = "MacCopy\nLine2";
  // Setting the text and the second ready message must together produce just one more list, now
  // with two formats.
  rdp_session_set_clipboard(h.s, bytes_of(local), local.size());
  m.monitor_ready();
  {
    std::lock_guard lock(h.s->clipboard_lock);
    ok = ok && srv.caps == 2 && srv.format_lists == 2 && srv.last_format_count == 2 && srv.first_format_id == 13 &&
         !h.s->announce_pending;
  }
  m.server_request(kCfText);
  // 7 letters, CR LF, 5 letters and the terminator make 15; the explicit \0 in the literal puts
  // the terminator into the comparison.
  ok = ok && srv.data_responses == 1 && srv.response.size() == 15 &&
       std::memcmp(srv.response.data(), "MacCopy\r\nLine2\0", 15) == 0;
  m.server_list({{kCfUnicodeText, nullptr}, {kCfText, nullptr}});
  {
    std::lock_guard lock(h.s->clipboard_lock);
    // Unicode text is requested first and plain text kept as the next choice.
    ok = ok && srv.list_responses == 1 && srv.data_requests == 1 && srv.last_requested == 13 &&
         h.s->fallback_format == kCfText;
  }
  // Refusing the first request must lead to one for the fallback, and the fallback is then used
  // up, so a second refusal couldn't start a loop.
  m.server_data(false, {});
  {
    std::lock_guard lock(h.s->clipboard_lock);
    ok = ok && srv.data_requests == 2 && srv.last_requested == 1 && h.s->fallback_format == 0;
  }
  // The explicit length of 12 keeps the terminator in the data. It must be gone from the frame,
  // and the CR LF turned into LF.
  const std::string answer("WinCopy\r\nOK\0", 12);
  m.server_data(true, std::vector<std::uint8_t>(answer.begin(), answer.end()));
  const auto updates = h.wait(kClipboardUpdate, 1);
  ok = ok && updates.size() == 1 && updates[0].payload == "WinCopy\nOK";
  if (!ok) return fail("[self-test] CLIPRDR handshake / roundtrip test failed\n");
  return true;
}

// ---- Clipboard file sub-suite -----------------------------------------------------------------

bool write_file_bytes(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // One write has to take everything; a short write counts as a failure.
  const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // close comes first in the expression, so the descriptor is released even if the write failed.
  return close(fd) == 0 && ok;
}

bool verify_file_bytes(const std::string& path, const std::vector<std::uint8_t>& expected) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte more than expected, so a longer file is noticed: for 17 expected bytes a file of 20
  // reads 18 and fails the size check.
  std::vector<std::uint8_t> data(expected.size() + 1);
  std::size_t done = 0;
  ssize_t n = 0;
  while ((n = read(fd, data.data() + done, data.size() - done)) > 0) done += static_cast<std::size_t>(n);
  close(fd);
  return done == expected.size() && std::memcmp(data.data(), expected.data(), expected.size()) == 0;
}

void fill_wstr(WCHAR* out, const std::string& utf8) {
  const std::u16string wide = clip_utf8_to_utf16(utf8);
  // Leaves the last of the 260 units for the terminator; longer names are cut.
  const std::size_t n = std::min<std::size_t>(wide.size(), 259);
  std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(n), out);
  out[n] = 0;
}

// Builds one entry of a file list as the server would send it. Without `attributes` the 0x4 flag
// is missing, which section 7 uses for an entry that doesn't say what it is.
FILEDESCRIPTORW descriptor(const std::string& name, bool dir, std::uint64_t size, bool attributes = true) {
  FILEDESCRIPTORW d{};
  d.dwFlags = (attributes ? 0x4 : 0) | (dir ? 0 : 0x40);
  d.dwFileAttributes = dir ? 0x10 : 0x80;
  // The size is split into two 32-bit halves; 600'000 fits in the low one and leaves the high one
  // at 0.
  d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d.nFileSizeLow = static_cast<DWORD>(size);
  fill_wstr(d.cFileName, name);
  return d;
}

// FreeRDP's own serializer produces the bytes, in memory it allocates. An empty result means
// failure, which the caller must check.
std::vector<std::uint8_t> serialize(const std::vector<FILEDESCRIPTORW>& list) {
  BYTE* data = nullptr;
  UINT32 length = 0;
  if (cliprdr_serialize_file_list_ex(kClipGeneralFlags, list.data(), static_cast<UINT32>(list.size()), &data,
                                     &length) != CHANNEL_RC_OK) {
    return {};
  }
  std::vector<std::uint8_t> out(data, data + length);
  std::free(data);
  return out;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  // Without the last term the bytes would repeat every 256. The shift adds 1 for each 512 bytes,
  // so with seed 29 byte 0 is 29 and byte 512 is 30, and a chunk written at the wrong offset is
  // likely to show.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return out;
}

// Ten sections on one session, in fixed order: offer numbers, lock ids and the running count of
// replies carry over from one to the next, so a new step in the middle shifts the numbers after
// it. It returns at the first failure and leaves the tree for the caller to remove.
bool file_suite_body(const std::string& root) {
  // 1. Remote names.
  for (const char* bad : {"", "../evil", "..\\evil", "/etc/passwd", "\\etc\\passwd", "C:\\evil.txt", "d:/evil.txt",
                          "a/../b", "a/./b", ".", "..", "a//b", "folder\\"}) {
    // The list covers an empty name, absolute and drive paths, "." and ".." parts, and doubled or
    // trailing separators, with either kind of slash in several of them.
    WCHAR name[260];
    fill_wstr(name, bad);
    std::string out;
    if (clip_sanitize_remote_path(name, 260, &out)) {
      return fail("[self-test] unsafe remote path '%s' was NOT rejected\n", bad);
    }
  }
  {
    WCHAR name[260];
    // The hexadecimal escape ends at the dot, so the name has the control character 1 after the
    // 'a'.
    fill_wstr(name, "a\x01.txt");
    std::string out;
    if (clip_sanitize_remote_path(name, 260, &out))
      return fail("[self-test] control char in remote path was NOT rejected\n");
    fill_wstr(name, "folder\\sub\\ok.txt");
    // Accepted names come back with forward slashes.
    if (!clip_sanitize_remote_path(name, 260, &out) || out != "folder/sub/ok.txt") {
      return fail("[self-test] valid nested remote path failed sanitization\n");
    }
  }

  // 2. Local files to the server.
  const std::string src = root + "/src";
  // The sizes 53, 23 and 256 all differ, so a mix-up between files would be seen.
  const std::string text(53, 't'), colon(23, 'c');
  const std::vector<std::uint8_t> binary = pattern(256, 3);
  // The two links, one to the parent directory and one to nothing, must not appear in the offer;
  // following the first would lead back into the tree being listed.
  const bool tree = mkdir(src.c_str(), 0700) == 0 && write_file_bytes(src + "/note.txt", text) &&
                    write_file_bytes(src + "/a:b.txt", colon) && mkdir((src + "/dir").c_str(), 0700) == 0 &&
                    mkdir((src + "/dir/sub").c_str(), 0700) == 0 &&
                    write_file_bytes(src + "/dir/sub/blob.bin", std::string(binary.begin(), binary.end())) &&
                    symlink("..", (src + "/dir/up").c_str()) == 0 &&
                    symlink("nowhere", (src + "/dir/dangling").c_str()) == 0;
  if (!tree) return fail("[self-test] failed to prepare Direction A test tree\n");

  Harness h;
  if (!h.ok) return fail("[self-test] failed to prepare Direction A test tree\n");
  h.s->clipboard_enabled = true;
  MockChannel m(h, true);
  auto& srv = m.server;
  std::string paths_text[] = {src + "/note.txt", src + "/a:b.txt", src + "/dir"};
  // The session takes writable pointers, so they lead into strings that outlive the call.
  char* paths[] = {paths_text[0].data(), paths_text[1].data(), paths_text[2].data()};
  // Offered before the channel is ready, so the very first format list has to announce the files.
  rdp_session_set_clipboard_files(h.s, paths, 3);
  m.server_caps(0x3E);
  m.monitor_ready();
  {
    std::lock_guard lock(h.s->clipboard_lock);
    // The client must answer with the same flags, keep them as negotiated, and offer a single
    // format, the file list.
    if (srv.caps != 1 || srv.caps_flags != 0x3E || h.s->negotiated_flags != 0x3E || srv.format_lists != 1 ||
        srv.last_format_count != 1 || srv.first_format_id != kFileGroupDescriptorId ||
        srv.first_format_name != "FileGroupDescriptorW") {
      return fail("[self-test] Direction A MonitorReady/FormatList check failed\n");
    }
  }
  m.server_request(kFileGroupDescriptorId);
  FILEDESCRIPTORW* list = nullptr;
  UINT32 count = 0;
  // Five entries: two files, the folder, its subfolder and the file in that. The parsed list is
  // allocated and must be freed on the failure path too.
  if (cliprdr_parse_file_list(srv.response.data(), static_cast<UINT32>(srv.response.size()), &list, &count) !=
          CHANNEL_RC_OK ||
      count != 5) {
    std::free(list);
    return fail("[self-test] Direction A FileGroupDescriptorW roundtrip failed (cnt=%u)\n", count);
  }
  // Keyed by name, so this comparison ignores order; the index-based reads further down do rely on
  // it.
  std::map<std::string, std::pair<bool, std::uint64_t>> names;
  for (UINT32 i = 0; i < count; ++i) {
    std::string name;
    std::size_t n = 0;
    while (n < 260 && list[i].cFileName[n] != 0) ++n;
    clip_utf16_to_utf8(reinterpret_cast<const char16_t*>(list[i].cFileName), n, &name);
    names[name] = {(list[i].dwFileAttributes & 0x10) != 0,
                   (static_cast<std::uint64_t>(list[i].nFileSizeHigh) << 32) | list[i].nFileSizeLow};
  }
  std::free(list);
  // Names use backslashes on the wire, and the colon has become an underscore.
  const std::map<std::string, std::pair<bool, std::uint64_t>> expected = {{"note.txt", {false, 53}},
                                                                          {"a_b.txt", {false, 23}},
                                                                          {"dir", {true, 0}},
                                                                          {"dir\\sub", {true, 0}},
                                                                          {"dir\\sub\\blob.bin", {false, 256}}};
  if (names != expected) return fail("[self-test] Direction A missing expected descriptor entries\n");

  // 3. Sizes and ranges, under a lock that outlives the clipboard's change.
  if (m.contents(0, FILECONTENTS_SIZE, 0, 8, true, 999)) {
    return fail("[self-test] Direction A unknown clipDataId did not fail closed\n");
  }
  // An unknown lock id must not fall back to the current clipboard, although entry 0 exists there.
  if (m.contents(0, FILECONTENTS_RANGE, 0, 10, true, 999)) {
    return fail("[self-test] Direction A unknown clipDataId RANGE did not fail closed\n");
  }
  std::vector<std::uint8_t> got;
  // Index 1 was announced as a_b.txt but has to be read from a:b.txt. Asking for 100 bytes gives
  // the 23 there are.
  if (!m.contents(1, FILECONTENTS_RANGE, 0, 100, false, 0, &got) || got != std::vector<std::uint8_t>(23, 'c')) {
    return fail("[self-test] Direction A sanitized ':' file read failed\n");
  }
  // Ties id 5 to the files offered now; the next line replaces the clipboard, and reads under the
  // lock must go on working.
  m.server_lock(5);
  rdp_session_set_clipboard(h.s, bytes_of("something else"), 14);
  if (!m.contents(0, FILECONTENTS_SIZE, 0, 8, true, 5, &got)) {
    return fail("[self-test] Direction A FILECONTENTS_SIZE via lock failed\n");
  }
  // 53 fits in the first of the 8 little-endian bytes.
  if (got.size() != 8 || got[0] != 53 || got[1] != 0)
    return fail("[self-test] Direction A FILECONTENTS_SIZE mismatch\n");
  if (!m.contents(0, FILECONTENTS_RANGE, 0, 10, true, 5, &got) || got.size() != 10) {
    return fail("[self-test] Direction A FILECONTENTS_RANGE slice 1 failed\n");
  }
  // Starting at 10 in a file of 53 leaves 43 bytes, fewer than the 100 requested.
  if (!m.contents(0, FILECONTENTS_RANGE, 10, 100, true, 5, &got) || got.size() != 43) {
    return fail("[self-test] Direction A FILECONTENTS_RANGE slice 2 failed\n");
  }
  // Reading past the end succeeds with no bytes.
  if (!m.contents(0, FILECONTENTS_RANGE, 9999, 10, true, 5, &got) || !got.empty()) {
    return fail("[self-test] Direction A past-EOF read check failed\n");
  }
  if (!m.contents(4, FILECONTENTS_RANGE, 0, 1000, true, 5, &got) || got != binary) {
    return fail("[self-test] Direction A nested binary read failed\n");
  }
  // Index 2 is the folder, which has no contents to read.
  if (m.contents(2, FILECONTENTS_RANGE, 0, 10, true, 5)) {
    return fail("[self-test] Direction A dir index did not return FAIL\n");
  }

  // 4. A file changing under the offer.
  const std::string mut = src + "/mut.txt";
  if (!write_file_bytes(mut, "version1")) return fail("[self-test] Direction A mut v1 read failed\n");
  std::string mut_path = mut;
  char* mut_paths[] = {mut_path.data()};
  rdp_session_set_clipboard_files(h.s, mut_paths, 1);
  m.server_lock(6);
  if (!m.contents(0, FILECONTENTS_RANGE, 0, 100, true, 6, &got) || got.size() != 8) {
    return fail("[self-test] Direction A mut v1 read failed\n");
  }
  const std::string v2 = "version 2 longer";
  // The rename puts a new file under the same path. A descriptor kept open from the first read
  // would still give "version1".
  if (!write_file_bytes(mut + ".new", v2) || rename((mut + ".new").c_str(), mut.c_str()) != 0 ||
      !m.contents(0, FILECONTENTS_RANGE, 0, 100, true, 6, &got) || std::string(got.begin(), got.end()) != v2) {
    return fail("[self-test] Direction A inode replacement cache refresh failed\n");
  }
  unlink(mut.c_str());
  // Opening a FIFO for reading normally waits for a writer, so it has to be refused, not read, for
  // the test to go on at all.
  if (mkfifo(mut.c_str(), 0600) != 0 || m.contents(0, FILECONTENTS_SIZE, 0, 8, true, 6)) {
    return fail("[self-test] Direction A FIFO SIZE did not fail closed\n");
  }
  if (m.contents(0, FILECONTENTS_RANGE, 0, 8, true, 6)) {
    return fail("[self-test] Direction A FIFO RANGE did not fail closed\n");
  }
  unlink(mut.c_str());
  // With the path gone, even a locked entry fails: the lock keeps the list, not the files.
  if (m.contents(0, FILECONTENTS_SIZE, 0, 8, true, 6)) {
    return fail("[self-test] Direction A deleted file SIZE did not fail closed\n");
  }
  rdp_session_set_clipboard_files(h.s, nullptr, 0);
  // note.txt still exists, so a failure here means that lock 5 itself was withdrawn. Replacing the
  // files with text had left it alone; clearing them does not.
  if (m.contents(0, FILECONTENTS_SIZE, 0, 8, true, 5)) {
    return fail("[self-test] Clearing local clipboard files did not revoke clip_locks[]\n");
  }

  // 5. Server files to the application.
  const UINT32 server_files = 0xC0A5;
  // A writable array, because the format entry holds a plain char pointer.
  static char fgd_name[] = "FileGroupDescriptorW";
  // Text is listed first, so a request for the files shows that they are preferred whatever the
  // order.
  m.server_list({{kCfUnicodeText, nullptr}, {server_files, fgd_name}});
  if (srv.last_requested != server_files) {
    return fail("[self-test] Direction B ServerFormatList did not prioritize FileGroupDescriptorW\n");
  }
  const std::vector<std::uint8_t> report = pattern(1200, 11), payload = pattern(600'000, 29);
  // The last entry has a ".." part and must be dropped without spoiling the four others.
  const auto list_b =
      serialize({descriptor("report.txt", false, 1200), descriptor("winfolder", true, 0),
                 descriptor("winfolder\\nested", true, 0), descriptor("winfolder\\nested\\payload.bin", false, 600'000),
                 descriptor("..\\evil.txt", false, 5)});
  if (list_b.empty()) return fail("[self-test] Direction B serialize failed\n");
  {
    std::lock_guard lock(srv.mutex);
    // The keys are positions in the list above: 0 is report.txt and 3 is payload.bin. Folders have
    // no contents.
    srv.files = {{0, report}, {3, payload}};
  }
  m.server_data(true, list_b);
  auto lists = h.wait(kFileList, 1);
  // Only top-level entries are shown, each with its index in the server's list; "listed" and
  // "offered" tell the application that one of the five was dropped.
  const std::string want_list =
      R"({"offer_id":1,"entries":[{"index":0,"name":"report.txt","is_dir":false,"size":1200},)"
      R"({"index":1,"name":"winfolder","is_dir":true,"size":0}],"listed":5,"offered":4})";  // ..\evil.txt is dropped
  if (lists.size() != 1 || lists[0].payload != want_list) {
    return fail("[self-test] Direction B CLIPBOARD_FILE_LIST mismatch: %s\n",
                lists.empty() ? "(none)" : lists[0].payload.c_str());
  }

  // 6. Fetching both into a private folder.
  const std::string dest = root + "/dest";
  if (mkdir(dest.c_str(), 0700) != 0)
    return fail("[self-test] Direction B downloaded file contents verification failed\n");
  // A fetch names the offer and a top-level index. The second one is a folder, which brings its
  // nested file with it.
  rdp_session_fetch_clipboard_file(h.s, 1, 0, dest.c_str());
  rdp_session_fetch_clipboard_file(h.s, 1, 1, dest.c_str());
  auto ready = h.wait(kFileReady, 2);
  const std::string r0 = ready.size() > 0 ? ready[0].payload : "(none)";
  const std::string r1 = ready.size() > 1 ? ready[1].payload : "(none)";
  if (r0 != R"({"offer_id":1,"top_index":0,"ok":true,"local_path":")" + dest + R"(/report.txt","error":""})" ||
      r1 != R"({"offer_id":1,"top_index":1,"ok":true,"local_path":")" + dest + R"(/winfolder","error":""})") {
    return fail("[self-test] Direction B CLIPBOARD_FILE_READY mismatch (r0=%s r1=%s)\n", r0.c_str(), r1.c_str());
  }
  UINT32 first_lock = 0;
  {
    std::lock_guard lock(srv.mutex);
    first_lock = srv.last_lock;
    // Both fetches must use one lock, still held. More than 4 content requests shows that the
    // large file was read in several pieces.
    if (srv.locks != 1 || srv.unlocks != 0 || srv.content_requests <= 4 || !srv.request_had_lock ||
        srv.request_lock_id != first_lock || !verify_file_bytes(dest + "/report.txt", report) ||
        !verify_file_bytes(dest + "/winfolder/nested/payload.bin", payload)) {
      return fail("[self-test] Direction B downloaded file contents verification failed\n");
    }
  }
  // No offer has the number 999; a reply must come all the same, so the application isn't left
  // waiting.
  rdp_session_fetch_clipboard_file(h.s, 999, 0, dest.c_str());
  ready = h.wait(kFileReady, 3);
  if (ready.size() < 3 || json_member(ready[2].payload, "ok") != "false") {
    return fail("[self-test] Direction B stale offer_id did not emit ok:false\n");
  }
  m.server_list({{server_files, fgd_name}});
  m.server_data(true, list_b);
  h.wait(kFileList, 2);
  {
    std::lock_guard lock(srv.mutex);
    // A new offer has to take a lock with a fresh id and release the one of the offer it replaces.
    if (srv.locks != 2 || srv.last_lock == first_lock || srv.unlocks != 1 || srv.last_unlock != first_lock) {
      return fail("[self-test] Direction B second offer lock rotation failed\n");
    }
  }

  // 7. Folders the list implies or promotes.
  const std::vector<std::uint8_t> a17 = pattern(17, 41), b17 = pattern(17, 43);
  {
    std::lock_guard lock(srv.mutex);
    srv.files = {{0, a17}, {2, b17}};
  }
  m.server_list({{server_files, fgd_name}});
  // "sub" has no entry of its own, and "nodir" looks like an empty file until the third entry
  // names something inside it.
  m.server_data(true, serialize({descriptor("sub\\a.txt", false, 17), descriptor("nodir", false, 0, false),
                                 descriptor("nodir\\b.txt", false, 17)}));
  lists = h.wait(kFileList, 3);
  // "nodir" keeps its index 1, while the implied "sub" gets 3, the first number after the three
  // real entries. All entries were accepted, so the two counts are absent.
  const std::string want_implied = R"({"offer_id":3,"entries":[{"index":1,"name":"nodir","is_dir":true,"size":0},)"
                                   R"({"index":3,"name":"sub","is_dir":true,"size":0}]})";
  if (lists.size() != 3 || lists[2].payload != want_implied) {
    return fail("[self-test] Implicit/promoted parent CLIPBOARD_FILE_LIST mismatch: %s\n",
                lists.size() < 3 ? "(none)" : lists[2].payload.c_str());
  }
  rdp_session_fetch_clipboard_file(h.s, 3, 1, dest.c_str());
  rdp_session_fetch_clipboard_file(h.s, 3, 3, dest.c_str());
  ready = h.wait(kFileReady, 5);
  const std::string ra = ready.size() > 3 ? ready[3].payload : "(none)";
  const std::string rb = ready.size() > 4 ? ready[4].payload : "(none)";
  // Used only in the message, to tell a missing folder from wrong contents.
  const bool dir1 = access((dest + "/nodir").c_str(), F_OK) == 0;
  const bool files_ok = verify_file_bytes(dest + "/nodir/b.txt", b17) && verify_file_bytes(dest + "/sub/a.txt", a17);
  if (json_member(ra, "ok") != "true" || json_member(rb, "ok") != "true" || !files_ok) {
    return fail("[self-test] Implicit/promoted folder fetch failed (ra=%s rb=%s invalid=%d dir1=%d)\n", ra.c_str(),
                rb.c_str(), files_ok ? 0 : 1, dir1 ? 1 : 0);
  }

  // 8. Answers beyond the request, and destinations that are not private.
  {
    std::lock_guard lock(srv.mutex);
    srv.oversized = true;
  }
  // Removed beforehand, so that finding no "sub" afterwards shows the failed fetch left nothing
  // behind.
  clip_remove_path_recursive((dest + "/sub").c_str());
  rdp_session_fetch_clipboard_file(h.s, 3, 3, dest.c_str());
  ready = h.wait(kFileReady, 6);
  const std::string oversized = ready.size() > 5 ? ready[5].payload : "(none)";
  // The fetch must fail as a whole; cutting the surplus and carrying on would give ok:true.
  if (json_member(oversized, "ok") != "false" || access((dest + "/sub").c_str(), F_OK) == 0) {
    return fail("[self-test] Oversized chunk_len > req_len was not rejected cleanly: %s\n", oversized.c_str());
  }
  {
    std::lock_guard lock(srv.mutex);
    srv.oversized = false;
  }
  const std::string open_dir = root + "/open";
  // mkdir's mode is reduced by the umask, so chmod sets 0755 exactly. With a umask of 077 the
  // folder would otherwise be private and the case would test nothing.
  const bool unsafe_ready = mkdir(open_dir.c_str(), 0755) == 0 && chmod(open_dir.c_str(), 0755) == 0 &&
                            symlink(dest.c_str(), (root + "/link").c_str()) == 0;
  // A path with a ".." part, a symbolic link to a good folder, and a folder that others can read.
  const std::string unsafe[] = {dest + "/../dest", root + "/link", open_dir};
  for (std::size_t i = 0; i < 3; ++i) {
    rdp_session_fetch_clipboard_file(h.s, 3, 1, unsafe[i].c_str());
    // Six replies came before, so case i waits for number 7 + i and reads it at index 6 + i.
    ready = h.wait(kFileReady, 7 + i);
    const std::string r = ready.size() > 6 + i ? ready[6 + i].payload : "(none)";
    if (!unsafe_ready || json_member(r, "ok") != "false") {
      return fail("[self-test] Unsafe dest_dir case %zu was not rejected: %s\n", i, r.c_str());
    }
  }

  // 9. An empty list falls back to text.
  m.server_list({{server_files, fgd_name}, {kCfUnicodeText, nullptr}});
  if (srv.last_requested != server_files) return fail("[self-test] Empty FGD setup failed\n");
  m.server_data(true, {0, 0, 0, 0});
  if (srv.last_requested != kCfUnicodeText) {
    return fail("[self-test] Empty FileGroupDescriptorW did not fall back to CF_UNICODETEXT\n");
  }
  const std::u16string fallback = u"FallbackTextOK";
  std::vector<std::uint8_t> wide;
  // Adds the terminator and writes each unit with its low byte first, so 'F' becomes 46 00.
  for (char16_t c : fallback + u'\0') {
    wide.push_back(static_cast<std::uint8_t>(c & 0xFF));
    wide.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  m.server_data(true, wide);
  const auto updates = h.wait(kClipboardUpdate, 1);
  // The first text frame of this session, which also shows that none of the file lists above was
  // passed on as text.
  if (updates.size() != 1 || updates[0].payload != "FallbackTextOK") {
    return fail("[self-test] CF_UNICODETEXT fallback payload mismatch\n");
  }

  // 10. What the negotiated flags allow.
  m.server_caps(0x02);
  m.monitor_ready();
  m.server_list({{server_files, fgd_name}, {kCfUnicodeText, nullptr}});
  if (srv.last_requested != kCfUnicodeText) {
    return fail("[self-test] ServerFormatList did not gate files on CB_STREAM_FILECLIP_ENABLED\n");
  }
  char* again[] = {paths_text[0].data()};
  rdp_session_set_clipboard_files(h.s, again, 1);
  // Now file transfer is on but long format names are off. The file list is known by its long
  // name, so the client must not offer it.
  m.server_caps(0x04);
  m.monitor_ready();
  if (srv.first_format_id == kFileGroupDescriptorId) {
    return fail("[self-test] Direction A advertised files without CB_USE_LONG_FORMAT_NAMES\n");
  }
  // The first 15 characters of the full name. The server's offer has to be recognised in this
  // form, although the client's own isn't made without long names.
  static char short_name[] = "FileGroupDescri";
  m.server_list({{0xC0B0, short_name}, {kCfUnicodeText, nullptr}});
  if (srv.last_requested != 0xC0B0) return fail("[self-test] Direction B short-name FileGroupDescri was not matched\n");
  return true;
}

bool test_cliprdr_file_transfer() {
  std::string root = self_test_scratch("quarrin-rdp-clip-test");
  // mkdtemp writes the final name into the string itself, so `root` holds the real path from here
  // on.
  if (mkdtemp(root.data()) == nullptr) return fail("[self-test] CLIPRDR file transfer self-test failed\n");
  const bool ok = file_suite_body(root);
  // Runs whether the suite passed or not, so a failed run leaves no files behind.
  clip_remove_path_recursive(root.c_str());
  if (!ok) return fail("[self-test] CLIPRDR file transfer self-test failed\n");
  return true;
}

}  // namespace

// Makes and frees one real client context first, then runs the steps in order. The && chain stops
// at the first failure, so one run reports one failing step.
bool rdp_client_self_test() {
  rdpContext* context = session_new_client_context();
  if (context == nullptr) return fail("[self-test] freerdp_client_context_new failed\n");
  freerdp_client_context_free(context);
  return settings_mapping_step() && certificate_steps() && worker_health_and_text_steps() &&
         test_rd_gateway_settings_cases() && test_cliprdr_handshake_and_roundtrip() && test_cliprdr_file_transfer();
}

}  // namespace quarrin::rdp
