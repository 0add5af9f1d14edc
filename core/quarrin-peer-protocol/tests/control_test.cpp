// Control messages of channel 0: the envelope, the set-up payloads and the in-session payloads.
#include <gtest/gtest.h>

#include <cmath>

#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/control.hpp"
#include "samples.hpp"
#include "reading.hpp"

namespace quarrin::peer {
namespace {

using C = ControlMsg;

// Payload members without the enclosing braces, so that a test can append or remove members before
// msg() wraps them. The keys stand in the order the writer uses, because the same text also serves
// as the start of the expected output; reordering them breaks those comparisons.
const char* const kHello =
    R"("protocol_version":1,"device_id":"785628869","pubkey_hex":"ab","os":"linux","mode":"terminal",)"
    R"("requested_preset":"balanced60","keymap_mode":"smart_cross_platform")";
// Also in the writer's order. The empty displays list is present because that key is required,
// while spake2_challenge_hex is left out to show that it may be.
const char* const kHelloAck =
    R"("protocol_version":1,"device_id":"210592933","pubkey_hex":"cd","os":"windows","displays":[],)"
    R"("auth_required":"temp_code_only")";

// Joins both parts verbatim, without escaping, so the members must already be valid JSON when the
// test wants valid text. msg("ping", R"("seq":1)") gives {"ctrl":"ping","payload":{"seq":1}}. The
// result has the writer's key order and no white space, which lets it stand as expected output
// too.
std::string msg(std::string_view ctrl, std::string_view payload_members) {
  return R"({"ctrl":")" + std::string(ctrl) + R"(","payload":{)" + std::string(payload_members) + "}}";
}

using message_reads::read;

TEST(PeerControl, ReadsTheEnvelopeInEitherOrderAndArrayForm) {
  const C ping{C::Ping{1, 2}};
  // Five spellings of one message: tag first, tag last, unknown keys around and inside the
  // payload, the tag as a one-key map holding null, and a two-element array. The unknown key x
  // occurs three times and is still skipped; a repeated ctrl or payload is refused further down.
  for (const char* text :
       {R"({"ctrl":"ping","payload":{"seq":1,"sent_us":2}})", R"({"payload":{"sent_us":2,"seq":1},"ctrl":"ping"})",
        R"({"x":[1,{}],"ctrl":"ping","x":[1,{}],"payload":{"seq":1,"note":[1,2],"sent_us":2},"x":0})",
        R"({"ctrl":{"ping":null},"payload":{"seq":1,"sent_us":2}})", R"(["ping",{"seq":1,"sent_us":2}])"}) {
    EXPECT_EQ(read<C>(text), ping) << text;
  }
  // A variant without fields takes an absent or null payload in object form. The array form must
  // still hold both elements, as the one-element array is refused with "invalid length 1".
  for (const char* text :
       {R"({"ctrl":"request_control_upgrade"})", R"({"payload":null,"ctrl":"request_control_upgrade"})",
        R"(["request_control_upgrade",null])"}) {
    EXPECT_EQ(read<C>(text), C{C::RequestControlUpgrade{}}) << text;
  }
  // The array form applies to the envelope here while the payload stays an object. The three
  // optional fields left out read as nullopt.
  auto auth = read<C>(R"(["auth_result",{"ok":true,"granted_mode":"view"}])");
  EXPECT_EQ(auth, (C{C::AuthResult{true, std::nullopt, SessionMode::View, std::nullopt, std::nullopt}}));
}

TEST(PeerControl, ReadsSetUpPayloadsWithTheirDefaults) {
  // std::get throws if the reader chose another variant, so this line checks the tag as well as
  // fetching the payload.
  auto hello = std::get<C::Hello>(read<C>(msg("hello", kHello)).value);
  // An absent request_trust_pair reads as false and is then written out. Leaving it out is the one
  // way to get the default: an explicit null is refused in the table of faults.
  EXPECT_FALSE(hello.request_trust_pair);
  EXPECT_FALSE(hello.client_label);
  EXPECT_EQ(hello.mode, SessionMode::Terminal);
  // Three optional strings absent: exactly the eight other keys are written.
  EXPECT_EQ(to_json(C{hello}), msg("hello", std::string(kHello) + R"(,"request_trust_pair":false)"));

  // Unlike the optional strings of hello, which are dropped when absent, the absent challenge here
  // is written as null. The two expected texts differ for that reason, and a peer may see either
  // form.
  auto ack = std::get<C::HelloAck>(read<C>(msg("hello_ack", kHelloAck)).value);
  EXPECT_FALSE(ack.spake2_challenge_hex);
  EXPECT_TRUE(ack.displays.empty());
  EXPECT_EQ(to_json(C{ack}), msg("hello_ack", std::string(kHelloAck) + R"(,"spake2_challenge_hex":null)"));

  auto client = std::get<C::Spake2ClientMsg>(read<C>(msg("spake2_client_msg", R"("msg_hex":"ab")")).value);
  EXPECT_FALSE(client.client_confirm_hex);
  EXPECT_EQ(to_json(C{client}), msg("spake2_client_msg", R"("msg_hex":"ab","client_confirm_hex":null)"));

  auto locked = std::get<C::AuthResult>(
      read<C>(msg("auth_result", R"("ok":false,"granted_mode":"control","lockout_secs":300)")).value);
  EXPECT_EQ(locked.lockout_secs, 300u);
  // The largest u64, 2^64 - 1. A reader that passed through a double would round it to 2^64, so
  // equality here shows that the integer path is exact.
  auto max = std::get<C::AuthResult>(
      read<C>(msg("auth_result", R"("ok":false,"granted_mode":"control","lockout_secs":18446744073709551615)")).value);
  EXPECT_EQ(max.lockout_secs, 18446744073709551615u);

  // A UUID in any accepted form is written back in the one form.
  for (const char* id : {"67E5504410B1426F9247BB680E5FE0C8", "67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    // The input puts granted_mode before session_id and the expected text has them the other way
    // round: output follows the writer's fixed order, not the order read. The hexadecimal digits
    // come out in lower case with hyphens.
    auto r = read<C>(msg("auth_result", std::string(R"("ok":true,"granted_mode":"file","session_id":")") + id + "\""));
    EXPECT_EQ(to_json(r), msg("auth_result", R"("ok":true,"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                                             R"("granted_mode":"file","lockout_secs":null,"error":null)"));
  }
  // A key that merely begins with a known name is an unknown key. It must neither overwrite
  // protocol_version with 7 nor count as its duplicate.
  EXPECT_EQ(std::get<C::Hello>(read<C>(msg("hello", std::string(kHello) + R"(,"protocol_version2":7)")).value)
                .protocol_version,
            1);
}

TEST(PeerControl, ReadsInSessionPayloads) {
  // An omitted bitrate reads as nullopt, and the next check shows it written as an explicit null.
  EXPECT_EQ(read<C>(msg("set_quality", R"("preset":"smooth60")")),
            (C{C::SetQuality{QualityPreset::Smooth60, std::nullopt}}));
  EXPECT_EQ(to_json(C{C::SetQuality{QualityPreset::Smooth60, std::nullopt}}),
            msg("set_quality", R"("preset":"smooth60","max_bitrate_kbps":null)"));
  EXPECT_EQ(read<C>(msg("request_keyframe", R"("reason":"initial")")),
            (C{C::RequestKeyframe{KeyframeReason::Initial, std::nullopt}}));
  // The top of the u64 range is a valid frame id; the table of faults holds the value one higher,
  // which is refused.
  EXPECT_EQ(read<C>(msg("request_keyframe", R"("reason":"initial","last_good_frame_id":18446744073709551615)")),
            (C{C::RequestKeyframe{KeyframeReason::Initial, 18446744073709551615u}}));
  // 4294967295 is the largest u32 and is accepted as an ordinary id, with no value reserved at the
  // top. One more is refused below.
  EXPECT_EQ(read<C>(msg("select_display", R"("display_id":4294967295)")), (C{C::SelectDisplay{4294967295u}}));
  // 20000 is accepted, so nothing caps this field at 10000. The refusal of 70000 below comes from
  // the u16 range.
  EXPECT_EQ(read<C>(msg("pong", R"("seq":1,"sent_us":0,"recv_us":250,"loss_pct_x100":20000)")),
            (C{C::Pong{1, 0, 250, 20000}}));
  // The integer 12 is accepted for a float field and becomes 12.0f. The reverse does not hold: 1.0
  // is refused for an integer field.
  EXPECT_EQ(read<C>(msg("path_upgrade_notice", R"("new_path":"p2p_direct","new_rtt_ms":12)")),
            (C{C::PathUpgradeNotice{ConnectionPath::P2pDirect, 12.0f}}));
  EXPECT_EQ(to_json(C{C::Ping{7, 1500000}}), R"({"ctrl":"ping","payload":{"seq":7,"sent_us":1500000}})");
  // A variant without fields is written with no payload key at all, though the reader would also
  // take null.
  EXPECT_EQ(to_json(C{C::RequestControlUpgrade{}}), R"({"ctrl":"request_control_upgrade"})");
  EXPECT_EQ(to_json(C{C::Disconnect{"daemon_shutdown"}}),
            R"({"ctrl":"disconnect","payload":{"reason":"daemon_shutdown"}})");
}

TEST(PeerControl, RefusesWhatBreaksAReadingRule) {
  // A std::string, because a char pointer and a string literal cannot be joined with + in the
  // cases below.
  const std::string hello = kHello;
  // The payload members without `member` (a comma-separated list of "key":value).
  auto without = [](std::string text, std::string_view member) {
    // The quotes are part of the search, so "mode" does not match inside "keymap_mode". The member
    // must be present: with no match, the position passed to erase lies past the end and erase
    // throws.
    auto at = text.find("\"" + std::string(member) + "\"");
    // A member is taken to end at the next comma followed by a quote. That holds for the set-up
    // texts here, but a value such as ["a","b"] would be cut in the middle.
    auto end = text.find(",\"", at + 1);
    // The first member has no comma before it, so the one after it goes instead: removing
    // protocol_version leaves text that starts at "device_id". This needs a second member to
    // follow.
    if (at == 0) return text.substr(end + 1);
    // Erasing from at - 1 takes the comma before the member and keeps the one after it. For "os"
    // the text then runs from "ab" straight to ,"mode"; for the last member it is cut to its end.
    text.erase(at - 1, (end == std::string::npos ? text.size() : end) - (at - 1));
    return text;
  };
  // The fault is a fragment of the expected message, long enough to tell one rule from another. To
  // test a bad value, the good member is first removed with without(); simply appending a second
  // mode reports the duplicate before the unknown variant is noticed. The same goes for ping with
  // seq null and then 1: the repeat is reported, not the null.
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {R"({"ctrl":"request_control_upgrade","payload":{}})",
       "invalid type: map, expected unit variant (null) at `payload`"},
      {R"({"ctrl":"request_control_upgrade","payload":[]})", "invalid type: sequence"},
      {R"(["request_control_upgrade"])", "invalid length 1"},
      {R"({"ctrl":"hello"})", "missing field `payload`"},
      {R"({"payload":{"seq":1,"sent_us":2}})", "missing field `ctrl`"},
      {"{}", "missing field `ctrl`"},
      {"[]", "invalid length 0"},
      {R"({"ctrl":"ping","ctrl":"ping","payload":{"seq":1,"sent_us":2}})", "duplicate field `ctrl`"},
      {R"({"ctrl":"ping","payload":{"seq":1,"sent_us":2},"payload":{"seq":1,"sent_us":2}})",
       "duplicate field `payload`"},
      {msg("Hello", kHello), "unknown variant `Hello`"},
      {msg("hello_ack ", kHelloAck), "unknown variant `hello_ack `"},
      {R"({"ctrl":{"ping":1},"payload":{"seq":1,"sent_us":2}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"ctrl":7,"payload":{"seq":1,"sent_us":2}})", "invalid type: integer `7`"},
      {msg("hello", without(hello, "keymap_mode")), "missing field `keymap_mode` at `payload`"},
      {msg("hello", hello + R"(,"os":"linux")"), "duplicate field `os` at `payload`"},
      {msg("hello", hello + R"(,"mode":"desktop")"), "duplicate field `mode`"},
      {R"({"ctrl":"hello","payload":[1,"x"]})", "invalid type: sequence, expected variant ControlMsg::Hello"},
      {msg("hello", without(hello, "mode") + R"(,"mode":"desktop")"), "unknown variant `desktop`"},
      {msg("hello", without(hello, "os") + R"(,"os":"Windows")"), "unknown variant `Windows`"},
      {msg("hello", hello + R"(,"request_trust_pair":null)"), "invalid type: null, expected a boolean"},
      {msg("hello_ack", without(kHelloAck, "displays")), "missing field `displays`"},
      {msg("hello_ack", std::string(kHelloAck) + R"(,"displays":[{"id":1}])"), "duplicate field `displays`"},
      {msg("spake2_server_msg", R"("msg_hex":"ab")"), "missing field `server_confirm_hex`"},
      {msg("auth_result", R"("ok":false,"granted_mode":"view","lockout_secs":-5)"),
       "invalid value: integer `-5`, expected u64"},
      {msg("auth_result", R"("ok":false,"granted_mode":"view","lockout_secs":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {msg("auth_result", R"("ok":false,"granted_mode":"view","lockout_secs":"300")"),
       "invalid type: string, expected u64"},
      {msg("auth_result", R"("ok":true,"granted_mode":"view","session_id":"not-a-uuid")"), "UUID parsing failed"},
      {msg("auth_result", R"("ok":1,"granted_mode":"view")"), "expected a boolean"},
      {msg("hello", without(hello, "protocol_version") + R"(,"protocol_version":65536)"),
       "invalid value: integer `65536`, expected u16"},
      {msg("hello", without(hello, "protocol_version") + R"(,"protocol_version":-1)"), "expected u16"},
      {msg("hello", without(hello, "protocol_version") + R"(,"protocol_version":1.0)"),
       "floating point `1.0`, expected u16"},
      {msg("hello", without(hello, "protocol_version") + R"(,"protocol_version":1e3)"), "expected u16"},
      {msg("hello", without(hello, "protocol_version") + R"(,"protocol_version":"1")"),
       "invalid type: string, expected u16"},
      {msg("pong", R"("seq":1,"sent_us":2,"recv_us":3)"), "missing field `loss_pct_x100`"},
      {msg("pong", R"("seq":1,"sent_us":2,"recv_us":3,"loss_pct_x100":70000)"), "integer `70000`, expected u16"},
      {msg("select_display", R"("display_id":4294967296)"), "expected u32"},
      {msg("select_display", R"("display_id":-1)"), "expected u32"},
      {msg("select_display", R"("display_id":1.5)"), "expected u32"},
      {msg("select_display", R"("display_id":"1")"), "expected u32"},
      {msg("request_keyframe", R"("reason":"initial","last_good_frame_id":18446744073709551616)"),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {msg("request_keyframe", R"("last_good_frame_id":1)"), "missing field `reason`"},
      {msg("set_privacy_curtain", R"("enabled":1,"lock_remote_input":false)"), "expected a boolean"},
      {msg("set_privacy_curtain", R"("enabled":"true","lock_remote_input":false)"), "expected a boolean"},
      {msg("path_upgrade_notice", R"("new_path":"relay_quic","new_rtt_ms":null)"), "invalid type: null, expected f32"},
      {msg("ping", R"("seq":1,"seq":1,"sent_us":2)"), "duplicate field `seq`"},
      {msg("ping", R"("seq":null,"seq":1,"sent_us":2)"), "duplicate field `seq`"},
      {R"({"ctrl":"ping","payload":[1,2]})", "invalid type: sequence"},
      {R"({"ctrl":"telemetry","payload":null})", "invalid type: null, expected struct TelemetrySnapshot"},
      {R"({"ctrl":"input","payload":{"input_kind":"key"}})", "missing field `data` at `payload`"},
  };
  for (const auto& c : cases) {
    auto r = from_json<C>(c.text);
    // An assertion that stops the test, because the lines after it take the error from the result
    // and there is none if the text was accepted.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Serialization);
    EXPECT_NE(r.error().message().find(c.fault), std::string::npos) << c.text << "\n  got: " << r.error().message();
  }
}

TEST(PeerControl, NonFiniteRoundTripTimeIsWrittenAsNullAndCannotBeRead) {
  // JSON has no NaN, so the writer puts null in its place. The field is not optional and refuses
  // null, which makes such a message writable but unreadable.
  C notice{C::PathUpgradeNotice{ConnectionPath::RelayQuic, std::nanf("")}};
  auto text = to_json(notice);
  EXPECT_EQ(text, R"({"ctrl":"path_upgrade_notice","payload":{"new_path":"relay_quic","new_rtt_ms":null}})");
  EXPECT_FALSE(from_json<C>(text));
}

TEST(PeerControl, EveryVariantRoundTrips) {
  // A variant is covered here when the samples contain it, so a new one needs a sample. Its floats
  // must be finite: a NaN would be written as null and fail to read.
  for (const auto& m : samples::control_messages()) {
    auto text = to_json(m);
    auto back = from_json<C>(text);
    ASSERT_TRUE(back) << text << "\n" << back.error().message();
    EXPECT_EQ(back.value(), m) << text;
  }
}

TEST(PeerControl, DiagnosticsNameTheVariantAndHideConfirmationsAndTags) {
  EXPECT_EQ(diagnostic(C{C::Ping{7, 1500000}}), "Ping { seq: 7, sent_us: 1500000 }");
  EXPECT_EQ(diagnostic(C{C::RequestControlUpgrade{}}), "RequestControlUpgrade");
  // A variant that wraps another type prints the inner value in parentheses, without field names.
  EXPECT_EQ(diagnostic(C{C::Input{InputEvent{InputEvent::SendSas{}}}}), "Input(SendSas)");
  // Quotes and line breaks in the error text are escaped, so the text cannot end its own quotation
  // or start a new line in a log.
  EXPECT_EQ(diagnostic(C{C::AuthResult{false, std::nullopt, SessionMode::View, 300, "locked \"out\"\n"}}),
            "AuthResult { ok: false, session_id: None, granted_mode: View, lockout_secs: Some(300), "
            "error: Some(\"locked \\\"out\\\"\\n\") }");
  // The samples are joined into one text so that the search for hidden values covers every variant
  // in them, not just the ones known to carry such a value.
  std::string all;
  for (const auto& m : samples::control_messages()) all += diagnostic(m) + "\n";
  EXPECT_NE(all.find("Hello { protocol_version: 1, device_id: DeviceId(\"785628869\")"), std::string::npos) << all;
  EXPECT_NE(all.find("Telemetry(TelemetrySnapshot { session_id: "), std::string::npos) << all;
  EXPECT_NE(all.find("Input(Mouse(Pinch { magnification: 1e+300 }))"), std::string::npos) << all;
  // The samples' lookup tag is 64 'b's and the confirmations 64 'f's and '2's.
  for (const std::string& secret : {std::string(64, 'b'), std::string(64, 'f'), std::string(64, '2')}) {
    // This search proves something only while the samples really hold these runs of characters.
    // Change the two together, or it passes without testing anything.
    EXPECT_EQ(all.find(secret), std::string::npos) << all;
  }
  // A hidden value that is present prints as <redacted> without Some(...), while an absent one
  // prints as None. A reader of the log can still tell whether the confirmation was sent.
  EXPECT_NE(all.find("blind_lookup_tag_hex: <redacted>"), std::string::npos);
  EXPECT_NE(all.find("client_confirm_hex: <redacted>"), std::string::npos);
  EXPECT_NE(all.find("client_confirm_hex: None"), std::string::npos);
}

}  // namespace
}  // namespace quarrin::peer
