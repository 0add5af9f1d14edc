// The launch records: their three renderings agree, replies and requests read back, and every
// buffer a record held is zero when it is released.
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocator hooks (GCC installs no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
// The free hook is given only an address, so on_free gets the length of the block from here.
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

#include <algorithm>
#include <functional>
#include <vector>

#include "quarrin/base/json.hpp"
#include "quarrin/launch/json_value.hpp"
#include "quarrin/launch/parse.hpp"
#include "quarrin/launch/records.hpp"
#include "support.hpp"

namespace quarrin::launch {
namespace {

using test::str;

// Sets just the three texts; the version and everything else stay at the record's defaults, which
// is why version 1 appears in the expected text below.
LaunchSocketWireRequest bare_request() {
  LaunchSocketWireRequest r;
  r.origin = Text("cli_socket");
  r.dialect = Text("openssh");
  r.kind = Text("ssh");
  return r;
}

// The values are picked to strain the renderings: a negative number, quotes and a line feed that
// need escaping, the highest port, a space inside an argument, and a letter of more than one byte.
LaunchSocketWireRequest full_request() {
  LaunchSocketWireRequest r = bare_request();
  r.caller_pid = -42;
  r.url = Text("ssh://u:pw@h");
  LaunchSshWireSpec ssh;
  ssh.display_name = Text("u@h \"quoted\"\n");
  ssh.hostname = Text("h");
  ssh.port = 65535;
  ssh.username = Text("u");
  ssh.password = Text("pw");
  // This copies, so the local record's own texts are released when the function returns. An
  // observer installed by then sees those buffers too.
  r.ssh = ssh;
  LaunchLocalCommandWireSpec local;
  local.executable = Text("/bin/echo");
  local.arguments = {Text("a b"), Text("ü")};
  local.hold_on_exit = true;
  r.local_command = local;
  return r;
}

TEST(LaunchRecords, CompactTextWritesOnlyPresentKeysInDeclarationOrder) {
  // Optional fields without a value are left out, not written as null.
  EXPECT_EQ(to_compact_json(bare_request()).view(),
            R"({"version":1,"origin":"cli_socket","dialect":"openssh","kind":"ssh"})");

  // Inside a target the plain fields are written even when unset: an empty display name and user
  // name, proxy type "none" and a closed panel.
  LaunchSocketWireRequest r = bare_request();
  r.ssh.emplace();
  r.ssh->hostname = Text("h");
  r.ssh->port = 22;
  EXPECT_EQ(to_compact_json(r).view(),
            R"({"version":1,"origin":"cli_socket","dialect":"openssh","kind":"ssh","ssh":{"display_name":"",)"
            R"("hostname":"h","port":22,"username":"","proxy_type":"none","open_sftp_panel":false}})");
  r.caller_pid = -7;
  EXPECT_NE(to_compact_json(r).view().find(R"("caller_pid":-7)"), std::string_view::npos);
}

TEST(LaunchRecords, TheRenderingsAgree) {
  const LaunchSocketWireRequest r = full_request();
  // The texts are parsed before comparing because the order of keys and the spacing differ between
  // renderings, while the values must not.
  const auto compact = json::parse_strict(to_compact_json(r).view());
  const auto pretty = json::parse_strict(to_pretty_json(r).view());
  const nlohmann::json value = to_json_value(r);
  EXPECT_EQ(compact, value);
  EXPECT_EQ(pretty, value);
  // Checked against literals as well, since three renderings could agree and still all be wrong.
  EXPECT_EQ(value["ssh"]["display_name"], "u@h \"quoted\"\n");
  EXPECT_EQ(value["local_command"]["arguments"], nlohmann::json({"a b", "ü"}));
  // The value's own text lists keys alphabetically; the texts keep declaration order.
  const std::string sorted = value.dump();
  // The JSON library keeps object keys in a sorted map, so its own dump loses the order in which
  // the record writes them.
  EXPECT_LT(sorted.find("\"caller_pid\""), sorted.find("\"dialect\""));
  EXPECT_LT(sorted.find("\"dialect\""), sorted.find("\"version\""));
  EXPECT_TRUE(to_compact_json(r).view().starts_with(R"({"version":1,"origin")"));
  EXPECT_TRUE(to_pretty_json(r).view().starts_with("{\n  \"version\": 1,\n  \"origin\""));

  // And the reader takes each text back to the same record.
  EXPECT_EQ(read_launch_request(to_compact_json(r).view()), r);
  EXPECT_EQ(read_launch_request(to_pretty_json(r).view()), r);
}

TEST(LaunchRecords, RequestReader) {
  // An empty result means the line was accepted. Only WireError is caught, so any other exception
  // fails the test.
  const auto error_of = [](std::string_view line) -> std::string {
    try {
      (void)read_launch_request(line);
    } catch (const WireError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(error_of(" "), "Empty JSON payload");
  // Versions 0 and 11 lie just outside what is accepted and 10 is the highest taken. A line
  // without a version passes too, and unknown keys are ignored.
  EXPECT_EQ(error_of(R"({"version":11,"origin":"a","dialect":"b","kind":"c"})"), "Unsupported wire version 11");
  EXPECT_EQ(error_of(R"({"version":0,"origin":"a","dialect":"b","kind":"c"})"), "Unsupported wire version 0");
  EXPECT_EQ(error_of(R"({"origin":"a","dialect":"b","kind":"c","extra":[1]})"), "");
  EXPECT_EQ(error_of(R"({"version":10,"origin":"a","dialect":"b","kind":"c"})"), "");
  EXPECT_EQ(error_of(R"({"origin":"a","kind":"c"})"), "missing field `dialect`");
  // A secret given as the wrong type is not quoted back.
  const std::string wrong = error_of(R"({"origin":"a","dialect":"b","kind":"c","ssh":{"display_name":"",)"
                                     R"("hostname":"h","port":22,"username":"u","password":["hunter2"],)"
                                     R"("proxy_type":"none","open_sftp_panel":false}})");
  // Without this check the next one could pass for the wrong reason: an empty message holds no
  // secret either.
  EXPECT_NE(wrong, "");
  EXPECT_EQ(wrong.find("hunter2"), std::string::npos) << wrong;
}

TEST(LaunchRecords, ReplyReader) {
  // The expected reply matters only in valid cases. A null text equals a missing one and unknown
  // keys are skipped, but "ok" must be present, be a boolean and appear once.
  struct Case {
    const char* line;
    bool valid;
    LaunchSocketWireResponse expected;
  } cases[] = {
      {R"({"ok":true})", true, {true, std::nullopt, std::nullopt}},
      {R"({"ok":true,"message":"opened"})", true, {true, "opened", std::nullopt}},
      {R"({"ok":false,"error":"no","extra":1})", true, {false, std::nullopt, "no"}},
      {R"({"ok":false,"message":null,"error":null})", true, {false, std::nullopt, std::nullopt}},
      {R"({"message":"x"})", false, {}},
      {R"({"ok":true,"ok":false})", false, {}},
      {R"({"ok":"yes"})", false, {}},
      {"not json", false, {}},
  };
  for (const auto& c : cases) {
    if (c.valid) {
      EXPECT_EQ(read_launch_response(c.line), c.expected) << c.line;
    } else {
      EXPECT_THROW(read_launch_response(c.line), WireError) << c.line;
    }
  }
  LaunchSocketWireResponse refused{false, std::nullopt, "denied"};
  // Replies are written with their keys in alphabetical order, unlike requests, and the absent
  // message is left out.
  EXPECT_EQ(to_compact_json(refused), R"({"error":"denied","ok":false})");
  EXPECT_EQ(read_launch_response(to_compact_json(refused)), refused);
}

// ---- wiping ------------------------------------------------------------------------------------

struct Released {
  // Kept only as an identity to compare. The buffer has been released by the time a test looks, so
  // this pointer must not be read through.
  const char* data;
  std::vector<char> bytes;
};
// The observer is a plain function with no state of its own, so it finds the current list through
// this pointer. Null means nothing is recorded.
std::vector<Released>* g_released = nullptr;

// Copies the contents at once, while the buffer can still be read, and over its whole capacity, so
// bytes beyond the end of the text are judged as well.
void observe(const char* data, std::size_t capacity) {
  if (g_released) g_released->push_back({data, std::vector<char>(data, data + capacity)});
}

class Observed {
 public:
  // The list is in place before the observer is installed, and the destructor undoes both in
  // reverse, so the observer is never active with a stale pointer.
  Observed() {
    g_released = &released;
    SecretString::set_release_observer(observe);
  }
  ~Observed() {
    SecretString::set_release_observer(nullptr);
    g_released = nullptr;
  }
  std::vector<Released> released;
};

TEST(LaunchRecords, ReleasingARequestZeroesEveryBufferTheRequestsOwnFieldsFirst) {
  Observed seen;
  const char* url_buffer = nullptr;
  const char* password_buffer = nullptr;
  {
    // The inner braces end both records before anything is checked. The addresses are noted while
    // the record lives and serve only to find its buffers in the list.
    LaunchSocketWireRequest r = full_request();
    LaunchSocketWireRequest display = r.redacted_clone();
    url_buffer = r.url->view().data();
    password_buffer = r.ssh->password->view().data();
  }
  // An empty list would let the loop below pass without looking at a single buffer.
  ASSERT_FALSE(seen.released.empty());
  for (const auto& b : seen.released) {
    EXPECT_TRUE(std::all_of(b.bytes.begin(), b.bytes.end(), [](char c) { return c == 0; }));
  }
  const auto position = [&](const char* data) {
    return std::find_if(seen.released.begin(), seen.released.end(), [&](const Released& r) { return r.data == data; });
  };
  // Both buffers must be found first: a missing password would give the end position, which any
  // earlier one is less than.
  ASSERT_NE(position(url_buffer), seen.released.end());
  ASSERT_NE(position(password_buffer), seen.released.end());
  // The url belongs to the request itself and the password to the target nested in it, so the
  // smaller position means the outer text was wiped first.
  EXPECT_LT(position(url_buffer), position(password_buffer));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Every block the allocator takes back while a record is released, looked at just before it is
// freed: the texts' buffers and the argument list's, spare capacity included.
struct FreedBlocks {
  // Only frees that happen while this is set are looked at; the hook returns at once otherwise.
  bool armed = false;
  std::size_t count = 0;
  std::size_t dirty = 0;
  std::string_view needle;  // when set: count the blocks that still hold it
  std::size_t holding = 0;
};
// The allocator hooks take no context argument, so their counters have to be global.
FreedBlocks g_freed;

void on_malloc(const volatile void*, std::size_t) {}
// Runs inside the allocator's own free, so it sticks to plain reads and counters: a container used
// here would call the allocator again.
void on_free(const volatile void* p) {
  if (!g_freed.armed) return;
  const std::size_t n = __sanitizer_get_allocated_size(p);
  const auto* bytes = static_cast<const volatile unsigned char*>(p);
  ++g_freed.count;
  // One byte other than zero makes the block dirty, and the loop stops there, so blocks are
  // counted and not bytes.
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) {
      ++g_freed.dirty;
      break;
    }
  }
  const std::string_view needle = g_freed.needle;
  // Looks for the text at every offset. Adding to the index, instead of subtracting the length
  // from the size, avoids wrapping below zero in a short block: 16 characters in a block of 10
  // ends the loop at once.
  for (std::size_t i = 0; !needle.empty() && i + needle.size() <= n; ++i) {
    std::size_t k = 0;
    while (k < needle.size() && bytes[i + k] == static_cast<unsigned char>(needle[k])) ++k;
    if (k == needle.size()) {
      ++g_freed.holding;
      break;
    }
  }
}

TEST(LaunchRecords, EveryBlockFreedWithARecordIsZero) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  {
    LaunchSocketWireRequest r = full_request();
    // Growing the list frees its old block, so this is done before the counters are armed.
    r.local_command->arguments.reserve(16);  // spare capacity beyond the two arguments
    r.brisle.emplace();
    r.brisle->code = Text("AB12CD34");
    r.rdp.emplace();
    r.rdp->gateway_access_token = Text(std::string(300, 't'));
    // Armed as the last step inside the braces, so the frees counted are those of the record going
    // out of scope.
    g_freed = {true, 0, 0, {}, 0};
  }
  // Disarmed before the checks, which may allocate and free memory of their own.
  g_freed.armed = false;
  __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
  // Proves that the hook ran and the record had heap blocks to give back; otherwise zero dirty
  // blocks would say nothing.
  EXPECT_GE(g_freed.count, 10u);
  EXPECT_EQ(g_freed.dirty, 0u);
}

// A password in the input, on the parse's way to a request or to a refusal, is never left behind
// in a block the parse frees: every copy it made lived in wiping storage.
TEST(LaunchRecords, NoFreedBlockKeepsAPasswordAParseSaw) {
  // Longer than any string kept inline, so that every copy of it is a heap block.
  constexpr std::string_view kSecret = "Zq9secretXw-long-enough-for-the-heap-7f3a";
  const std::string s(kSecret);
  // The inputs are made before watching: only what the parse itself frees is looked at.
  const auto url = [](std::string text) { return [text = std::move(text)] { (void)parse_launch_url(text); }; };
  // Each helper returns a function that owns its input. These inputs stay in the list until after
  // the last parse, so they are never freed while watched.
  const auto rdp_file = [](std::string bytes) {
    return [bytes = std::move(bytes)] { (void)parse_rdp_file_bytes_named(bytes, std::nullopt); };
  };
  const auto cli = [](std::string program, std::vector<std::string> args, std::optional<std::string> password) {
    return [=] {
      (void)parse_cli_invocation(program, args, std::nullopt, password ? PasswordView(*password) : PasswordView());
    };
  };
  // Accepted and refused inputs are mixed, as both ways out must wipe their copies. The second
  // settings file, for one, has no address and so ends in a refusal.
  const std::vector<std::function<void()>> parses{
      url("ssh://u:" + s + "@h/p?badge=x"),
      url("ssh://u:" + s + "@bad host"),
      url("ssh://h?password=" + s + "&port=0"),
      url("quarrin://ssh/u:" + s + "@h"),
      url("quarrin://rdp?full%20address=s:h;password=s:" + s),
      url("rdp://u:" + s + "@h?gatewaypassword=" + s),
      url("brisle://connect/123456789?passcode=" + s + "&mode=ssh&password=" + s),
      url("winscp-sftp://u;fingerprint=ssh-ed25519-ab:cd:" + s + "@h"),
      rdp_file("password:s:" + s + "\nfull address:s:h\n"),
      rdp_file("password:s:" + s + "\n"),
      cli("plink", {"-pw", s, "host"}, std::nullopt),
      cli("securecrt", {"/PASSWORD", s, "/RDP", "h"}, std::nullopt),
      cli("ssh", {"u@h"}, s),
      url("jms://%7B%22host%22:%22h%22,%22password%22:%22" + s + "%22%7D"),
  };
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  // The counters start again for each input, so a failure names the parse that caused it.
  for (std::size_t i = 0; i < parses.size(); ++i) {
    // A part from its middle: a copy whose first bytes were overwritten still counts.
    g_freed = {true, 0, 0, kSecret.substr(8, 16), 0};
    // A refusal is caught, and its exception released, while the hook is still armed, so the
    // error's own text is searched for the password too.
    try {
      parses[i]();
    } catch (const LaunchParseError&) {
    }
    g_freed.armed = false;
    EXPECT_EQ(g_freed.holding, 0u) << "parse #" << i;
  }
  __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
}
#endif

}  // namespace
}  // namespace quarrin::launch
