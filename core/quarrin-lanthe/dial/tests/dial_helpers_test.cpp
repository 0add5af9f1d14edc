/*
 * Checks the small decisions made around a dial: which label and hub ids are recognised, which
 * addresses count as non-public, which relay address is used, and which targets a direct upgrade
 * tries. The cases are mostly pure input and output; the hostname case changes the process
 * environment, and the last one asks the system for its local addresses.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "quarrin/lanthe/dial_helpers.hpp"

namespace quarrin::lanthe {
namespace {

// Dereferences without a check, so the text must be a valid address with a port.
SocketAddress at(const char* text) { return *SocketAddress::parse(text); }

TEST(DialHelpers, HostnameLabelAndHubIds) {
  ::setenv("HOSTNAME", "  ", 1);
  ::setenv("COMPUTERNAME", "desk", 1);
  EXPECT_EQ(local_hostname_label(), "Quarrin");  // a blank HOSTNAME does not fall through
  ::unsetenv("HOSTNAME");
  EXPECT_EQ(local_hostname_label(), "desk");
  ::unsetenv("COMPUTERNAME");
  for (const char* id : {" BuiltIn ", "BUILT_IN", "Ostrel-Builtin"}) EXPECT_TRUE(is_builtin_hub_id(id)) << id;
  // Case and surrounding blanks are ignored, but a hyphen does not stand in for the underscore.
  EXPECT_FALSE(is_builtin_hub_id("built-in"));
  EXPECT_TRUE(is_direct_only_hub_id("Direct"));
  EXPECT_TRUE(is_direct_only_hub_id("DIRECT_ONLY"));
  EXPECT_FALSE(is_direct_only_hub_id("direct-only"));
}

TEST(DialHelpers, PublicAddressesAndReportedRelays) {
  const std::pair<const char*, bool> ips[] = {
      {"100.64.0.1:1", true},      {"203.0.113.9:1", true}, {"100.128.0.1:1", false}, {"198.18.0.1:1", false},
      {"[fd00::1]:1", true},       {"[fe80::1]:1", true},   {"[fec0::1]:1", false},   {"[::ffff:10.0.0.1]:1", true},
      {"255.255.255.255:1", true}, {"8.8.8.8:1", false},
  };
  for (const auto& [ip, non_public] : ips) EXPECT_EQ(is_non_public_ip(at(ip)), non_public) << ip;

  EXPECT_TRUE(is_allowed_reported_relay_addr(at("8.8.4.4:28417"), {}));
  EXPECT_FALSE(is_allowed_reported_relay_addr(at("8.8.4.4:0"), {}));
  EXPECT_FALSE(is_allowed_reported_relay_addr(at("10.0.0.5:28417"), {}));
  // A non-public relay passes when the list names its address; the list entry's port and its
  // mapped form make no difference.
  EXPECT_TRUE(is_allowed_reported_relay_addr(at("198.51.100.7:28417"), {at("[::ffff:198.51.100.7]:0")}));
  EXPECT_FALSE(is_allowed_reported_relay_addr(at("198.51.100.8:28417"), {at("198.51.100.7:0")}));

  const std::vector<SocketAddress> allowed{at("8.8.4.4:0")};
  // An unspecified report takes the hub's address with the reported port.
  EXPECT_EQ(resolve_effective_relay_addr(at("0.0.0.0:28417"), std::nullopt, at("[::ffff:8.8.4.4]:28416"), allowed),
            at("8.8.4.4:28417"));
  // Port 0: the configured relay when it is acceptable, else nothing.
  EXPECT_EQ(resolve_effective_relay_addr(at("0.0.0.0:0"), at("8.8.4.4:9000"), at("8.8.4.4:28416"), allowed),
            at("8.8.4.4:9000"));
  EXPECT_EQ(resolve_effective_relay_addr(at("0.0.0.0:0"), std::nullopt, at("8.8.4.4:28416"), allowed), std::nullopt);
  // A private report without an allow-list is refused: the hub cannot point us inside the LAN.
  EXPECT_EQ(resolve_effective_relay_addr(at("10.0.0.9:28417"), std::nullopt, at("8.8.4.4:28416"), {}), std::nullopt);
}

TEST(DialHelpers, UpgradeTargetsNearFirstAndLocalAddressesFromTheSystem) {
  auto cand = [](const char* a, std::uint32_t prio, peer::CandidateKind kind) {
    return peer::IceCandidate{*peer::SocketAddr::parse(a), kind, prio};
  };
  using K = peer::CandidateKind;
  const auto targets = collect_direct_upgrade_targets(
      {cand("203.0.113.7:5000", 90, K::ServerReflexive), cand("192.168.1.4:5000", 50, K::ServerReflexive),
       cand("10.1.1.1:7000", 10, K::Relay)},
      at("192.168.1.4:5000"));
  // The private address comes first although its priority is 50 against 90, the relay candidate is
  // left out, and the address given twice appears once.
  EXPECT_EQ(targets, (std::vector<SocketAddress>{at("192.168.1.4:5000"), at("203.0.113.7:5000")}));

  EXPECT_EQ(unmap_v4(at("[::ffff:10.0.0.5]:4000")), at("10.0.0.5:4000"));
  EXPECT_EQ(unmap_v4(at("[::a00:5]:4000")), at("[::a00:5]:4000"));

  // Loopback only: the probe toward 127.0.0.1 finds 127.0.0.1; an IPv6 target adds the IPv4 probe's.
  EXPECT_EQ(discover_local_lan_ips(at("127.0.0.1:9")), (std::vector<SocketAddress>{at("127.0.0.1:0")}));
  const auto both = discover_local_lan_ips(at("[::1]:9"), at("127.0.0.2:9"));
  ASSERT_FALSE(both.empty());
  EXPECT_EQ(both.back().ip_string().rfind("127.", 0), 0u) << both.back().to_string();
}

}  // namespace
}  // namespace quarrin::lanthe
