/*
 * Checks the JSON payload records: what reading accepts, what it refuses, and that written records
 * read back equal. read and refuses wrap read_rdp_payload, so a case is one line of JSON plus the
 * expected record or refusal. The cases cluster at the edges: missing against empty texts,
 * integers at the limits of 32 and 64 bits, and file names from the remote side, which are kept
 * unchanged or dropped.
 */
#include "quarrin/app/rdp/payloads.hpp"

#include <gtest/gtest.h>

namespace quarrin::app {
namespace {

// Lets RdpPayloadError through, so a test that expects success fails on a refusal.
template <class T>
T read(std::string_view text) {
  return read_rdp_payload<T>(as_bytes(text));
}

// Counts just RdpPayloadError as a refusal; another exception type escapes and fails the test
// instead of passing for a refusal.
template <class T>
bool refuses(std::string_view text) {
  try {
    read<T>(text);
  } catch (const RdpPayloadError&) {
    return true;
  }
  return false;
}

TEST(RdpPayloads, StateChangeKeepsEmptyTextsApartFromMissingOnes) {
  const auto full = read<RdpStateChangedPayload>(R"({"state":"connecting","stage":"","message":"","error_code":""})");
  EXPECT_EQ(full, (RdpStateChangedPayload{"connecting", "", "", ""}));
  // A null stage reads the same as an absent one, and the unknown key extra is ignored, so a
  // sender may add keys without breaking this reader.
  const auto bare = read<RdpStateChangedPayload>(R"({"state":"error","stage":null,"extra":1})");
  EXPECT_EQ(bare, (RdpStateChangedPayload{"error", std::nullopt, std::nullopt, std::nullopt}));
  // state is required and must be a string. A root that is an array, text that is not JSON and no
  // text at all end in the same error type.
  for (std::string_view bad : {R"({"stage":"tcp"})", R"({"state":null})", R"({"state":3})", "[]", "not json", ""})
    EXPECT_TRUE(refuses<RdpStateChangedPayload>(bad)) << bad;
  EXPECT_EQ(read<RdpStateChangedPayload>(to_json(full)), full);
}

TEST(RdpPayloads, SurfaceReadyAndTheLimitsOfNumbers) {
  const auto s = read<RdpSurfaceReadyPayload>(
      R"({"generation":1,"width":1024,"height":768,"stride":4096,"pixel_format":"bgra8888",)"
      R"("slot_size":18446744073709551615,"shm_path":"/d/quarrin-rdp-1-g1-00000000.shm","other":true})");
  // This is 2^64 - 1; a reader that went through a double would round it to 2^64, so the exact
  // match shows that integers stay integers.
  EXPECT_EQ(s.slot_size, 18446744073709551615ull);
  EXPECT_FALSE(s.slot_count);
  EXPECT_EQ(read<RdpSurfaceReadyPayload>(to_json(s)), s);
  EXPECT_TRUE(refuses<RdpSurfaceReadyPayload>(R"({"generation":1,"width":1,"height":1,"stride":4,"slot_size":4})"));
  EXPECT_TRUE(refuses<RdpSurfaceReadyPayload>(
      R"({"generation":4294967296,"width":1,"height":1,"stride":4,"slot_size":4,"shm_path":"x"})"));

  const auto ready =
      read<RdpClipboardFileReadyPayload>(R"({"offer_id":18446744073709551615,"top_index":4294967295,"ok":true})");
  EXPECT_EQ(ready.offer_id, 18446744073709551615ull);
  // An absent local_path or error becomes an empty string here, whereas the state change keeps
  // absent texts as nullopt.
  EXPECT_EQ(ready.local_path, "");
  EXPECT_EQ(ready.error, "");
  // 4294967295 was accepted above, and one more is refused rather than wrapped to 0. Negative,
  // fractional and quoted numbers are refused too, with no conversion attempted.
  for (std::string_view bad :
       {R"({"offer_id":1,"top_index":-1,"ok":true})", R"({"offer_id":1,"top_index":4294967296,"ok":true})",
        R"({"offer_id":1,"top_index":1.5,"ok":true})", R"({"offer_id":"1","top_index":1,"ok":true})"})
    EXPECT_TRUE(refuses<RdpClipboardFileReadyPayload>(bad)) << bad;
}

TEST(RdpPayloads, WrittenRecordsReadBack) {
  // The text is compared exactly, so key order counts: the keys come out alphabetically, not in
  // the order of the initializer.
  EXPECT_EQ(to_json(RdpCertDecisionPayload{7, true, false}), R"({"accept":true,"remember":false,"req_id":7})");
  EXPECT_EQ(read<RdpCertDecisionPayload>(to_json(RdpCertDecisionPayload{18446744073709551615ull, false, true})),
            (RdpCertDecisionPayload{18446744073709551615ull, false, true}));
  EXPECT_EQ(read<RdpSpecialKeyPayload>(R"({"action":"win_key"})").action, RdpSpecialKeyAction::WinKey);
  // Action names match by case, so win_key is known and WIN_KEY is not.
  EXPECT_TRUE(refuses<RdpSpecialKeyPayload>(R"({"action":"WIN_KEY"})"));
  EXPECT_EQ(to_json(RdpSpecialKeyPayload{RdpSpecialKeyAction::CtrlAltDel}), R"({"action":"ctrl_alt_del"})");
  const RdpClipboardFilesPayload files{{"/a/b c", "/d/\u00e9"}};
  EXPECT_EQ(read<RdpClipboardFilesPayload>(to_json(files)), files);
  const RdpClipboardFileFetchPayload fetch{9, 2, "/tmp/x"};
  EXPECT_EQ(read<RdpClipboardFileFetchPayload>(to_json(fetch)), fetch);
  EXPECT_EQ(read<RdpClipboardFileCancelPayload>(to_json(RdpClipboardFileCancelPayload{3})).offer_id, 3u);
}

TEST(RdpPayloads, RemoteFileNamesAreRefusedNotRepaired) {
  for (const std::string& name :
       std::vector<std::string>{"report.pdf", "  spaced  ", "..hidden", "...", "\u00e4rger.txt", std::string(300, 'n'),
                                "zero<U+200B>width.txt", "\u4e2d\u6587\U0001F600.txt", "u2028\u2028sep"})
    EXPECT_EQ(RdpClipboardFileEntry::sanitize_remote_clipboard_filename(name), name) << name;
  // Besides separators and control characters, the list holds invisible and direction-changing
  // characters: U+202E can make an .exe look like another type. The last four are malformed UTF-8;
  // c0 af is an overlong slash that a plain search for '/' would miss. The NUL case passes its
  // length of 5, as the literal would otherwise stop at "nul".
  for (const std::string& name : {std::string(),
                                  std::string("."),
                                  std::string(".."),
                                  std::string("a/b"),
                                  std::string("c:d"),
                                  std::string("e\\f"),
                                  std::string("tab\there"),
                                  std::string("line\nfeed"),
                                  std::string("nul\0x", 5),
                                  std::string("del\x7f"),
                                  std::string("next\u0085line"),
                                  std::string("invoice\u202Efdp.exe"),
                                  std::string("iso\u2067late"),
                                  std::string("zero\u200Bwidth"),
                                  std::string("bom\uFEFF"),
                                  std::string("tag\U000E0041"),
                                  std::string("cut\xe2\x80"),
                                  std::string("latin1\xe9.txt"),
                                  std::string("over\xc0\xaflong"),
                                  std::string("sur\xed\xa0\x80gate")})
    EXPECT_FALSE(RdpClipboardFileEntry::sanitize_remote_clipboard_filename(name)) << name;

  const auto list = read<RdpClipboardFileListPayload>(
      R"({"offer_id":4,"entries":[{"index":0,"name":"a","is_dir":false,"size":1},)"
      R"({"index":1,"name":"x/y","is_dir":true,"size":0},{"index":5,"name":"c","is_dir":false,"size":2}]})");
  // The entry named x/y is dropped and the others keep the indexes they were sent with, 0 and 5.
  // They are not renumbered, so position in the cleaned list is not the index.
  const auto clean = list.sanitized();
  EXPECT_EQ(clean.offer_id, 4u);
  ASSERT_EQ(clean.entries.size(), 2u);
  EXPECT_EQ(clean.entries[0].index, 0u);
  EXPECT_EQ(clean.entries[1].index, 5u);
  // An entry without a size refuses the whole list, while a bad name costs just its own entry.
  EXPECT_TRUE(
      refuses<RdpClipboardFileListPayload>(R"({"offer_id":4,"entries":[{"index":0,"name":"a","is_dir":false}]})"));
  // A list the offer holds only part of says how much, through the name check too.
  const auto part = read<RdpClipboardFileListPayload>(R"({"offer_id":4,"entries":[],"listed":50000,"offered":4096})");
  // sanitized has to carry both counts over; they are not recomputed from the entries, which are
  // empty here.
  EXPECT_EQ(part.sanitized().listed, 50'000u);
  EXPECT_EQ(part.sanitized().offered, 4'096u);
  EXPECT_EQ(read<RdpClipboardFileListPayload>(to_json(part)), part);
  EXPECT_TRUE(refuses<RdpClipboardFileListPayload>(R"({"offer_id":4,"entries":[],"listed":-1,"offered":0})"));
}

}  // namespace
}  // namespace quarrin::app
