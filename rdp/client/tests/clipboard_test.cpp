// The clipboard channel's parts in this process, against a recording stand-in for FreeRDP's
// channel: conversions and code pages, the format choices and the key hold, Windows names and
// links of local offers, lock slots, remote lists, and fetch limits on the session's own clock.
#include <fcntl.h>
#include <freerdp/utils/cliprdr_utils.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clipboard.hpp"
#include "quarrin/testing/files.hpp"
#include "session_internal.hpp"

using namespace quarrin::rdp;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Takes the length from the buffer, so zero bytes inside or at the end count in a comparison,
// which a C-string conversion would cut off.
std::string str(const WipedBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Writes each unit low byte first and adds no terminator, so a case that expects one appends two
// zero bytes itself. U+1F600 is held as the two units D83D DE00 and comes out as 3D D8 00 DE.
std::string utf16(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(RdpClipboardText, Conversions) {
  // In the first case "a\nb" must come back as ten bytes: 61 00, 0D 00, 0A 00, 62 00 and the zero
  // unit 00 00.
  struct Case {
    const char* what;
    std::string in, unicode;  // UTF-8 in, UTF-16LE served (with its zero unit)
  } to_server[] = {
      {"LF becomes CR LF", "a\nb", utf16(u"a\r\nb") + std::string(2, '\0')},
      {"CR LF stays", "a\r\nb", utf16(u"a\r\nb") + std::string(2, '\0')},
      {"invalid bytes",
       "\xff"
       "A",
       utf16(u"\ufffdA") + std::string(2, '\0')},
      // Past U+10FFFF, a surrogate and an overlong form begin no character: each byte is one U+FFFD.
      {"above U+10FFFF", "x\xf4\x90\x80\x80y", utf16(u"x\ufffd\ufffd\ufffd\ufffdy") + std::string(2, '\0')},
      {"an encoded surrogate", "\xed\xa0\x80", utf16(u"\ufffd\ufffd\ufffd") + std::string(2, '\0')},
      {"an overlong slash", "a\xc0\xaf", utf16(u"a\ufffd\ufffd") + std::string(2, '\0')},
      {"a truncated sequence", "\xe6\x97", utf16(u"\ufffd\ufffd") + std::string(2, '\0')},
      {"a zero ends it", std::string("ab\0cd", 5), utf16(u"ab") + std::string(2, '\0')},
      {"an emoji is a pair", "\xf0\x9f\x98\x80", utf16(u"\U0001F600") + std::string(2, '\0')},
  };
  for (const auto& c : to_server) {
    EXPECT_EQ(str(utf8_to_utf16le_crlf(u8(c.in), c.in.size())), c.unicode) << c.what;
  }
  // The byte format gets the same line-end treatment as Unicode but no terminator: the expected
  // result is exactly the four bytes of "a\r\nb". The second call shows that an existing CR LF is
  // not doubled.
  EXPECT_EQ(str(clip_text_for_ansi_format(u8("a\nb"), 3, kCfText)), "a\r\nb");
  EXPECT_EQ(str(clip_text_for_ansi_format(u8("a\r\nb"), 4, kCfText)), "a\r\nb");

  // The way back from the server. The case with the lone surrogate DC00 gives its length
  // explicitly because its first byte is zero, and a plain literal would end there.
  struct Back {
    const char* what;
    std::string in, out;
  } from_server[] = {
      {"CR LF to LF, a lone CR stays", utf16(u"x\r\ny\r"), "x\ny\r"},
      {"an embedded zero unit ends it", utf16(u"ab") + std::string(2, '\0') + utf16(u"cd"), "ab"},
      {"a lone low surrogate", utf16(u"a") + std::string("\x00\xdc", 2), "a\xef\xbf\xbd"},
      {"an odd last byte is ignored", utf16(u"ok") + "x", "ok"},
  };
  for (const auto& c : from_server) {
    EXPECT_EQ(str(utf16le_to_utf8_lf(u8(c.in), c.in.size())), c.out) << c.what;
  }
  // One byte is less than a UTF-16 unit, so the result is empty, by the rule that drops an odd
  // last byte.
  EXPECT_EQ(str(utf16le_to_utf8_lf(u8("a"), 1)), "");
}

// Both code pages against glibc's iconv, byte by byte, and the text that used to arrive garbled.
TEST(RdpClipboardText, CodePagesAgreeWithIconvBothWays) {
  for (auto [name, page, format] : {std::tuple{"CP1252", AnsiCodePage::windows1252, kCfText},
                                    std::tuple{"CP437", AnsiCodePage::oem437, kCfOemText}}) {
    // iconv_open takes the target first and the source second, so this descriptor decodes the page
    // to UTF-8. Its answer serves for both directions below: the byte must decode to it, and it
    // must encode back to the byte.
    iconv_t cd = iconv_open("UTF-8", name);
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << name;
    int checked = 0;
    // The lower half is ASCII in both pages, so only bytes from 0x80 up can tell them apart.
    for (int b = 0x80; b <= 0xFF; ++b) {
      char in[1] = {static_cast<char>(b)};
      char out[8] = {};
      char* ip = in;
      char* op = out;
      // iconv moves the pointers and counts down the lengths, so they are set up anew for each
      // byte. Afterwards op - out is the length of the UTF-8 text.
      std::size_t il = 1, ol = sizeof out;
      // A call with null buffers puts the descriptor back in its initial state, so a byte refused
      // in the last round cannot affect this one.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) continue;  // undefined in the page
      const std::string utf8(out, static_cast<std::size_t>(op - out));
      const std::string byte(1, static_cast<char>(b));
      EXPECT_EQ(str(ansi_to_utf8(u8(byte), 1, page)), utf8) << name << " " << b;
      EXPECT_EQ(str(utf8_to_ansi(u8(utf8), utf8.size(), page)), byte) << name << " " << b;
      ++checked;
    }
    iconv_close(cd);
    // Keeps the loop from passing by skipping everything. glibc leaves five bytes of CP1252
    // undefined (81, 8D, 8F, 90, 9D), so 128 - 5 = 123 are compared there; CP437 defines all 128.
    EXPECT_GE(checked, 123) << name;
    (void)format;
  }
  // The literal is split because a hex escape swallows every hex digit that follows: "\x9f"
  // directly before "e" would be read as one escape, too large for a char.
  const std::string local =
      "Gr\xc3\xbc\xc3\x9f"
      "e \xe2\x82\xac"
      "5 \xe6\x97\xa5\n";
  // Each character takes one byte of CP1252: ü is FC, ß is DF and the euro sign is 80. The
  // Japanese character has no place in the page and becomes a question mark, and the LF grows to
  // CR LF.
  EXPECT_EQ(str(clip_text_for_ansi_format(u8(local), local.size(), kCfText)),
            "Gr\xfc\xdf"
            "e \x80"
            "5 ?\r\n");
  const std::string remote = "caf\xe9 \x93ok\x94\r\n";
  EXPECT_EQ(str(clip_text_from_ansi_format(u8(remote), remote.size(), kCfText)),
            "caf\xc3\xa9 \xe2\x80\x9cok\xe2\x80\x9d\n");
  // The format id picks the page: 82 and E1 are é and ß in CP437, while CP1252 would read them as
  // a low quotation mark and á.
  EXPECT_EQ(str(clip_text_from_ansi_format(u8("\x82\xe1"), 2, kCfOemText)), "\xc3\xa9\xc3\x9f");
}

// ---- A recording stand-in for FreeRDP's channel ------------------------------------------------

struct Recorder {
  // The callbacks take this lock because file requests can come from the session's fetch worker
  // while the test's own thread reads the record.
  std::mutex mutex;
  // One inner vector for each announcement, holding format ids only. An empty inner vector is an
  // announcement that offers nothing, which is different from no announcement.
  std::vector<std::vector<UINT32>> lists;
  int list_responses = 0;
  std::vector<UINT32> requests;
  // Whether the answer carried CB_RESPONSE_OK, and its bytes.
  std::vector<std::pair<bool, std::string>> responses;
  std::vector<UINT32> locks, unlocks;
  std::vector<CLIPRDR_FILE_CONTENTS_REQUEST> contents;  // the helper's requests
  std::pair<bool, std::string> last_contents;           // the helper's last answer
  // Signalled by the file-contents request callback alone; answer() waits on it.
  std::condition_variable changed;
};
// FreeRDP's callbacks are plain function pointers, so the lambdas below can capture nothing and
// reach the recorder through this global. That allows one Channel at a time.
Recorder* g_rec = nullptr;

struct Channel {
  // The order matters. The recorder is published first, the callbacks go in after
  // clip_channel_connected has had the context, and only then do the server's capabilities and
  // monitor-ready arrive, because monitor-ready already sends a format list through those
  // callbacks. The flags stand for what the server supports; tests vary them to take away file
  // streaming (0x3A) or long format names (0x04).
  Channel(rdp_session* session, UINT32 server_flags = 0x3E) : s(session) {
    g_rec = &rec;
    clip_channel_connected(s, &ctx);
    ctx.ClientCapabilities = [](CliprdrClientContext*, const CLIPRDR_CAPABILITIES*) -> UINT { return 0; };
    ctx.ClientFormatList = [](CliprdrClientContext*, const CLIPRDR_FORMAT_LIST* l) -> UINT {
      std::lock_guard lock(g_rec->mutex);
      std::vector<UINT32> ids;
      // Copies the ids out, so the record does not depend on the list after the callback returns.
      for (UINT32 i = 0; i < l->numFormats; ++i) ids.push_back(l->formats[i].formatId);
      g_rec->lists.push_back(ids);
      return 0;
    };
    ctx.ClientFormatListResponse = [](CliprdrClientContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*) -> UINT {
      std::lock_guard lock(g_rec->mutex);
      ++g_rec->list_responses;
      return 0;
    };
    ctx.ClientFormatDataRequest = [](CliprdrClientContext*, const CLIPRDR_FORMAT_DATA_REQUEST* r) -> UINT {
      std::lock_guard lock(g_rec->mutex);
      g_rec->requests.push_back(r->requestedFormatId);
      return 0;
    };
    ctx.ClientFormatDataResponse = [](CliprdrClientContext*, const CLIPRDR_FORMAT_DATA_RESPONSE* r) -> UINT {
      std::lock_guard lock(g_rec->mutex);
      // A refusal may come without data. The length then counts as zero, so dataLen is never used
      // to read from a null pointer.
      g_rec->responses.emplace_back((r->msgFlags & CB_RESPONSE_OK) != 0,
                                    std::string(reinterpret_cast<const char*>(r->requestedFormatData),
                                                r->requestedFormatData != nullptr ? r->dataLen : 0));
      return 0;
    };
    ctx.ClientLockClipboardData = [](CliprdrClientContext*, const CLIPRDR_LOCK_CLIPBOARD_DATA* l) -> UINT {
      std::lock_guard lock(g_rec->mutex);
      g_rec->locks.push_back(l->clipDataId);
      return 0;
    };
    ctx.ClientUnlockClipboardData = [](CliprdrClientContext*, const CLIPRDR_UNLOCK_CLIPBOARD_DATA* u) -> UINT {
      std::lock_guard lock(g_rec->mutex);
      g_rec->unlocks.push_back(u->clipDataId);
      return 0;
    };
    // A server that takes each request and never answers (unless a test answers for it).
    ctx.ClientFileContentsRequest = [](CliprdrClientContext*, const CLIPRDR_FILE_CONTENTS_REQUEST* r) -> UINT {
      std::lock_guard lock(g_rec->mutex);
      // Keeps the whole request by value: answer() needs its stream id later, and tests look at
      // its flags.
      g_rec->contents.push_back(*r);
      g_rec->changed.notify_all();
      return 0;
    };
    ctx.ClientFileContentsResponse = [](CliprdrClientContext*, const CLIPRDR_FILE_CONTENTS_RESPONSE* r) -> UINT {
      std::lock_guard lock(g_rec->mutex);
      // Only the latest answer is kept. contents() reads it straight after handing in a request,
      // which works as long as the helper answers before that call returns.
      g_rec->last_contents = {(r->msgFlags & CB_RESPONSE_OK) != 0,
                              std::string(reinterpret_cast<const char*>(r->requestedData),
                                          r->requestedData != nullptr ? r->cbRequested : 0)};
      return 0;
    };
    CLIPRDR_GENERAL_CAPABILITY_SET general{CB_CAPSTYPE_GENERAL, CB_CAPSTYPE_GENERAL_LEN, 2, server_flags};
    CLIPRDR_CAPABILITIES caps{};
    caps.cCapabilitiesSets = 1;
    // FreeRDP passes capability sets as pointers to a common header type, hence the cast from the
    // general set.
    caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
    tovan_cliprdr_server_capabilities(&ctx, &caps);
    CLIPRDR_MONITOR_READY ready{};
    tovan_cliprdr_monitor_ready(&ctx, &ready);
  }
  // The worker is stopped before g_rec is cleared, since a callback it makes until then still goes
  // through that pointer. Tests declare the Channel after the ClipboardSession, so it is destroyed
  // first and the session is still alive here.
  ~Channel() {
    session_clear_clip_channel_state(s);
    session_stop_clip_fetch_worker(s);
    g_rec = nullptr;
  }
  // Plays a server's copy. Standard formats such as 13 and 1 are passed with a null name; the cast
  // is there only because FreeRDP's structure wants a non-const pointer.
  void server_list(std::vector<std::pair<UINT32, const char*>> formats) {
    std::vector<CLIPRDR_FORMAT> list;
    for (auto& [id, name] : formats) list.push_back({id, const_cast<char*>(name)});
    CLIPRDR_FORMAT_LIST l{};
    l.numFormats = static_cast<UINT32>(list.size());
    l.formats = list.data();
    tovan_cliprdr_server_format_list(&ctx, &l);
  }
  // Plays the server's answer to the helper's last data request; with ok false and no bytes it is
  // a refusal.
  void server_data(bool ok, const std::string& data) {
    CLIPRDR_FORMAT_DATA_RESPONSE r{};
    r.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
    r.dataLen = static_cast<UINT32>(data.size());
    r.requestedFormatData = reinterpret_cast<const BYTE*>(data.data());
    tovan_cliprdr_server_format_data_response(&ctx, &r);
  }
  std::pair<bool, std::string> serve_text(UINT32 format) {
    CLIPRDR_FORMAT_DATA_REQUEST r{};
    r.requestedFormatId = format;
    tovan_cliprdr_server_format_data_request(&ctx, &r);
    std::lock_guard lock(rec.mutex);
    // Relies on the helper answering during the call above, with a refusal if it has nothing:
    // otherwise back() would return an older answer, or read an empty vector.
    return rec.responses.back();
  }
  // A server's file-contents request and the helper's answer.
  std::pair<bool, std::string> contents(UINT32 index, UINT32 flags, UINT32 pos, UINT32 length, UINT32 lock_id = 0) {
    CLIPRDR_FILE_CONTENTS_REQUEST r{};
    r.streamId = 9;
    r.listIndex = index;
    r.dwFlags = flags;
    r.nPositionLow = pos;
    r.cbRequested = length;
    r.haveClipDataId = TRUE;  // as 2.11 reads every request
    r.clipDataId = lock_id;
    tovan_cliprdr_server_file_contents_request(&ctx, &r);
    std::lock_guard lock(rec.mutex);
    return rec.last_contents;
  }
  void lock(UINT32 id) {
    CLIPRDR_LOCK_CLIPBOARD_DATA l{};
    l.clipDataId = id;
    tovan_cliprdr_server_lock_clipboard_data(&ctx, &l);
  }
  void unlock(UINT32 id) {
    CLIPRDR_UNLOCK_CLIPBOARD_DATA u{};
    u.clipDataId = id;
    tovan_cliprdr_server_unlock_clipboard_data(&ctx, &u);
  }
  // Answers the helper's n-th file-contents request.
  void answer(std::size_t n, bool ok, const std::string& data) {
    UINT32 stream = 0;
    {
      // This wait runs on real time, not the session's clock. If the n-th request (counted from 0)
      // never comes, an answer for stream 0 goes out after 30 seconds and the test fails at its
      // later checks. The lock ends with this block, before the response is delivered, because the
      // response can set off the next request, whose callback takes the same mutex.
      std::unique_lock lock(rec.mutex);
      rec.changed.wait_for(lock, std::chrono::seconds(30), [&] { return rec.contents.size() > n; });
      stream = rec.contents.size() > n ? rec.contents[n].streamId : 0;
    }
    CLIPRDR_FILE_CONTENTS_RESPONSE r{};
    r.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
    r.streamId = stream;
    r.cbRequested = static_cast<UINT32>(data.size());
    r.requestedData = reinterpret_cast<const BYTE*>(data.data());
    tovan_cliprdr_server_file_contents_response(&ctx, &r);
  }
  std::size_t requests_seen() {
    std::lock_guard lock(rec.mutex);
    return rec.contents.size();
  }

  rdp_session* s;
  CliprdrClientContext ctx{};
  Recorder rec;
};

// A session whose frames a stand-in application collects.
struct ClipboardSession {
  ClipboardSession() {
    // Without this, a frame written after the pipe's read end has closed would kill the whole test
    // process instead of failing the write.
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(pipe(fds), 0);
    writer = std::make_unique<FrameWriter>(fds[1]);
    s = rdp_session_create(writer.get());
    // Set before any test copies something, since a session with its clipboard off takes no text.
    s->clipboard_enabled = true;
    // Drains the pipe from the start, so the session cannot block on a full one. The thread starts
    // in the constructor's body, when the mutex, condition and frame list declared after it
    // already exist.
    reader = std::thread([this] {
      Frame f;
      while (read_frame_unbuffered(fds[0], f).has_frame()) {
        std::lock_guard lock(mutex);
        frames.emplace_back(f.type(), std::string(f.text()));
        // The same Frame object is filled again by the next read.
        f.clear();
        cond.notify_all();
      }
    });
  }
  // The session goes first, while its writer and the reader still work. Closing the write end then
  // gives the reader its end of input; joining before that would wait for ever. The read end is
  // closed last, when no thread reads it any more.
  ~ClipboardSession() {
    rdp_session_destroy(s);
    writer->close();
    close(fds[1]);
    reader.join();
    close(fds[0]);
  }
  // Waits until at least `count` frames of this type have come since the session began, and
  // returns all of them. Frames are never removed, so counts add up over a test: asking for a
  // second result returns the first one too. After 30 seconds it returns what there is, so callers
  // check the size.
  std::vector<json> of(int type, std::size_t count) {
    std::unique_lock lock(mutex);
    std::vector<json> out;
    cond.wait_for(lock, std::chrono::seconds(30), [&] {
      out.clear();
      for (const auto& [t, p] : frames) {
        if (t == type) out.push_back(json::parse(p));
      }
      return out.size() >= count;
    });
    return out;
  }
  int fds[2];
  std::unique_ptr<FrameWriter> writer;
  rdp_session* s = nullptr;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::pair<int, std::string>> frames;
};

TEST(RdpClipboardChannel, TheServersFormatsDecideWhatIsAskedForFirstAndNext) {
  static char fgd[] = "FileGroupDescriptorW";
  // The first 16 of the full name's 20 letters, as a server without long format names would send
  // it.
  static char cut[] = "FileGroupDescrip";
  struct Case {
    const char* what;
    UINT32 flags;
    std::vector<std::pair<UINT32, const char*>> formats;
    // The first id is asked for when the list arrives, the second when the first answer fails.
    // With files and text on offer that is 0xC0DE, then 13, and after the second failure nothing.
    // An empty vector means no request at all.
    std::vector<UINT32> asked;  // after a failed answer, the fallback
  } cases[] = {
      {"Unicode, then CF_TEXT", 0x3E, {{13, nullptr}, {1, nullptr}}, {13, 1}},
      {"CF_TEXT, then the OEM page", 0x3E, {{1, nullptr}, {7, nullptr}}, {1, 7}},
      {"the OEM page alone", 0x3E, {{7, nullptr}}, {7}},
      {"files first, then text", 0x3E, {{13, nullptr}, {0xC0DE, fgd}}, {0xC0DE, 13}},
      {"no file streaming: text only", 0x3A, {{13, nullptr}, {0xC0DE, fgd}}, {13}},
      {"a cut name without long names", 0x04, {{0xC0DE, cut}}, {0xC0DE}},
      {"a cut name with long names is not the list", 0x06, {{0xC0DE, cut}}, {}},
      {"nothing usable", 0x3E, {{0xD010, nullptr}}, {}},
  };
  // Each case gets its own session and channel, so no fallback or recorded request carries over.
  for (const auto& c : cases) {
    ClipboardSession b;
    Channel ch(b.s, c.flags);
    ch.server_list(c.formats);
    ch.server_data(false, "");
    ch.server_data(false, "");  // a second failure asks for nothing more
    EXPECT_EQ(ch.rec.requests, c.asked) << c.what;
    // The list is acknowledged exactly once, even when nothing in it is usable.
    EXPECT_EQ(ch.rec.list_responses, 1) << c.what;
  }
}

TEST(RdpClipboardChannel, AnAnnouncementHoldsKeysUntilTheServerAnswersOr150ms) {
  ClipboardSession b;
  // The session's clock counts nanoseconds, so 150'000'000 is 150 ms. It is static because the
  // hook is a lambda without captures, and atomic because other threads may read it.
  static std::atomic<std::int64_t> now{1'000'000'000};
  rdp_session_test_hooks hooks;
  hooks.clock = [](void*) { return now.load(); };
  rdp_session_set_test_hooks(b.s, hooks);
  Channel ch(b.s);
  ASSERT_EQ(ch.rec.lists, (std::vector<std::vector<UINT32>>{{}}));  // monitor ready: nothing to offer
  bool ran_out = false;
  // Asks, with the clipboard lock held, whether keys must still wait at the given time: true means
  // held. ran_out is set when the hold ends for want of an answer, and stays set until the test
  // clears it.
  auto step = [&](std::int64_t at) {
    std::lock_guard lock(b.s->clipboard_lock);
    return clipboard_step(b.s, at, &ran_out);
  };

  rdp_session_set_clipboard(b.s, u8("copied"), 6);
  EXPECT_TRUE(step(now));
  // Text is offered as Unicode (13) and CF_TEXT (1), in that order.
  EXPECT_EQ(ch.rec.lists.back(), (std::vector<UINT32>{13, 1}));
  // Clears any wake-up the copy itself caused, so the waits of 0 ms below see only what the
  // server's answers do.
  ResetEvent(b.s->wake_event);
  CLIPRDR_FORMAT_LIST_RESPONSE ok{};
  ok.msgFlags = CB_RESPONSE_OK;
  // The answer to the empty list of monitor ready, still on its way when the copy was announced,
  // is not the answer to the copy: the keys stay held.
  tovan_cliprdr_server_format_list_response(&ch.ctx, &ok);
  EXPECT_EQ(WaitForSingleObject(b.s->wake_event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(step(now));
  tovan_cliprdr_server_format_list_response(&ch.ctx, &ok);
  EXPECT_EQ(WaitForSingleObject(b.s->wake_event, 0), WAIT_OBJECT_0);  // the held keys go now
  EXPECT_FALSE(step(now));
  EXPECT_FALSE(ran_out);  // answered, not run out

  rdp_session_set_clipboard(b.s, u8("again"), 5);
  EXPECT_TRUE(step(now));
  {
    std::lock_guard lock(b.s->clipboard_lock);
    // 100 ms of the 150 have passed, so the caller's wait of 500 ms is cut to the 50 that remain.
    EXPECT_EQ(clipboard_wait_ms(b.s, now + 100'000'000, 500), 50);
  }
  // One nanosecond short of the limit the keys are still held; the next check is at the limit
  // itself.
  EXPECT_TRUE(step(now + 149'999'999));
  EXPECT_FALSE(ran_out);
  EXPECT_FALSE(step(now + 150'000'000));  // no answer: 150 ms at most
  // Reads the flag and clears it in one step, so the check after the next call shows whether it
  // was set a second time.
  EXPECT_TRUE(std::exchange(ran_out, false));
  EXPECT_FALSE(step(now + 160'000'000));
  EXPECT_FALSE(ran_out);  // said once

  // An emptied clipboard announces nothing, and the old text is not served any more.
  const std::size_t lists = ch.rec.lists.size();
  rdp_session_set_clipboard(b.s, nullptr, 0);
  EXPECT_FALSE(step(now + 200'000'000));
  EXPECT_EQ(ch.rec.lists.size(), lists);
  EXPECT_FALSE(ch.serve_text(13).first);
  // With the clipboard off, text is not taken; an empty frame still clears.
  b.s->clipboard_enabled = false;
  // Seven bytes of text arrive with the clipboard off: nothing can be served afterwards, and no
  // key hold begins.
  rdp_session_set_clipboard(b.s, u8("ignored"), 7);
  EXPECT_FALSE(ch.serve_text(1).first);
  EXPECT_FALSE(step(now + 300'000'000));
}

// ---- Local offers ---------------------------------------------------------------------------

void write_file(const fs::path& path, const std::string& bytes) {
  // Makes the folders on the way, so tests can name nested paths at once. Writing to an existing
  // file replaces its contents.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives one line for each entry in offer order, "d " for a folder and "f " for a file before the
// Windows name. A null offer gives an empty list.
std::vector<std::string> names_of(clip_file_list* offer) {
  std::vector<std::string> out;
  if (offer != nullptr) {
    for (const auto& e : offer->entries) out.push_back((e.is_dir ? "d " : "f ") + e.win_name);
  }
  return out;
}

clip_file_list* offer_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> text;
  for (const auto& p : paths) text.push_back(p.string());
  std::vector<char*> raw;
  // The pointers lead into the strings of `text`, so that vector must be complete first: growing
  // it later could move the strings and leave the pointers dangling.
  for (auto& t : text) raw.push_back(t.data());
  // The caller owns the result and releases it; it is null when none of the paths can be offered.
  return clip_build_local_offer(raw.data(), raw.size());
}

TEST(RdpClipboardFiles, WindowsNames) {
  quarrin::testing::TempDir dir;
  write_file(dir / "1/Docs/f.txt", "1");
  write_file(dir / "2/Docs/g.txt", "2");
  write_file(dir / "1/a.txt", "a1");
  write_file(dir / "2/a.txt", "a2");
  write_file(dir / "1/.profile", "p1");
  write_file(dir / "2/.profile", "p2");
  write_file(dir / "1/x:y?.txt", "odd");
  // Two files on Linux, but the same name to Windows, which ignores case: the second must come out
  // as "a (2).txt".
  write_file(dir / "1/same/A.txt", "upper");
  write_file(dir / "1/same/a.txt", "lower");
  const std::string long_dir(200, 'L');
  // As a whole this name has 200 + 1 + 74 = 275 characters, more than the 260 of a file
  // descriptor's name field, so the file is left out. Its neighbour short.txt needs only 210 and
  // stays.
  write_file(dir / "1" / long_dir / (std::string(70, 'n') + ".txt"), "too long as a whole");
  write_file(dir / "1" / long_dir / "short.txt", "fits");
  // The order decides who keeps a plain name: the first Docs and a.txt do, later ones are
  // numbered. The number goes before the extension, but at the end of .profile, which has none.
  // The missing path is skipped without spoiling the rest, and a.txt named again by way of ".."
  // counts as a third file.
  clip_file_list* offer = offer_of({dir / "1/Docs", dir / "2/Docs/", dir / "1/a.txt", dir / "2/a.txt",
                                    dir / "1/.profile", dir / "2/.profile", dir / "1/x:y?.txt", dir / "1/same",
                                    dir / "1" / long_dir, dir / "missing", dir / "1/../1/a.txt"});
  EXPECT_EQ(
      names_of(offer),
      (std::vector<std::string>{"d Docs", "f Docs\\f.txt", "d Docs (2)", "f Docs (2)\\g.txt", "f a.txt", "f a (2).txt",
                                "f .profile", "f .profile (2)", "f x_y_.txt", "d same", "f same\\A.txt",
                                "f same\\a (2).txt", "d " + long_dir, "f " + long_dir + "\\short.txt", "f a (3).txt"}));
  clip_file_list_release(offer);
  // When no path is left the result is null, not an offer without entries.
  EXPECT_EQ(offer_of({dir / "missing", dir / "1/Docs/../../nowhere"}), nullptr);
}

TEST(RdpClipboardFiles, LinksAndSwappedFoldersNeverLeadOutOfTheOffer) {
  quarrin::testing::TempDir dir;
  write_file(dir / "outside.txt", "outside the offer");
  write_file(dir / "top/in.txt", "inside");
  write_file(dir / "top/sub/file.txt", "sub file");
  // Only this link leads to a file inside the offered folder, and it is listed like a file. The
  // others lead outside, or to a folder already being walked, and must not appear; following
  // "self" or "up" would go round in circles.
  fs::create_symlink("in.txt", dir / "top/link-in");
  fs::create_symlink("../outside.txt", dir / "top/link-out");
  fs::create_symlink("..", dir / "top/sub/up");
  fs::create_symlink(".", dir / "top/self");
  fs::path deep = dir / "top/deep";
  // Deeper than the walk goes, to show where it stops.
  for (int i = 0; i < 70; ++i) deep /= "d";
  fs::create_directories(deep);
  ClipboardSession b;
  Channel ch(b.s);
  std::string top = (dir / "top").string();
  char* paths[] = {top.data()};
  rdp_session_set_clipboard_files(b.s, paths, 1);
  std::vector<std::string> names;
  std::size_t deepest = 0;
  std::map<std::string, UINT32> index;
  {
    std::lock_guard lock(b.s->clipboard_lock);
    // The position in the offer is the index a server asks by. The right side of an assignment is
    // evaluated first since C++17, so size() is read before the new key is added: the first name
    // gets 0, the next 1.
    for (const auto& n : names_of(b.s->local_offer)) index[n.substr(2)] = static_cast<UINT32>(index.size());
    for (const auto& n : names_of(b.s->local_offer)) {
      if (n.find("top\\deep") == std::string::npos) {
        names.push_back(n);
      } else {
        // Counts the backslashes in a name, which is its depth below the top folder.
        deepest = std::max<std::size_t>(deepest, std::count(n.begin(), n.end(), '\\'));
      }
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"d top", "f top\\in.txt", "f top\\link-in", "d top\\sub",
                                             "f top\\sub\\file.txt"}));
  EXPECT_EQ(deepest, 64u);  // top\deep and 63 levels of d below it
  EXPECT_EQ(ch.contents(index["top\\link-in"], FILECONTENTS_RANGE, 0, 100), std::pair(true, std::string("inside")));

  // A folder swapped for a link after the offer is not followed; nor is a file swapped for one.
  const UINT32 sub_file = index["top\\sub\\file.txt"];
  // Shows that the file can be read before the swap, so the refusals below can only come from the
  // swap.
  EXPECT_EQ(ch.contents(sub_file, FILECONTENTS_RANGE, 0, 100), std::pair(true, std::string("sub file")));
  // The file behind the link has the same name, so a helper that followed the link would succeed
  // and return these bytes instead of failing.
  write_file(dir / "elsewhere/file.txt", "somebody else's");
  fs::rename(dir / "top/sub", dir / "sub.old");
  fs::create_directory_symlink(dir / "elsewhere", dir / "top/sub");
  EXPECT_FALSE(ch.contents(sub_file, FILECONTENTS_RANGE, 0, 100).first);
  // Asking for the size is refused too, so not even the length of the other file gets out.
  EXPECT_FALSE(ch.contents(sub_file, FILECONTENTS_SIZE, 0, 8).first);
  const UINT32 in = index["top\\in.txt"];
  EXPECT_EQ(ch.contents(in, FILECONTENTS_RANGE, 0, 100).second, "inside");
  fs::remove(dir / "top/in.txt");
  fs::create_symlink(dir / "outside.txt", dir / "top/in.txt");
  EXPECT_FALSE(ch.contents(in, FILECONTENTS_RANGE, 0, 100).first);
  // A request with both kinds, or for a folder, is refused.
  EXPECT_FALSE(ch.contents(index["top\\link-in"], FILECONTENTS_RANGE | FILECONTENTS_SIZE, 0, 8).first);
  EXPECT_FALSE(ch.contents(index["top"], FILECONTENTS_SIZE, 0, 8).first);
}

TEST(RdpClipboardFiles, LocksKeepTheirOffersAndANinthTakesTheEarliestSlot) {
  quarrin::testing::TempDir dir;
  write_file(dir / "a.txt", "offered");
  write_file(dir / "b.txt", "grown");
  ClipboardSession b;
  Channel ch(b.s);
  std::string a = (dir / "a.txt").string(), bb = (dir / "b.txt").string();
  char* first[] = {a.data()};
  rdp_session_set_clipboard_files(b.s, first, 1);
  // Eight locks on one offer fill all the slots.
  for (UINT32 id = 1; id <= 8; ++id) ch.lock(id);
  char* second[] = {bb.data()};
  // Replaces the current offer while the locks still refer to the first one.
  rdp_session_set_clipboard_files(b.s, second, 1);
  ch.lock(9);  // all eight slots hold the first offer: the earliest (1) goes
  EXPECT_FALSE(ch.contents(0, FILECONTENTS_RANGE, 0, 100, 1).first);
  EXPECT_EQ(ch.contents(0, FILECONTENTS_RANGE, 0, 100, 2).second, "offered");
  EXPECT_EQ(ch.contents(0, FILECONTENTS_RANGE, 0, 100, 9).second, "grown");
  EXPECT_EQ(ch.contents(0, FILECONTENTS_RANGE, 0, 100).second, "grown");  // no lock: the current offer
  write_file(dir / "b.txt", "grown since the offer");
  const auto size = ch.contents(0, FILECONTENTS_SIZE, 0, 8, 9);
  // The size is read from the file when asked, not remembered from the offer: "grown since the
  // offer" has 21 bytes, 0x15, sent as a 64-bit number with its low byte first.
  EXPECT_EQ(size.second, std::string("\x15\0\0\0\0\0\0\0", 8));
  ch.unlock(2);
  EXPECT_FALSE(ch.contents(0, FILECONTENTS_RANGE, 0, 100, 2).first);
  rdp_session_set_clipboard(b.s, u8("text now"), 8);
  // Copying text ends the current file offer but not the locked one. Lock 3 still reaches a.txt,
  // and a request for 5 bytes gets the first five of "offered".
  EXPECT_EQ(ch.contents(0, FILECONTENTS_RANGE, 0, 5, 3).second, "offer");
  EXPECT_FALSE(ch.contents(0, FILECONTENTS_RANGE, 0, 5).first);
}

// ---- Remote offers and the fetch ------------------------------------------------------------

FILEDESCRIPTORW descriptor(const std::u16string& name, bool dir, std::uint64_t size, bool attributes = true) {
  FILEDESCRIPTORW d{};
  // 0x4 says that the attributes are given and 0x40 that the size is; a folder carries no size
  // flag.
  d.dwFlags = (attributes ? 0x4 : 0) | (dir ? 0 : 0x40);
  d.dwFileAttributes = dir ? 0x10 : 0x80;
  d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d.nFileSizeLow = static_cast<DWORD>(size);
  // The zeroed structure supplies the terminator. Nothing checks the length here, so a name must
  // be shorter than the cFileName field.
  std::copy(name.begin(), name.end(), d.cFileName);
  return d;
}

TEST(RdpClipboardRemote, ListsBecomeSafeOffers) {
  struct Entry {
    std::uint32_t list, top;
    std::string path;
    bool dir, is_top;
    bool operator==(const Entry&) const = default;
  };
  // Runs the builder on a list and copies out only the fields under test, in a type that can be
  // compared.
  auto entries = [](std::vector<FILEDESCRIPTORW> list) {
    clip_remote_offer offer;
    clip_build_remote_entries(list.data(), list.size(), &offer);
    std::vector<Entry> out;
    for (const auto& e : offer.entries) out.push_back({e.list_index, e.top_index, e.path, e.is_dir, e.is_top});
    return out;
  };
  // The server lists a file in a folder it never named. The folder is added in front with the
  // synthetic index, since no descriptor stands for it, and both share the top number 1, which
  // belongs to no descriptor in this list of one.
  EXPECT_EQ(entries({descriptor(u"a\\b.txt", false, 3)}),
            (std::vector<Entry>{{kSyntheticIndex, 1, "a", true, true}, {0, 1, "a/b.txt", false, false}}));
  // Five names are dropped: one climbing up, one with a drive letter, one with an empty part, one
  // with a colon and one with a control character. The survivor keeps index 5, its place in the
  // server's list, because that is the number a request must use.
  EXPECT_EQ(entries({descriptor(u"..\\x", false, 1), descriptor(u"C:x", false, 1), descriptor(u"a\\\\b", false, 1),
                     descriptor(u"x:y.txt", false, 1), descriptor(u"bad\x01", false, 1), descriptor(u"ok", false, 1)}),
            (std::vector<Entry>{{5, 5, "ok", false, true}}));
  // A name given twice (in any case) counts once; a listed file with attributes holds nothing.
  EXPECT_EQ(entries({descriptor(u"Report.txt", false, 1), descriptor(u"report.TXT", false, 2),
                     descriptor(u"Report.txt\\inner", false, 1)}),
            (std::vector<Entry>{{0, 0, "Report.txt", false, true}}));
}

TEST(RdpClipboardFetch, AServerThatNeverAnswersTimesOutOnTheSessionsClock) {
  quarrin::testing::TempDir dir;
  fs::create_directory(dir / "dest");
  // A fetch accepts only a folder private to the user, so the mode is set whatever the umask is.
  fs::permissions(dir / "dest", fs::perms::owner_all);
  ClipboardSession b;
  static std::atomic<std::int64_t> now{5'000'000'000};
  rdp_session_test_hooks hooks;
  hooks.clock = [](void*) { return now.load(); };
  rdp_session_set_test_hooks(b.s, hooks);
  Channel ch(b.s);
  static char fgd[] = "FileGroupDescriptorW";
  ch.server_list({{0xC0DE, fgd}});
  std::vector<FILEDESCRIPTORW> list = {descriptor(u"box", true, 0), descriptor(u"box\\first.txt", false, 4),
                                       descriptor(u"box\\second.txt", false, 4), descriptor(u"later.txt", false, 4)};
  BYTE* data = nullptr;
  UINT32 length = 0;
  // FreeRDP packs the list into the bytes a real server would send; the buffer is released with
  // free() once it has been copied into the answer.
  ASSERT_EQ(cliprdr_serialize_file_list_ex(0x3E, list.data(), 4, &data, &length), 0u);
  ch.server_data(true, std::string(reinterpret_cast<char*>(data), length));
  std::free(data);
  // The offer frame shows that the list has been taken in, so the fetches below find offer 1.
  ASSERT_EQ(b.of(137, 1).size(), 1u);

  // Entry 0 is the folder "box", so one fetch brings both files in it, one after the other.
  rdp_session_fetch_clipboard_file(b.s, 1, 0, (dir / "dest").c_str());
  rdp_session_fetch_clipboard_file(b.s, 1, 3, (dir / "dest").c_str());  // waits in the queue
  ch.answer(0, true, std::string("\x04\0\0\0\0\0\0\0", 8));             // first.txt's size
  ch.answer(1, true, "1234");                                           // and its bytes
  // The third request is for the size of second.txt. Waiting for it makes sure the worker is busy
  // there before the offer changes under it.
  ASSERT_TRUE(quarrin::testing::eventually([&] { return ch.requests_seen() == 3; }));

  // A new list meanwhile: the old offer's lock goes, and the queued fetch finds its offer gone.
  ch.server_list({{0xC0DE, fgd}});
  ASSERT_EQ(cliprdr_serialize_file_list_ex(0x3E, list.data(), 4, &data, &length), 0u);
  ch.server_data(true, std::string(reinterpret_cast<char*>(data), length));
  std::free(data);
  ASSERT_EQ(b.of(137, 2).size(), 2u);
  // Each offer takes a lock of its own, 1 and then 2. Only the first has been given back.
  EXPECT_EQ(ch.rec.unlocks, (std::vector<UINT32>{1}));
  EXPECT_EQ(ch.rec.locks, (std::vector<UINT32>{1, 2}));

  // Nothing answers second.txt's size: 20 s on the session's clock later the wait ends and the
  // listed size is taken; nothing answers its range either.
  now += 19'000'000'000;
  // Real time for the worker to wake up and, if it were wrong, give up too early; the session's
  // clock stands still meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ch.requests_seen(), 3u);  // 19 s is not enough
  now += 1'000'000'000;
  // Waits for the range request before the clock moves again, because that request has its own 20
  // seconds.
  ASSERT_TRUE(quarrin::testing::eventually([&] { return ch.requests_seen() == 4; }));
  EXPECT_EQ(ch.rec.contents[3].dwFlags, static_cast<UINT32>(FILECONTENTS_RANGE));
  now += 20'000'000'000;
  auto ready = b.of(138, 2);
  // Two results: the fetch that timed out, then the queued one, which was for offer 1 after offer
  // 2 had replaced it.
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0]["error"], "Timed out waiting for remote file data");
  EXPECT_FALSE(fs::exists(dir / "dest/box"));  // first.txt went with its folder
  EXPECT_EQ(ready[1]["error"], "Clipboard offer expired or unavailable");
}

TEST(RdpClipboardFetch, OnlyAPrivateFolderOfTheUserIsADestination) {
  quarrin::testing::TempDir dir;
  ClipboardSession b;
  Channel ch(b.s);
  static char fgd[] = "FileGroupDescriptorW";
  ch.server_list({{0xC0DE, fgd}});
  std::vector<FILEDESCRIPTORW> list = {descriptor(u"f.txt", false, 1)};
  BYTE* data = nullptr;
  UINT32 length = 0;
  ASSERT_EQ(cliprdr_serialize_file_list_ex(0x3E, list.data(), 1, &data, &length), 0u);
  ch.server_data(true, std::string(reinterpret_cast<char*>(data), length));
  std::free(data);
  for (const char* name : {"group", "theirs", "private"}) fs::create_directory(dir / name);
  // Write access for the group is enough to make the folder unfit, even though the user owns it.
  fs::permissions(dir / "group", fs::perms::owner_all | fs::perms::group_write);
  fs::permissions(dir / "theirs", fs::perms::owner_all);
  fs::permissions(dir / "private", fs::perms::owner_all);
  fs::create_directory_symlink(dir / "private", dir / "link");
  // Giving a folder to another user takes root, so that case runs only when the test does; chown
  // is not even tried otherwise.
  const bool as_root = geteuid() == 0 && chown((dir / "theirs").c_str(), 65534, 65534) == 0;
  // The link and the path with ".." both lead to the folder that would be accepted, so it is the
  // way there that is refused. Malformed paths get a different error from folders that exist but
  // do not qualify.
  struct Case {
    std::string dest, error;
  } cases[] = {
      {(dir / "group").string(), "Failed to open private clipboard destination directory"},
      {(dir / "link").string(), "Failed to open private clipboard destination directory"},
      {(dir / "private/../private").string(), "Invalid destination directory"},
      {"relative/dir", "Invalid destination directory"},
      {"///", "Invalid destination directory"},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    rdp_session_fetch_clipboard_file(b.s, 1, 0, c.dest.c_str());
    // Earlier results stay in the list, so the expected count grows with each fetch and the newest
    // is at the back.
    const auto ready = b.of(138, ++expected);
    ASSERT_EQ(ready.size(), expected);
    EXPECT_EQ(ready.back()["error"], c.error) << c.dest;
  }
  if (as_root) {
    rdp_session_fetch_clipboard_file(b.s, 1, 0, (dir / "theirs").c_str());
    EXPECT_EQ(b.of(138, ++expected).back()["error"], "Failed to open private clipboard destination directory");
  }
  rdp_session_disconnect(b.s);
  // This destination would be accepted, so the error can only come from the disconnect. The fetch
  // still gets an answer instead of being dropped.
  rdp_session_fetch_clipboard_file(b.s, 1, 0, (dir / "private").c_str());
  EXPECT_EQ(b.of(138, ++expected).back()["error"], "RDP session disconnected");
}

}  // namespace
