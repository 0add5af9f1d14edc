// Hub signalling messages, connection candidates and the blind peer bundle.
#include <gtest/gtest.h>

#include <map>

#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/json.hpp"
#include "quarrin/peer/signaling.hpp"
#include "samples.hpp"
#include "reading.hpp"

namespace quarrin::peer {
namespace {

namespace json = quarrin::peer::json;
using SG = SignalingMsg;

// The field order of every variant, written out here once more: the writer's key order and the
// array form are checked against it.
const std::map<std::string, std::vector<std::string>> kFields = {
    {"register",
     {"device_id", "pubkey_hex", "os", "access_key_hmac_hex", "candidates", "signature_hex", "timestamp_unix"}},
    {"register_ack", {"ok", "reflexive_addr", "nat_hint", "error", "server_time_unix"}},
    {"query_peer",
     {"target_id", "requester_id", "requester_pubkey_hex", "requester_candidates", "nonce_hex", "signature_hex"}},
    {"punch_offer", {"from_id", "from_pubkey_hex", "candidates", "nonce_hex", "signature_hex"}},
    {"punch_answer", {"to_id", "from_id", "from_pubkey_hex", "candidates", "nonce_hex", "signature_hex"}},
    {"peer_offline", {"target_id", "reason"}},
    {"relay_allocate", {"session_token", "peer_a", "peer_b", "access_key_hmac_hex"}},
    {"relay_ready", {"session_token", "relay_udp_addr", "relay_tcp_addr"}},
    {"heartbeat", {"device_id", "timestamp_unix"}},
    {"publish_code_slot",
     {"lookup_tag_hex", "encrypted_bundle_b64", "ttl_secs", "access_key_hmac_hex", "timestamp_unix", "reusable",
      "challenge_cookie", "slot_auth_pk_hex", "slot_auth_sig_hex", "pow_nonce"}},
    {"publish_code_slot_ack",
     {"ok", "reflexive_addr", "nat_hint", "server_pubkey_hex", "relay_udp_addr", "relay_tcp_addr", "error",
      "server_time_unix", "lookup_tag_hex"}},
    {"revoke_code_slot",
     {"lookup_tag_hex", "access_key_hmac_hex", "timestamp_unix", "challenge_cookie", "slot_auth_sig_hex"}},
    {"claim_code_slot",
     {"lookup_tag_hex", "encrypted_bundle_b64", "access_key_hmac_hex", "timestamp_unix", "challenge_cookie",
      "slot_auth_sig_hex", "pow_nonce"}},
    {"code_slot_matched",
     {"lookup_tag_hex", "peer_encrypted_bundle_b64", "peer_reflexive_addr", "relay_session_token", "relay_udp_addr",
      "relay_tcp_addr", "relay_role_token"}},
    {"code_slot_unavailable", {"reason", "retry_after_secs", "server_time_unix"}},
    {"hub_probe", {"client_nonce"}},
    {"hub_probe_ack",
     {"client_nonce", "hub_version", "hub_mode", "region", "relay_rate_mbps", "supports_ws443", "requires_access_key",
      "server_time_unix"}},
    {"challenge_required", {"cookie_hex", "expires_in_secs", "pow_bits"}},
};

// Members left out when absent (all others are always written, as null when absent).
const std::vector<std::string> kLeftOut = {"server_time_unix",  "challenge_cookie", "slot_auth_pk_hex",
                                           "slot_auth_sig_hex", "pow_nonce",        "lookup_tag_hex",
                                           "relay_role_token",  "region",           "pow_bits"};

using message_reads::compact;

using message_reads::read;

std::string refusal(std::string_view text) {
  auto r = from_json<SG>(text);
  if (r) return "(accepted)";
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Serialization);
  return r.error().message();
}

TEST(PeerSignaling, EveryKindRoundTripsInObjectAndArrayForm) {
  std::map<std::string, int> seen;
  for (const auto& m : samples::signaling_messages()) {
    const std::string text = to_json(m);
    EXPECT_TRUE(compact(text)) << text;
    ASSERT_EQ(text.rfind(R"({"kind":")", 0), 0u) << text;
    EXPECT_EQ(read<SG>(text), m) << text;

    // The keys come in declaration order, and only "left out" members may be missing.
    auto v = json::parse(text);
    auto members = v.members();
    const std::string kind = members[0].value.as_string();
    ++seen[kind];
    const auto& fields = kFields.at(kind);
    std::size_t next = 0;
    for (std::size_t i = 1; i < members.size(); ++i) {
      while (next < fields.size() && fields[next] != members[i].key) {
        EXPECT_NE(std::find(kLeftOut.begin(), kLeftOut.end(), fields[next]), kLeftOut.end())
            << kind << ": `" << fields[next] << "` missing from " << text;
        ++next;
      }
      ASSERT_LT(next, fields.size()) << kind << ": `" << members[i].key << "` out of order in " << text;
      ++next;
    }

    // The array form: the kind, then every field in order (null for an absent one).
    std::string array = "[\"" + kind + "\"";
    for (const auto& f : fields) {
      const json::Value* value = v.find(f);
      array += "," + (value ? json::write(*value) : std::string("null"));
    }
    array += "]";
    EXPECT_EQ(read<SG>(array), m) << array;
  }
  EXPECT_EQ(seen.size(), 18u);
}

TEST(PeerSignaling, OptionalFieldsFollowTheirConventions) {
  auto reg = read<SG>(R"({"kind":"register","device_id":"1","pubkey_hex":"p","os":"linux","candidates":[],)"
                      R"("signature_hex":"s","timestamp_unix":-7})");
  EXPECT_FALSE(std::get<SG::Register>(reg.value).access_key_hmac_hex);
  EXPECT_EQ(to_json(reg), R"({"kind":"register","device_id":"1","pubkey_hex":"p","os":"linux",)"
                          R"("access_key_hmac_hex":null,"candidates":[],"signature_hex":"s","timestamp_unix":-7})");

  for (
      const char* ack :
      {R"({"kind":"register_ack","ok":true,"reflexive_addr":"192.0.2.1:5","nat_hint":"symmetric","error":null})",
       R"({"kind":"register_ack","ok":true,"reflexive_addr":"192.0.2.1:5","nat_hint":"symmetric","server_time_unix":null})"}) {
    EXPECT_EQ(
        to_json(read<SG>(ack)),
        R"({"kind":"register_ack","ok":true,"reflexive_addr":"192.0.2.1:5","nat_hint":"symmetric","error":null})");
  }
  EXPECT_EQ(
      to_json(read<SG>(
          R"({"server_time_unix":5,"kind":"register_ack","ok":true,"reflexive_addr":"192.0.2.1:5","nat_hint":"symmetric"})")),
      R"({"kind":"register_ack","ok":true,"reflexive_addr":"192.0.2.1:5","nat_hint":"symmetric","error":null,"server_time_unix":5})");

  const std::string publish =
      R"({"kind":"publish_code_slot","lookup_tag_hex":"t","encrypted_bundle_b64":"b","ttl_secs":60,"timestamp_unix":1)";
  auto pub = read<SG>(publish + "}");
  EXPECT_FALSE(std::get<SG::PublishCodeSlot>(pub.value).reusable);
  EXPECT_EQ(to_json(pub),
            R"({"kind":"publish_code_slot","lookup_tag_hex":"t","encrypted_bundle_b64":"b","ttl_secs":60,)"
            R"("access_key_hmac_hex":null,"timestamp_unix":1,"reusable":false})");
  EXPECT_NE(refusal(publish + R"(,"reusable":null})").find("expected a boolean"), std::string::npos);

  auto claim =
      read<SG>(R"({"kind":"claim_code_slot","lookup_tag_hex":"t","encrypted_bundle_b64":"b","timestamp_unix":1})");
  EXPECT_EQ(
      to_json(claim),
      R"({"kind":"claim_code_slot","lookup_tag_hex":"t","encrypted_bundle_b64":"b","access_key_hmac_hex":null,"timestamp_unix":1})");
  EXPECT_EQ(to_json(SG{SG::ClaimCodeSlot{"t", "b", "h", 1, "c", "s", 18446744073709551615u}}),
            R"({"kind":"claim_code_slot","lookup_tag_hex":"t","encrypted_bundle_b64":"b","access_key_hmac_hex":"h",)"
            R"("timestamp_unix":1,"challenge_cookie":"c","slot_auth_sig_hex":"s","pow_nonce":18446744073709551615})");

  const std::string probe_ack = R"({"kind":"hub_probe_ack","client_nonce":"n","hub_version":"v","hub_mode":"m",)"
                                R"("relay_rate_mbps":100,"supports_ws443":true,"requires_access_key":false)";
  EXPECT_NE(refusal(probe_ack + "}").find("missing field `server_time_unix`"), std::string::npos);
  auto no_region = read<SG>(probe_ack + R"(,"server_time_unix":9})");
  EXPECT_EQ(to_json(no_region), probe_ack + R"(,"server_time_unix":9})");
  auto region = std::get<SG::HubProbeAck>(no_region.value);
  region.region = "eu";
  EXPECT_NE(to_json(SG{region}).find(R"("hub_mode":"m","region":"eu","relay_rate_mbps":100)"), std::string::npos);
}

TEST(PeerSignaling, ArrayFormLeavesOffOnlyTrailingDefaults) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"(["register_ack",true,"192.0.2.1:5","symmetric",null])", true},
      {R"(["register_ack",true,"192.0.2.1:5","symmetric",null,3])", true},
      {R"(["register_ack",true,"192.0.2.1:5","symmetric"])", false},
      {R"(["register_ack",true,"192.0.2.1:5","symmetric",null,3,4])", false},
      {R"(["register","1","p","linux",[],"s",1])", false},
      {R"(["register","1","p","linux",null,[],"s",1])", true},
      {R"(["code_slot_unavailable","gone"])", false},
      {R"(["code_slot_unavailable","gone",null])", true},
      {R"(["hub_probe_ack","n","v","m",100,true,false,9])", false},
      {R"(["hub_probe_ack","n","v","m",null,100,true,false,9])", true},
      {R"(["publish_code_slot","t","b",60,null,1])", true},
      {R"(["challenge_required","c",5])", true},
      {R"(["heartbeat",{"a":1},"1",5])", false},
      {R"(["Heartbeat","1",5])", false},
      {R"([])", false},
      {R"([7,"1",5])", false},
      {R"(["claim_code_slot","t","b",null,1,null,null,null])", true},
      {R"(["relay_ready","tok",["192.0.2.1:1"],"192.0.2.1:2"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json<SG>(c.text).ok(), c.accepted) << c.text;
  // A nested record may take the positional form too.
  auto offer = read<SG>(R"(["punch_offer","1","pk",[["192.0.2.1:9","lan",3]],"n","s"])");
  EXPECT_EQ(std::get<SG::PunchOffer>(offer.value).candidates[0].priority, 3u);
}

TEST(PeerSignaling, RefusesWhatBreaksTheCommonRules) {
  const std::string hb = R"("device_id":"1","timestamp_unix":5)";
  EXPECT_EQ(read<SG>(R"({"device_id":"1","timestamp_unix":5,"kind":"heartbeat"})"),
            (SG{SG::Heartbeat{DeviceId("1"), 5}}));
  EXPECT_EQ(read<SG>(R"({"kind":"heartbeat","x":{"a":[1,{}]},)" + hb +
                     R"(,"x":null} )"
                     "\n"),
            (SG{SG::Heartbeat{DeviceId("1"), 5}}));
  EXPECT_EQ(std::get<SG::Heartbeat>(read<SG>(R"({"kind":"heartbeat","device_id":"12-ab","timestamp_unix":-5})").value)
                .device_id.str(),
            "12-ab");
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {R"({"kind":"heartbeat","device_id":"1",)" + hb + "}", "duplicate field `device_id`"},
      {R"({"kind":"heartbeat","kind":"heartbeat",)" + hb + "}", "duplicate field `kind`"},
      {R"({"kind":"Register",)" + hb + "}", "unknown variant `Register`"},
      {R"({"kind":"REGISTER",)" + hb + "}", "unknown variant `REGISTER`"},
      {R"({"kind":8,)" + hb + "}", "invalid type: integer `8`"},
      {R"({"kind":null,)" + hb + "}", "invalid type: null"},
      {R"({"kind":{"heartbeat":null},)" + hb + "}", "invalid type: map"},
      {"{}", "missing field `kind`"},
      {R"({"kind":"heartbeat"})", "missing field `device_id`"},
      {R"({"kind":"hub_probe"})", "missing field `client_nonce`"},
      {R"({"kind":"peer_offline","target_id":"1","reason":null})", "invalid type: null, expected a string"},
      {R"({"kind":"challenge_required","cookie_hex":"c","expires_in_secs":70000})", "integer `70000`, expected u16"},
      {R"({"kind":"challenge_required","cookie_hex":"c","expires_in_secs":65536})", "expected u16"},
      {R"({"kind":"challenge_required","cookie_hex":"c","expires_in_secs":5,"pow_bits":256})", "expected u8"},
      {R"({"kind":"challenge_required","cookie_hex":"c","expires_in_secs":5,"pow_bits":-1})", "expected u8"},
      {R"({"kind":"challenge_required","cookie_hex":"c","expires_in_secs":5.0})", "floating point `5.0`"},
      {R"({"kind":"challenge_required","cookie_hex":"c","expires_in_secs":"5"})", "invalid type: string"},
      {R"({"kind":"claim_code_slot","lookup_tag_hex":"t","encrypted_bundle_b64":"b","timestamp_unix":1,"pow_nonce":-1})",
       "expected u64"},
      {R"({"kind":"claim_code_slot","lookup_tag_hex":"t","encrypted_bundle_b64":"b","timestamp_unix":1,"pow_nonce":1.0})",
       "expected u64"},
      {R"({"kind":"claim_code_slot","lookup_tag_hex":"t","encrypted_bundle_b64":"b","timestamp_unix":1,"pow_nonce":"7"})",
       "expected u64"},
      {R"({"kind":"heartbeat","device_id":"1","timestamp_unix":9223372036854775808})", "expected i64"},
      {R"({"kind":"heartbeat","device_id":"1","timestamp_unix":1.5})", "expected i64"},
      {R"({"kind":"heartbeat","device_id":"1","timestamp_unix":"5"})", "expected i64"},
      {R"({"kind":"register_ack","ok":1,"reflexive_addr":"192.0.2.1:5","nat_hint":"unknown","error":null})",
       "expected a boolean"},
      {R"({"kind":"register_ack","ok":"true","reflexive_addr":"192.0.2.1:5","nat_hint":"unknown","error":null})",
       "expected a boolean"},
      {R"({"kind":"register_ack","reflexive_addr":"192.0.2.1:5","nat_hint":"unknown","error":null})",
       "missing field `ok`"},
      {R"({"kind":"register_ack","ok":true,"reflexive_addr":"hub.example:5","nat_hint":"unknown"})",
       "invalid socket address syntax at `reflexive_addr`"},
      {R"({"kind":"register_ack","ok":true,"reflexive_addr":"192.0.2.1","nat_hint":"unknown"})",
       "invalid socket address"},
      {R"({"kind":"register_ack","ok":true,"reflexive_addr":"::1:5","nat_hint":"unknown"})", "invalid socket address"},
      {R"({"kind":"register_ack","ok":true,"reflexive_addr":5,"nat_hint":"unknown"})", "expected socket address"},
      {R"({"kind":"register_ack","ok":true,"reflexive_addr":"192.0.2.1:5","nat_hint":"Unknown"})",
       "unknown variant `Unknown`"},
      {R"({"kind":"register_ack","ok":true,"reflexive_addr":"192.0.2.1:5","nat_hint":"cone"})",
       "unknown variant `cone`"},
      {R"({"kind":"relay_ready","session_token":"t","relay_udp_addr":"[::1]:1","relay_tcp_addr":"[::1]"})",
       "invalid socket address"},
      {R"({"kind":"punch_offer","from_id":"1","from_pubkey_hex":"p","candidates":[{"addr":"192.0.2.1:1","kind":"lan"}],"nonce_hex":"n","signature_hex":"s"})",
       "missing field `priority` at `candidates[0]`"},
      {R"({"kind":"heartbeat",)" + hb + "},", "syntax error"},
      {R"({"kind":"heartbeat",)" + hb + "}{}", "syntax error"},
      {R"("heartbeat")", "invalid type: string"},
      {"", "syntax error"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit"},
  };
  for (const auto& c : cases) {
    auto fault = refusal(c.text);
    EXPECT_NE(fault.find(c.fault), std::string::npos) << c.text << "\n  got: " << fault;
  }
  // A valid message nested 127 deep in an unknown member still reads.
  EXPECT_TRUE(
      from_json<SG>(R"({"kind":"heartbeat",)" + hb + R"(,"x":)" + std::string(126, '[') + std::string(126, ']') + "}"));
}

TEST(PeerSignaling, BundlesAndCandidatesReadStrictly) {
  const auto b = samples::bundle();
  auto text = to_json(b);
  EXPECT_EQ(text.rfind(R"({"device_id":"785628869","pubkey_hex":"aaaa)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("candidates":[{"addr":"192.0.2.10:28418","kind":"lan","priority":4294967295},)"
                      R"({"addr":"[fe80::1%3]:28418","kind":"ipv6_global","priority":7})"),
            std::string::npos)
      << text;
  EXPECT_EQ(from_json<BlindPeerBundle>(text).value(), b);

  const std::string cand = R"({"addr":"192.0.2.1:1","kind":"lan","priority":1})";
  auto bundle = [&](std::string members) { return "{" + members + "}"; };
  const std::string base = R"("device_id":"1","pubkey_hex":"p","os":"windows","hostname":"h","candidates":[)" + cand +
                           R"(],"nat_type":"unknown")";
  EXPECT_TRUE(from_json<BlindPeerBundle>(bundle(
      R"("nat_type":"unknown","x":[1],"candidates":[],"hostname":"h","os":"windows","pubkey_hex":"p","device_id":"1")")));
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {bundle(base), true},
      {bundle(R"("device_id":"1","pubkey_hex":"p","os":"windows","candidates":[],"nat_type":"unknown")"), false},
      {bundle(R"("device_id":"1","pubkey_hex":"p","os":"windows","hostname":"h","candidates":[])"), false},
      {bundle(
           R"("device_id":"1","pubkey_hex":"p","os":"windows","hostname":"h","candidates":null,"nat_type":"unknown")"),
       false},
      {bundle(R"("device_id":"1","pubkey_hex":"p","os":"windows","hostname":"h","candidates":[],"nat_type":"Unknown")"),
       false},
      {R"(["1","p","ios","h",[["[2001:db8::1]:9","server_reflexive",0]],"symmetric"])", true},
      {R"(["1","p","ios","h",[],"symmetric","extra"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json<BlindPeerBundle>(c.text).ok(), c.accepted) << c.text;

  struct Candidate {
    const char* text;
    bool accepted;
  } candidates[] = {
      {R"({"addr":"192.0.2.1:1","kind":"lan","priority":4294967295})", true},
      {R"({"priority":0,"kind":"relay","addr":"[::ffff:192.0.2.1]:1"})", true},
      {R"({"addr":"192.0.2.1:1","kind":"lan","priority":4294967296})", false},
      {R"({"addr":"192.0.2.1:1","kind":"lan","priority":-1})", false},
      {R"({"addr":"192.0.2.1:1","kind":"lan","priority":1.5})", false},
      {R"({"addr":"192.0.2.1:1","kind":"Lan","priority":1})", false},
      {R"({"addr":"2001:db8::1:1","kind":"lan","priority":1})", false},
      {R"({"addr":"peer.example:1","kind":"lan","priority":1})", false},
      {R"({"addr":"192.0.2.1:1","kind":"lan"})", false},
  };
  for (const auto& c : candidates) EXPECT_EQ(from_json<IceCandidate>(c.text).ok(), c.accepted) << c.text;
}

TEST(PeerSignaling, DiagnosticsNeverShowTokensProofsOrTags) {
  const std::string secrets[] = {"relay-session-token", "relay-role-token", "proof-c0ffee", std::string(64, 'a')};
  for (const auto& m : samples::signaling_messages()) {
    auto line = diagnostic(m);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
  }
  SG matched{SG::CodeSlotMatched{"tag", std::string(500, 'B'), *SocketAddr::parse("192.0.2.1:1"), "tok",
                                 *SocketAddr::parse("192.0.2.2:2"), *SocketAddr::parse("[::1]:3"), std::nullopt}};
  EXPECT_EQ(diagnostic(matched),
            "CodeSlotMatched { lookup_tag_hex: <redacted>, peer_encrypted_bundle_b64: <500 characters>, "
            "peer_reflexive_addr: 192.0.2.1:1, relay_session_token: <redacted>, relay_udp_addr: 192.0.2.2:2, "
            "relay_tcp_addr: [::1]:3, relay_role_token: None }");
  EXPECT_EQ(diagnostic(SG{SG::HubProbe{"abc"}}), "HubProbe { client_nonce: \"abc\" }");
  // A refused message's error text carries no string value from it either.
  auto refused = from_json<SG>(
      R"({"kind":"relay_ready","session_token":"secret-token","relay_udp_addr":"secret-addr","relay_tcp_addr":"[::1]:1"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("secret"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace quarrin::peer
