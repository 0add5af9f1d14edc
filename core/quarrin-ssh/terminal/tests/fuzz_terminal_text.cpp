// Terminal output from a server, fed in pieces chosen by the input: the text helpers never fail,
// keep their bounds, and give the same answers whatever the chunking.
//
// Input: three control bytes (chunk sizes and limits), then the terminal bytes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_terminal_input.hpp"
#include "quarrin/ssh/text.hpp"

using namespace quarrin::ssh;
using namespace quarrin::ssh::fuzzing;

namespace {

void fuzz_osc7(std::string_view data, const std::uint8_t* ctrl) {
  Osc7Parser chunked;
  std::vector<std::string> got;
  for (std::string_view piece : chunks(data, ctrl)) {
    for (auto& dir : chunked.feed(piece)) got.push_back(std::move(dir));
    check(chunked.pending_size() <= Osc7Parser::kMaxPending);
  }
  for (const auto& dir : got) check(valid_utf8(dir) && dir.starts_with('/'));
  // Nothing is dropped for length when everything fits the pending bound, so where the chunks
  // fall must not matter.
  if (data.size() <= Osc7Parser::kMaxPending) {
    Osc7Parser whole;
    check(whole.feed(data) == got);
  }
}

// Terminal output built from well-formed pieces, with what strip_ansi must leave of it.
struct Built {
  std::string input;
  std::string expected;
};

Built build_terminal_text(std::string_view data) {
  Built b;
  std::size_t i = 0;
  auto next = [&]() -> std::uint8_t { return i < data.size() ? static_cast<std::uint8_t>(data[i++]) : 0; };
  auto text_run = [&](std::size_t n) {
    for (std::size_t k = 0; k < n && i < data.size(); ++k) {
      char c = data[i++];
      if (c == '\x1b') c = 'e';
      b.input.push_back(c);
      if (c != '\r') b.expected.push_back(c);
    }
  };
  while (i < data.size()) {
    std::uint8_t op = next();
    switch (op % 7) {
      case 0: {  // CSI
        b.input += "\x1b[";
        for (std::uint8_t n = next() % 6; n; --n) b.input.push_back(static_cast<char>(0x30 + next() % 0x10));
        for (std::uint8_t n = next() % 3; n; --n) b.input.push_back(static_cast<char>(0x20 + next() % 0x10));
        b.input.push_back(static_cast<char>(0x40 + next() % 0x3F));
        break;
      }
      case 1: {  // OSC, ended by BEL or ST
        b.input += "\x1b]";
        for (std::uint8_t n = next() % 16; n; --n) {
          char c = static_cast<char>(next());
          b.input.push_back(c == '\x07' || c == '\x1b' ? ';' : c);
        }
        b.input += (next() & 1) ? "\x07" : "\x1b\\";
        break;
      }
      case 2: {  // DCS, SOS, PM, APC
        static constexpr char kKinds[] = {'P', 'X', '^', '_'};
        b.input.push_back('\x1b');
        b.input.push_back(kKinds[next() % 4]);
        for (std::uint8_t n = next() % 16; n; --n) {
          char c = static_cast<char>(next());
          b.input.push_back(c == '\x1b' ? 'x' : c);
        }
        b.input += "\x1b\\";
        break;
      }
      case 3: {  // character set
        static constexpr std::string_view kSets = "AB0129az";
        b.input += (next() & 1) ? "\x1b(" : "\x1b)";
        b.input.push_back(kSets[next() % kSets.size()]);
        break;
      }
      case 4: {  // two-byte sequence; those that open strings are built above
        char c = static_cast<char>(0x40 + next() % 0x20);
        if (c == '[' || c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') c = 'M';
        b.input.push_back('\x1b');
        b.input.push_back(c);
        break;
      }
      default: text_run(1 + next() % 32);
    }
  }
  return b;
}

void fuzz_strip(std::string_view data) {
  std::string s = strip_ansi(data);
  check(s.size() <= data.size() && s.find('\r') == std::string::npos);
  if (data.find('\x1b') == std::string_view::npos) {
    std::string plain(data);
    std::erase(plain, '\r');
    check(s == plain);
  }
  Built b = build_terminal_text(data);
  check(strip_ansi(b.input) == b.expected);
}

void fuzz_truncate(std::string_view data, std::size_t max_bytes) {
  TruncatedOutput t = truncate_output(data, max_bytes);
  check(t.text.size() <= max_bytes || !t.truncated);
  if (!t.truncated) {
    check(t.text == data && data.size() <= max_bytes && t.omitted_bytes == 0);
    return;
  }
  check(t.omitted_bytes > 0 && t.omitted_bytes <= data.size());
  if (valid_utf8(data)) check(valid_utf8(t.text));
  const std::size_t kept = data.size() - t.omitted_bytes;
  if (t.text.size() == kept) {  // only a head
    check(data.starts_with(t.text));
    return;
  }
  // head + marker + tail, with head + omitted + tail == the whole text.
  const std::string marker = "\n... [truncated " + std::to_string(t.omitted_bytes) + " bytes] ...\n";
  check(t.text.size() == kept + marker.size());
  bool found = false;
  for (std::size_t h = t.text.find(marker); h != std::string::npos && h <= kept && !found;
       h = t.text.find(marker, h + 1)) {
    found = data.substr(0, h) == std::string_view(t.text).substr(0, h) &&
            data.substr(h + t.omitted_bytes) == std::string_view(t.text).substr(h + marker.size());
  }
  check(found);
}

}  // namespace

// Output for the operator's terminal: valid UTF-8 with no control character but tab, and CR only
// before LF, whatever the bytes and however they are cut.
void fuzz_mirror(std::string_view data, const std::uint8_t* ctrl) {
  MirrorTextFilter chunked;
  std::string shown;
  for (std::string_view piece : chunks(data, ctrl)) shown += chunked.feed(piece);
  shown += chunked.finish();
  check(valid_utf8(shown));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c == '\r') check(i + 1 < shown.size() && shown[i + 1] == '\n');
    if (c == '\n') check(i > 0 && shown[i - 1] == '\r');
    check(c >= 0x20 || c == '\t' || c == '\r' || c == '\n');
    check(c != 0x7f);
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < shown.size()) check(static_cast<unsigned char>(shown[i + 1]) >= 0xa0);
  }
  MirrorTextFilter whole;
  std::string at_once = whole.feed(data);
  at_once += whole.finish();
  check(at_once == shown);
}

// The shell's line drawn again holds no line feed, no C1 control and no escape but SGR and the
// moves and erasing along a line, and is the same whatever the chunking.
void fuzz_shell_line(std::string_view data, const std::uint8_t* ctrl) {
  ShellLineTail chunked;
  for (std::string_view piece : chunks(data, ctrl)) chunked.feed(piece);
  const std::string line = chunked.redraw();
  check(valid_utf8(line));
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    check(c != '\n' && c != 0x7f);
    check(c >= 0x20 || c == '\r' || c == '\b' || c == '\t' || c == 0x1b);
    if (c == 0xc2 && i + 1 < line.size()) check(static_cast<unsigned char>(line[i + 1]) >= 0xa0);
    if (c != 0x1b) continue;
    check(i + 1 < line.size() && line[i + 1] == '[');
    std::size_t j = i + 2;
    while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';' || line[j] == ':')) ++j;
    check(j < line.size() && std::string_view("mKCDG").find(line[j]) != std::string_view::npos);
  }
  ShellLineTail whole;
  whole.feed(data);
  check(whole.redraw() == line);
  // What the line shows is the same whatever the chunking, and is text.
  const auto shown = chunked.shown();
  check(shown == whole.shown());
  if (shown) check(valid_utf8(shown->text) && shown->text.find_first_of("\r\n\x1b") == std::string::npos);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t* ctrl = raw;
  std::string_view data(reinterpret_cast<const char*>(raw + 3), size - 3);

  fuzz_osc7(data, ctrl);
  fuzz_strip(data);
  fuzz_mirror(data, ctrl);
  fuzz_shell_line(data, ctrl);

  std::string decoded = percent_decode(data);
  check(valid_utf8(decoded) || data.find('%') == std::string_view::npos);

  std::string crlf = normalize_crlf(data);
  std::size_t bare_lf = 0;
  for (std::size_t i = 0; i < data.size(); ++i)
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) ++bare_lf;
  check(crlf.size() == data.size() + bare_lf);
  for (std::size_t i = 0; i < crlf.size(); ++i)
    if (crlf[i] == '\n') check(i > 0 && crlf[i - 1] == '\r');

  fuzz_truncate(data, ctrl[0] | (ctrl[1] & 0x0F) << 8);

  if (auto osc = extract_osc133_output(data)) check(data.find(osc->output) != std::string_view::npos);

  // The typed line is printable ASCII without '!', whatever the command holds, folded into physical
  // lines joined by backslash-newline, each short enough for BusyBox ash's line editor (1024 bytes).
  std::string cmd = make_pty_sentinel_command(data, "0123456789ab");
  check(cmd.ends_with('\n'));
  std::size_t line_start = 0;
  for (std::size_t i = 0; i + 1 < cmd.size(); ++i) {
    if (cmd[i] == '\n') {
      check(i > line_start && cmd[i - 1] == '\\' && i - line_start < 1024);
      line_start = i + 1;
      continue;
    }
    check(cmd[i] >= 0x20 && cmd[i] <= 0x7e && cmd[i] != '!');
  }
  check(cmd.size() - line_start <= 1024);
  return 0;
}
