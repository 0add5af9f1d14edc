// The URL entry and the helpers every scheme parser reads its URL with.
#include <gtest/gtest.h>

#include "quarrin/launch/parse.hpp"
#include "quarrin/launch/url.hpp"
#include "support.hpp"

namespace quarrin::launch {
namespace {

using test::error_of;
using test::ScopedEnv;

TEST(LaunchUrlEntry, BoundsAndSchemes) {
  const std::string host_url = "ssh://h/";
  // Pads the URL to exactly kMaxUrlBytes, so that one more byte crosses the limit.
  std::string exact = host_url + std::string(kMaxUrlBytes - host_url.size(), 'a');
  // The surrounding blanks add four bytes, yet the call passes: the limit applies to the trimmed
  // text.
  EXPECT_EQ(error_of([&] { return parse_launch_url("  " + exact + " \n"); }), "");
  EXPECT_EQ(error_of([&] { return parse_launch_url(exact + "a"); }),
            "launch input exceeds maximum permitted size (16385 bytes)");
  EXPECT_EQ(error_of([] { return parse_launch_url(" \t "); }), "empty launch input");
  // A tab, DEL, and U+0085, a control character that takes two bytes in UTF-8, so a test of single
  // bytes below 0x20 would miss the last two.
  for (const char* bad : {"ssh://h?x=a\tb", "ssh://h\x7f", "ssh://h?q=\xC2\x85x"}) {
    EXPECT_EQ(error_of([&] { return parse_launch_url(bad); }),
              "malformed launch payload: URL contains forbidden control characters")
        << bad;
  }
  EXPECT_EQ(error_of([] { return parse_launch_url("no-scheme-here"); }),
            "malformed launch payload: missing URL scheme");
  const auto unsupported = [](const std::string& url) { return error_of([&] { return parse_launch_url(url); }); };
  // The error repeats a scheme only in some cases. The one with a digit is redacted, as is the one
  // of 17 letters, while 16 letters are shown. Shown schemes are in lower case.
  EXPECT_EQ(unsupported("gopher2://x"), "unsupported URL scheme or protocol '[REDACTED]'");
  EXPECT_EQ(unsupported("Web+Cal://x"), "unsupported URL scheme or protocol 'web+cal'");
  EXPECT_EQ(unsupported("://x"), "unsupported URL scheme or protocol ''");
  EXPECT_EQ(unsupported("abcdefghijklmnopq://x"), "unsupported URL scheme or protocol '[REDACTED]'");
  EXPECT_EQ(unsupported("abcdefghijklmnop://x"), "unsupported URL scheme or protocol 'abcdefghijklmnop'");
  // Only the text before the first colon is taken as the scheme, so the rest of the input stays
  // out of the message.
  EXPECT_EQ(unsupported("pass:word@host"), "unsupported URL scheme or protocol 'pass'");

  const auto upper = parse_launch_url("SSH://user1@192.0.2.10");
  EXPECT_EQ(upper.ssh->hostname.view(), "192.0.2.10");
  EXPECT_EQ(upper.origin.view(), "url_scheme");
  EXPECT_EQ(upper.dialect.view(), "url_or_file");
}

TEST(LaunchUrlHelpers, LooksLikeUrl) {
  // The ms-rd scheme counts without "//", in either case, but needs something after its colon.
  // Other names need "://", which is why "host:22" is refused below.
  for (const char* yes : {"ssh://h", "web+cal.x-y://h", "MS-RD:connect", "ms-rd:x", "a1://b"}) {
    EXPECT_TRUE(looks_like_url(yes)) << yes;
  }
  for (const char* no : {"://h", "s sh://h", "ms-rd:", "host:22", "file.rdp", "", "ms-r\xC3\xA9:x"}) {
    EXPECT_FALSE(looks_like_url(no)) << no;
  }
}

TEST(LaunchUrlHelpers, Authority) {
  // Splitting comes before percent-decoding: %40 and %3A turn into @ and : inside the user and the
  // password without moving the boundaries.
  auto a = parse_authority("us%40er:p%3Ass@host:2222", false);
  EXPECT_EQ(a.user, "us@er");
  EXPECT_EQ(a.password->view(), "p:ss");
  EXPECT_EQ(a.host, "host");
  EXPECT_EQ(a.port, 2222);

  // The last @ separates the host, so earlier ones belong to the user, and the fragment is cut
  // off.
  a = parse_authority("a@b@host#frag", false);
  EXPECT_EQ(a.user, "a@b");
  EXPECT_EQ(a.host, "host");
  EXPECT_FALSE(a.port);
  EXPECT_EQ(error_of([] { return parse_authority("user@", false); }), "unsafe or malformed host ''");
  EXPECT_EQ(error_of([] { return parse_authority("u:pw\x01@h", false); }),
            "malformed launch payload: control characters are forbidden in password");
  // The line feed appears only after decoding, so the check has to look at the decoded name. The
  // message names the field and not its value.
  EXPECT_EQ(error_of([] { return parse_authority("u%0A@h", false); }),
            "malformed launch payload: control characters are forbidden in username");

  // The second argument turns on the options after the semicolon. The fingerprint's own colons
  // must not start a password, and the decoded trailing space of x-name is trimmed.
  a = parse_authority("user;x-name=My%20Box%20;fingerprint=ssh-ed25519-ab:cd:ef:01@host", true);
  EXPECT_EQ(a.user, "user");
  EXPECT_EQ(a.x_name, "My Box");
  EXPECT_FALSE(a.password);
  a = parse_authority("user;x-name=Box:secret@host", true);
  EXPECT_EQ(a.x_name, "Box");
  EXPECT_EQ(a.password->view(), "secret");
  // The colon comes before the semicolon here, so the semicolon is part of the password and no
  // options are read.
  a = parse_authority("user:secret;pw@host", true);
  EXPECT_EQ(a.user, "user");
  EXPECT_EQ(a.password->view(), "secret;pw");
  // With options turned off, the same text is simply a user name.
  a = parse_authority("user;x-name=Box@host", false);
  EXPECT_EQ(a.user, "user;x-name=Box");
  // The two flags record that the separators were present, while the empty values themselves come
  // back as absent.
  a = parse_authority(":@host", false);
  EXPECT_TRUE(a.has_user_info);
  EXPECT_TRUE(a.has_password_part);
  EXPECT_FALSE(a.user);
  EXPECT_FALSE(a.password);
}

TEST(LaunchUrlHelpers, WinscpUserInfoSplitting) {
  struct Case {
    std::string in;
    std::string options;
    std::optional<std::string> password;
  } cases[] = {
      {"", "", std::nullopt},
      {"fingerprint=x", "fingerprint=x", std::nullopt},
      {"fingerprint=ssh-ed25519-ab:cd:ef:01", "fingerprint=ssh-ed25519-ab:cd:ef:01", std::nullopt},
      {"fingerprint=ssh-ed25519-ab:cd:ef:01:hunter2", "fingerprint=ssh-ed25519-ab:cd:ef:01", "hunter2"},
      {"fingerprint=ssh-ed25519-ab:cd:ef:01:ff", "fingerprint=ssh-ed25519-ab:cd:ef:01:ff", std::nullopt},
      {"fingerprint=ssh-rsa 2048 ab:cd:ef", "fingerprint=ssh-rsa 2048 ab:cd:ef", std::nullopt},
      {"x-name=Box:secret", "x-name=Box", "secret"},
      {"a:b;c", "a:b;c", std::nullopt},
      {"a:b;c:pw", "a:b;c", "pw"},
      {"opt=ab:pw", "opt=ab", "pw"},
      {"x-name=a;fingerprint=k=ab:cd:ef:pw", "x-name=a;fingerprint=k=ab:cd:ef", "pw"},
  };
  // The difficulty is telling a password from the last piece of a fingerprint. After
  // "ab:cd:ef:01", the piece "ff" is another hex pair and stays in the options, while "hunter2" is
  // not and becomes the password. A colon before the last semicolon, as in "a:b;c", does not split
  // either.
  for (const auto& c : cases) {
    const auto [options, password] = split_winscp_options_and_optional_password(c.in);
    EXPECT_EQ(options, c.options) << c.in;
    // Compared as optionals, so an absent password differs from an empty one.
    EXPECT_EQ(password ? std::optional<std::string>(*password) : std::nullopt, c.password) << c.in;
  }
}

TEST(LaunchUrlHelpers, HostsAndPorts) {
  struct Case {
    std::string in;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string error;
  } cases[] = {
      {"[::1]:22", "[::1]", 22, ""},
      {"[::1]", "[::1]", std::nullopt, ""},
      {"[::1]x", "", std::nullopt, "unsafe or malformed host '[::1]x'"},
      {"[::1", "", std::nullopt, "unsafe or malformed host '[::1'"},
      {"[::1]:", "", std::nullopt, "invalid port '' (expected 1..=65535)"},
      {"::1", "::1", std::nullopt, ""},
      {"host:", "", std::nullopt, "invalid port '' (expected 1..=65535)"},
      {"host:2200", "host", 2200, ""},
      {"", "", std::nullopt, "unsafe or malformed host ''"},
  };
  // Brackets stay in the host. Bare "::1" is taken whole, since none of its colons can be told to
  // start a port. A colon with nothing after it is an error, not an absent port.
  for (const auto& c : cases) {
    const std::string err = error_of([&] { return split_host_and_optional_port(c.in); });
    EXPECT_EQ(err, c.error) << c.in;
    // The second call would throw for the failing cases and end the test, so the values are
    // checked only where no error is expected.
    if (c.error.empty()) {
      const auto hp = split_host_and_optional_port(c.in);
      EXPECT_EQ(hp.host, c.host);
      EXPECT_EQ(hp.port, c.port);
    }
  }
  // Blanks, one plus sign and leading zeros are accepted.
  EXPECT_EQ(parse_port_str(" +0022 "), 22);
  EXPECT_EQ(parse_port_str("65535"), 65535);
  // Signs, empty text and out-of-range numbers are quoted back. The long run of nines still counts
  // as a number, but the 25 digits in the next loop do not.
  for (const char* bad : {"0", "-22", "65536", "+", "", "999999999999999999999", "++1"}) {
    EXPECT_EQ(error_of([&] { return parse_port_str(bad); }),
              std::string("invalid port '") + bad + "' (expected 1..=65535)");
  }
  // What is not a number may be a password typed where the port goes: never quoted.
  for (const char* bad : {"22a", "Hunter2!", "s3cr3t", "1234567890123456789012345"}) {
    EXPECT_EQ(error_of([&] { return parse_port_str(bad); }), "invalid port: not a number (expected 1..=65535)");
  }
}

TEST(LaunchUrlHelpers, PercentDecoding) {
  // An escape takes exactly two hex digits, so the b stays literal, and a plus is not turned into
  // a space.
  EXPECT_EQ(percent_decode("%41b+c"), "Ab+c");
  // Three escapes make up one character, so UTF-8 can be judged only once the bytes are joined.
  EXPECT_EQ(percent_decode("%e4%bd%a0"), "你");
  EXPECT_EQ(error_of([] { return percent_decode("a%4"); }),
            "malformed launch payload: incomplete percent-encoding in URL component");
  EXPECT_EQ(error_of([] { return percent_decode("a%"); }),
            "malformed launch payload: incomplete percent-encoding in URL component");
  EXPECT_EQ(error_of([] { return percent_decode("%G1"); }),
            "malformed launch payload: invalid percent-encoding in URL component");
  EXPECT_EQ(error_of([] { return percent_decode("%1G"); }),
            "malformed launch payload: invalid percent-encoding in URL component");
  EXPECT_EQ(error_of([] { return percent_decode("ab%FF"); }),
            "malformed launch payload: percent-decoded value is not valid UTF-8: invalid utf-8 sequence of 1 bytes "
            "from index 2");
}

TEST(LaunchUrlHelpers, Queries) {
  // Keys are trimmed, lowercased and have plus read as a space, while values keep their plus and
  // their leading space. The empty piece between the two ampersands is skipped, which leaves five
  // pairs.
  const QueryPairs pairs = parse_query_pairs("A+Key=v+1&&flag& b =%20x&k=1&k=2");
  // ASSERT stops the test here, because the lines below index into the list.
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0].first, "a key");
  EXPECT_EQ(pairs[0].second.view(), "v+1");
  EXPECT_EQ(pairs[1].first, "flag");
  EXPECT_EQ(pairs[1].second.view(), "");
  EXPECT_EQ(pairs[2].first, "b");
  EXPECT_EQ(pairs[2].second.view(), " x");
  // The list keeps both k entries, but in the map the later one wins.
  EXPECT_EQ(parse_query_map("k=1&k=2").at("k").view(), "2");
  EXPECT_EQ(error_of([] { return parse_query_pairs("Note=a%0Ab"); }),
            "malformed launch payload: control characters are forbidden in note");
}

TEST(LaunchUrlHelpers, RdpPayloadsAndLocalUser) {
  EXPECT_TRUE(looks_like_rdp_kv_payload("?x"));
  EXPECT_TRUE(looks_like_rdp_kv_payload("Full%20Address=s:h"));
  EXPECT_TRUE(looks_like_rdp_kv_payload("full+address=h"));
  EXPECT_TRUE(looks_like_rdp_kv_payload("server=i:1"));
  // A slash ahead of the key makes this a host with a path, even though a known key and "="
  // follow.
  EXPECT_FALSE(looks_like_rdp_kv_payload("host/full address=s:h"));
  EXPECT_FALSE(looks_like_rdp_kv_payload("user@host:3389"));

  {
    // The environment belongs to the whole process, so each case has its own block, and both
    // variables are restored before the next one starts.
    ScopedEnv user("USER", "  alice "), logname("LOGNAME", "bob");
    EXPECT_EQ(default_local_username(), "alice");
  }
  {
    // A blank USER still counts as set: the result is root and LOGNAME is not consulted.
    ScopedEnv user("USER", "   "), logname("LOGNAME", "bob");
    EXPECT_EQ(default_local_username(), "root");
  }
  {
    ScopedEnv user("USER", std::nullopt), logname("LOGNAME", "bob");
    EXPECT_EQ(default_local_username(), "bob");
  }
  {
    // A USER that is not valid UTF-8 is passed over as if unset, so LOGNAME decides.
    ScopedEnv user("USER", "b\xFF"), logname("LOGNAME", "carol");
    EXPECT_EQ(default_local_username(), "carol");
  }
  {
    // A leading dash is refused, and like the blank name this leads to root, not to LOGNAME.
    ScopedEnv user("USER", "-oops"), logname("LOGNAME", "bob");
    EXPECT_EQ(default_local_username(), "root");
  }
}

}  // namespace
}  // namespace quarrin::launch
