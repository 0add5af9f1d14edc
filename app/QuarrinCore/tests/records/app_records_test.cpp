// The application's own records: RDP settings and session reports, terminal themes, the split
// tree, the session-id space and what the views derive from a port-forward rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarrin/app/records/port_forward.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/records/rdp_session.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/records/terminal_theme.hpp"
#include "quarrin/base/json.hpp"

namespace qj = quarrin::json;
using namespace quarrin::app;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gives the message of a failed read, or "(read)" if the text was accepted after all, so a missing
// error shows up as a plain mismatch. Only JSON errors are caught; any other exception ends the
// test.
template <class R>
std::string read_error(const std::string& in) {
  try {
    (void)read<R>(qj::parse_strict(in));
  } catch (const qj::Error& e) {
    return e.what();
  }
  return "(read)";
}

// ---- RDP settings ---------------------------------------------------------------------------

RdpConfig from_extra(const std::string& extra) { return RdpConfig::from_host_extra(qj::parse_strict(extra)); }

// Settings that cannot be read fall back as a whole and are never taken in part. The faulty
// objects also hold a good width or domain, so a reader that kept the good members would differ
// from the defaults and be caught.
TEST(RdpSettings, UnreadableSettingsGiveTheDefaults) {
  for (const char* extra :
       {"null", R"("rdp")", "{}", R"({"brisle":{}})", R"({"rdp":null})", R"({"rdp":"x"})", R"({"rdp":5})",
        R"({"rdp":{}})",
        // One bad member discards the whole object.
        R"({"rdp":{"width":1000,"security_mode":"NLA"}})", R"({"rdp":{"domain":"d","resolution_mode":"auto"}})",
        R"({"rdp":{"domain":"d","gateway_port":70000}})", R"({"rdp":{"domain":"d","preconnection_id":-1}})",
        R"({"rdp":{"domain":"d","enable_gfx":"yes"}})"}) {
    EXPECT_EQ(from_extra(extra), RdpConfig{}) << extra;
  }
  const RdpConfig defaults;
  EXPECT_EQ(defaults.width, 1440);
  EXPECT_EQ(defaults.height, 900);
  EXPECT_TRUE(defaults.enable_gfx && defaults.enable_clipboard && !defaults.enable_audio && !defaults.ignore_cert);
}

// A number outside its range is pulled to the nearest limit and does not discard the settings:
// width 320 to 7680, height 240 to 4320, scale 100 to 500. A colour depth is not pulled to a
// neighbour: 16, 24 and 32 stay, and anything else, such as 15, becomes 32.
TEST(RdpSettings, ClampsAndNormalisesWhatItReads) {
  struct Case {
    std::string rdp;
    std::int64_t width, height, scale, depth;
  };
  const std::vector<Case> cases{
      {R"({"width":100})", 320, 900, 100, 32},
      {R"({"width":99999,"height":0})", 7680, 240, 100, 32},
      {R"({"height":99999,"scale_percent":50})", 1440, 4320, 100, 32},
      {R"({"scale_percent":800,"color_depth":24})", 1440, 900, 500, 24},
      {R"({"color_depth":16})", 1440, 900, 100, 16},
      {R"({"color_depth":15})", 1440, 900, 100, 32},
      {R"({"color_depth":8,"width":-5})", 320, 900, 100, 32},
      {R"({"width":null,"color_depth":null})", 1440, 900, 100, 32},
  };
  for (const auto& c : cases) {
    RdpConfig config = from_extra(R"({"rdp":)" + c.rdp + "}");
    EXPECT_EQ(config.width, c.width) << c.rdp;
    EXPECT_EQ(config.height, c.height) << c.rdp;
    EXPECT_EQ(config.scale_percent, c.scale) << c.rdp;
    EXPECT_EQ(config.color_depth, c.depth) << c.rdp;
  }
  // A null member counts as absent and takes its default, whether that is true, false or a named
  // mode; it does not spoil the object the way a wrong type does.
  RdpConfig nulls = from_extra(R"({"rdp":{"enable_gfx":null,"enable_audio":null,"security_mode":null}})");
  EXPECT_TRUE(nulls.enable_gfx);
  EXPECT_FALSE(nulls.enable_audio);
  EXPECT_EQ(nulls.security_mode, RdpSecurityMode::Auto);
  EXPECT_EQ(RdpConfig::normalize_color_depth(0), 32);
  EXPECT_EQ(RdpConfig::normalize_color_depth(33), 32);
  // Any whole percentage within the range is kept, without rounding to steps.
  EXPECT_EQ(RdpConfig::clamp_scale_percent(101), 101);
}

// Two written forms are compared here. The host form is clamped, drops empty texts and leaves the
// access token out; the record's own form writes exactly what the record holds.
TEST(RdpSettings, HostFormLeavesOutEmptyTextsAndTheAccessToken) {
  RdpConfig config{.domain = "", .gateway_port = 0, .gateway_access_token = quarrin::SecretString("tok")};
  config.width = 100;  // assigned after construction: clamped on the way out
  config.trusted_cert_sha256 = "AA:BB";
  config.alternate_shell = "";
  // Zero is a value and not an empty text, so both this id and the gateway port of 0 appear in the
  // host form.
  config.preconnection_id = 0;
  JsonValue value = config.to_extra_value();
  EXPECT_EQ(qj::dump(value),
            R"({"color_depth":32,"enable_audio":false,"enable_clipboard":true,"enable_gfx":true,"gateway_port":0,)"
            R"("height":900,"ignore_cert":false,"keyboard_mapping":"mac_friendly","preconnection_id":0,)"
            R"("resolution_mode":"dynamic_fit","scale_percent":100,"security_mode":"auto",)"
            R"("trusted_cert_sha256":"AA:BB","width":320})");

  // Writing into a host keeps the other members of `extra`; a non-object starts over.
  JsonValue extra = qj::parse_strict(R"({"brisle":{"device_id":"1"},"rdp":{"width":1}})");
  // The old "rdp" member is replaced and not merged, while its neighbour "brisle" has to survive,
  // because other settings of the host live in the same object.
  set_rdp_config(extra, config);
  EXPECT_EQ(extra["brisle"]["device_id"], "1");
  EXPECT_FALSE(extra["rdp"].contains("gateway_access_token"));
  JsonValue not_object = 5;
  set_rdp_config(not_object, RdpConfig{});
  EXPECT_TRUE(not_object.is_object());

  // Read back from the host: the same settings, empty texts absent, no token.
  RdpConfig back = rdp_config(HostItem{.extra = extra});
  // Normalising clamps the width from 100 to 320 but does not remove empty texts or the token, so
  // those are reset by hand to match what the host form loses.
  RdpConfig expected = config.normalized();
  expected.domain.reset();
  expected.alternate_shell.reset();
  expected.gateway_access_token.reset();
  EXPECT_EQ(back, expected);

  // The record's own form writes what it holds, unclamped, token included.
  JsonValue own = write(config);
  // Still 100, so writing the host form above clamped a copy and left the record alone.
  EXPECT_EQ(own["width"], 100);
  EXPECT_EQ(own["domain"], "");
  EXPECT_EQ(own["gateway_access_token"], "tok");
  EXPECT_FALSE(own.contains("pcb"));
  // Clamping happens again on the way in: the stored 100 comes back as 320, while the empty domain
  // and the token survive.
  EXPECT_EQ(read<RdpConfig>(own), config.normalized());
}

// Two filters for settings that leave their place. Both drop the token, the load-balance text, pcb
// and the alternate shell; they differ in how they treat certificate decisions.
TEST(RdpSettings, WhatOutsideTargetsAndOtherDevicesMayKeep) {
  RdpConfig outside{.domain = "corp",
                    .ignore_cert = true,
                    .trusted_cert_sha256 = "A",
                    .shared_folder_path = "/s",
                    .gateway_hostname = "gw",
                    .trusted_gateway_cert_sha256 = "B",
                    .load_balance_info = "lb",
                    .pcb = "p",
                    .preconnection_id = 3,
                    .alternate_shell = "cmd",
                    .gateway_access_token = quarrin::SecretString("tok")};
  // For a saved host the certificate pins, the ignore flag and the shared folder go as well, so
  // settings from outside cannot bring their own trust with them. Where to connect, such as domain
  // and gateway, is kept.
  RdpConfig saved = outside.for_saved_host();
  EXPECT_FALSE(saved.ignore_cert);
  EXPECT_FALSE(saved.gateway_access_token || saved.load_balance_info || saved.pcb || saved.alternate_shell ||
               saved.shared_folder_path || saved.trusted_cert_sha256 || saved.trusted_gateway_cert_sha256);
  EXPECT_EQ(saved.domain, "corp");
  EXPECT_EQ(saved.gateway_hostname, "gw");
  EXPECT_EQ(saved.preconnection_id, 3u);

  // For syncing, the ignore flag and the server's pin stay.
  RdpConfig synced = outside.for_sync();
  EXPECT_FALSE(synced.gateway_access_token || synced.load_balance_info || synced.pcb || synced.alternate_shell);
  EXPECT_TRUE(synced.ignore_cert);
  EXPECT_EQ(synced.trusted_cert_sha256, "A");

  // A pin is trimmed, and one that is only white space gives no pin at all instead of an empty
  // one.
  EXPECT_EQ(certificate_pin("  AB:CD\n"), "AB:CD");
  EXPECT_EQ(certificate_pin(" \t"), std::nullopt);
}

// ---- RDP session reports --------------------------------------------------------------------

TEST(RdpSessionReports, DefaultsOfTheHelpersBodies) {
  // A null old fingerprint reads like a missing one. The body carries no session id, so the caller
  // has to fill that in afterwards.
  auto prompt = read<RdpCertPrompt>(
      qj::parse_strict(R"({"req_id":7,"host":"h","port":3389,"fingerprint_sha256":"AA","old_fingerprint":null})"));
  EXPECT_EQ(prompt, (RdpCertPrompt{.req_id = 7, .host = "h", .port = 3389, .fingerprint_sha256 = "AA"}));
  prompt.session_id = 1073741824;
  // The id joins session and request number, which keeps equal request numbers of two sessions
  // apart.
  EXPECT_EQ(prompt.id(), "1073741824-7");
  EXPECT_EQ(read_error<RdpCertPrompt>(R"({"req_id":7,"host":"h","port":3389})"), "missing field `fingerprint_sha256`");
  EXPECT_EQ(read_error<RdpCertPrompt>(R"({"req_id":-1,"host":"h","port":1,"fingerprint_sha256":"A"})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read<RdpCertPrompt>(write(RdpCertPrompt{.old_fingerprint = "B"})).old_fingerprint, "B");
  // An unset old fingerprint is left out when written, not stored as null.
  EXPECT_FALSE(write(prompt).contains("old_fingerprint"));

  // Every member of a cursor update may be missing. Note that visible defaults to true, so an
  // empty update shows the default cursor.
  EXPECT_EQ(read<RdpCursorUpdate>(qj::parse_strict("{}")), RdpCursorUpdate{});
  EXPECT_TRUE(RdpCursorUpdate{}.visible);
  EXPECT_EQ(RdpCursorUpdate{}.kind, "default");
  auto cursor = read<RdpCursorUpdate>(qj::parse_strict(R"({"kind":"hidden","visible":false,"bgra_base64":"AAAA"})"));
  EXPECT_FALSE(cursor.visible);
  EXPECT_EQ(cursor.bgra_base64, "AAAA");

  EXPECT_EQ(read<RdpSessionMetrics>(qj::parse_strict("{}")), RdpSessionMetrics{});
  // The count is the largest 64-bit value. Passing it through a double would round it up to 2^64,
  // so this catches a reader that does so.
  auto metrics = read<RdpSessionMetrics>(qj::parse_strict(R"({"fps":59.94,"frames_total":18446744073709551615})"));
  EXPECT_DOUBLE_EQ(metrics.fps, 59.94);
  EXPECT_EQ(metrics.frames_total, UINT64_MAX);
  EXPECT_EQ(read<RdpSessionMetrics>(write(metrics)), metrics);
}

// ---- terminal theme -------------------------------------------------------------------------

TEST(TerminalThemes, HexNormalisation) {
  // White space around the text and a single leading # are optional, three digits are doubled to
  // six ("aBc" gives "AABBCC"), and the result is upper case with a #. A space after the #, a
  // second # or eight digits make it invalid. The last text has three characters in four bytes and
  // is refused.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases{
      {" #1e3a5f ", "#1E3A5F"},    {"fff", "#FFFFFF"},       {"#aBc", "#AABBCC"},          {"\n#000000\t", "#000000"},
      {"##fff", std::nullopt},     {"#12345", std::nullopt}, {"#GGGGGG", std::nullopt},    {"", std::nullopt},
      {"#11223344", std::nullopt}, {"# fff", std::nullopt},  {"ff\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalTheme::normalized_hex(c.in), c.out) << "'" << c.in << "'";

  // An eight-digit colour's alpha pair is ignored by the component reader, whatever it is.
  EXPECT_EQ(TerminalTheme::rgb_components("#11223344"), (Rgb{0x11 / 255.0, 0x22 / 255.0, 0x33 / 255.0}));
  // The component reader is looser than the normaliser: it takes eight characters and uses the
  // first six. The next check has eight characters in nine bytes, so the length is counted in
  // characters and not in bytes.
  EXPECT_EQ(TerminalTheme::rgb_components("FFFFFFzz"), (Rgb{1, 1, 1}));
  EXPECT_EQ(TerminalTheme::rgb_components("#FFFFFF\xC3\xA9z"), (Rgb{1, 1, 1}));
  EXPECT_EQ(TerminalTheme::rgb_components("#FFFFF"), std::nullopt);
}

TEST(TerminalThemes, LuminanceContrastAndReadableColours) {
  // These two neighbouring greys lie on either side of the limit that is_light uses below, which
  // puts it between 0.4452 and 0.4508.
  EXPECT_NEAR(TerminalTheme::relative_luminance("#B3B3B3"), 0.4508, 1e-4);
  EXPECT_NEAR(TerminalTheme::relative_luminance("#B2B2B2"), 0.4452, 1e-4);
  // An unreadable colour counts as black. That is why two unreadable ones have a contrast of 1,
  // and why "white", being a name and not hex digits, makes a dark theme.
  EXPECT_DOUBLE_EQ(TerminalTheme::relative_luminance("nope"), 0);
  // The ratio is (1 + 0.05) / (0 + 0.05) = 21, the largest there is; equal colours give 1, the
  // smallest.
  EXPECT_DOUBLE_EQ(TerminalTheme::contrast_ratio("#FFFFFF", "#000000"), 21);
  EXPECT_DOUBLE_EQ(TerminalTheme::contrast_ratio("#123456", "#123456"), 1);
  EXPECT_DOUBLE_EQ(TerminalTheme::contrast_ratio("x", "y"), 1);

  auto theme = [](std::string background, std::string cursor) {
    return TerminalTheme{.background_hex = std::move(background), .cursor_hex = std::move(cursor)};
  };
  EXPECT_TRUE(theme("#B3B3B3", "").is_light());
  EXPECT_FALSE(theme("#B2B2B2", "").is_light());
  EXPECT_FALSE(theme("white", "").is_light());

  // The text colour on a cursor is found in steps: a valid explicit colour first, then the
  // background if its contrast with the cursor is at least 3, and otherwise white on a dark cursor
  // or #0B0E14 on a light one.
  struct Case {
    std::string background, cursor;
    std::optional<std::string> cursor_text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"#000000", "#5A5A5A", std::nullopt, "#000000"},    // contrast about 3.04: the background
      {"#000", "#58595A", std::nullopt, "#FFFFFF"},       // about 2.99: white on a dark cursor
      {"#FFFFFF", "#EEEEEE", std::nullopt, "#0B0E14"},    // dark text on a light cursor
      {"#ffffff", "#000000", std::nullopt, "#FFFFFF"},    // the background, normalised
      {"black", "#FFFFFF", std::nullopt, "black"},        // not a colour: counts as black, kept as stored
      {"#000000", "#5A5A5A", "#12ab34", "#12AB34"},       // an explicit colour wins
      {"#000000", "#58595A", "not a colour", "#FFFFFF"},  // an invalid one is ignored
  };
  for (const auto& c : cases) {
    TerminalTheme t = theme(c.background, c.cursor);
    t.cursor_text_hex = c.cursor_text;
    EXPECT_EQ(t.resolved_cursor_text_hex(), c.expected) << c.background << " / " << c.cursor;
    // The selection follows the same rules with the text colour in place of the background.
    TerminalTheme s{
        .foreground_hex = c.background, .selection_hex = c.cursor, .selection_foreground_hex = c.cursor_text};
    // Running the same table through the selection fields ties both rules together; a change to
    // only one of them fails here.
    EXPECT_EQ(s.resolved_selection_foreground_hex(), c.expected) << c.background << " / " << c.cursor;
  }
}

// A new font size is held between 9 and 28, so 40 becomes 28 and 5 becomes 9, and a blank font
// name keeps the old font.
TEST(TerminalThemes, TypographyAndJson) {
  TerminalTheme base{.id = "t", .font_name = "Menlo", .font_size = 14, .category = "c"};
  auto big = base.with_typography("   ", 40);
  EXPECT_EQ(big.font_name, "Menlo");
  EXPECT_EQ(big.font_size, 28);
  EXPECT_EQ(base.with_typography(" Fira Code\n", 5).font_name, "Fira Code");
  EXPECT_EQ(base.with_typography("x", 5).font_size, 9);
  EXPECT_EQ(base.with_typography("x", kNaN).font_size, 14);
  // A size that is not finite keeps the present one. Plain clamping would turn minus infinity into
  // 9.
  EXPECT_EQ(base.with_typography("x", -kInf).font_size, 14);
  EXPECT_EQ(base.with_typography("x", 12.5).category, "c");

  const std::string required =
      R"({"id":"t","name":"N","backgroundHex":"#000","foregroundHex":"#fff","cursorHex":"#f00",)"
      R"("selectionHex":"#333","ansiPaletteHex":["#000","#f00"]})";
  // Only the font, the size, the built-in flag and the optional colours and category may be
  // missing; each of them then takes its default or stays unset.
  auto theme = read<TerminalTheme>(qj::parse_strict(required));
  EXPECT_EQ(theme.font_name, "Monospace");
  EXPECT_EQ(theme.font_size, 13);
  EXPECT_FALSE(theme.is_built_in);
  EXPECT_FALSE(theme.category);
  EXPECT_EQ(theme.background_hex, "#000");  // kept as written
  // Unset members are left out, and the size is written as 13.0 because it is a floating-point
  // number.
  EXPECT_EQ(qj::dump(write(theme)),
            R"({"ansiPaletteHex":["#000","#f00"],"backgroundHex":"#000","cursorHex":"#f00","fontName":"Monospace",)"
            R"("fontSize":13.0,"foregroundHex":"#fff","id":"t","isBuiltIn":false,"name":"N","selectionHex":"#333"})");
  TerminalTheme full = theme;
  full.cursor_text_hex = "#111";
  full.selection_foreground_hex = "#222";
  full.is_built_in = true;
  full.category = "Dark";
  full.font_size = 12.5;
  // The round trip goes through text, so it also checks that 12.5 and the optional members survive
  // printing and parsing.
  EXPECT_EQ(read<TerminalTheme>(qj::parse_strict(qj::dump(write(full)))), full);
  EXPECT_EQ(read_error<TerminalTheme>(R"({"id":"t","name":"N"})"), "missing field `backgroundHex`");
  // For a required member null is as good as missing, unlike in the RDP settings, where null means
  // the default.
  EXPECT_EQ(read_error<TerminalTheme>(R"({"id":"t","name":"N","backgroundHex":"#000","foregroundHex":"#fff",)"
                                      R"("cursorHex":"#f00","selectionHex":"#333","ansiPaletteHex":null})"),
            "missing field `ansiPaletteHex`");
}

// ---- split tree -----------------------------------------------------------------------------

Uuid id_of(int n) {
  Uuid id;
  id.bytes[15] = static_cast<std::uint8_t>(n);
  // The second byte makes ids distinct up to 65535; 300, which is 0x012C, gives the bytes 01 and
  // 2C. With the last byte alone, 300 would equal 44.
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  return id;
}

// Visits a split before its children and the first child before the second. A leaf has no split
// part and adds nothing, which ends the recursion.
void collect_ratios(const SplitNode& node, std::vector<double>& out) {
  if (const auto* s = node.split()) {
    out.push_back(s->ratio);
    collect_ratios(s->first, out);
    collect_ratios(s->second, out);
  }
}

// The same walk for the ids of the splits, which are separate from the ids of the panes.
void collect_split_ids(const SplitNode& node, std::vector<Uuid>& out) {
  if (const auto* s = node.split()) {
    out.push_back(s->id);
    collect_split_ids(s->first, out);
    collect_split_ids(s->second, out);
  }
}

TEST(SplitTree, SplitCloseRatiosAndSessionsOfAThreePaneTree) {
  const Uuid a = id_of(1), b = id_of(2), c = id_of(3), s1 = id_of(101), s2 = id_of(102);
  SplitNode single = SplitNode::single(a, 7);
  // Closing the only pane leaves no tree, which is told by an empty result. Closing a pane the
  // tree does not hold gives back the very same node, so callers can see that nothing changed.
  EXPECT_EQ(single.close(a), std::nullopt);
  EXPECT_TRUE(single.close(b)->same_node(single));

  // Splitting keeps the old pane first; splitting the new pane nests in the second child.
  SplitNode one = single.split(a, SplitAxis::Vertical, std::nullopt, b, s1, 0.5);
  ASSERT_TRUE(one.split());
  EXPECT_EQ(one.split()->first, SplitNode::single(a, 7));
  EXPECT_EQ(one.split()->second, SplitNode::single(b));
  // The inner split already gives the new pane session 9; assigning the same session again must
  // not change the outcome.
  SplitNode two = one.split(b, SplitAxis::Horizontal, 9, c, s2, 0.3).assign_session(c, 9);
  EXPECT_EQ(two.split()->ratio, 0.5);
  EXPECT_EQ(two.split()->second.split()->ratio, 0.3);
  // Operations return a new tree and reuse the parts they did not touch: the first pane is the
  // same node in both trees, not merely an equal one.
  EXPECT_TRUE(two.split()->first.same_node(one.split()->first));
  EXPECT_EQ(two.all_session_ids(), (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(two.all_pane_ids(), (std::vector<Uuid>{a, b, c}));
  EXPECT_EQ(two.pane_count(), 3u);
  // The lookup works both ways, and a pane without a session gives no value, just as the list of
  // sessions skips it.
  EXPECT_EQ(two.pane_id(9), c);
  EXPECT_EQ(two.session_id(b), std::nullopt);
  EXPECT_EQ(two.session_id(a), 7u);

  // Closing the first child of the root gives the second child, with its own axis and ratio.
  SplitNode after = *two.close(a);
  EXPECT_TRUE(after.same_node(two.split()->second));
  EXPECT_EQ(after.split()->axis, SplitAxis::Horizontal);

  // Ratios are held between 0.1 and 0.9, and a value that is not finite becomes 0.5, infinity
  // included, which is not treated as very large. Splitting and updating have to agree on this.
  for (auto [given, stored] : std::vector<std::pair<double, double>>{
           {1.5, 0.9}, {0.9, 0.9}, {0.05, 0.1}, {0.1, 0.1}, {0.25, 0.25}, {kNaN, 0.5}, {kInf, 0.5}, {-kInf, 0.5}}) {
    EXPECT_EQ(single.split(a, SplitAxis::Horizontal, 1, b, s1, given).split()->ratio, stored) << given;
    EXPECT_EQ(one.update_ratio(s1, given).split()->ratio, stored) << given;
  }
  // An unknown split id is no error, and neither is asking a lone leaf; both return the node they
  // were given.
  EXPECT_TRUE(two.update_ratio(id_of(999), 0.2).same_node(two));
  EXPECT_TRUE(single.update_ratio(s1, 0.2).same_node(single));

  // Clearing a session empties the pane but does not close it, so the layout stays and only
  // session 9 is left.
  SplitNode emptied = two.assign_session(a, std::nullopt);
  EXPECT_TRUE(emptied.contains(a));
  EXPECT_EQ(emptied.all_session_ids(), (std::vector<std::uint32_t>{9}));

  // A placeholder's pane becomes the real session's; other panes stay as they were.
  SplitNode pending = one.assign_session(b, 0xA0000001u);
  SplitNode real = pending.replace_session_id(0xA0000001u, 12);
  EXPECT_EQ(real.session_id(b), 12u);
  EXPECT_TRUE(real.split()->first.same_node(pending.split()->first));
  // Replacing a session id that no pane holds returns the same node, so no needless copy is made.
  EXPECT_TRUE(real.replace_session_id(555, 1).same_node(real));
}

// The JSON names its kind by its single key, "leaf" or "split". A missing session is left out when
// written, and the split id 101 appears as 65 because UUID digits are hexadecimal.
TEST(SplitTree, JsonForm) {
  const Uuid a = id_of(1), b = id_of(2), s1 = id_of(101);
  SplitNode tree = SplitNode::single(a, 7).split(a, SplitAxis::Vertical, std::nullopt, b, s1, 0.25);
  JsonValue json = write(tree);
  EXPECT_EQ(qj::dump(json),
            R"({"split":{"axis":"vertical","first":{"leaf":{"paneId":"00000000-0000-0000-0000-000000000001",)"
            R"("sessionId":7}},"id":"00000000-0000-0000-0000-000000000065","ratio":0.25,)"
            R"("second":{"leaf":{"paneId":"00000000-0000-0000-0000-000000000002"}}}})");
  EXPECT_EQ(read<SplitNode>(qj::parse_strict(qj::dump(json))), tree);

  const std::string leaf = R"({"paneId":"00000000-0000-0000-0000-00000000000A"})";
  // Lower-case digits, a null session and an unknown neighbour key are all accepted. Only the
  // number of known keys counts, and it must be exactly one.
  EXPECT_EQ(read<SplitNode>(qj::parse_strict(R"({"leaf":{"paneId":"00000000-0000-0000-0000-00000000000a",)"
                                             R"("sessionId":null},"other":1})")),
            SplitNode::single(id_of(10)));
  // A decoded ratio is taken as given.
  auto wide = read<SplitNode>(qj::parse_strict(R"({"split":{"id":"00000000-0000-0000-0000-000000000001",)"
                                               R"("axis":"horizontal","ratio":2.0,"first":{"leaf":)" +
                                               leaf + R"(},"second":{"leaf":)" + leaf + "}}}"));
  // Clamping belongs to split and update_ratio and not to reading, so code that uses the ratio of
  // a decoded tree cannot rely on 0.1 to 0.9.
  EXPECT_EQ(wide.split()->ratio, 2.0);

  // Each text has one fault and the exact message it must give. Having both "leaf" and "split" is
  // refused before the contents count, which is why the empty split in that text is not what gets
  // reported.
  const std::vector<std::pair<std::string, std::string>> bad{
      {"{}", "Invalid number of keys found, expected one."},
      {R"({"leaf":)" + leaf + R"(,"split":{}})", "Invalid number of keys found, expected one."},
      {R"({"leaf":{}})", "missing field `paneId`"},
      {R"({"leaf":{"paneId":"xyz"}})", "Attempted to decode UUID from invalid UUID string."},
      {R"({"leaf":{"paneId":"00000000-0000-0000-0000-00000000000a","sessionId":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"split":{"id":"00000000-0000-0000-0000-000000000001","axis":"diagonal","ratio":0.5,"first":{"leaf":)" +
           leaf + R"(},"second":{"leaf":)" + leaf + "}}}",
       "unknown variant `diagonal`, expected `horizontal` or `vertical`"},
      // A fault deep down fails the whole tree.
      {R"({"split":{"id":"00000000-0000-0000-0000-000000000001","axis":"vertical","ratio":0.5,"first":{"leaf":)" +
           leaf + R"(},"second":{}}})",
       "Invalid number of keys found, expected one."},
      {R"({"split":{"id":"00000000-0000-0000-0000-000000000001","axis":"vertical","first":{"leaf":)" + leaf +
           R"(},"second":{"leaf":)" + leaf + "}}}",
       "missing field `ratio`"},
  };
  for (const auto& [in, error] : bad) EXPECT_EQ(read_error<SplitNode>(in), error) << in;

  EXPECT_EQ(Uuid::parse(id_of(300).text()), id_of(300));
  // One digit short, and then a plus sign where a hyphen belongs: both length and separators are
  // checked.
  EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-00000000000"), std::nullopt);
  EXPECT_EQ(Uuid::parse("00000000+0000-0000-0000-000000000000"), std::nullopt);
  EXPECT_NE(Uuid::random(), Uuid::random());
}

// Random sequences of operations against a plain model of the panes and their sessions.
TEST(SplitTree, RandomOperationSequencesKeepTheInvariants) {
  // The fixed seed lets a failure be repeated with the same build.
  std::mt19937 rng(20240611);
  // Mixes values inside the range, on its limits, just under one (0.8999), outside it and not
  // finite, so splits and updates both meet the clamping.
  const std::vector<double> ratios{0.5, 0.05, 0.95, 1.5, -3, 0.3, kNaN, kInf, 0.1, 0.9, 0.8999};
  // Counts on through all rounds, so panes and splits never share an id. At most 20 * (1 + 60 * 2)
  // = 2420 are used, well within the two bytes that id_of fills.
  int next_id = 1;
  for (int round = 0; round < 20; ++round) {
    Uuid first_pane = id_of(next_id++);
    SplitNode tree = SplitNode::single(first_pane);
    // The model knows only which panes exist and which session each one holds. Shape and ratios
    // are checked separately below.
    std::map<Uuid, std::optional<std::uint32_t>> model{{first_pane, std::nullopt}};
    for (int step = 0; step < 60; ++step) {
      const SplitNode before = tree;
      // The copy may share nodes with the tree, so comparing the two later would miss a change
      // made in place. Text taken now does not change with them.
      const std::string before_json = qj::dump(write(before));
      std::vector<Uuid> panes = tree.all_pane_ids();
      const Uuid pane = panes[rng() % panes.size()];
      // Splitting has two of the six numbers and closing one, so trees tend to grow, while still
      // shrinking to a single pane at times.
      switch (rng() % 6) {
        case 0:
        case 1: {  // split
          Uuid fresh = id_of(next_id++);
          std::optional<std::uint32_t> session;
          // Sessions come from 0 to 4 only, so several panes often hold the same one and the remap
          // step finds something to replace. Half of the new panes have none.
          if (rng() % 2) session = static_cast<std::uint32_t>(rng() % 5);
          tree = tree.split(pane, rng() % 2 ? SplitAxis::Horizontal : SplitAxis::Vertical, session, fresh,
                            id_of(next_id++), ratios[rng() % ratios.size()]);
          model[fresh] = session;
          break;
        }
        case 2: {  // close
          auto closed = tree.close(pane);
          if (model.size() == 1) {
            EXPECT_FALSE(closed);
            // Nothing changed, so the checks after the switch are skipped along with the rest of
            // this step.
            continue;
          }
          ASSERT_TRUE(closed);
          tree = *closed;
          model.erase(pane);
          if (model.size() == 1) {
            // The last-but-one pane closed: the tree collapses to the remaining leaf.
            ASSERT_TRUE(tree.leaf());
            EXPECT_EQ(tree.leaf()->pane_id, model.begin()->first);
            EXPECT_EQ(tree.leaf()->session_id, model.begin()->second);
          }
          break;
        }
        case 3: {  // ratio
          std::vector<Uuid> splits;
          collect_split_ids(tree, splits);
          // A lone leaf has no split to update, and taking a remainder by zero below would be
          // undefined.
          if (splits.empty()) continue;
          tree = tree.update_ratio(splits[rng() % splits.size()], ratios[rng() % ratios.size()]);
          break;
        }
        case 4: {  // assign
          std::optional<std::uint32_t> session;
          // About one time in three the session stays empty, which tests clearing a pane.
          if (rng() % 3) session = static_cast<std::uint32_t>(rng() % 5);
          tree = tree.assign_session(pane, session);
          model[pane] = session;
          break;
        }
        default: {  // remap
          auto old_id = static_cast<std::uint32_t>(rng() % 5);
          // An empty new id clears the session in every pane that held the old one.
          std::optional<std::uint32_t> new_id;
          if (rng() % 3) new_id = static_cast<std::uint32_t>(rng() % 5);
          tree = tree.replace_session_id(old_id, new_id);
          for (auto& [p, s] : model) {
            // An optional without a value never equals a number, so empty panes are left alone,
            // just as the tree must leave them.
            if (s == old_id) s = new_id;
          }
          break;
        }
      }
      // The tree operated on is untouched.
      EXPECT_EQ(qj::dump(write(before)), before_json);
      // Every other pane keeps its id, and every pane the session the model says.
      std::vector<Uuid> ids = tree.all_pane_ids();
      // The set drops repeats, so equal sizes mean that no pane occurs twice. Together with the
      // count and the lookups below, the tree holds exactly the model's panes.
      std::set<Uuid> unique(ids.begin(), ids.end());
      ASSERT_EQ(unique.size(), ids.size());
      ASSERT_EQ(tree.pane_count(), model.size());
      for (const auto& [p, s] : model) {
        ASSERT_TRUE(tree.contains(p));
        EXPECT_EQ(tree.session_id(p), s);
      }
      std::vector<double> rs;
      collect_ratios(tree, rs);
      // Not-a-number fails both comparisons, so a ratio that slipped through unclamped is caught
      // here as well.
      for (double r : rs) {
        EXPECT_GE(r, SplitNode::kMinRatio);
        EXPECT_LE(r, SplitNode::kMaxRatio);
      }
      // A tree with n panes has n - 1 splits.
      EXPECT_EQ(rs.size() + 1, model.size());
      EXPECT_EQ(read<SplitNode>(qj::parse_strict(qj::dump(write(tree)))), tree);
      // Trees that compare equal must have equal hashes, even when one was rebuilt from JSON and
      // shares no nodes with the other.
      EXPECT_EQ(tree.hash(), read<SplitNode>(write(tree)).hash());
    }
  }
}

// ---- session ids ----------------------------------------------------------------------------

TEST(SessionIds, RangesAndTheirOwners) {
  // The first and last id of each range, so that a limit moved by one is noticed. 0x7FFFFFFF lies
  // between the RDP and the local range and belongs to neither.
  const std::vector<std::pair<std::uint32_t, SessionIdRange>> cases{
      {0, SessionIdRange::Daemon},           {0x3FFFFFFF, SessionIdRange::Daemon},
      {0x40000000, SessionIdRange::Rdp},     {0x7FFFFFFE, SessionIdRange::Rdp},
      {0x7FFFFFFF, SessionIdRange::Unused},  {0x80000000, SessionIdRange::Local},
      {0x9FFFFFFF, SessionIdRange::Local},   {0xA0000000, SessionIdRange::Pending},
      {0xBFFFFFFF, SessionIdRange::Pending}, {0xC0000000, SessionIdRange::Failed},
      {0xFFFFFFFF, SessionIdRange::Failed},
  };
  for (auto [id, range] : cases) EXPECT_EQ(session_id_range(id), range) << std::hex << id;
  EXPECT_TRUE(is_client_pending_id(0xA0000000));
  EXPECT_TRUE(is_client_synthetic_failure_id(0xC0000000));
  EXPECT_FALSE(is_rdp_session_id(0x7FFFFFFF));

  // Either sign is enough for a local session: the fixed host id, here with an id from the
  // daemon's range, or an id from the local range.
  EXPECT_TRUE(is_local(SessionInfo{.session_id = 5, .host_id = std::string(local_terminal::kHostId)}));
  EXPECT_TRUE(is_local(SessionInfo{.session_id = 0x80000000u, .host_id = "h"}));
  EXPECT_FALSE(is_local(SessionInfo{.session_id = 0xA0000000u, .host_id = "h"}));
  // For RDP the protocol decides and not the id: 1 with the RDP protocol counts, and an id from
  // the RDP range without it does not.
  EXPECT_TRUE(is_rdp(SessionInfo{.session_id = 1, .protocol = HostProtocol::Rdp}));
  EXPECT_FALSE(is_rdp(SessionInfo{.session_id = 0x40000000u}));
  EXPECT_TRUE(is_client_pending(SessionInfo{.session_id = 0xBFFFFFFFu}));

  SessionInfo built{.host_id = "__ephemeral_rdp_1"};
  // The flag follows from the prefix of the host id, so a record built by hand needs this call
  // before its flag can be relied on.
  apply_session_rules(built);
  EXPECT_TRUE(built.is_ephemeral);
}

TEST(SessionIds, AllocatorsWrapWithinTheirOwnRange) {
  std::set<std::uint32_t> table;
  // Looks at the table by reference, so ids added or cleared later count in the next allocation.
  auto in_use = [&](std::uint32_t id) { return table.count(id) > 0; };

  // Starts on the last id of the range. That id is handed out, and the counter goes back to the
  // first one instead of running on into the failed range.
  SessionIdAllocator pending(ClientIdRange::Pending, 0xBFFFFFFFu);
  EXPECT_EQ(pending.allocate(in_use), 0xBFFFFFFFu);
  EXPECT_EQ(pending.next(), 0xA0000000u);
  table.insert(0xA0000000u);
  // The first id is taken, so the search moves one further and the counter stops behind the id it
  // gave.
  EXPECT_EQ(pending.allocate(in_use), 0xA0000001u);
  EXPECT_EQ(pending.next(), 0xA0000002u);

  table.clear();
  struct Case {
    ClientIdRange range;
    std::uint32_t first, last;
  };
  // The RDP range ends at 0x7FFFFFFE, one before the unused id.
  for (auto c :
       {Case{ClientIdRange::Rdp, 0x40000000u, 0x7FFFFFFEu}, Case{ClientIdRange::Local, 0x80000000u, 0x9FFFFFFFu},
        Case{ClientIdRange::Pending, 0xA0000000u, 0xBFFFFFFFu},
        Case{ClientIdRange::Failed, 0xC0000000u, 0xFFFFFFFFu}}) {
    EXPECT_EQ(SessionIdAllocator(c.range).allocate(in_use), c.first);
    // The last id, then around to the first, skipping the ids in use at both ends.
    table = {c.last - 1, c.first, c.first + 1};
    // The counter starts on an id in use, so the first call skips to the last one. The second
    // wraps around and passes the two taken ids at the start: for RDP that gives 0x7FFFFFFE and
    // then 0x40000002.
    SessionIdAllocator a(c.range, c.last - 1);
    EXPECT_EQ(a.allocate(in_use), c.last);
    EXPECT_EQ(a.allocate(in_use), c.first + 2);
    // A counter outside the range starts at the range's base.
    EXPECT_EQ(SessionIdAllocator(c.range, c.last + 1).next(), c.first);
    EXPECT_EQ(SessionIdAllocator(c.range, c.first - 1).next(), c.first);
    table.clear();
  }

  // A full range gives nothing and leaves the counter alone.
  SessionIdAllocator small(10, 13, 12);
  EXPECT_EQ(small.allocate([](std::uint32_t id) { return id != 11; }), 11u);
  EXPECT_EQ(small.allocate([](std::uint32_t) { return true; }), std::nullopt);
  EXPECT_EQ(small.next(), 12u);
}

// ---- port-forward views ----------------------------------------------------------------------

TEST(PortForwardViews, HostAndPortFormatting) {
  // The host is trimmed, and an address with colons gets brackets so that the port can be told
  // apart; existing brackets are not doubled. A pair with nothing inside counts as empty, but a
  // lone "[" is kept as it is.
  const std::vector<std::tuple<std::string, std::uint16_t, std::string>> cases{
      {" 10.0.0.5 ", 22, "10.0.0.5:22"},
      {"::1", 22, "[::1]:22"},
      {"[fe80::1]", 443, "[fe80::1]:443"},
      {"", 22, ":22"},
      {"[]", 22, ":22"},
      {"[", 22, "[:22"},
      {"example.org\n", 0, "example.org:0"},
  };
  for (const auto& [host, port, out] : cases) EXPECT_EQ(format_host_port(host, port), out) << host;
}

TEST(PortForwardViews, TitlesEndpointsAndBrowserUrls) {
  PortForwardItem dynamic{.kind = PortForwardKind::Dynamic, .bind_port = 1080, .target_host = "x", .target_port = 1};
  // A dynamic rule has no fixed target, so the target fields are ignored even when they are set.
  EXPECT_EQ(display_title(dynamic), "SOCKS5 Proxy :1080");
  PortForwardItem local{.name = "  ",
                        .kind = PortForwardKind::Local,
                        .bind_addr = "127.0.0.1",
                        .bind_port = 15432,
                        .target_host = "10.1.2.3"};
  // A blank name falls through to the target host. No target port is set, so the bind port stands
  // in for it.
  EXPECT_EQ(display_title(local), "10.1.2.3:15432");
  local.target_host.reset();
  // Without a target host the title names the address the rule listens on.
  EXPECT_EQ(display_title(local), "127.0.0.1:15432");
  local.name = " db ";
  EXPECT_EQ(display_title(local), "db");
  // Titles put no brackets around an IPv6 address, unlike the endpoints below.
  EXPECT_EQ(display_title(PortForwardItem{.target_host = "::1", .target_port = 5432}), "::1:5432");

  struct Endpoint {
    std::string bind_addr, connectable, local_endpoint, bind_endpoint;
  };
  const std::vector<Endpoint> table{
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080", "127.0.0.1:8080"},
      {"localhost", "localhost", "localhost:8080", "localhost:8080"},
      {"0.0.0.0", "127.0.0.1", "127.0.0.1:8080", "0.0.0.0:8080"},
      {"*", "127.0.0.1", "127.0.0.1:8080", "*:8080"},
      {"", "127.0.0.1", "127.0.0.1:8080", "127.0.0.1:8080"},
      {"::", "::1", "[::1]:8080", "[::]:8080"},
      {"[::]", "::1", "[::1]:8080", "[::]:8080"},
      {"::1", "::1", "[::1]:8080", "[::1]:8080"},
  };
  for (const auto& e : table) {
    PortForwardItem rule{.bind_addr = e.bind_addr, .bind_port = 8080};
    EXPECT_EQ(connectable_local_host(rule), e.connectable) << e.bind_addr;
    EXPECT_EQ(local_endpoint(rule), e.local_endpoint) << e.bind_addr;
    EXPECT_EQ(display_bind_endpoint(rule), e.bind_endpoint) << e.bind_addr;
  }
  PortForwardItem bound{.bind_addr = "127.0.0.1", .bind_port = 0};
  // With bind port 0 the system picks the port, so the caller passes in the one actually bound.
  EXPECT_EQ(local_endpoint(bound, 40001), "127.0.0.1:40001");

  // A target without a port is not complete enough to show.
  EXPECT_EQ(display_target_endpoint(PortForwardItem{.target_host = "fe80::2"}), std::nullopt);
  EXPECT_EQ(display_target_endpoint(PortForwardItem{.target_host = "fe80::2", .target_port = 80}), "[fe80::2]:80");

  PortForwardItem web{.kind = PortForwardKind::Local, .bind_addr = "0.0.0.0", .bind_port = 8443, .target_port = 443};
  // The scheme follows the target port, since that is where the web server is: 443 gives https
  // although the local port is 8443. The address still uses the local port, and a scheme passed in
  // wins over this choice.
  EXPECT_EQ(default_web_scheme(web), "https");
  EXPECT_EQ(browser_url(web), "https://127.0.0.1:8443");
  EXPECT_EQ(browser_url(
                PortForwardItem{
                    .kind = PortForwardKind::Local, .bind_addr = "127.0.0.1", .bind_port = 9000, .target_port = 443},
                "http"),
            "http://127.0.0.1:9000");
  EXPECT_EQ(browser_url(PortForwardItem{.bind_addr = "::", .bind_port = 80}), "http://[::1]:80");
  EXPECT_EQ(default_web_scheme(PortForwardItem{}), "http");
  // Only a local rule leads to a page the browser can open here. A remote rule listens on the
  // other side, and a dynamic one is a proxy, so neither gets an address.
  EXPECT_EQ(browser_url(PortForwardItem{.kind = PortForwardKind::Remote, .bind_port = 1}, "https"), std::nullopt);
  EXPECT_EQ(browser_url(PortForwardItem{.kind = PortForwardKind::Dynamic, .bind_port = 1}), std::nullopt);
  // Text that would not make a valid URL gives no value: a space in the host, or a scheme that
  // starts with a digit.
  EXPECT_EQ(browser_url(PortForwardItem{.bind_addr = "my host", .bind_port = 1}), std::nullopt);
  EXPECT_EQ(browser_url(PortForwardItem{.bind_port = 1}, "1http"), std::nullopt);

  EXPECT_EQ(short_flag(PortForwardKind::Remote), "-R");
  EXPECT_EQ(display_name(PortForwardKind::Dynamic), "SOCKS5 (-D)");
  // Running includes a rule that is still starting, while live does not. Reconnecting counts as
  // live, so a short break does not make the rule look stopped.
  EXPECT_TRUE(is_running(PortForwardState::Starting));
  EXPECT_FALSE(is_live(PortForwardState::Starting));
  EXPECT_TRUE(is_live(PortForwardState::Reconnecting));
  EXPECT_FALSE(is_running(PortForwardState::Error));
}

}  // namespace
