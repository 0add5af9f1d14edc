// Recorded terminal output (tests/data/*.vt, made by tests/data/record.sh) replayed into the
// engine and into reference terminals: tmux (each checkpoint's screen via capture-pane with
// attributes, and its cursor and modes) and libvterm (linked in). The screens must match cell by
// cell: text, colours, attributes, cursor. Where tmux is known to differ from xterm, the cells
// are compared with libvterm only. The engine must also give the same state however the stream
// is split into chunks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <chrono>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarrin/terminal/terminal.hpp"
#include "support.hpp"

// Handed to posix_spawnp, so the child programs see the TMUX_TMPDIR that TmuxReplay sets with
// setenv.
extern char** environ;

namespace quarrin::term {
namespace {

namespace fs = std::filesystem;

struct Recording {
  std::string name;
  fs::path path;
  int cols = 80;
  int rows = 24;
  std::string data;
};

std::vector<Recording> recordings() {
  std::vector<Recording> out;
  for (const auto& entry : fs::directory_iterator(QUARRIN_TEST_DATA_DIR)) {
    if (entry.path().extension() != ".vt") continue;
    // NAME.COLSxROWS.vt
    const std::string stem = entry.path().stem().string();
    // The last dot parts the name from the size: "demo.100x30.vt" has the stem "demo.100x30",
    // which gives the name "demo", 100 columns and 30 rows. Text that does not scan as a size
    // leaves the 80 by 24 defaults.
    const auto dot = stem.rfind('.');
    Recording r;
    r.name = stem.substr(0, dot);
    r.path = entry.path();
    std::sscanf(stem.c_str() + dot + 1, "%dx%d", &r.cols, &r.rows);
    std::ifstream in(entry.path(), std::ios::binary);
    r.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    out.push_back(std::move(r));
  }
  // A directory is listed in no particular order; sorting gives the test cases the same order on
  // each run.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Where the reference terminals are compared: before a control sequence near each eighth of
// the stream (never inside a string), and at its end.
std::vector<std::size_t> checkpoints(const std::string& data) {
  std::vector<std::size_t> cuts;
  constexpr int kParts = 8;
  for (int i = 1; i < kParts; ++i) {
    // For 800 bytes the searches start at 100, 200 and so on up to 700. A cut falls on the ESC
    // itself, so the control sequence belongs whole to the next segment.
    const std::size_t at = data.find("\x1b[", data.size() * static_cast<std::size_t>(i) / kParts);
    // Two searches can find the same sequence when none lies between their starting points. The
    // check keeps the cuts strictly rising, so there may be fewer than eight.
    if (at != std::string::npos && (cuts.empty() || cuts.back() < at)) cuts.push_back(at);
  }
  cuts.push_back(data.size());
  return cuts;
}

// --- the comparable screen

namespace flag {
// These bits belong to the comparison alone; each source translates its own attributes into them.
// Together they make 0xFF, the mask that compares all of them.
constexpr std::uint16_t kBold = 1, kDim = 2, kItalic = 4, kBlink = 8, kInverse = 16, kHidden = 32, kStrike = 64,
                        kUnderline = 128;
}

struct OCell {
  std::u32string text;  // " " for an empty cell, "" for the tail of a wide character
  std::uint32_t fg = Color::kDefault;
  std::uint32_t bg = Color::kDefault;
  std::uint16_t flags = 0;
  bool printed = true;  // false: past the end of what tmux printed for the row
  // `printed` is left out on purpose: it says how far tmux's output reached, not how the cell
  // looks.
  bool operator==(const OCell& o) const { return text == o.text && fg == o.fg && bg == o.bg && flags == o.flags; }
};

struct OScreen {
  int rows = 0, cols = 0;
  std::vector<OCell> cells;
  int cx = 0, cy = 0;
  // Cells are stored row after row. Nothing checks the range, so callers must keep r and c inside
  // the screen.
  OCell& at(int r, int c) { return cells[static_cast<std::size_t>(r * cols + c)]; }
  const OCell& at(int r, int c) const { return cells[static_cast<std::size_t>(r * cols + c)]; }
};

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      // Shifts bind tighter than & and |, so each byte takes its six bits before the marker is
      // added. U+2500 becomes E2 94 80.
      out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      out += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
              static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
  }
  return out;
}

std::string describe(const OCell& c) {
  std::ostringstream s;
  // std::hex stays in force for the rest of the stream, so the flags are in hexadecimal too: bold
  // with underline prints as 81.
  s << "'" << utf8(c.text) << "' fg=" << std::hex << c.fg << " bg=" << c.bg << " flags=" << c.flags;
  return s.str();
}

OScreen from_engine(const Terminal& t) {
  // The cursor goes in as column, then row, following the order of cx and cy in OScreen.
  OScreen s{t.rows(), t.cols(), {}, t.cursor().col, t.cursor().row};
  s.cells.resize(static_cast<std::size_t>(s.rows * s.cols));
  for (int r = 0; r < s.rows; ++r) {
    for (int c = 0; c < s.cols; ++c) {
      const Cell& cell = t.cell(r, c);
      OCell& o = s.at(r, c);
      // The tail of a wide character keeps its empty text, and a cell never written becomes a
      // space. All three sources must follow this convention for their cells to compare equal.
      if (!cell.wide_tail()) o.text = cell.cp == 0 ? U" " : std::u32string(t.codepoints(cell));
      o.fg = cell.fg;
      o.bg = cell.bg;
      const std::uint16_t a = cell.attrs;
      // The engine's different underline styles all become one bit, because the reference screens
      // are reduced to underlined or not.
      o.flags = static_cast<std::uint16_t>(
          ((a & attr::kBold) ? flag::kBold : 0) | ((a & attr::kDim) ? flag::kDim : 0) |
          ((a & attr::kItalic) ? flag::kItalic : 0) | ((a & attr::kBlink) ? flag::kBlink : 0) |
          ((a & attr::kInverse) ? flag::kInverse : 0) | ((a & attr::kHidden) ? flag::kHidden : 0) |
          ((a & attr::kStrike) ? flag::kStrike : 0) | (cell.underline() != Underline::None ? flag::kUnderline : 0));
    }
  }
  return s;
}

// The cells that differ, as text; empty when none. `mask` limits the compared flags.
std::string diff(const OScreen& want, const OScreen& got, std::uint16_t mask, int limit = 12) {
  std::ostringstream out;
  int n = 0;
  for (int r = 0; r < want.rows && r < got.rows; ++r) {
    for (int c = 0; c < want.cols && c < got.cols; ++c) {
      // Copies, because both sides are normalised below before they are compared and the screens
      // must stay as they were for the report.
      OCell a = want.at(r, c), b = got.at(r, c);
      for (OCell* o : {&a, &b}) {
        o->flags &= mask;
        // What cannot show: the foreground and most attributes of a blank, and of the tail of a
        // wide character (drawn by its head).
        if (o->text == U" " || o->text.empty()) {
          o->fg = Color::kDefault;
          // Inverse, underline and strike can be seen on a blank, so they are still compared
          // there. The background is compared for blanks and tails alike.
          o->flags &= flag::kInverse | flag::kUnderline | flag::kStrike;
        }
        if (o->text.empty()) o->flags = 0;
      }
      if (a == b) continue;
      // Counting goes on after the limit, so the number left out is exact: 15 differences with a
      // limit of 12 print 12 lines and "3 more".
      if (n++ < limit)
        out << "  row " << r << " col " << c << ": reference " << describe(a) << ", engine " << describe(b) << "\n";
    }
  }
  if (n > limit) out << "  ... " << n - limit << " more\n";
  if (want.cx != got.cx || want.cy != got.cy)
    out << "  cursor: reference " << want.cx << "," << want.cy << ", engine " << got.cx << "," << got.cy << "\n";
  return out.str();
}

std::string rows_text(const OScreen& s) {
  std::string out;
  for (int r = 0; r < s.rows; ++r) {
    std::u32string line;
    for (int c = 0; c < s.cols; ++c) line += s.at(r, c).text;
    out += "  |" + utf8(line) + "|\n";
  }
  return out;
}

// --- tmux

std::uint32_t sgr_color(const std::vector<std::vector<int>>& params, std::size_t& i) {
  // 38;5;n  38;2;r;g;b  or the colon forms.
  const auto& p = params[i];
  // Reads the k-th value after the code from either form: with colons from the same parameter,
  // with semicolons from the parameters that follow. A missing value counts as 0.
  auto value = [&](std::size_t k) -> int {
    if (p.size() > 1) return k < p.size() ? p[k] : 0;
    return i + k < params.size() ? params[i + k][0] : 0;
  };
  const int kind = value(1);
  std::uint32_t out = Color::kDefault;
  if (kind == 5) {
    out = Color::indexed(static_cast<std::uint8_t>(value(2)));
    // The semicolon form uses up later parameters, which the caller's loop must not read as codes.
    // In "38;5;196;1" i goes from 0 to 2, the loop's own step makes it 3, and the 1 is read as
    // bold.
    if (p.size() == 1) i += 2;
  } else if (kind == 2) {
    // The longer colon form has a colour space before the red value. "38:2::10:20:30" splits into
    // six values with red at index 3, while "38:2:10:20:30" has five with red at index 2.
    const std::size_t base = p.size() > 5 ? 3 : 2;
    out = Color::rgb(static_cast<std::uint8_t>(value(base)), static_cast<std::uint8_t>(value(base + 1)),
                     static_cast<std::uint8_t>(value(base + 2)));
    if (p.size() == 1) i += 4;
  }
  return out;
}

void apply_sgr(const std::string& body, OCell& pen) {
  std::vector<std::vector<int>> params;
  std::stringstream ss(body);
  std::string item;
  while (std::getline(ss, item, ';')) {
    std::vector<int> sub;
    std::stringstream si(item);
    std::string v;
    while (std::getline(si, v, ':')) sub.push_back(v.empty() ? 0 : std::atoi(v.c_str()));
    // An empty parameter means 0, so ";1" resets the pen and then sets bold.
    if (sub.empty()) sub.push_back(0);
    params.push_back(sub);
  }
  // A bare CSI m has no parameters at all and is a reset.
  if (params.empty()) params.push_back({0});
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int p = params[i][0];
    switch (p) {
      case 0: pen = OCell{}; break;
      case 1: pen.flags |= flag::kBold; break;
      case 2: pen.flags |= flag::kDim; break;
      case 3: pen.flags |= flag::kItalic; break;
      case 4:
        // "4:0" turns underline off; a plain 4 or any other style after the colon turns it on.
        if (params[i].size() > 1 && params[i][1] == 0) {
          pen.flags &= static_cast<std::uint16_t>(~flag::kUnderline);
        } else {
          pen.flags |= flag::kUnderline;
        }
        break;
      case 5:
        // tmux writes overline (53) as "5:3".
        if (params[i].size() == 1) pen.flags |= flag::kBlink;
        break;
      case 7: pen.flags |= flag::kInverse; break;
      case 8: pen.flags |= flag::kHidden; break;
      case 9: pen.flags |= flag::kStrike; break;
      case 21: pen.flags |= flag::kUnderline; break;
      // SGR has one code to end both bold and dim, so both bits go.
      case 22: pen.flags &= static_cast<std::uint16_t>(~(flag::kBold | flag::kDim)); break;
      case 23: pen.flags &= static_cast<std::uint16_t>(~flag::kItalic); break;
      case 24: pen.flags &= static_cast<std::uint16_t>(~flag::kUnderline); break;
      case 25: pen.flags &= static_cast<std::uint16_t>(~flag::kBlink); break;
      case 27: pen.flags &= static_cast<std::uint16_t>(~flag::kInverse); break;
      case 28: pen.flags &= static_cast<std::uint16_t>(~flag::kHidden); break;
      case 29: pen.flags &= static_cast<std::uint16_t>(~flag::kStrike); break;
      case 38: pen.fg = sgr_color(params, i); break;
      case 39: pen.fg = Color::kDefault; break;
      case 48: pen.bg = sgr_color(params, i); break;
      case 49: pen.bg = Color::kDefault; break;
      // The underline colour is not compared, but its parameters must still be skipped. Without
      // the call, "58;5;9" would go on to be read as blink and strike.
      case 58: sgr_color(params, i); break;
      default:
        if (p >= 30 && p <= 37) pen.fg = Color::indexed(static_cast<std::uint8_t>(p - 30));
        if (p >= 40 && p <= 47) pen.bg = Color::indexed(static_cast<std::uint8_t>(p - 40));
        // The bright colours are palette entries 8 to 15, so 91 becomes 9.
        if (p >= 90 && p <= 97) pen.fg = Color::indexed(static_cast<std::uint8_t>(p - 90 + 8));
        if (p >= 100 && p <= 107) pen.bg = Color::indexed(static_cast<std::uint8_t>(p - 100 + 8));
        break;
    }
  }
}

// DEC Special Graphics for 0x5F-0x7E, as the VT100 manual draws them.
constexpr char32_t kDecGraphics[32] = {U'\u00A0', U'◆', U'▒', U'␉', U'␌', U'␍', U'␊', U'°', U'±', U'␤', U'␋',
                                       U'┘',      U'┐', U'┌', U'└', U'┼', U'⎺', U'⎻', U'─', U'⎼', U'⎽', U'├',
                                       U'┤',      U'┴', U'┬', U'│', U'≤', U'≥', U'π', U'≠', U'£', U'·'};

// capture-pane -p -e -N: one line per row, SGR sequences where attributes change, a wide
// character once. Widths come from the C library, as tmux takes them.
OScreen parse_capture(const std::string& capture, int rows, int cols, int cx, int cy) {
  OScreen s{rows, cols, {}, cx, cy};
  // Each cell starts as a blank that was not printed. Those that a row's text reaches are replaced
  // by copies of the pen, whose `printed` is true, so what remains false is the part tmux left
  // out.
  s.cells.assign(static_cast<std::size_t>(rows * cols), OCell{U" ", Color::kDefault, Color::kDefault, 0, false});
  std::stringstream lines(capture);
  std::string line;
  // The attributes carry on from the end of one line to the next: tmux writes only changes.
  OCell pen;
  bool graphics = false;  // between SO and SI: DEC line drawing
  for (int r = 0; r < rows && std::getline(lines, line); ++r) {
    int c = 0;
    // A fresh decoder state for each row keeps a broken multibyte sequence at the end of one row
    // from spoiling the next.
    std::mbstate_t st{};
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
        // Looks for the final byte of the sequence. Only those ending in m change the pen; the
        // others are stepped over, and one with no end gives up the rest of the row.
        const auto end = line.find_first_of("mABCDHJKfhl", i + 2);
        if (end == std::string::npos) break;
        if (line[end] == 'm') apply_sgr(line.substr(i + 2, end - i - 2), pen);
        i = end + 1;
        continue;
      }
      if (line[i] == '\x0e' || line[i] == '\x0f') {
        graphics = line[i++] == '\x0e';
        continue;
      }
      wchar_t wc;
      const std::size_t n = std::mbrtowc(&wc, line.data() + i, line.size() - i, &st);
      // mbrtowc reports invalid and incomplete input as the two largest size_t values, which are
      // above any line length, and a null character as 0. Moving on by one byte in these cases
      // keeps the loop from standing still.
      if (n == 0 || n > line.size()) {
        ++i;
        continue;
      }
      i += n;
      // The table starts at 0x5F: "q" is 0x71, so it takes entry 18, the horizontal line.
      if (graphics && wc >= 0x5F && wc <= 0x7E) wc = static_cast<wchar_t>(kDecGraphics[wc - 0x5F]);
      const int w = ::wcwidth(wc);
      if (w == 0 && c > 0) {
        int at = c - 1;
        // A combining mark belongs to the head of a wide character. With one in columns 0 and 1,
        // the mark arrives at c = 2, finds the empty tail in column 1 and goes to column 0.
        if (s.at(r, at).text.empty() && at > 0) --at;
        s.at(r, at).text.push_back(static_cast<char32_t>(wc));
        continue;
      }
      // Text past the right edge is dropped, but the rest of the row is still read, because its
      // SGR sequences decide how the next row starts.
      if (c >= cols) continue;
      OCell cell = pen;
      cell.text = std::u32string(1, static_cast<char32_t>(wc));
      s.at(r, c) = cell;
      if (w == 2 && c + 1 < cols) {
        cell.text.clear();
        s.at(r, c + 1) = cell;
      }
      // wcwidth gives -1 for a character that cannot be printed; counting that as one column keeps
      // c from moving backwards.
      c += std::max(w, 1);
    }
  }
  return s;
}

// Runs a program and returns its standard output (empty on failure).
std::string run(const std::vector<std::string>& argv, int* status = nullptr) {
  // Close-on-exec, or the tmux server would inherit the pipe and the read never end.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 1 does not inherit close-on-exec, so the child keeps its standard
  // output while both original pipe ends close when it starts.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay alive and unchanged until the spawn
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // The read sees the end of the output only once each write end is closed, which is why the
  // parent has closed its own copy by now.
  std::string result;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(n));
    // Waiting comes after reading to the end: a child with more output than the pipe can hold
    // would otherwise block for ever. The status is the raw value from waitpid, where 0 means a
    // normal exit with code 0.
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (status) *status = st;
  } else if (status) {
    *status = -1;
  }
  ::close(out[0]);
  return result;
}

bool have_program(const char* name) {
  int st = 0;
  run({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}, &st);
  return st == 0;
}

// A private tmux server that replays one recording; stopped (by its pid) when done.
class TmuxReplay {
 public:
  TmuxReplay(const Recording& rec, const std::vector<std::size_t>& cuts) {
    // A writable array, since mkdtemp puts the name it chose in place of the X's.
    char tmpl[] = "/tmp/quarrin-term-tmux.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("TMUX_TMPDIR", dir_.c_str(), 1);
    // The process id in the socket name keeps test processes that run at the same time on servers
    // of their own.
    socket_ = "q" + std::to_string(::getpid());
    // The replay program gets the recording, the directory for the ready and go files, and the
    // cuts. Those offsets must be the ones the test uses itself, or the screens would be compared
    // at different bytes.
    std::string cmd = std::string(QUARRIN_REPLAY_BINARY) + " " + rec.path.string() + " " + dir_;
    for (auto c : cuts) cmd += " " + std::to_string(c);
    tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(rec.cols), "-y", std::to_string(rec.rows), cmd});
    // Asks for the pid of the server, not of the pane. If no server answers, atoi makes it 0 and
    // the destructor sends no signal.
    const std::string pid = tmux({"display", "-p", "-t", "t", "#{pid}"});
    server_pid_ = std::atoi(pid.c_str());
  }
  ~TmuxReplay() {
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGTERM);
      // Signal 0 only asks whether the process still exists. The wait is at most about five
      // seconds (500 times 10 ms), so that the server is normally gone before its directory is
      // removed.
      for (int i = 0; i < 500 && ::kill(server_pid_, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string tmux(std::vector<std::string> args) {
    // Reading /dev/null as the configuration keeps the user's own tmux settings out of the
    // comparison.
    std::vector<std::string> argv{"tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // Polls for the file that marks checkpoint i as reached and gives up after 60 seconds, so a
  // replay that hangs fails the test instead of blocking it.
  bool wait_ready(std::size_t i) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(dir_ + "/ready." + std::to_string(i))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // An empty file is the whole message: opening the temporary stream creates it. It must come
  // after everything about checkpoint i has been read from tmux.
  void go(std::size_t i) { std::ofstream(dir_ + "/go." + std::to_string(i)); }

 private:
  std::string dir_, socket_;
  int server_pid_ = 0;
};

// --- libvterm

OScreen from_libvterm(VTerm* vt, int rows, int cols) {
  VTermScreen* screen = vterm_obtain_screen(vt);
  VTermPos cursor;
  vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
  OScreen s{rows, cols, {}, std::min(cursor.col, cols - 1), cursor.row};
  s.cells.resize(static_cast<std::size_t>(rows * cols));
  auto color = [](const VTermColor& c, bool fg) -> std::uint32_t {
    // The default is tested first because a default colour in libvterm also carries an indexed or
    // RGB type, and the later tests would take it for a colour that was asked for.
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return Color::kDefault;
    if (VTERM_COLOR_IS_INDEXED(&c)) return Color::indexed(c.indexed.idx);
    return Color::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
  };
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
      OCell& o = s.at(r, c);
      if (cell.chars[0] == static_cast<std::uint32_t>(-1)) {
        // The tail of a wide character.
      } else if (cell.chars[0] == 0) {
        o.text = U" ";
      } else {
        // The characters end at a zero, or at the size of the array when it is full.
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) o.text.push_back(cell.chars[i]);
      }
      o.fg = color(cell.fg, true);
      o.bg = color(cell.bg, false);
      o.flags = static_cast<std::uint16_t>(
          (cell.attrs.bold ? flag::kBold : 0) | (cell.attrs.italic ? flag::kItalic : 0) |
          (cell.attrs.blink ? flag::kBlink : 0) | (cell.attrs.reverse ? flag::kInverse : 0) |
          (cell.attrs.strike ? flag::kStrike : 0) | (cell.attrs.underline ? flag::kUnderline : 0));
    }
  }
  return s;
}

// GoogleTest finds this by overload and prints the name in its messages instead of the raw bytes
// of the struct.
void PrintTo(const Recording& r, std::ostream* os) { *os << r.name; }

class Differential : public ::testing::TestWithParam<Recording> {};

// Screens, scrollback, cursor, modes and title alike.
bool same_state(const Terminal& a, const Terminal& b) {
  // The line ranges are compared first, so the loop below can walk both terminals with the same
  // line numbers.
  if (a.first_line() != b.first_line() || a.end_line() != b.end_line() || !(a.cursor() == b.cursor()) ||
      !(a.input_modes() == b.input_modes()) || a.title() != b.title() || a.alternate_screen() != b.alternate_screen())
    return false;
  for (std::int64_t line = a.first_line(); line < a.end_line(); ++line) {
    const auto x = a.line(line), y = b.line(line);
    // Passing both ends of each line makes lines of different length unequal instead of reading
    // past the shorter one.
    if (!std::equal(x.begin(), x.end(), y.begin(), y.end()) || a.line_wrapped(line) != b.line_wrapped(line))
      return false;
  }
  return true;
}

std::string events_text(std::vector<Event> events) {
  std::ostringstream s;
  for (const auto& e : events) {
    // The index records the kind and order of the events. Replies and titles are compared by
    // content as well, the other kinds by index alone.
    s << e.index() << ':';
    if (auto* r = std::get_if<ReplyEvent>(&e)) s << r->bytes;
    if (auto* r = std::get_if<TitleEvent>(&e)) s << r->title;
    s << '\n';
  }
  return s.str();
}

// Every split of the stream into two chunks, and one byte at a time, gives the state (screens,
// scrollback, cursor, modes, events) of the whole stream fed at once. The split points of a long
// recording are shared out over several cases.
struct SplitCase {
  Recording rec;
  std::size_t shard = 0, shards = 1;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.rec.name << " " << c.shard; }

std::vector<SplitCase> split_cases() {
  std::vector<SplitCase> out;
  for (auto& rec : recordings()) {
    // About one case for each 6000 bytes: a recording of 15000 bytes gets three.
    const std::size_t shards = rec.data.size() / 6000 + 1;
    for (std::size_t i = 0; i < shards; ++i) out.push_back({rec, i, shards});
  }
  return out;
}

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, AnywhereGivesTheSameState) {
  const Recording& rec = GetParam().rec;
  Settings settings;
  settings.rows = rec.rows;
  settings.cols = rec.cols;
  Terminal whole(settings);
  whole.feed(rec.data);
  const std::string want_events = events_text(whole.take_events());

  Terminal prefix(settings);
  const std::size_t n = rec.data.size();
  // A split at k costs n - k bytes: the shards' bounds share that cost out evenly.
  auto bound = [&](std::size_t i) {
    // After a share x of the split points, (1 - x) squared of the work is left, and solving for
    // equal parts gives the square root. With 10000 bytes and four shards the bounds are 0, 1339,
    // 2928 and 5000, so the early shards cover fewer but dearer splits.
    return static_cast<std::size_t>(
        static_cast<double>(n) *
        (1.0 - std::sqrt(1.0 - static_cast<double>(i) / static_cast<double>(GetParam().shards))));
  };
  // A split at 0 would be the whole stream in one piece, so the first shard starts at 1.
  const std::size_t begin = std::max<std::size_t>(1, bound(GetParam().shard));
  // The last shard ends exactly at n whatever the rounding gives. Each other shard ends where the
  // next begins, so no split point is missed or tested twice.
  const std::size_t end = GetParam().shard + 1 == GetParam().shards ? n : bound(GetParam().shard + 1);
  // The prefix is fed one byte at a time: up to `begin` that is itself a test of every split.
  for (std::size_t k = 1; k < begin; ++k) prefix.feed(std::string_view(rec.data).substr(k - 1, 1));
  for (std::size_t k = begin; k < end; ++k) {
    prefix.feed(std::string_view(rec.data).substr(k - 1, 1));
    // The copy starts from the state after k bytes, perhaps in the middle of a control sequence,
    // and must leave `prefix` untouched for the next k. Events are not taken from `prefix` inside
    // the loop, so the copy can return those of the whole stream.
    Terminal split(prefix);
    split.feed(std::string_view(rec.data).substr(k));
    if (!same_state(split, whole)) FAIL() << "split at byte " << k << " of " << n;
    if (events_text(split.take_events()) != want_events) FAIL() << "events differ when split at byte " << k;
  }
  if (GetParam().shard + 1 == GetParam().shards) {
    // The loop ends with n - 1 bytes fed, so one is left. Only the last shard gets this far and
    // can compare the stream fed byte by byte.
    prefix.feed(std::string_view(rec.data).substr(n - 1));
    EXPECT_TRUE(same_state(prefix, whole)) << "fed one byte at a time";
    EXPECT_EQ(events_text(prefix.take_events()), want_events);
  }
}

// GoogleTest accepts letters, digits and underscores in these names, so the recording files must
// be named accordingly. The shard number keeps cases of one recording apart.
INSTANTIATE_TEST_SUITE_P(Recordings, Split, ::testing::ValuesIn(split_cases()),
                         [](const auto& info) { return info.param.rec.name + "_" + std::to_string(info.param.shard); });

// Rows where tmux differs from xterm, from a checkpoint on: there the engine is compared with
// libvterm.
struct TmuxDeviation {
  std::string recording;
  // Indexes into the result of checkpoints(), from 0. They depend on the bytes of the recording,
  // so recording it again can move them.
  std::vector<std::size_t> checkpoints;
  std::vector<int> rows;
  std::string why;
};
const std::vector<TmuxDeviation>& tmux_deviations();

TEST_P(Differential, MatchesTmuxAndLibvterm) {
  const Recording& rec = GetParam();
  if (!have_program("tmux")) {
    // Where CI is "true" a missing tmux is a failure, so the comparison cannot drop out unnoticed;
    // elsewhere the test is skipped.
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "tmux is missing";
    GTEST_SKIP() << "tmux is not installed";
  }
  // mbrtowc and wcwidth in parse_capture follow this locale; without UTF-8 they could not read the
  // captured text.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  const auto cuts = checkpoints(rec.data);
  TmuxReplay tmux(rec, cuts);

  Settings settings;
  settings.rows = rec.rows;
  settings.cols = rec.cols;
  Terminal engine(settings);
  VTerm* vt = vterm_new(rec.rows, rec.cols);
  vterm_set_utf8(vt, 1);
  // The screen layer is obtained before any input, because it builds its cells from what libvterm
  // processes from then on. The alternate screen has to be enabled, or switching to it would have
  // no effect on those cells.
  VTermScreen* vscreen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(vscreen, 1);
  vterm_screen_reset(vscreen, 1);

  std::size_t begin = 0;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const std::string_view segment = std::string_view(rec.data).substr(begin, cuts[i] - begin);
    begin = cuts[i];
    // The engine and libvterm are fed up to the same byte at which the replay in tmux stops and
    // waits.
    engine.feed(segment);
    vterm_input_write(vt, segment.data(), segment.size());
    ASSERT_TRUE(tmux.wait_ready(i)) << "tmux did not reach checkpoint " << i;
    const std::string capture = tmux.tmux({"capture-pane", "-p", "-e", "-N", "-t", "t"});
    std::istringstream state(tmux.tmux({"display", "-p", "-t", "t",
                                        "#{cursor_x} #{cursor_y} #{alternate_on} #{cursor_flag} #{insert_flag} "
                                        "#{keypad_cursor_flag} #{mouse_any_flag} #{mouse_sgr_flag} #{pane_title}"}));
    int cx, cy, alt, visible, insert, app_cursor, mouse, sgr;
    std::string title;
    state >> cx >> cy >> alt >> visible >> insert >> app_cursor >> mouse >> sgr;
    // The title comes last in the format because it may contain spaces: the rest of the line is
    // taken whole.
    std::getline(state >> std::ws, title);
    // The capture and the display query are both done by now. Letting the replay go on any earlier
    // could change the screen between them.
    tmux.go(i);

    const OScreen ours = from_engine(engine);
    // After filling the last column tmux can report a cursor one past the edge: 80 on an 80-column
    // screen is taken as 79.
    OScreen theirs = parse_capture(capture, rec.rows, rec.cols, std::min(cx, rec.cols - 1), cy);
    const OScreen vterm = from_libvterm(vt, rec.rows, rec.cols);
    std::string why;
    for (int r = 0; r < rec.rows; ++r) {
      bool deviates = false;
      for (const auto& d : tmux_deviations()) {
        auto has = [](const auto& list, auto v) { return std::find(list.begin(), list.end(), v) != list.end(); };
        if (d.recording == rec.name && has(d.checkpoints, i) && has(d.rows, r)) {
          deviates = true;
          why += "row " + std::to_string(r) + ": " + d.why + "\n";
        }
      }
      for (int c = 0; c < rec.cols; ++c) {
        if (deviates) {
          theirs.at(r, c) = vterm.at(r, c);
          // libvterm knows no dim, hidden or overline.
          const std::uint16_t kUnknown = flag::kDim | flag::kHidden;
          // The engine's own dim and hidden bits are copied over so that they compare equal: on
          // these rows the two attributes are not checked.
          theirs.at(r, c).flags = static_cast<std::uint16_t>(theirs.at(r, c).flags | (ours.at(r, c).flags & kUnknown));
        } else if (!theirs.at(r, c).printed) {
          // tmux leaves out the blanks at the end of a row, erased with a colour or not: their
          // colour is libvterm's to tell.
          theirs.at(r, c).bg = vterm.at(r, c).bg;
        }
      }
    }
    // Only cells were replaced above, so the cursor is compared with tmux even where a row
    // deviates.
    const std::string d = diff(theirs, ours, 0xFF);
    EXPECT_TRUE(d.empty()) << rec.name << " checkpoint " << i << " (byte " << cuts[i] << ") differs from tmux"
                           << (why.empty() ? "" : " and, where tmux is known to differ from xterm, libvterm") << ":\n"
                           << why << d << "reference:\n"
                           << rows_text(theirs) << "engine:\n"
                           << rows_text(ours);
    const auto modes = engine.input_modes();
    EXPECT_EQ(alt != 0, engine.alternate_screen()) << rec.name << " checkpoint " << i;
    EXPECT_EQ(visible != 0, engine.cursor().visible) << rec.name << " checkpoint " << i;
    EXPECT_EQ(app_cursor != 0, modes.cursor_keys_application) << rec.name << " checkpoint " << i;
    EXPECT_EQ(mouse != 0, modes.mouse != MouseTracking::Off) << rec.name << " checkpoint " << i;
    EXPECT_EQ(sgr != 0, modes.mouse_encoding == MouseEncoding::Sgr) << rec.name << " checkpoint " << i;
    // tmux gives a pane a title of its own when the program sets none, so there is nothing to
    // compare until the engine has one.
    if (!engine.title().empty()) {
      EXPECT_EQ(title, engine.title()) << rec.name << " checkpoint " << i;
    }

    // State carries over from one checkpoint to the next, so later ones would tend to repeat the
    // same difference. Leaving the loop, not the function, lets vterm_free run.
    if (HasFailure()) break;
  }
  vterm_free(vt);
}

const std::vector<TmuxDeviation>& tmux_deviations() {
  // An entry applies where recording, checkpoint and row all match, so each list should stay as
  // narrow as the known difference. With eight cuts, checkpoint 7 is the end of the stream.
  static const std::vector<TmuxDeviation> kList = {
      {"tput", {5, 6, 7}, {15}, "tmux ignores CHT (CSI I)"},
      {"vttest",
       {1},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22},
       "after a character in the last column tmux keeps the cursor past the edge, so CUB 1 lands on the last "
       "column; xterm leaves the column before it"},
  };
  return kList;
}

// The recording's name is the whole case name here, so two sizes of a recording with the same name
// would clash.
INSTANTIATE_TEST_SUITE_P(Recordings, Differential, ::testing::ValuesIn(recordings()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarrin::term
