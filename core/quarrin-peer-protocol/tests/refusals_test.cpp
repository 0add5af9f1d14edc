// Every reader refuses the same kinds of broken input, each with the serialization error naming
// the fault: a repeated field, an integer written as a fraction or with an exponent, a negative
// or out-of-range number for an unsigned field, nesting past 127 levels, trailing bytes, an
// unknown tag and a missing required field.
#include <gtest/gtest.h>

#include <functional>

#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/signaling.hpp"
#include "quarrin/peer/wire.hpp"

namespace quarrin::peer {
namespace {

struct Reader {
  const char* name;
  std::function<std::optional<ProtocolError>(std::string_view)> read;
  std::string base;        // a valid object
  std::string int_member;  // an unsigned member of it, "key":value
  std::string over_range;  // one past that field's range
  std::string tag_member;  // its tag member, or "" for an untagged record
  std::string required;    // a required member, with the comma before it
};

template <class T>
std::function<std::optional<ProtocolError>(std::string_view)> reader() {
  return [](std::string_view text) -> std::optional<ProtocolError> {
    auto r = from_json<T>(text);
    if (r) return std::nullopt;
    return r.error();
  };
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  auto at = text.find(what);
  EXPECT_NE(at, std::string::npos) << what << " in " << text;
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

std::string key_of(const std::string& member) { return member.substr(0, member.find(':')); }

const std::string kQuotedId = R"("67e55044-10b1-426f-9247-bb680e5fe0c8")";
const std::string kPty = R"({"kind":"resize","term_id":)" + kQuotedId + R"(,"cols":80,"rows":24})";

const Reader kReaders[] = {
    {"channel envelope", reader<WireMessage>(), R"({"ch":"pty","body":)" + kPty + "}", R"("cols":80)", "65536",
     R"("ch":"pty")", R"(,"body":)" + kPty},
    {"control", reader<ControlMsg>(),
     R"({"ctrl":"pong","payload":{"seq":1,"sent_us":2,"recv_us":3,"loss_pct_x100":4}})", R"("loss_pct_x100":4)",
     "65536", R"("ctrl":"pong")", R"(,"recv_us":3)"},
    {"input event", reader<InputEvent>(),
     R"({"input_kind":"mouse","data":{"kind":"move_absolute","display_id":1,"norm_x":0.5,"norm_y":0.5}})",
     R"("display_id":1)", "4294967296", R"("kind":"move_absolute")", R"(,"norm_y":0.5)"},
    {"signalling", reader<SignalingMsg>(),
     R"({"kind":"challenge_required","cookie_hex":"c","expires_in_secs":30,"pow_bits":8})", R"("pow_bits":8)", "256",
     R"("kind":"challenge_required")", R"(,"expires_in_secs":30)"},
    {"peer bundle", reader<BlindPeerBundle>(),
     R"({"device_id":"1","pubkey_hex":"p","os":"linux","hostname":"h","candidates":[{"addr":"192.0.2.1:1","kind":"lan","priority":5}],"nat_type":"unknown"})",
     R"("priority":5)", "4294967296", R"("kind":"lan")", R"(,"hostname":"h")"},
    {"remote terminal", reader<PtyMsg>(), kPty, R"("cols":80)", "65536", R"("kind":"resize")", R"(,"rows":24)"},
    {"remote files", reader<FileTransferMsg>(), R"({"kind":"list_dir","req_id":3,"path":"/tmp"})", R"("req_id":3)",
     "18446744073709551616", R"("kind":"list_dir")", R"(,"path":"/tmp")"},
    {"tunnels", reader<PortForwardMsg>(),
     R"({"kind":"open_tunnel","tunnel_id":)" + kQuotedId + R"(,"proto":"tcp","target_host":"h","target_port":22})",
     R"("target_port":22)", "65536", R"("kind":"open_tunnel")", R"(,"target_host":"h")"},
    {"clipboard", reader<ClipboardMsg>(),
     R"({"kind":"image_offer","seq":1,"mime":"image/png","byte_len":2,"blake3_hex":""})", R"("byte_len":2)",
     "18446744073709551616", R"("kind":"image_offer")", R"(,"mime":"image/png")"},
    {"cursor", reader<CursorPacket>(),
     R"({"cursor_id":1,"visible":true,"norm_x":0,"norm_y":0,"hotspot_x":0,"hotspot_y":0,"width":2,"height":2,"rgba_data":null})",
     R"("width":2)", "65536", "", R"(,"visible":true)"},
    {"video metadata", reader<VideoFrameMeta>(),
     R"({"frame_id":1,"capture_ts_us":2,"display_id":3,"width":4,"height":5,"codec":"h264","pixel_format":"nv12","is_keyframe":true,"is_ltr_reference":false,"reference_frame_id":null,"dirty_rects":[]})",
     R"("display_id":3)", "4294967296", R"("codec":"h264")", R"(,"dirty_rects":[])"},
    {"audio metadata", reader<AudioFrameMeta>(),
     R"({"seq":1,"timestamp_us":2,"sample_rate":48000,"channels":2,"dtx_silence":false})", R"("channels":2)", "256", "",
     R"(,"sample_rate":48000)"},
    {"display", reader<DisplayInfo>(),
     R"({"id":1,"name":"n","origin_x":0,"origin_y":0,"width":1,"height":1,"scale_factor":1,"refresh_hz":60,"is_primary":true,"is_virtual":false})",
     R"("refresh_hz":60)", "4294967296", "", R"(,"is_virtual":false)"},
};

TEST(PeerRefusals, EveryReaderRefusesTheSameFaults) {
  for (const auto& r : kReaders) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.read(r.base)) << r.read(r.base)->message();
    const std::string key = key_of(r.int_member);
    struct Case {
      std::string text;
      std::string fault;
    } cases[] = {
        {replaced(r.base, r.int_member, r.int_member + "," + r.int_member),
         "duplicate field `" + key.substr(1, key.size() - 2) + "`"},
        {replaced(r.base, r.int_member, key + ":1.0"), "invalid type: floating point `1.0`"},
        {replaced(r.base, r.int_member, key + ":1e3"), "invalid type: floating point `1000.0`"},
        {replaced(r.base, r.int_member, key + ":-1"), "invalid value: integer `-1`"},
        {replaced(r.base, r.int_member, key + ":" + r.over_range), "invalid value: integer `" + r.over_range + "`"},
        {r.base.substr(0, r.base.size() - 1) + R"(,"deep":)" + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit"},
        {r.base + " x", "syntax error"},
        {r.base + "\n{}", "syntax error"},
        {replaced(r.base, r.required, ""),
         "missing field `" + key_of(r.required.substr(1)).substr(1, key_of(r.required.substr(1)).size() - 2) + "`"},
    };
    for (const auto& c : cases) {
      auto error = r.read(c.text);
      ASSERT_TRUE(error) << c.text;
      EXPECT_EQ(error->kind(), ProtocolError::Kind::Serialization);
      EXPECT_EQ(error->message().rfind("serialization error: ", 0), 0u) << error->message();
      EXPECT_NE(error->message().find(c.fault), std::string::npos) << c.text << "\n  got: " << error->message();
    }
    if (!r.tag_member.empty()) {
      auto error = r.read(replaced(r.base, r.tag_member, key_of(r.tag_member) + R"(:"nope")"));
      ASSERT_TRUE(error);
      EXPECT_NE(error->message().find("unknown variant `nope`"), std::string::npos) << error->message();
    }
    // One level less deep is still read.
    EXPECT_FALSE(r.read(r.base.substr(0, r.base.size() - 1) + R"(,"deep":)" + std::string(126, '[') +
                        std::string(126, ']') + "}"));
  }
}

}  // namespace
}  // namespace quarrin::peer
