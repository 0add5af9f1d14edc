// Media records (video, audio, cursor, displays, telemetry) and input events.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarrin/peer/codec.hpp"
#include "quarrin/peer/input.hpp"
#include "quarrin/peer/media.hpp"
#include "samples.hpp"
#include "reading.hpp"

namespace quarrin::peer {
namespace {

using message_reads::read;

// Gives the reader's message, or "(accepted)" if the text was read. A search for an expected fault
// in that marker finds nothing, so text accepted by mistake fails the check and shows why in the
// output.
template <class T>
std::string fault(const std::string& text) {
  auto r = from_json<T>(text);
  return r ? "(accepted)" : r.error().message();
}

// The nine required fields, in the writer's order and without braces. The two remaining ones,
// reference_frame_id and dirty_rects, are added by each test as it needs them, after these, where
// the writer also puts them.
const std::string kVideoFields =
    R"("frame_id":1,"capture_ts_us":2,"display_id":3,"width":4,"height":5,"codec":"h264","pixel_format":"nv12",)"
    R"("is_keyframe":true,"is_ltr_reference":false)";

TEST(PeerMedia, VideoMetadataWritesEveryKeyAndReadsBothForms) {
  // The unknown key holds a nested object, so skipping it means passing over a whole value and not
  // just a number or string.
  auto meta = read<VideoFrameMeta>("{" + kVideoFields + R"(,"dirty_rects":[],"extra":{"a":[1,2]}})");
  EXPECT_FALSE(meta.reference_frame_id);
  EXPECT_EQ(to_json(meta), "{" + kVideoFields + R"(,"reference_frame_id":null,"dirty_rects":[]})");
  // In array form the position names the field, so all eleven elements must be there and an absent
  // reference is spelled null. The object form may simply leave that key out.
  EXPECT_EQ(read<VideoFrameMeta>(R"([1,2,3,4,5,"h264","nv12",true,false,null,[]])"), meta);
  // The forms may be mixed: an object whose rectangles are arrays in the order x, y, width,
  // height. The key codec2 is unknown and does not touch codec.
  EXPECT_EQ(read<VideoFrameMeta>("{" + kVideoFields + R"(,"codec2":1,"dirty_rects":[[1,2,3,4]]})").dirty_rects[0],
            (DirtyRect{1, 2, 3, 4}));
  EXPECT_EQ(to_json(DirtyRect{1, 2, 3, 4}), R"({"x":1,"y":2,"width":3,"height":4})");
  // Takes the codec as JSON text and not as a plain name, so that a case can pass a quoted string
  // or a map.
  auto with_codec = [](const char* codec) {
    return R"({"frame_id":1,"capture_ts_us":2,"display_id":3,"width":4,"height":5,"codec":)" + std::string(codec) +
           R"(,"pixel_format":"nv12","is_keyframe":true,"is_ltr_reference":false,"dirty_rects":[]})";
  };
  // An enum value may also be written as a map with its name as the single key and null as the
  // value. Two keys are refused in the table below.
  EXPECT_EQ(read<VideoFrameMeta>(with_codec(R"({"h264":null})")).codec, CodecKind::H264);

  // Arrays are refused at 10 and at 12 elements alike: nothing is defaulted at the end and nothing
  // extra is skipped, unlike unknown keys in an object. Where the fault lies inside a list, the
  // message carries the index, as in dirty_rects[0].
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {R"({"capture_ts_us":2})", "missing field `frame_id`"},
      {"{" + kVideoFields + R"(,"dirty_rects":[{"x":1,"y":2,"width":3}]})",
       "missing field `height` at `dirty_rects[0]`"},
      {R"([1,2,3,4,5,"h264","nv12",true,false,null])",
       "invalid length 10, expected struct VideoFrameMeta with 11 elements"},
      {R"([1,2,3,4,5,"h264","nv12",true,false,null,[],1])", "invalid length 12"},
      {with_codec(R"("H264")"), "unknown variant `H264`, expected one of `hevc`, `h264`, `av1`, `tovantile`"},
      {with_codec(R"({"h264":null,"av1":null})"), "map with a single key"},
      {"\"meta\"", "invalid type: string, expected struct VideoFrameMeta"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(fault<VideoFrameMeta>(c.text).find(c.fault), std::string::npos)
        << c.text << "\n  got: " << fault<VideoFrameMeta>(c.text);
  }
}

TEST(PeerMedia, AudioAndCursorRecords) {
  EXPECT_EQ(to_json(samples::audio().meta),
            R"({"seq":9,"timestamp_us":123456,"sample_rate":48000,"channels":2,"dtx_silence":true})");
  // 256 is one more than a u8 holds. It is refused with its value in the message, not wrapped
  // round to 0.
  EXPECT_NE(fault<AudioFrameMeta>(R"({"seq":1,"timestamp_us":2,"sample_rate":3,"channels":256,"dtx_silence":false})")
                .find("integer `256`, expected u8"),
            std::string::npos);
  // A boolean without a default is required: leaving it out is an error, not false.
  EXPECT_NE(fault<AudioFrameMeta>(R"({"seq":1,"timestamp_us":2,"sample_rate":3,"channels":2})")
                .find("missing field `dtx_silence`"),
            std::string::npos);

  const std::string cursor =
      R"("cursor_id":1,"visible":true,"norm_x":1,"norm_y":0.5,"hotspot_x":0,"hotspot_y":0,"width":2,"height":2)";
  // "norm_x":1 (an integer) reads as 1.0 and is written as a float.
  const std::string written =
      R"("cursor_id":1,"visible":true,"norm_x":1.0,"norm_y":0.5,"hotspot_x":0,"hotspot_y":0,"width":2,"height":2)";
  // No rgba_data key at all reads as an absent value, which is written back as null.
  auto no_pixels = read<CursorPacket>("{" + cursor + "}");
  EXPECT_FALSE(no_pixels.rgba_data);
  EXPECT_EQ(no_pixels.norm_x, 1.0f);
  EXPECT_EQ(to_json(no_pixels), "{" + written + R"(,"rgba_data":null})");
  // An empty list is a different state from an absent one. Both survive a round trip, so code that
  // uses the packet must not treat a present value as proof that there are pixels.
  auto empty_pixels = read<CursorPacket>("{" + cursor + R"(,"rgba_data":[]})");
  ASSERT_TRUE(empty_pixels.rgba_data);
  EXPECT_TRUE(empty_pixels.rgba_data->empty());
  EXPECT_EQ(to_json(empty_pixels), "{" + written + R"(,"rgba_data":[]})");

  // Beyond the float range is an infinity, written back as null and then unreadable.
  auto huge = read<CursorPacket>(R"({"cursor_id":1,"visible":true,"norm_x":1e300,"norm_y":-1e39,"hotspot_x":0,)"
                                 R"("hotspot_y":0,"width":2,"height":2})");
  EXPECT_TRUE(std::isinf(huge.norm_x) && huge.norm_x > 0);
  EXPECT_TRUE(std::isinf(huge.norm_y) && huge.norm_y < 0);
  // The largest float in its short decimal form must come back as exactly that value and not tip
  // over into infinity.
  EXPECT_EQ(read<CursorPacket>(R"({"cursor_id":1,"visible":true,"norm_x":3.4028235e38,"norm_y":0,)"
                               R"("hotspot_x":0,"hotspot_y":0,"width":2,"height":2})")
                .norm_x,
            std::numeric_limits<float>::max());
  // A copy with one coordinate changed, so that null in norm_x is the one thing that can make the
  // text unreadable. Infinity and NaN share the same fate: written as null, then refused.
  auto nan = no_pixels;
  nan.norm_x = std::nanf("");
  EXPECT_NE(to_json(nan).find(R"("norm_x":null)"), std::string::npos);
  EXPECT_FALSE(from_json<CursorPacket>(to_json(nan)));
  EXPECT_FALSE(from_json<CursorPacket>(to_json(huge)));

  // In turn: no visible key, a width one past u16, a negative hotspot, an id written as a
  // fraction, and an array of eight elements. The loop checks only that reading fails, so each
  // text must contain a single fault; with two, one of the rules could stop working unnoticed.
  for (
      const char* bad :
      {R"({"cursor_id":1,"norm_x":1,"norm_y":0.5,"hotspot_x":0,"hotspot_y":0,"width":2,"height":2})",
       R"({"cursor_id":1,"visible":true,"norm_x":1,"norm_y":0.5,"hotspot_x":0,"hotspot_y":0,"width":65536,"height":2})",
       R"({"cursor_id":1,"visible":true,"norm_x":1,"norm_y":0.5,"hotspot_x":-1,"hotspot_y":0,"width":2,"height":2})",
       R"({"cursor_id":1.0,"visible":true,"norm_x":1,"norm_y":0.5,"hotspot_x":0,"hotspot_y":0,"width":2,"height":2})",
       R"([1,true,1,0.5,0,0,2,2])"}) {
    EXPECT_FALSE(from_json<CursorPacket>(bad)) << bad;
  }
  // The counterpart of the last refused text: the same array passes once null stands in the ninth
  // place for the pixels.
  EXPECT_TRUE(from_json<CursorPacket>(R"([1,true,1,0.5,0,0,2,2,null])"));
  for (const auto& c : samples::cursor_packets()) EXPECT_EQ(read<CursorPacket>(to_json(c)), c);
}

TEST(PeerMedia, DisplaysAndTelemetry) {
  // The origin is signed, as a display may lie to the left of the one at zero, while width and
  // height are not. The whole number 2 is accepted for the float scale_factor.
  const std::string display = R"("id":1,"name":"","origin_x":-1920,"origin_y":0,"width":1920,"height":1080,)"
                              R"("scale_factor":2,"refresh_hz":60,"is_primary":true)";
  auto d = read<DisplayInfo>("{" + display + R"(,"is_virtual":false})");
  EXPECT_EQ(d.origin_x, -1920);
  EXPECT_EQ(d.scale_factor, 2.0f);
  EXPECT_NE(fault<DisplayInfo>("{" + display + "}").find("missing field `is_virtual`"), std::string::npos);
  // refresh_hz is a whole number, so a rate of 59.94 is refused and not rounded. In the next line
  // the negative value stands in the place of width.
  EXPECT_NE(fault<DisplayInfo>(R"([1,"",0,0,1,1,1.5,59.94,true,false])").find("expected u32"), std::string::npos);
  EXPECT_NE(fault<DisplayInfo>(R"([1,"",0,0,-1,1,1.5,60,true,false])").find("expected u32"), std::string::npos);
  EXPECT_NE(fault<DisplayInfo>(R"([1,"",0,0,1,1,1.5,60,true])").find("with 10 elements"), std::string::npos);

  // Fields not set here keep their initial values, and the expected text below lists them, from
  // path offline to pixel format rgba8. Changing a default in the struct changes that text.
  TelemetrySnapshot t;
  t.session_id = *Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  t.rtt_ms = std::nanf("");
  // Eight hours ahead of UTC: 03:04:05 on 2 January is 19:04:05 on 1 January. The offset is
  // applied on parsing and the time is written with Z, so the original offset is lost.
  t.timestamp = *UtcTime::parse_rfc3339("2025-01-02T03:04:05+08:00");
  auto text = to_json(t);
  EXPECT_EQ(text,
            R"({"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","path":"offline","rtt_ms":null,"jitter_ms":0.0,)"
            R"("packet_loss_pct":0.0,"fec_redundancy_pct":0.0,"fec_recovered_packets":0,"codec":"hevc",)"
            R"("pixel_format":"rgba8","fps":0.0,"bitrate_kbps":0,"is_idle_static":false,"peer_fingerprint":"",)"
            R"("upgraded_from_relay":false,"timestamp":"2025-01-01T19:04:05Z"})");
  EXPECT_FALSE(from_json<TelemetrySnapshot>(text));
  // The NaN has to go before the round trip: it would be written as null and refused, and even in
  // memory a NaN never equals itself.
  t.rtt_ms = 1;
  auto back = read<TelemetrySnapshot>(to_json(t));
  EXPECT_EQ(back, t);
  const std::string array =
      R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","via_tovan_proxy",1,2,3,4,5,"av1","p010",30,100,false,"fp",true,)"
      R"("2025-01-01T19:04:05.001500Z"])";
  // The fraction .001500 is 1500 microseconds, so 1500000 nanoseconds.
  EXPECT_EQ(read<TelemetrySnapshot>(array).timestamp.nanos, 1500000u);
  // Cuts at the last comma and closes the array again, which drops the timestamp and leaves 14
  // elements. This relies on the timestamp being last and containing no comma.
  EXPECT_NE(fault<TelemetrySnapshot>(array.substr(0, array.rfind(',')) + "]").find("with 15 elements"),
            std::string::npos);
  std::string relay = array;
  // 15 is the length of the replaced name without its quotes, which stay in place. The count must
  // follow if the name changes, or the text breaks as JSON and fails for another reason.
  relay.replace(relay.find("via_tovan_proxy"), 15, "relay");
  EXPECT_NE(fault<TelemetrySnapshot>(relay).find("unknown variant `relay`"), std::string::npos);
  std::string bad_time = array;
  // 27 characters, again inside the quotes, so the value is still a string but not a time. The
  // message names the field although the array form has no keys.
  bad_time.replace(bad_time.find("2025-01-01T19:04:05.001500Z"), 27, "yesterday");
  EXPECT_NE(fault<TelemetrySnapshot>(bad_time).find("at `timestamp`"), std::string::npos)
      << fault<TelemetrySnapshot>(bad_time);
  std::string number_time = array;
  // 29 characters this time, because the quotes go too and a bare number is left. A count of
  // seconds is not accepted as a time.
  number_time.replace(number_time.find("\"2025-01-01T19:04:05.001500Z\""), 29, "1735787045");
  EXPECT_NE(fault<TelemetrySnapshot>(number_time).find("expected an RFC 3339 formatted date and time string"),
            std::string::npos);
}

TEST(PeerInput, WritesAndReadsInputEvents) {
  EXPECT_EQ(to_json(InputEvent{InputEvent::SendSas{}}), R"({"input_kind":"send_sas"})");
  // A unit event follows the same rules as the control envelope: data absent or null, in either
  // order, or both elements of the array.
  for (const char* text : {R"({"input_kind":"send_sas"})", R"({"input_kind":"send_sas","data":null})",
                           R"({"data":null,"input_kind":"send_sas"})", R"(["send_sas",null])"}) {
    EXPECT_EQ(read<InputEvent>(text), InputEvent{InputEvent::SendSas{}}) << text;
  }
  // No text, and meta as the last of the four modifiers. The expected string shows an absent text
  // written as null.
  KeyEvent key{"KeyA", std::nullopt, true, false, {false, false, false, true}};
  const std::string key_text = R"({"input_kind":"key","data":{"code":"KeyA","text":null,"pressed":true,"repeat":false,)"
                               R"("modifiers":{"shift":false,"ctrl":false,"alt":false,"meta":true}}})";
  EXPECT_EQ(to_json(InputEvent{key}), key_text);
  // Here data comes before the tag that says what it is, so the reader cannot depend on seeing
  // input_kind first. The modifiers are given as an array and the absent text reads as nullopt.
  EXPECT_EQ(
      read<InputEvent>(
          R"({"data":{"modifiers":[false,false,false,true],"repeat":false,"pressed":true,"code":"KeyA"},"input_kind":"key"})"),
      InputEvent{key});
  // For mouse events the tag kind sits among the fields themselves, not beside a separate data
  // object, and may stand between them. Whole numbers are accepted for the double offsets.
  EXPECT_EQ(read<InputEvent>(R"({"input_kind":"mouse","data":{"dy":0,"kind":"move_relative","dx":3}})"),
            (InputEvent{MouseEvent{MouseEvent::MoveRelative{3.0, 0}}}));
  // In array form the first element is the kind and the rest are that kind's fields in order.
  EXPECT_EQ(read<InputEvent>(R"(["mouse",["button","forward",true]])"),
            (InputEvent{MouseEvent{MouseEvent::Button{MouseButton::Forward, true}}}));
  // The x is not a field of wheel and is skipped like any unknown key.
  EXPECT_EQ(read<InputEvent>(
                R"({"input_kind":"mouse","data":{"kind":"wheel","delta_x":1,"delta_y":2,"precise":false,"x":1}})"),
            (InputEvent{MouseEvent{MouseEvent::Wheel{1, 2, false}}}));
  EXPECT_EQ(read<InputEvent>(
                R"({"input_kind":"mouse","data":{"kind":"move_absolute","display_id":1,"norm_x":0.5,"norm_y":0.25}})"),
            (InputEvent{MouseEvent{MouseEvent::MoveAbsolute{1, 0.5, 0.25}}}));

  // Most cases break one rule at one depth, and the path in the message follows it down, as in
  // data.modifiers. The array ["pinch"] reports length 0 and not 1 because the kind is taken off
  // before the fields are counted. With data given twice, the repeat is reported although {} would
  // not make a valid key event either.
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {R"({"input_kind":"send_sas","data":{}})", "invalid type: map, expected unit variant (null) at `data`"},
      {R"({"input_kind":"key"})", "missing field `data`"},
      {R"({"data":{}})", "missing field `input_kind`"},
      {R"({"input_kind":"key","data":{},"data":{}})", "duplicate field `data`"},
      {R"({"input_kind":"key","input_kind":"key","data":{}})", "duplicate field `input_kind`"},
      {R"({"input_kind":"Key","data":{}})", "unknown variant `Key`"},
      {R"(["send_sas"])", "invalid length 1"},
      {R"({"input_kind":"key","data":{"code":"a","pressed":true,"repeat":false}})",
       "missing field `modifiers` at `data`"},
      {R"({"input_kind":"key","data":{"code":"a","pressed":true,"modifiers":{"shift":false,"ctrl":false,"alt":false,"meta":false}}})",
       "missing field `repeat`"},
      {R"({"input_kind":"key","data":{"code":"a","pressed":true,"repeat":false,"modifiers":{"shift":false,"ctrl":false,"alt":false}}})",
       "missing field `meta` at `data.modifiers`"},
      {R"({"input_kind":"mouse","data":{"kind":"move_absolute","display_id":1.5,"norm_x":0,"norm_y":0}})",
       "expected u32"},
      {R"({"input_kind":"mouse","data":{"kind":"move_absolute","display_id":-1,"norm_x":0,"norm_y":0}})",
       "expected u32"},
      {R"({"input_kind":"mouse","data":{"kind":"move_absolute","display_id":4294967296,"norm_x":0,"norm_y":0}})",
       "expected u32"},
      {R"({"input_kind":"mouse","data":{"kind":"move_absolute","display_id":1,"norm_x":null,"norm_y":0}})",
       "invalid type: null, expected f64"},
      {R"({"input_kind":"mouse","data":{"kind":"button","button":"Left","pressed":true}})", "unknown variant `Left`"},
      {R"({"input_kind":"mouse","data":{"kind":"wheel","delta_x":1,"delta_y":2}})", "missing field `precise`"},
      {R"({"input_kind":"mouse","data":["pinch"]})", "invalid length 0"},
  };
  for (const auto& c : cases) {
    auto got = fault<InputEvent>(c.text);
    EXPECT_NE(got.find(c.fault), std::string::npos) << c.text << "\n  got: " << got;
  }

  // A non-finite coordinate is written as null and cannot be read back.
  InputEvent inf{MouseEvent{MouseEvent::MoveAbsolute{1, std::numeric_limits<double>::infinity(), 0.5}}};
  EXPECT_EQ(to_json(inf),
            R"({"input_kind":"mouse","data":{"kind":"move_absolute","display_id":1,"norm_x":null,"norm_y":0.5}})");
  EXPECT_FALSE(from_json<InputEvent>(to_json(inf)));
  // Needs finite samples for the same reason; the text is printed on failure to show which event
  // differed.
  for (const auto& e : samples::input_events()) EXPECT_EQ(read<InputEvent>(to_json(e)), e) << to_json(e);
}

}  // namespace
}  // namespace quarrin::peer
