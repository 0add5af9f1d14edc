// Connection files: RDP settings (files written by FreeRDP's own writer and read back by its
// parser as the oracle, and the key/value payload of links), Xshell session files, and the
// bounded reader of files on disk.
#include <freerdp/client/file.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quarrin/launch/parse.hpp"
#include "support.hpp"

namespace quarrin::launch {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::opt;
using test::ScopedEnv;
using test::str;
using test::TempDir;

// Puts a zero byte after each character, which is valid UTF-16LE for ASCII input only. With the
// mark, "a" becomes FF FE 61 00.
std::string utf16le(std::string_view ascii, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE") : std::string();
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// The zero byte comes first here, so without the mark the result starts with a NUL, which
// DecodingAndLines relies on.
std::string utf16be(std::string_view ascii, bool bom) {
  std::string out = bom ? std::string("\xFE\xFF") : std::string();
  for (char c : ascii) {
    out += '\0';
    out += c;
  }
  return out;
}

// Passing no name makes the parser build the display name from the user and host, as several tests
// below expect.
LaunchRdpWireSpec rdp(std::string_view bytes, std::optional<std::string_view> name = std::nullopt) {
  return parse_rdp_file_bytes_named(bytes, name);
}

// ---- .rdp files ----------------------------------------------------------------------------------

// Writes a file with FreeRDP's own writer, in UTF-8 or as the Windows client saves it (UTF-16LE
// with a byte-order mark).
std::string freerdp_written(const fs::path& path, bool unicode) {
  rdpFile* f = freerdp_client_rdp_file_new();
  // No port is written into the address, so the 3390 expected later can only come from "server
  // port".
  freerdp_client_rdp_file_set_string_option(f, "full address", "desk.example");
  freerdp_client_rdp_file_set_integer_option(f, "server port", 3390);
  freerdp_client_rdp_file_set_string_option(f, "username", "CORP\\user2");
  // Host and port travel in one value here and have to come back as two fields, gw.example and
  // 8443.
  freerdp_client_rdp_file_set_string_option(f, "gatewayhostname", "gw.example:8443");
  freerdp_client_rdp_file_set_integer_option(f, "gatewayusagemethod", 1);
  freerdp_client_rdp_file_set_integer_option(f, "desktopwidth", 1280);
  freerdp_client_rdp_file_set_integer_option(f, "desktopheight", 800);
  freerdp_client_rdp_file_set_integer_option(f, "redirectclipboard", 1);
  freerdp_client_rdp_file_set_integer_option(f, "audiomode", 2);
  freerdp_client_rdp_file_set_integer_option(f, "session bpp", 24);
  // With CredSSP off and no other security setting written, the parser is expected to settle on
  // the "tls" mode.
  freerdp_client_rdp_file_set_integer_option(f, "enablecredsspsupport", 0);
  freerdp_client_rdp_file_set_string_option(f, "alternate shell", "C:\\Tools\\app.exe");
  freerdp_client_rdp_file_set_string_option(f, "loadbalanceinfo", "tsv://MS Terminal Services Plugin.1.Desk");
  // A fatal assertion needs a function returning void, so this one only records the failure, and
  // the settings object is still freed below.
  EXPECT_TRUE(freerdp_client_write_rdp_file(f, path.c_str(), unicode));
  freerdp_client_rdp_file_free(f);
  // The stream buffer iterator skips no whitespace, so line ends and the zero bytes of UTF-16 all
  // reach the string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LaunchRdpFiles, FreeRdpWrittenFilesReadAlikeInBothEncodings) {
  TempDir dir;
  const std::string utf8 = freerdp_written(dir / "a.rdp", false);
  const std::string utf16 = freerdp_written(dir / "b.rdp", true);
  // Shows that the second file really is UTF-16LE. Without this the comparison could pass on two
  // UTF-8 files and prove nothing.
  ASSERT_TRUE(utf16.starts_with("\xFF\xFE"));
  const auto a = rdp(utf8), b = rdp(utf16);
  // The whole records are compared, so the field checks below need to look at only one of them.
  EXPECT_EQ(a, b);
  EXPECT_EQ(str(a.hostname), "desk.example");
  EXPECT_EQ(a.port, 3390);
  EXPECT_EQ(str(a.username), "user2");
  EXPECT_EQ(opt(a.domain), "CORP");
  EXPECT_EQ(opt(a.gateway_hostname), "gw.example");
  EXPECT_EQ(a.gateway_port, 8443);
  EXPECT_EQ(a.width, 1280u);
  EXPECT_EQ(a.height, 800u);
  EXPECT_EQ(a.enable_clipboard, true);
  EXPECT_EQ(a.enable_audio, false);
  EXPECT_EQ(a.color_depth, 24u);
  EXPECT_EQ(opt(a.security_mode), "tls");
  EXPECT_EQ(opt(a.alternate_shell), "C:\\Tools\\app.exe");
  EXPECT_EQ(opt(a.load_balance_info), "tsv://MS Terminal Services Plugin.1.Desk");
  // No file name was passed, so the name is put together from user and host. The domain is left
  // out of it.
  EXPECT_EQ(str(a.display_name), "user2@desk.example");
  EXPECT_EQ(str(a.proxy_type), "none");
}

// FreeRDP's parser reads the same target out of each sample as ours does. (FreeRDP 2 reads
// neither UTF-16BE nor a UTF-8 byte-order mark, and keeps the first of a repeated key where the
// settings here keep the last: those cases are covered above and below, not compared.)
TEST(LaunchRdpFiles, TargetsAgreeWithFreeRdpsParser) {
  // The samples cover a port in the address against one in its own key, keys in either order, a
  // domain in the user name, a comment line, capitals in a key, and UTF-16LE.
  const std::string samples[] = {
      "full address:s:desk.example\nusername:s:ops\n",
      "full address:s:desk.example:3390\nserver port:i:3391\n",
      "server port:i:3392\r\nfull address:s:10.0.0.7\r\n",
      "full address:s:desk.example\nusername:s:CORP\\ops\n",
      "# comment\nscreen mode id:i:2\nFull Address:s:upper.example\n",
      utf16le("full address:s:desk.example\r\nserver port:i:4000\r\nusername:s:a\r\n", true),
  };
  for (const auto& bytes : samples) {
    rdpFile* f = freerdp_client_rdp_file_new();
    // The length is passed along with the pointer because the UTF-16 sample holds zero bytes,
    // which would end a C string early.
    ASSERT_TRUE(freerdp_client_parse_rdp_file_buffer(f, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size()));
    const char* address = freerdp_client_rdp_file_get_string_option(f, "full address");
    const char* user = freerdp_client_rdp_file_get_string_option(f, "username");
    const int server_port = freerdp_client_rdp_file_get_integer_option(f, "server port");
    const auto ours = rdp(bytes);
    // The strings are copied while the settings object still lives, since it is freed at the end
    // of each round. A null pointer counts as an empty text.
    std::string theirs_host = address ? address : "";
    // A number that is not positive is taken as no port given, which leaves the RDP default of
    // 3389.
    std::uint16_t theirs_port = server_port > 0 ? static_cast<std::uint16_t>(server_port) : 3389;
    // An address with a port overrides the separate key. For "desk.example:3390" the colon is at
    // index 12, so the port becomes 3390, not 3391, and the host is cut to 12 characters. This
    // split suits these samples only: an IPv6 address has colons of its own.
    if (const auto colon = theirs_host.find(':'); colon != std::string::npos) {
      theirs_port = static_cast<std::uint16_t>(std::stoi(theirs_host.substr(colon + 1)));
      theirs_host.resize(colon);
    }
    EXPECT_EQ(str(ours.hostname), theirs_host) << bytes;
    EXPECT_EQ(ours.port, theirs_port) << bytes;
    const std::string theirs_user = user ? user : "";
    // Our record keeps domain and user apart while FreeRDP returns them as one string, so they are
    // joined with a backslash before comparing.
    const std::string ours_user = ours.domain ? opt(ours.domain) + "\\" + str(ours.username) : str(ours.username);
    EXPECT_EQ(ours_user, theirs_user) << bytes;
    freerdp_client_rdp_file_free(f);
  }
}

TEST(LaunchRdpFiles, DecodingAndLines) {
  const std::string body = "full address:s:host\r\nusername:s:u\r\n";
  // Little-endian text is recognised even without a byte-order mark.
  EXPECT_EQ(rdp(utf16le(body, false)), rdp(body));
  EXPECT_EQ(rdp(utf16be(body, true)), rdp(body));
  // Big-endian text needs its mark. Without one it is not taken for UTF-16, and its zero bytes run
  // into the NUL check.
  EXPECT_EQ(error_of([&] { return rdp(utf16be(body, false)); }),
            "malformed launch payload: NUL byte forbidden in connection file");
  // Three bytes: the mark and half a unit. The literal is split because "a" is a hex digit and
  // would otherwise be read as part of the \xFE escape.
  EXPECT_EQ(error_of([] {
              return rdp(
                  "\xFF\xFE"
                  "a");
            }),
            "malformed launch payload: odd byte length in UTF-16 file");
  // The explicit length keeps the zero byte. The last two bytes, 00 D8, make the unit D800, a high
  // surrogate with nothing after it to complete the pair.
  EXPECT_EQ(error_of([] { return rdp(std::string("\xFF\xFE\x00\xD8", 4)); }),
            "malformed launch payload: invalid UTF-16 surrogate: unpaired surrogate found: d800");
  // The text is 17 characters up to and including the line feed, so a length of 18 takes in the
  // zero byte as well.
  EXPECT_EQ(error_of([] { return rdp(std::string("full address:s:h\n\0", 18)); }),
            "malformed launch payload: NUL byte forbidden in connection file");
  // A leading UTF-8 mark is dropped, and a byte that is not valid UTF-8 is replaced by U+FFFD
  // instead of failing the file.
  EXPECT_EQ(str(rdp("\xEF\xBB\xBF"
                    "full address:s:h\nalternate shell:s:a\xFFz\n")
                    .alternate_shell.value()),
            "a\uFFFDz");
  EXPECT_EQ(error_of([] { return rdp(""); }), "empty launch input");
  // One byte over the limit. The message reports the size of the input, not the limit, which is
  // 1048576.
  EXPECT_EQ(error_of([] { return rdp(std::string(kMaxConnectionFileBytes + 1, '#')); }),
            "launch input exceeds maximum permitted size (1048577 bytes)");
}

TEST(LaunchRdpFiles, Settings) {
  // A port in the address wins over "server port", which counts only when the address has none.
  EXPECT_EQ(rdp("full address:s:host:3390\nserver port:i:3391").port, 3390);
  EXPECT_EQ(rdp("full address:s:host\nserver port:i:3391").port, 3391);
  // The separate port is checked even though the one in the address would have won, so a bad
  // number fails the file either way.
  EXPECT_EQ(error_of([] { return rdp("full address:s:host:3390\nserver port:i:abc"); }),
            "invalid port: not a number (expected 1..=65535)");
  auto s = rdp("full address:s:host");
  EXPECT_EQ(s.port, 3389);
  EXPECT_EQ(str(s.display_name), "host");
  EXPECT_EQ(str(s.proxy_type), "none");
  EXPECT_FALSE(s.badge_label);
  // A loopback address gets a label of its own, while the ordinary host above gets none.
  EXPECT_EQ(opt(rdp("full address:s:127.0.0.1").badge_label), "Loopback Bastion");
  // Spaces around key, type and value are trimmed, and capitals do not matter in the key or the
  // type letter.
  EXPECT_EQ(str(rdp(" Full Address : S : host \n").hostname), "host");
  // A line whose type is unknown or longer than one letter is passed over without an error of its
  // own, so what gets reported is the missing address.
  EXPECT_EQ(error_of([] { return rdp("full address:x:host\nfull address:ss:h"); }),
            "malformed launch payload: RDP configuration missing 'full address'");
  EXPECT_EQ(error_of([] { return rdp("# full address:s:x\n; full address:s:y\n"); }),
            "malformed launch payload: RDP configuration missing 'full address'");
  // The last of a repeated key wins.
  EXPECT_EQ(str(rdp("full address:s:first\nfull address:s:second").hostname), "second");

  // Zero is treated differently by key: a width of 0 means no width, while a preconnection id of 0
  // is a real value and also beats the 7 under the other spelling. A clipboard value of 2 is
  // neither on nor off, so the field stays absent.
  s =
      rdp("full address:s:h\ndesktopwidth:i:0\npreconnection id:i:0\npreconnectionid:i:7\naudiomode:i:2\n"
          "redirectclipboard:i:2");
  EXPECT_FALSE(s.width);
  EXPECT_EQ(s.preconnection_id, 0u);
  EXPECT_EQ(s.enable_audio, false);
  EXPECT_FALSE(s.enable_clipboard);
  EXPECT_EQ(rdp("full address:s:h\naudiomode:i: 0 ").enable_audio, true);
  // Switches are also read from a string entry, where "Yes" counts as on after trimming.
  EXPECT_EQ(rdp("full address:s:h\nredirectclipboard:s: Yes").enable_clipboard, true);

  // Usage method 4 drops the gateway's host and port although the file names them, but the method
  // itself is kept.
  s = rdp("full address:s:h\ngatewayhostname:s:gw:8443\ngatewayusagemethod:i:4");
  EXPECT_FALSE(s.gateway_hostname);
  EXPECT_FALSE(s.gateway_port);
  EXPECT_EQ(s.gateway_usage_method, 4u);
  // Without a usage method in the file the gateway stays, and the method comes out as 1.
  s = rdp("full address:s:h\ngatewayhostname:s:gw:8443\ngatewayprofileusagemethod:i:1");
  EXPECT_EQ(opt(s.gateway_hostname), "gw");
  EXPECT_EQ(s.gateway_port, 8443);
  EXPECT_EQ(s.gateway_usage_method, 1u);

  // A tab inside the value is refused, while tabs at its ends, as in the next check, are trimmed
  // before the control characters are looked for.
  EXPECT_EQ(error_of([] { return rdp("full address:s:h\nalternate shell:s:a\tb"); }),
            "malformed launch payload: control characters are forbidden in alternate shell");
  EXPECT_EQ(opt(rdp("full address:s:h\nalternate shell:s:\tapp\t").alternate_shell), "app");
  // In remote application mode the program takes the place of the alternate shell, and its working
  // folder goes with it.
  s =
      rdp("full address:s:h\nremoteapplicationmode:i:1\nremoteapplicationprogram:s:||calc\n"
          "remoteapplicationworkingdir:s:C:\\w\npassword:s:pw\ngatewayaccesstoken:s:tok\npcb:s:p");
  EXPECT_EQ(opt(s.alternate_shell), "||calc");
  EXPECT_EQ(opt(s.shell_working_directory), "C:\\w");
  EXPECT_EQ(opt(s.password), "pw");
  EXPECT_EQ(opt(s.gateway_access_token), "tok");
  EXPECT_EQ(opt(s.pcb), "p");
  // Without the mode switch the remote program is ignored.
  EXPECT_FALSE(rdp("full address:s:h\nremoteapplicationprogram:s:||calc").alternate_shell);
  // A name passed in is trimmed and then beats the one made from user and host, which would be
  // "u@h".
  EXPECT_EQ(str(rdp("full address:s:h\nusername:s:u", " Named ").display_name), "Named");
  EXPECT_EQ(error_of([] { return rdp("full address:s:-h"); }), "unsafe or malformed host '-h'");
}

TEST(LaunchRdpFiles, LinkPayloads) {
  // Either ";" or "&" separates the pairs, "+" in a key stands for a space, and the "s:" prefix
  // may be left out. The address is decoded before it is split, so "host%3A3390" gives host and
  // port 3390.
  auto s = parse_rdp_kv_string("full+address=s:host%3A3390;username=DOM%5Cuser");
  EXPECT_EQ(str(s.hostname), "host");
  EXPECT_EQ(s.port, 3390);
  EXPECT_EQ(str(s.username), "user");
  EXPECT_EQ(opt(s.domain), "DOM");
  // A decoded space before the number leaves the width absent without an error, yet the colour
  // depth below accepts the same form.
  EXPECT_FALSE(parse_rdp_kv_string("full address=h&desktopwidth=i:%201280").width);
  EXPECT_EQ(parse_rdp_kv_string("full address=h&session+bpp=i:%2032").color_depth, 32u);
  // A link may end in a slash, which is taken off before the value is trimmed: " Lab /" becomes
  // "Lab". The key "host" works in place of "full address".
  s = parse_rdp_kv_string("host=pc;badge=%20Lab%20/");
  EXPECT_EQ(str(s.hostname), "pc");
  EXPECT_EQ(opt(s.badge_label), "Lab");
  EXPECT_EQ(str(parse_rdp_kv_string("hostname=pc2&proxy=socks5&proxy_addr=p:1").proxy_type), "socks5");
  EXPECT_EQ(error_of([] { return parse_rdp_kv_string("a=1&b=2"); }),
            "malformed launch payload: RDP configuration missing 'full address'");
  // The control character check runs on the decoded value: %0A has become a line feed by then.
  EXPECT_EQ(error_of([] { return parse_rdp_kv_string("full address=h&password=a%0Ab"); }),
            "malformed launch payload: control characters are forbidden in password");
}

// ---- .xsh files -----------------------------------------------------------------------------------

class LaunchXshFiles : public ::testing::Test {
 protected:
  // The user name falls back to this variable when a session gives none, so a fixed value makes
  // the result the same on every machine.
  ScopedEnv user_{"USER", "localuser"};
  // The text ends inside the authentication section, so whatever a test appends lands in that
  // section until it opens another.
  static constexpr std::string_view kBase =
      "[CONNECTION]\nHost=server\nPort=2222\nProtocol=SSH\n[CONNECTION:AUTHENTICATION]\nUserName=user1\n";
};

TEST_F(LaunchXshFiles, Sessions) {
  auto s = parse_xsh_file_bytes_named(kBase, "Work");
  EXPECT_EQ(str(s.hostname), "server");
  EXPECT_EQ(s.port, 2222);
  EXPECT_EQ(str(s.username), "user1");
  EXPECT_EQ(opt(s.badge_label), "Xshell");
  EXPECT_EQ(str(s.proxy_type), "none");
  EXPECT_EQ(str(s.display_name), "Work");
  EXPECT_FALSE(s.open_sftp_panel);
  // Session files go through UTF-16 decoding too, and the whole record must match the one read
  // from plain text.
  EXPECT_EQ(parse_xsh_file_bytes_named(utf16le(kBase, true), "Work"), s);
  EXPECT_EQ(str(parse_xsh_file_bytes_named(kBase, std::nullopt).display_name), "user1@server");

  // Capitals do not matter in section names or keys, and spaces inside the brackets or around a
  // value are trimmed.
  EXPECT_EQ(str(parse_xsh_file_bytes_named("[connection]\nHOST=a\n", {}).hostname), "a");
  EXPECT_EQ(str(parse_xsh_file_bytes_named("[ CONNECTION ]\nHost = b \n", {}).hostname), "b");
  // An SFTP session is still read as an SSH target, only with its file panel open.
  EXPECT_TRUE(parse_xsh_file_bytes_named("[CONNECTION]\nHost=a\nProtocol=sftp\n", {}).open_sftp_panel);
  // An empty protocol counts as none given, so the session is accepted, and the missing port
  // becomes 22.
  EXPECT_EQ(parse_xsh_file_bytes_named("[CONNECTION]\nHost=a\nProtocol=\n", {}).port, 22);
  // The protocol is put in capitals before it is reported, so "telnet" in the file reads TELNET in
  // the message.
  EXPECT_EQ(error_of([] { return parse_xsh_file_bytes_named("[CONNECTION]\nHost=a\nProtocol=telnet\n", {}); }),
            "unsupported URL scheme or protocol 'unsupported Xshell protocol 'TELNET''");
  EXPECT_EQ(error_of([] { return parse_xsh_file_bytes_named("[CONNECTION]\nHost=a\nPort=abc\n", {}); }),
            "invalid port: not a number (expected 1..=65535)");
  // An empty user name is treated like a missing one and falls back to the environment.
  EXPECT_EQ(
      str(parse_xsh_file_bytes_named("[CONNECTION]\nHost=a\n[CONNECTION:AUTHENTICATION]\nUserName=\n", {}).username),
      "localuser");
  // A key ahead of the first section header belongs to no section, so this Host does not stand in
  // for a connection section.
  EXPECT_EQ(error_of([] { return parse_xsh_file_bytes_named("Host=a\n[OTHER]\n", {}); }),
            "malformed launch payload: Xshell .xsh file missing [CONNECTION] section");
  EXPECT_EQ(error_of([] { return parse_xsh_file_bytes_named("[CONNECTION]\nPort=22\n", {}); }),
            "malformed launch payload: Xshell .xsh file missing Host");
  EXPECT_EQ(error_of([] { return parse_xsh_file_bytes_named("[CONNECTION]\nHost=a\nNote=x\x01y\n", {}); }),
            "malformed launch payload: control characters are forbidden in note");
  // A stored password is never taken.
  s = parse_xsh_file_bytes_named(std::string(kBase) + "Password=hunter2\n[CONNECTION]\nPassword=x\n", {});
  // One password was put in the authentication section, where the base text ends, and one in a
  // second connection section. Neither may reach the record.
  EXPECT_FALSE(s.password);
  EXPECT_FALSE(s.passphrase);
}

TEST_F(LaunchXshFiles, KeysAndProxies) {
  // Wraps the given authentication lines in a smallest valid session and returns the key path, or
  // "<absent>" when the record has none.
  const auto key = [](std::string_view auth) {
    return opt(parse_xsh_file_bytes_named("[CONNECTION]\nHost=a\n[CONNECTION:AUTHENTICATION]\n" + std::string(auth), {})
                   .private_key_path);
  };
  // An empty UserKey still decides the matter: PublicKeyFile is used only when the UserKey line is
  // missing altogether.
  EXPECT_EQ(key("UserKey=\nPublicKeyFile=id_ed25519\n"), "<absent>");
  EXPECT_EQ(key("PublicKeyFile=id_ed25519\n"), "id_ed25519");
  EXPECT_EQ(key("UserKey=work key\n"), "work key");

  // Each case is the body of a proxy section. A missing or unreadable port falls back to the
  // default of the type, 1080 for SOCKS5 and 8080 for HTTP. An empty host means no proxy, a type
  // of "none" wins over any address given, and an IPv6 host gets brackets so that its port can be
  // told apart.
  struct Case {
    std::string proxy;
    std::string type;
    std::string addr;
  } cases[] = {
      {"ProxyType=SOCKS5\nHost=gw\n", "socks5", "gw:1080"},
      {"Type=HTTP\nProxyHost=gw\nProxyPort=3128\n", "http", "gw:3128"},
      {"ProxyType=HTTP\nHost=gw\nPort=bad\n", "http", "gw:8080"},
      {"ProxyType=SOCKS5\nHost=\n", "none", "<absent>"},
      {"ProxyType=1\nHost=127.0.0.1\nPort=18080\n", "tovan", "127.0.0.1:18080"},
      {"ProxyType=none\nHost=127.0.0.1\nPort=18080\n", "none", "<absent>"},
      {"ProxyType=Tovan Proxy\n", "tovan", "127.0.0.1:18080"},
      {"ProxyType=socks5\nHost=::1\nPort=9050\n", "socks5", "[::1]:9050"},
  };
  for (const auto& c : cases) {
    const auto s = parse_xsh_file_bytes_named("[CONNECTION]\nHost=a\n[CONNECTION:PROXY]\n" + c.proxy, {});
    EXPECT_EQ(str(s.proxy_type), c.type) << c.proxy;
    EXPECT_EQ(opt(s.proxy_addr), c.addr) << c.proxy;
  }
  // A bad proxy host fails the whole file, unlike a bad proxy port, which only falls back to the
  // default.
  EXPECT_EQ(error_of([] {
              return parse_xsh_file_bytes_named("[CONNECTION]\nHost=a\n[CONNECTION:PROXY]\nType=socks\nHost=b c\n", {});
            }),
            "unsafe or malformed host 'b c'");
}

// ---- files on disk ----------------------------------------------------------------------------------

TEST(LaunchFiles, BoundedReaderAndDispatch) {
  TempDir dir;
  ScopedEnv user("USER", "localuser");
  const std::string head = "full address:s:desk\n";
  // Exactly the permitted size: 20 bytes of setting, the limit less 21 in "#" characters, which
  // read as one comment line, and a closing line feed. One more byte, as tried below, is refused.
  std::string exact = head + std::string(kMaxConnectionFileBytes - head.size() - 1, '#') + "\n";
  auto r = parse_launch_file(dir.write("Big.rdp", exact));
  EXPECT_EQ(str(r.kind), "rdp");
  EXPECT_EQ(str(r.rdp->display_name), "Big");
  EXPECT_EQ(error_of([&] { return parse_launch_file(dir.write("big2.rdp", exact + "#")); }),
            "launch input exceeds maximum permitted size (1048577 bytes)");
  const std::string sparse = dir.write("huge.rdp", "");
  // Growing the file by truncation gives it a size of 5000000 without writing that much. The
  // message must name this full size, not the point where reading would stop.
  ASSERT_EQ(::truncate(sparse.c_str(), 5000000), 0);
  EXPECT_EQ(error_of([&] { return parse_launch_file(sparse); }),
            "launch input exceeds maximum permitted size (5000000 bytes)");

  // The extension is right in this and the next case, so only the kind of the file can be the
  // reason for refusal.
  fs::create_directory(dir / "x.rdp");
  EXPECT_EQ(error_of([&] { return parse_launch_file((dir / "x.rdp").string()); }),
            "failed reading launch file '" + (dir / "x.rdp").string() + "': launch path must be a regular file");
  const std::string fifo = (dir / "pipe.rdp").string();
  // Nobody writes to this pipe, and a plain blocking open for reading would wait for a writer. A
  // reader that did so would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { return parse_launch_file(fifo); }),
            "failed reading launch file '" + fifo + "': launch path must be a regular file");
  EXPECT_EQ(error_of([&] { return parse_launch_file((dir / "missing.rdp").string()); }),
            "failed reading launch file '" + (dir / "missing.rdp").string() + "': No such file or directory");

  // A symbolic link is refused, not followed: not to a file beside it, not to a secret of the
  // system's, not to a device (which is never opened) or a pipe. Folders on the way may be links.
  dir.write("target.txt", "full address:s:linked\n");
  // The names carry accepted extensions, so the refusal comes from the link alone. The dangling
  // one must give the same message and not "No such file", which shows that the target was not
  // looked up.
  for (const auto& [name, target] : {std::pair<std::string, fs::path>{"Linked.RDP", dir / "target.txt"},
                                     {"shadow.rdp", "/etc/shadow"},
                                     {"dev.rdp", "/dev/zero"},
                                     {"tty.xsh", "/dev/tty"},
                                     {"pipe-link.rdp", fifo},
                                     {"dangling.rdp", dir / "gone.rdp"}}) {
    fs::create_symlink(target, dir / name);
    EXPECT_EQ(error_of([&] { return parse_launch_file((dir / name).string()); }),
              "failed reading launch file '" + (dir / name).string() + "': launch path must not be a symbolic link")
        << name;
  }
  // This path has no extension, yet the complaint is about the kind of file: that check comes
  // before the one on the extension.
  EXPECT_EQ(error_of([&] { return parse_launch_file("/dev/null"); }),
            "failed reading launch file '/dev/null': launch path must be a regular file");
  fs::create_directory(dir / "real");
  // Only the last part of the path may not be a link. The folder link is followed, and the request
  // keeps the path as it was given, not the resolved one.
  fs::create_directory_symlink(dir / "real", dir / "via");
  dir.write("real/Desk.rdp", "full address:s:linked\n");
  r = parse_launch_file((dir / "via" / "Desk.rdp").string());
  EXPECT_EQ(str(r.rdp->hostname), "linked");
  EXPECT_EQ(str(r.rdp->display_name), "Desk");
  EXPECT_EQ(opt(r.file_path), (dir / "via" / "Desk.rdp").string());
  EXPECT_EQ(str(r.origin), "document_file");
  EXPECT_EQ(str(r.dialect), "url_or_file");

  EXPECT_EQ(error_of([&] { return parse_launch_file(dir.write("notes.txt", "x")); }),
            "unsupported URL scheme or protocol 'unsupported connection file extension '.txt''");
  EXPECT_EQ(error_of([&] { return parse_launch_file(dir.write("Makefile", "x")); }),
            "unsupported URL scheme or protocol 'unsupported connection file extension '.''");
  // A name that is nothing but a dot and letters has no extension, so this is refused like the
  // Makefile above.
  EXPECT_EQ(error_of([&] { return parse_launch_file(dir.write(".rdp", "full address:s:h")); }),
            "unsupported URL scheme or protocol 'unsupported connection file extension '.''");
  // No such file was created, so this message shows that the name is checked before anything is
  // opened.
  EXPECT_EQ(error_of([&] { return parse_launch_file((dir / "a\nb.rdp").string()); }),
            "unsafe or malformed path argument '" + (dir / "a\nb.rdp").string() + "'");

  // Contents are not parsed for this extension: a zero byte, which fails an .rdp file, goes
  // through. The request carries only the path, with no target of any kind.
  r = parse_launch_file(dir.write("launch.command", std::string("\0\x01binary", 8)));
  EXPECT_EQ(str(r.kind), "file");
  EXPECT_FALSE(r.ssh || r.rdp || r.brisle || r.local_command);
  // This entry records the origin it is handed, where the plain one above records "document_file".
  // The name again comes from the file's stem.
  r = parse_launch_file_with_origin(dir.write("Work.xsh", "[CONNECTION]\nHost=box\n"), "bridge_stub", "xshell");
  EXPECT_EQ(str(r.kind), "ssh");
  EXPECT_EQ(str(r.ssh->display_name), "Work");
  EXPECT_EQ(str(r.origin), "bridge_stub");

  // A path that is not UTF-8 is opened as it is and shown repaired.
  const std::string raw = dir.write("caf\xE9.rdp", "full address:s:h\n");
  r = parse_launch_file(raw);
  // The repaired path is for display: it no longer names the file on disk and cannot be used to
  // open it again.
  EXPECT_EQ(opt(r.file_path), (dir / "caf\uFFFD.rdp").string());
  EXPECT_EQ(str(r.rdp->display_name), "h");  // no name from a stem that is not UTF-8
}

TEST(LaunchFiles, ArgumentsNameALinkOrAFile) {
  TempDir dir;
  dir.write("Desk.rdp", "full address:s:desk\n");
  // The folder and the relative path are joined with exactly one slash, whether or not the folder
  // already ends in one.
  EXPECT_EQ(resolve_path_with_cwd("keys/id", "/Users/a"), "/Users/a/keys/id");
  EXPECT_EQ(resolve_path_with_cwd("keys/id", "/Users/a/"), "/Users/a/keys/id");
  EXPECT_EQ(resolve_path_with_cwd("/etc/x", "/Users/a"), "/etc/x");
  // With no folder, or an empty one, the path is returned unchanged and still relative.
  EXPECT_EQ(resolve_path_with_cwd("keys/id", std::nullopt), "keys/id");
  EXPECT_EQ(resolve_path_with_cwd("keys/id", ""), "keys/id");
  // The leading hyphen is checked on the argument as given: once joined, "/a/-x" would no longer
  // start with one.
  EXPECT_EQ(error_of([] { return resolve_path_with_cwd("-x", "/a"); }), "unsafe or malformed path argument '-x'");

  // The bare name is found through the folder passed with it. Opening a file turns the origin
  // "cli_socket" into "document_file", and the separate password ends up in the target.
  auto r = parse_url_or_file_arg("Desk.rdp", dir.path().string(), "pw", "cli_socket", "native");
  EXPECT_EQ(str(r.origin), "document_file");
  EXPECT_EQ(opt(r.rdp->password), "pw");
  // An origin of "bridge_stub" is kept even when the argument turns out to be a file.
  r = parse_url_or_file_arg("Desk.rdp", dir.path().string(), std::nullopt, "bridge_stub", "securecrt");
  EXPECT_EQ(str(r.origin), "bridge_stub");
  // A link needs no folder. Its origin becomes "url_scheme", while the dialect passed in stays.
  r = parse_url_or_file_arg("ssh://u@h", std::nullopt, "pw", "cli_socket", "native");
  EXPECT_EQ(str(r.origin), "url_scheme");
  EXPECT_EQ(str(r.dialect), "native");
  EXPECT_EQ(opt(r.ssh->password), "pw");
}

}  // namespace
}  // namespace quarrin::launch
