#include <gtest/gtest.h>

#include "quarrin/lanthe/host_port.hpp"

namespace quarrin::lanthe {
namespace {

TEST(HostPort, ReadsEveryFormAndNamesWhatIsWrong) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused with `error`
    std::uint16_t port;
    const char* error;
  };
  const Case cases[] = {
      {"[::1]:28416", "::1", 28416, nullptr},
      {"[::1]", "::1", 7, nullptr},
      {"fe80::1", "fe80::1", 7, nullptr},
      {"  hub.example:443 ", "hub.example", 443, nullptr},
      {"hub:+443", "hub", 443, nullptr},
      {"hub:0", "hub", 0, nullptr},
      {"192.0.2.1", "192.0.2.1", 7, nullptr},
      {"[]:1", nullptr, 0, "invalid brisle:// URI: empty IPv6 address"},
      {"[::1]x", nullptr, 0, "invalid brisle:// URI: expected :port after ]: [::1]x"},
      {"[::1", nullptr, 0, "invalid brisle:// URI: unclosed IPv6 bracket: [::1"},
      {":28416", nullptr, 0, "invalid brisle:// URI: missing host in :28416"},
      {"hub:", nullptr, 0, "invalid brisle:// URI: invalid port: "},
      {"hub:-1", nullptr, 0, "invalid brisle:// URI: invalid port: -1"},
      {"hub:65536", nullptr, 0, "invalid brisle:// URI: invalid port: 65536"},
      {"hub:+", nullptr, 0, "invalid brisle:// URI: invalid port: +"},
      {"my hub", nullptr, 0, "invalid brisle:// URI: invalid host: my hub"},
      {"my\u3000hub", nullptr, 0, "invalid brisle:// URI: invalid host: my\u3000hub"},
      {"\u00a0hub.example\u2029", "hub.example", 7, nullptr},
      // An overlong form of a space is no space: neither trimmed nor taken as a host.
      {"hub\xe0\x80\xa0", nullptr, 0, "invalid brisle:// URI: invalid host: hub\xe0\x80\xa0"},
      {"my\xc0\xa0hub", nullptr, 0, "invalid brisle:// URI: invalid host: my\xc0\xa0hub"},
      {"", nullptr, 0, "invalid brisle:// URI: invalid host: "},
  };
  for (const auto& c : cases) {
    const auto r = parse_host_port(c.text, 7);
    if (c.host) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(r.value(), (HostPort{c.host, c.port})) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace quarrin::lanthe
