// Connection files as the desktop hands them over: the bounded reader on real files (sizes, a
// named pipe and a folder), text decoding, the .rdp and .xsh readers, bookmarks in both property
// list forms with the local-command refusals, and .command scripts.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "quarrin/app/launch_input/launch_file_parser.hpp"
#include "launch_reads.hpp"

namespace quarrin::app {
namespace {

namespace P = ExternalLaunchParser;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using launch_reads::error_text;

// Converting to uint8_t keeps the bit pattern of bytes above 0x7F even where char is signed.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Puts a zero after each character, so 'f' becomes 66 00 in hex. That is right for ASCII input
// only, since a multi-byte UTF-8 character would be split up.
Bytes utf16le(std::string_view ascii, bool bom) {
  Bytes out;
  if (bom) out = {0xFF, 0xFE};
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

using launch_reads::rdp;
using launch_reads::ssh;

// Each test gets a folder of its own, so the same file names can be used in several tests.
class LaunchFiles : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // Has to be a writable array: mkdtemp replaces the six X characters in place with the name it
    // chose.
    char templ[] = "/tmp/quarrin-launch-files-XXXXXX";
    dir = ::mkdtemp(templ);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path write(const std::string& name, const Bytes& data) {
    const fs::path p = dir / name;
    // The stream is a temporary, closed at the end of this statement, so the data is in the file
    // before the path is handed back.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    return p;
  }
};

TEST_F(LaunchFiles, BoundedReader) {
  // The limit is inclusive: 1048576 bytes are read in full, and one more is reported as 1048577.
  const Bytes exact(1024 * 1024, 'a');
  EXPECT_EQ(P::read_bounded_file_data(write("exact.rdp", exact)).size(), exact.size());
  Bytes over = exact;
  over.push_back('a');
  EXPECT_EQ(error_text([&] { P::read_bounded_file_data(write("over.rdp", over)); }),
            ExternalLaunchError::response_too_large(1024 * 1024 + 1).what());

  // A named pipe and a folder named like a connection file are refused by name, at once.
  const fs::path fifo = dir / "pipe.rdp";
  // Nobody ever opens the other end of this pipe, so a plain blocking open for reading would wait
  // forever. The type has to be checked without such an open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "folder.rdp");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(error_text([&] { P::parse_file(fifo, false, false); }).find("Refusing to read non-regular file 'pipe.rdp'"),
            std::string::npos);
  EXPECT_NE(error_text([&] {
              P::parse_file(dir / "folder.rdp", false, false);
            }).find("Refusing to read non-regular file 'folder.rdp'"),
            std::string::npos);
  // The bound is generous for slow machines; it only tells an immediate refusal from one that
  // waited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A symbolic link is refused whatever it points to.
  write("real.rdp", Bytes{'x'});
  // The targets are an ordinary file, one that normal users usually cannot read, and a device that
  // never ends. The same message for all three, naming the link and not its target, shows that the
  // target plays no part.
  for (const auto& [name, target] : {std::pair<std::string, fs::path>{"link.rdp", dir / "real.rdp"},
                                     {"shadow.rdp", "/etc/shadow"},
                                     {"device.rdp", "/dev/zero"}}) {
    fs::create_symlink(target, dir / name);
    EXPECT_NE(error_text([&] {
                P::parse_file(dir / name, false, false);
              }).find("Refusing to follow symbolic link '" + name + "'"),
              std::string::npos)
        << name;
  }
  // A missing file gives a launch error like the other refusals, not a filesystem exception.
  EXPECT_NE(error_text([&] { P::read_bounded_file_data(dir / "missing.rdp"); }).find("Failed to read connection file"),
            std::string::npos);
}

TEST(LaunchFileText, Decoding) {
  const std::string text = "full address:s:srv1\r\n";
  EXPECT_EQ(P::decode_text_with_bom_detection(utf16le(text, true)).view(), text);
  // Without the mark these bytes are also valid UTF-8, with a NUL after each letter, so UTF-16LE
  // has to be recognised before UTF-8 is accepted.
  EXPECT_EQ(P::decode_text_with_bom_detection(utf16le(text, false)).view(), text);
  Bytes bom8 = {0xEF, 0xBB, 0xBF};
  for (char c : text) bom8.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(P::decode_text_with_bom_detection(bom8).view(), text);
  // D6 opens a two-byte UTF-8 sequence but D0 cannot continue it, so UTF-8 fails and the bytes are
  // read as two Chinese characters.
  EXPECT_EQ(P::decode_text_with_bom_detection(Bytes{0xD6, 0xD0, 0xCE, 0xC4}).view(), "\u4e2d\u6587");  // GB 18030
  // E9 at the very end is incomplete both in UTF-8 and in GB 18030, which leaves Latin-1, where
  // each byte is a character.
  EXPECT_EQ(P::decode_text_with_bom_detection(Bytes{'c', 0xE9}).view(), "c\u00e9");                    // Latin-1
  EXPECT_EQ(P::decode_text_with_bom_detection(Bytes{}).view(), "");
  // The mark settles the encoding, and the single byte after it is half a code unit. This is an
  // error; there is no fallback to another encoding as in the cases above.
  EXPECT_EQ(error_text([] {
              P::decode_text_with_bom_detection(Bytes{0xFF, 0xFE, 'a'});
            }),
            ExternalLaunchError::file_read_failed("Malformed UTF-16LE text").what());
  // A UTF-8 mark before broken bytes: tried again without trusting the mark.
  EXPECT_FALSE(P::decode_text_with_bom_detection(Bytes{0xEF, 0xBB, 0xBF, 0xFF}).empty());
}

TEST(LaunchFileRdp, Content) {
  // The fallback is the name to display when there is one. It is empty here, so the display name
  // is built from user, host and port.
  auto parse = [](std::string_view text, std::string_view fallback = "") {
    return P::parse_rdp_content(text, fallback, ExternalLaunchOrigin::DocumentFile, "x.rdp", false,
                                std::string(".rdp"));
  };
  struct Case {
    std::string text;
    std::uint16_t port;
    std::string badge;
    std::string display;
  };
  const Case cases[] = {
      {"full address:s:srv1:3390", 3390, ".rdp", "srv1:3390"},
      {"full address:s:srv1\nserver port:i:3390", 3390, ".rdp", "srv1:3390"},
      {"full address:s:srv1\nserver port:i:", 3389, ".rdp", "srv1"},
      {"full address = srv1\nusername = bob", 3389, ".rdp", "bob@srv1"},
      {"full address:s:127.0.0.1:13389", 13389, "Bastion :13389", "127.0.0.1:13389"},
      {"full address:s:127.0.0.1", 3389, ".rdp", "127.0.0.1"},
      {"full address:s:100.64.0.7", 3389, "Tailscale", "100.64.0.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse(c.text);
    EXPECT_EQ(rdp(r).port, c.port);
    EXPECT_EQ(rdp(r).badge_label, c.badge);
    EXPECT_EQ(rdp(r).display_name, c.display);
  }
  // An empty port falls back to the default, but one that is not a number fails the whole file.
  EXPECT_EQ(error_text([&] { parse("full address:s:srv1\nserver port:i:abc"); }),
            ExternalLaunchError::invalid_port("abc").what());
  // An empty "full address" is not made good by the "server" line after it.
  EXPECT_EQ(error_text([&] { parse("full address:s:\nserver:s:srv2"); }),
            ExternalLaunchError::missing_host("Missing 'full address' in RDP configuration").what());
  // A tab inside a value is refused even under a key the reader does not use, and the message
  // names that key. The next check shows that a tab at the end of the value is accepted.
  EXPECT_NE(error_text([&] { parse("full address:s:srv1\nignored:s:a\tb"); }).find("'ignored'"), std::string::npos);
  EXPECT_EQ(rdp(parse("full address:s:srv1\nignored:s:ab\t")).hostname, "srv1");

  // The plain auto return type copies the settings out, so they outlive the request parsed here.
  auto config = [&](std::string_view extra) {
    return rdp(parse("full address:s:srv1\n" + std::string(extra))).rdp_config;
  };
  // Sizes out of range are clamped, not refused: a width of 100 becomes 320 and a height of 10000
  // becomes 4320. A colour depth of 15 becomes 32, and audio mode 0 leaves sound on.
  auto c = config("desktopwidth:i:100\ndesktopheight:i:10000\nsession bpp:i:15\naudiomode:i:0\nredirectclipboard:i:0");
  EXPECT_EQ(c.width, 320);
  EXPECT_EQ(c.height, 4320);
  EXPECT_EQ(c.resolution_mode, RdpResolutionMode::Fixed);
  EXPECT_EQ(c.color_depth, 32);
  EXPECT_TRUE(c.enable_audio);
  EXPECT_FALSE(c.enable_clipboard);
  // A zero width is enough to give up the fixed size, although the height of 900 is usable. The
  // type letter also counts in capitals, turning CredSSP off selects TLS, and audio mode 2 means
  // no sound.
  c = config("desktopwidth:i:0\ndesktopheight:i:900\nsession bpp:I:24\nenablecredsspsupport:i:0\naudiomode:i:2");
  EXPECT_EQ(c.resolution_mode, RdpResolutionMode::DynamicFit);
  EXPECT_EQ(c.color_depth, 24);
  EXPECT_EQ(c.security_mode, RdpSecurityMode::Tls);
  EXPECT_FALSE(c.enable_audio);
  // An empty alternate shell counts as absent, so the RemoteApp program takes its place.
  EXPECT_EQ(config("alternate shell:s:\nremoteapplicationprogram:s:calc").alternate_shell, "calc");
  EXPECT_EQ(config("remoteapplicationprogram:s:calc\nremoteapplicationmode:i:0").alternate_shell, std::nullopt);
  // A gateway host alone is not enough: with usage method 4 it is dropped, and with method 1 it is
  // used and gw:8443 is split into host and port.
  EXPECT_EQ(config("gatewayhostname:s:gw:8443\ngatewayusagemethod:i:4").gateway_hostname, std::nullopt);
  c = config("gatewayhostname:s:gw:8443\ngatewayusagemethod:i:1");
  EXPECT_EQ(c.gateway_hostname, "gw");
  EXPECT_EQ(c.gateway_port, 8443);
  EXPECT_EQ(config("pcb:x:abc").pcb, "x:abc");  // an unknown type letter stays in the value
  // The backslash is doubled for C++ only; the file says CORP\bob, and the part before it becomes
  // the domain.
  EXPECT_EQ(rdp(parse("full address:s:srv1\nusername:s:CORP\\bob")).domain, "CORP");
  EXPECT_NE(error_text([&] { parse("full address:s:srv1\nusername:s:bob\ndomain:s:-x"); }).find("Leading '-'"),
            std::string::npos);
  // A stored password together with a start program raises the risk to medium, and the password is
  // still carried in the request.
  const auto risky = parse("full address:s:srv1\npassword:s:pw\nalternate shell:s:cmd");
  EXPECT_EQ(risky.risk, ExternalLaunchRisk::Medium);
  EXPECT_EQ(rdp(risky).password->view(), "pw");
}

TEST_F(LaunchFiles, FrontByKind) {
  const std::string rdp_text = "full address:s:srv1:3390\r\nusername:s:bob\r\n";
  // The same file saved three ways reads the same.
  for (const Bytes& data : {utf16le(rdp_text, true), utf16le(rdp_text, false), bytes(rdp_text)}) {
    // The extension is matched whatever its case, and the display name comes from the file name,
    // not from bob@srv1:3390. Each round overwrites the same file.
    const auto r = P::parse_file(write("Office.RDP", data), false, false);
    EXPECT_EQ(rdp(r).display_name, "Office");
    EXPECT_EQ(r.raw_summary, "Office.RDP");
    EXPECT_EQ(r.origin, ExternalLaunchOrigin::DocumentFile);
  }
  // .xsh in GB 18030 (the description is the name when the file name gives none) and UTF-16LE.
  Bytes gb = bytes("[CONNECTION]\r\nHost=10.0.0.5\r\nPort=2222\r\nProtocol=sftp\r\nDescription=");
  // The description is added as raw bytes because it has to reach the decoder in GB 18030, not in
  // this source file's encoding.
  gb.insert(gb.end(), {0xD6, 0xD0, 0xCE, 0xC4});
  gb.insert(gb.end(), {'\r', '\n'});
  // The name handed over is a single space, which counts as none, so the description is used
  // instead.
  auto r = P::parse_xsh_content(P::decode_text_with_bom_detection(gb).view(), " ", ExternalLaunchOrigin::DocumentFile,
                                "s.xsh", false);
  EXPECT_EQ(ssh(r).display_name, "\u4e2d\u6587");
  EXPECT_EQ(ssh(r).port, 2222);
  EXPECT_TRUE(ssh(r).open_sftp_panel);
  r = P::parse_file(write("box.xsh", utf16le("Host=h0\n[CONNECTION]\nProtocol=ssh2\n[CONNECTION:AUTHENTICATION]\n"
                                             "UserName=bob\nUserKey=id_rsa\n[CONNECTION:PROXY]\nHost=p\nPort=8080\n"
                                             "Type=HTTP",
                                             true)),
                    false, false);
  // The Host line stands before the first section header and is still used, because [CONNECTION]
  // has no Host of its own.
  EXPECT_EQ(ssh(r).hostname, "h0");
  EXPECT_EQ(ssh(r).username, "bob");
  // A bare id_rsa is a key name and not a path, so no key file is set.
  EXPECT_EQ(ssh(r).private_key_path, std::nullopt);
  EXPECT_EQ(ssh(r).proxy_type, ProxyType::Http);
  EXPECT_EQ(ssh(r).proxy_addr, "p:8080");
  EXPECT_EQ(ssh(r).badge_label, "Xshell");
  // The protocol is compared and reported in small letters, hence "telnet" for TELNET.
  EXPECT_EQ(error_text(
                [] { P::parse_connection_file_bytes("x.xsh", bytes("[CONNECTION]\nHost=h\nProtocol=TELNET"), false); }),
            ExternalLaunchError::unsupported_scheme("telnet").what());
  // A blank Host inside [CONNECTION] wins over the one before the section, so h is not used and
  // the host counts as missing.
  EXPECT_EQ(error_text([] { P::parse_connection_file_bytes("x.xsh", bytes("Host=h\n[CONNECTION]\nHost= "), false); }),
            ExternalLaunchError::missing_host("Missing [CONNECTION] Host in .xsh file").what());

  // The first flag permits .command scripts. It is set here to show that it opens the way for no
  // other type.
  EXPECT_EQ(error_text([&] { P::parse_file(write("notes.txt", bytes("x")), true, false); }),
            ExternalLaunchError::unsupported_file_type(".txt").what());
  // With no extension to report, the error carries the whole file name.
  EXPECT_EQ(error_text([&] { P::parse_file(write("README", bytes("x")), true, false); }),
            ExternalLaunchError::unsupported_file_type("README").what());
}

// What a file asks for and is not done is listed for the Launch Guard, not dropped in silence.
TEST_F(LaunchFiles, SettingsThatAreNotAppliedAreListed) {
  auto rdp_notes = [](std::string_view extra) {
    return P::parse_rdp_content("full address:s:srv1\n" + std::string(extra), "", ExternalLaunchOrigin::DocumentFile,
                                "x.rdp", false, std::string(".rdp"))
        .ignored_settings;
  };
  using Notes = std::vector<std::string>;
  // Only what the file really asks for is listed: redirectdrives is 0, so it leaves no note.
  EXPECT_EQ(rdp_notes("drivestoredirect:s:*\nredirectprinters:i:1\nredirectdrives:i:0"),
            (Notes{"drivestoredirect = * (local drives and devices are not shared from a connection file)",
                   "redirectprinters = 1 (local devices are not shared from a connection file)"}));
  EXPECT_EQ(rdp_notes("remoteapplicationprogram:s:||calc\nremoteapplicationmode:i:0"),
            (Notes{"remoteapplicationprogram = ||calc (the file turns RemoteApp mode off)"}));
  EXPECT_EQ(rdp_notes("alternate shell:s:cmd\nremoteapplicationprogram:s:calc"),
            (Notes{"remoteapplicationprogram = calc (the file's alternate shell is used)"}));
  EXPECT_EQ(rdp_notes("remoteapplicationprogram:s:calc"), Notes{}) << "applied, so not listed";
  // Long values are cut for display: of 100 characters 79 are kept and an ellipsis is added, 80 in
  // all.
  EXPECT_EQ(rdp_notes("drivestoredirect:s:" + std::string(100, 'd')).front(),
            "drivestoredirect = " + std::string(79, 'd') +
                "\u2026 (local drives and devices are not shared from a "
                "connection file)");

  const auto xsh = P::parse_file(write("box.xsh", bytes("[CONNECTION]\nHost=h\n[CONNECTION:AUTHENTICATION]\n"
                                                        "UserName=bob\nUserKeyFile=C:\\keys\\id_rsa\nUserKey=id_rsa\n"
                                                        "[CONNECTION:PROXY]\nProxy=office-socks\n")),
                                 false, false);
  EXPECT_EQ(ssh(xsh).private_key_path, std::nullopt);
  EXPECT_EQ(ssh(xsh).proxy_type, ProxyType::None);
  // UserKey is listed before UserKeyFile although the file has them the other way round, so the
  // order of the notes does not follow the file.
  EXPECT_EQ(xsh.ignored_settings,
            (Notes{"[CONNECTION:AUTHENTICATION] UserKey = id_rsa (a key is read only as a file path beginning with / "
                   "or ~/)",
                   "[CONNECTION:AUTHENTICATION] UserKeyFile = C:\\keys\\id_rsa (a key is read only from UserKey, as a "
                   "file path beginning with / or ~/)",
                   "[CONNECTION:PROXY] Proxy = office-socks (proxy profiles are not read: a proxy needs its Host and "
                   "Port in the file)"}));
  // Port 0 is not a usable port. The session is still accepted, but without its proxy, and the
  // note says so.
  const auto bad_port = P::parse_connection_file_bytes(
      "x.xsh", bytes("[CONNECTION]\nHost=h\n[CONNECTION:PROXY]\nHost=p\nPort=0\n"), false);
  EXPECT_EQ(bad_port.ignored_settings, (Notes{"[CONNECTION:PROXY] Port = 0 (not a port: no proxy is used)"}));
  EXPECT_EQ(P::parse_connection_file_bytes("x.xsh", bytes("[CONNECTION]\nHost=h\n"), false).ignored_settings, Notes{});
}

// Builds a bookmark with the plist library itself. The dictionary takes over the string node, so
// one plist_free releases both.
Bytes plist_bytes(const std::string& url, bool binary) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "URL", plist_new_string(url.c_str()));
  char* out = nullptr;
  std::uint32_t length = 0;
  if (binary) {
    plist_to_bin(dict, &out, &length);
  } else {
    plist_to_xml(dict, &out, &length);
  }
  // The output buffer belongs to the caller and is released separately from the dictionary, so its
  // bytes are copied first.
  Bytes data(out, out + length);
  std::free(out);
  plist_free(dict);
  return data;
}

TEST(LaunchFileBookmarks, LinksButNeverLocalCommands) {
  for (bool binary : {false, true}) {
    const auto r = P::parse_connection_file_bytes("srv.webloc", plist_bytes("ssh://bob@srv1:2222", binary), false);
    EXPECT_EQ(ssh(r).hostname, "srv1");
    // The link inside decides the origin: the request counts as a URL launch although it came in
    // as a file.
    EXPECT_EQ(r.origin, ExternalLaunchOrigin::UrlScheme);
  }
  const std::string blocked =
      ExternalLaunchError::blocked("Local command execution via .webloc bookmark files is forbidden").what();
  // Four spellings of one command: plain, mixed case, with %65 for the letter e, and wrapped in a
  // putty link whose %20, %3F and %3D decode to a space, ? and =. The check therefore has to work
  // on the decoded, unwrapped link.
  for (const char* url : {"quarrin://exec?cmd=/bin/true", "QUARRIN://ExEc?cmd=/bin/true",
                          "quarrin://%65xec?cmd=/bin/true", "putty://-url%20quarrin://exec%3Fcmd%3D/bin/true"})
    EXPECT_EQ(error_text([&] { P::parse_connection_file_bytes("x.webloc", plist_bytes(url, true), false); }), blocked)
        << url;
  EXPECT_NE(error_text([] {
              P::parse_connection_file_bytes("x.inetloc", bytes("not a plist"), false);
            }).find("Invalid inetloc"),
            std::string::npos);
  // A link made only of spaces counts as no link.
  EXPECT_NE(error_text([] {
              P::parse_connection_file_bytes("x.webloc", plist_bytes(" ", false), false);
            }).find("Missing 'URL' entry in x.webloc"),
            std::string::npos);
  // A NUL inside the link (the library's copying reader aborts on it) is refused as a bad link.
  const std::string crafted =
      std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>URL</key><string>ssh://a") + '\0' +
      "b</string></dict></plist>";
  // The bytes are taken from the string's full length, so the NUL and what follows it reach the
  // parser.
  EXPECT_NE(error_text([&] {
              P::parse_connection_file_bytes("x.webloc", Bytes(crafted.begin(), crafted.end()), false);
            }).find("holds a NUL byte"),
            std::string::npos);
}

// A script needs the caller's permission flag, and even then it has to be a regular file reached
// without a symbolic link.
TEST_F(LaunchFiles, CommandScripts) {
  const fs::path plain = write("run me.command", bytes("echo hi\n"));
  EXPECT_EQ(error_text([&] { P::parse_file(plain, false, false); }),
            ExternalLaunchError::command_scripts_disabled().what());
  auto r = P::parse_file(plain, true, false);
  auto spec = std::get<LocalCommandLaunchSpec>(r.payload);
  // The new file has no execute bit, so it cannot be started directly; /bin/sh gets its path as
  // one argument, and the space in "run me" needs no quoting.
  EXPECT_EQ(spec.executable, "/bin/sh");
  EXPECT_EQ(spec.arguments, std::vector<std::string>{plain.string()});
  EXPECT_EQ(spec.display_name, "run me");
  // The script runs in the folder it lies in, not in the application's current one.
  EXPECT_EQ(spec.working_directory, dir.string());
  EXPECT_EQ(r.risk, ExternalLaunchRisk::High);
  EXPECT_EQ(r.risk_reasons, std::vector<std::string>{"Executes a local .command shell script with your user account"});
  // With the owner's execute bit set the same file is started itself, so its own first line can
  // choose the interpreter, and no arguments are passed.
  fs::permissions(plain, fs::perms::owner_exec, fs::perm_options::add);
  spec = std::get<LocalCommandLaunchSpec>(P::parse_file(plain, true, false).payload);
  EXPECT_EQ(spec.executable, plain.string());
  EXPECT_TRUE(spec.arguments.empty());
  const fs::path fifo = dir / "p.command";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Scripts are allowed in this call, so the refusal is due to the file being a pipe.
  EXPECT_NE(error_text([&] { P::parse_file(fifo, true, false); }).find("Refusing to execute non-regular script file"),
            std::string::npos);
  // The target is the script that was accepted just above, so the link alone is the reason for the
  // refusal.
  fs::create_symlink(plain, dir / "link.command");
  EXPECT_NE(error_text([&] {
              P::parse_file(dir / "link.command", true, false);
            }).find("Refusing to execute symbolic link script file: link.command"),
            std::string::npos);
}

}  // namespace
}  // namespace quarrin::app
