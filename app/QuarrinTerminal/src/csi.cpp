// Escape and control sequences: what each final byte does, the modes, SGR and the answers to
// queries (in xterm's forms).
#include <cstdio>

#include "impl.hpp"
#include "quarrin/base/version.hpp"

namespace quarrin::term {
namespace {

// Private modes DECRQM can report.
constexpr std::uint32_t kKnownPrivateModes[] = {1,    3,    5,    6,    7,    9,    12,   25,   47,   66,   1000, 1002,
                                                1003, 1004, 1005, 1006, 1007, 1015, 1047, 1048, 1049, 2004, 2026};

// The buffer holds any 64-bit value: at most 20 characters with the sign, plus the terminating
// null.
void append_number(std::string& out, long v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%ld", v);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Answers queued back to back are joined into one ReplyEvent. Any other event in between, such as
// a TitleEvent, starts a new one, so the order of events is kept.
void Terminal::Impl::reply(std::string bytes) {
  if (!events.empty()) {
    if (auto* last = std::get_if<ReplyEvent>(&events.back())) {
      last->bytes += bytes;
      return;
    }
  }
  events.emplace_back(ReplyEvent{std::move(bytes)});
}

// CPR (CSI row ; col R) or DECXCPR (CSI ? row ; col ; page R), relative to the region in
// origin mode.
void Terminal::Impl::report_cursor(bool dec) {
  std::string r = dec ? "\x1b[?" : "\x1b[";
  // In origin mode the row counts from the top margin: with top at 4 and y at 6 the answer is row
  // 3, otherwise it is 7.
  append_number(r, y - row_top() + 1);
  r += ';';
  append_number(r, x + 1);
  r += dec ? ";1R" : "R";
  reply(std::move(r));
}

void Terminal::Impl::push_sgr() {
  // A full stack forgets its oldest entry, so the newest push always has its pop.
  if (sgr_stack.size() == kMaxSgrStack) sgr_stack.erase(sgr_stack.begin());
  sgr_stack.push_back(pen);
}

// Only the colours and the bits under kStyleMask come back. The link and the other attribute bits
// stay those of the current pen, although push_sgr stored them all. A pop on an empty stack
// changes nothing.
void Terminal::Impl::pop_sgr() {
  if (sgr_stack.empty()) return;
  const Cell& saved = sgr_stack.back();
  pen.fg = saved.fg;
  pen.bg = saved.bg;
  pen.underline_color = saved.underline_color;
  pen.attrs = static_cast<std::uint16_t>((pen.attrs & ~attr::kStyleMask) | (saved.attrs & attr::kStyleMask));
  sgr_stack.pop_back();
}

// Echoes the first parameter with its state from mode_state: 0 unknown, 1 set, 2 reset. With
// autowrap on, CSI ? 7 $ p is answered by CSI ? 7 ; 1 $ y.
void Terminal::Impl::report_mode(bool priv) {
  std::string r = priv ? "\x1b[?" : "\x1b[";
  append_number(r, raw_param(0));
  r += ';';
  append_number(r, mode_state(priv, raw_param(0)));
  r += "$y";
  reply(std::move(r));
}

void Terminal::Impl::esc_dispatch(std::uint8_t final) {
  if (inter_overflow) return;
  if (ninter == 1) {
    switch (inter[0]) {
      case '(':
      case ')':
      case '*':
      // The four designators are consecutive in ASCII, so subtracting '(' gives the slot 0 to 3
      // for G0 to G3.
      case '+': charsets.g[static_cast<std::size_t>(inter[0] - '(')] = static_cast<char>(final); return;
      case '#':
        if (final == '8') screen_alignment();
        return;
      default: return;
    }
  }
  // Sequences with two intermediates stop here, so their final byte is not taken for a plain ESC 7
  // or ESC c.
  if (ninter != 0) return;
  switch (final) {
    case '7': save_cursor(); break;
    case '8': restore_cursor(); break;
    case 'D': index(); break;
    case 'E':
      index();
      carriage_return();
      break;
    case 'H':
      if (x < grid->cols) tabs[static_cast<std::size_t>(x)] = 1;
      break;
    case 'M': reverse_index(); break;
    case 'c': full_reset(); break;
    case '=': modes.keypad_application = true; break;
    case '>': modes.keypad_application = false; break;
    // A locking shift: gl holds the index into charsets.g and stays until something changes it.
    case 'n': charsets.gl = 2; break;
    case 'o': charsets.gl = 3; break;
    case 'Z': reply("\x1b[?62;22c"); break;
    default: break;
  }
}

void Terminal::Impl::csi_dispatch(std::uint8_t final) {
  // A sequence with too many parameters is dropped whole, so nothing below acts on a list that was
  // cut short.
  if (inter_overflow || nparams > kMaxParams) return;
  const char in = ninter ? inter[0] : 0;
  if (ninter > 1) return;
  // param() turns a missing or zero value into 1, so CSI A and CSI 0 A both move one row. Where
  // zero has its own meaning, as in J, K and g, raw_param() is used instead.
  const int p0 = static_cast<int>(param(0, 1));

  if (prefix == '?') {
    switch (final) {
      case 'h':
      case 'l':
        if (in) return;
        // Several modes in one sequence are applied in order. With no parameter the loop still
        // runs once, with mode 0, which set_mode ignores.
        for (int i = 0; i < std::max(nparams, 1); ++i) set_mode(true, raw_param(i), final == 'h');
        return;
      case 'n':  // DECXCPR
        if (raw_param(0) == 6) report_cursor(true);
        return;
      case 'p':  // DECRQM
        if (in == '$') report_mode(true);
        return;
      case 'J':
        if (!in) erase_display(static_cast<int>(raw_param(0)));
        return;
      case 'K':
        if (!in) erase_line(static_cast<int>(raw_param(0)));
        return;
      default: return;
    }
  }
  if (prefix == '>') {
    if (final == 'c' && !in && raw_param(0) == 0) reply("\x1b[>1;10;0c");
    if (final == 'q' && !in && raw_param(0) == 0) reply("\x1bP>|Quarrin " + std::string(kProjectVersion) + "\x1b\\");
    // Leaving here for all other finals matters: CSI > 4 ; 2 m would otherwise run as SGR 4 and 2.
    return;
  }
  // The remaining markers are dropped for the same reason: CSI < u must not restore the cursor.
  if (prefix) return;

  if (in == ' ') {
    if (final == 'q') {  // DECSCUSR
      const std::uint32_t s = raw_param(0);
      if (s > 6) return;
      // Zero and the odd values blink, the even ones are steady: 3 is a blinking underline, 4 a
      // steady one, 6 a steady bar.
      cursor_blink = s == 0 || s % 2 == 1;
      cursor_shape = s <= 2 ? CursorShape::Block : (s <= 4 ? CursorShape::Underline : CursorShape::Bar);
    }
    return;
  }
  if (in == '!') {
    if (final == 'p') soft_reset();
    return;
  }
  if (in == '#') {
    // XTPUSHSGR and XTPOPSGR; a selection of attributes in the parameters is not honoured: the
    // whole pen is saved.
    if (final == '{') push_sgr();
    if (final == '}') pop_sgr();
    return;
  }
  if (in == '$') {
    if (final == 'p') report_mode(false);  // DECRQM, ANSI modes
    return;
  }
  if (in) return;

  switch (final) {
    case '@': insert_chars(p0); break;
    // The top margin stops the cursor only when it starts at or below it. With top at 5, moving up
    // 10 from row 7 ends on row 5, while from row 3 the target goes to set_cursor as it is. B, E
    // and F follow the same rule at their margin.
    case 'A': set_cursor(x, y >= top ? std::max(y - p0, top) : y - p0); break;
    case 'B': set_cursor(x, y <= bottom ? std::min(y + p0, bottom) : y + p0); break;
    case 'C': set_cursor(x + p0, y); break;
    case 'D': set_cursor(x - p0, y); break;
    case 'E': set_cursor(0, y <= bottom ? std::min(y + p0, bottom) : y + p0); break;
    case 'F': set_cursor(0, y >= top ? std::max(y - p0, top) : y - p0); break;
    case 'G':
    case '`': set_cursor(p0 - 1, y); break;
    case 'H':
    // The sequence gives the row first, but move_to takes the column first: CSI 5 ; 10 H becomes
    // move_to(9, 4).
    case 'f': move_to(static_cast<int>(param(1, 1)) - 1, p0 - 1); break;
    case 'I': tab_forward(p0); break;
    case 'J': erase_display(static_cast<int>(raw_param(0))); break;
    case 'K': erase_line(static_cast<int>(raw_param(0))); break;
    case 'L': insert_lines(p0); break;
    case 'M': delete_lines(p0); break;
    case 'P': delete_chars(p0); break;
    case 'S': scroll_up(top, bottom, p0); break;
    case 'T':
      // With more parameters this is xterm's highlight mouse tracking, which must not scroll the
      // screen.
      if (nparams <= 1) scroll_down(top, bottom, p0);
      break;
    case 'X': {
      pending_wrap = false;
      clear_row(y, x, x + p0);
      break;
    }
    case 'Z': tab_backward(p0); break;
    case 'a': set_cursor(x + p0, y); break;
    case 'b':
      if (last_printed) {
        const int w = last_printed < 0x300 ? 1 : char_width(last_printed);
        // A character of width 0 combines with the cell before and is not repeated.
        if (w == 0) break;
        // The count is capped at the number of cells on the screen, 1920 for 80 by 24, so a huge
        // parameter cannot keep the loop busy for long.
        for (int i = 0; i < std::min(p0, grid->cols * grid->rows); ++i) put_char(last_printed, w);
      }
      break;
    case 'c':
      if (raw_param(0) == 0) reply("\x1b[?62;22c");
      break;
    case 'd': move_to(x, p0 - 1); break;
    case 'e': set_cursor(x, y + p0); break;
    case 'g':
      if (raw_param(0) == 0 && x < grid->cols) {
        tabs[static_cast<std::size_t>(x)] = 0;
      } else if (raw_param(0) == 3) {
        std::fill(tabs.begin(), tabs.end(), 0);
      }
      break;
    case 'h':
    case 'l':
      for (int i = 0; i < std::max(nparams, 1); ++i) set_mode(false, raw_param(i), final == 'h');
      break;
    case 'm': sgr(); break;
    case 'n':
      if (raw_param(0) == 5) {
        reply("\x1b[0n");
      } else if (raw_param(0) == 6) {
        report_cursor(false);
      }
      break;
    case 'r': {
      const int t = static_cast<int>(param(0, 1)) - 1;
      const int b = static_cast<int>(param(1, static_cast<std::uint32_t>(grid->rows))) - 1;
      // The region needs at least two rows and must end on the screen; otherwise both margins and
      // the cursor stay as they were. CSI r alone takes the defaults, which on 24 rows gives 0 to
      // 23. The margins are set before the move because home depends on them in origin mode.
      if (t < b && b < grid->rows) {
        top = t;
        bottom = b;
        move_to(0, 0);
      }
      break;
    }
    case 's': save_cursor(); break;
    case 'u': restore_cursor(); break;
    case 't':
      switch (raw_param(0)) {
        case 18: {
          std::string r = "\x1b[8;";
          append_number(r, grid->rows);
          r += ';';
          append_number(r, grid->cols);
          r += 't';
          reply(std::move(r));
          break;
        }
        case 22:
          // A full title stack ignores the push, unlike push_sgr, which drops the oldest entry.
          if (title_stack.size() < 10) title_stack.push_back(title);
          break;
        case 23:
          if (!title_stack.empty()) {
            title = std::move(title_stack.back());
            title_stack.pop_back();
            events.emplace_back(TitleEvent{title});
          }
          break;
        default: break;
      }
      break;
    default: break;
  }
}

void Terminal::Impl::set_mode(bool priv, std::uint32_t mode, bool on) {
  if (!priv) {
    if (mode == 4) insert = on;
    if (mode == 20) modes.newline = on;
    return;
  }
  // Resetting any tracking mode turns tracking off, whichever one was on: 1002 set and then 1000
  // reset leaves Off.
  auto tracking = [&](MouseTracking t) { modes.mouse = on ? t : MouseTracking::Off; };
  // A reset counts only for the encoding in use: with 1006 set, resetting 1005 keeps Sgr.
  auto encoding = [&](MouseEncoding e) {
    if (on) {
      modes.mouse_encoding = e;
    } else if (modes.mouse_encoding == e) {
      modes.mouse_encoding = MouseEncoding::Default;
    }
  };
  switch (mode) {
    case 1: modes.cursor_keys_application = on; break;
    case 3:
      // DECCOLM: the width stays (the window's size is the user's), but what a VT100 does on the
      // switch is done, so programs that rely on it start from a clear screen.
      top = 0;
      bottom = grid->rows - 1;
      erase_display(2);
      move_to(0, 0);
      break;
    case 5:
      // Every row looks different after a real change, so all get a new version; repeating the
      // current state touches nothing.
      if (reverse_video != on) {
        reverse_video = on;
        touch_range(0, grid->rows - 1);
      }
      break;
    case 6:
      // The flag must change first, because move_to reads it to decide whether home is the top
      // margin or the first row.
      origin = on;
      move_to(0, 0);
      break;
    case 7:
      autowrap = on;
      if (!on) pending_wrap = false;
      break;
    case 9: tracking(MouseTracking::X10); break;
    case 12: cursor_blink = on; break;
    case 25: cursor_visible = on; break;
    case 47: switch_screen(on, false); break;
    case 66: modes.keypad_application = on; break;
    case 1000: tracking(MouseTracking::Normal); break;
    case 1002: tracking(MouseTracking::ButtonEvent); break;
    case 1003: tracking(MouseTracking::AnyEvent); break;
    case 1004: modes.focus_events = on; break;
    case 1005: encoding(MouseEncoding::Utf8); break;
    case 1006: encoding(MouseEncoding::Sgr); break;
    case 1015: encoding(MouseEncoding::Urxvt); break;
    case 1007: modes.alternate_scroll = on; break;
    case 1047:
      // The alternate screen is cleared before leaving it, while it is still the current one. The
      // check keeps a stray reset from erasing the primary screen.
      if (!on && screen == &alternate) erase_display(2);
      switch_screen(on, false);
      break;
    case 1048:
      if (on) {
        save_cursor();
      } else {
        restore_cursor();
      }
      break;
    case 1049:
      if (on) {
        // The cursor is saved before the switch and restored after switching back, so both happen
        // on the primary screen. The checks make a repeated set or reset harmless to the saved
        // position.
        if (screen != &alternate) save_cursor();
        switch_screen(true, true);
      } else if (screen == &alternate) {
        switch_screen(false, false);
        restore_cursor();
      }
      break;
    case 2004: modes.bracketed_paste = on; break;
    case 2026: synchronized = on; break;
    default: break;
  }
}

int Terminal::Impl::mode_state(bool priv, std::uint32_t mode) const {
  auto st = [](bool on) { return on ? 1 : 2; };
  if (!priv) {
    if (mode == 4) return st(insert);
    if (mode == 20) return st(modes.newline);
    return 0;
  }
  switch (mode) {
    case 1: return st(modes.cursor_keys_application);
    case 5: return st(reverse_video);
    case 6: return st(origin);
    case 7: return st(autowrap);
    case 9: return st(modes.mouse == MouseTracking::X10);
    case 12: return st(cursor_blink);
    case 25: return st(cursor_visible);
    case 47:
    case 1047:
    case 1049: return st(screen == &alternate);
    case 66: return st(modes.keypad_application);
    case 1000: return st(modes.mouse == MouseTracking::Normal);
    case 1002: return st(modes.mouse == MouseTracking::ButtonEvent);
    case 1003: return st(modes.mouse == MouseTracking::AnyEvent);
    case 1004: return st(modes.focus_events);
    case 1005: return st(modes.mouse_encoding == MouseEncoding::Utf8);
    case 1006: return st(modes.mouse_encoding == MouseEncoding::Sgr);
    case 1015: return st(modes.mouse_encoding == MouseEncoding::Urxvt);
    case 1007: return st(modes.alternate_scroll);
    // Mode 1048 is an action without a state of its own, so it always reads as reset.
    case 1048: return 2;
    case 2004: return st(modes.bracketed_paste);
    case 2026: return st(synchronized);
    default: break;
  }
  // Of the listed modes only 3 gets this far. It reads as reset, since setting it never changes
  // the width; unlisted modes give 0.
  for (auto m : kKnownPrivateModes)
    if (m == mode) return 2;
  return 0;
}

// Walks the parameters, each turn consuming one attribute with all that belongs to it. In 4:3;1
// the first turn sees one subparameter and steps by 2, and the next sets bold. An empty list
// counts as a single 0, the reset.
void Terminal::Impl::sgr() {
  const int n = std::max(nparams, 1);
  for (int i = 0; i < n;) {
    const std::uint32_t p = raw_param(i);
    int subs = 0;
    while (is_sub(i + 1 + subs) && i + 1 + subs < n) ++subs;
    // A colour: 38/48/58 followed by 5;n or 2;r;g;b, or the same with colons (where 2 may be
    // followed by a colour-space id before r:g:b).
    auto color = [&](std::uint32_t& out) {
      // Returns how many parameters the colour used, for the outer loop to skip. In 38;5;196;1
      // that is 3, so the final 1 is read as bold; the 2;r;g;b form uses 5. Components above 255
      // are clamped.
      std::uint32_t kind;
      int base;
      int avail;
      if (subs > 0) {
        kind = raw_param(i + 1);
        base = i + 2;
        avail = subs - 1;
      } else {
        kind = raw_param(i + 1);
        base = i + 2;
        avail = n - base;
      }
      if (kind == 5 && avail >= 1) {
        out = Color::indexed(static_cast<std::uint8_t>(std::min<std::uint32_t>(raw_param(base), 255)));
        return subs > 0 ? 1 + subs : 3;
      }
      if (kind == 2) {
        // After the kind, 38:2:10:20:30 has three values and 38:2:1:10:20:30 has four, so only the
        // second skips one to reach red.
        if (subs > 0 && avail >= 4) ++base;  // colour space
        if (subs > 0 ? avail >= 3 : avail >= 3) {
          auto c = [&](int k) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(raw_param(base + k), 255)); };
          out = Color::rgb(c(0), c(1), c(2));
          return subs > 0 ? 1 + subs : 5;
        }
      }
      // A bad colon form ends with its own subparameters, so 38:9;1 still sets bold, while 38;9;1
      // loses the 1.
      return subs > 0 ? 1 + subs : n - i;  // malformed: the rest is not SGR any more
    };
    auto set_ul = [&](Underline u) {
      pen.attrs = static_cast<std::uint16_t>((pen.attrs & ~attr::kUnderlineMask) | static_cast<unsigned>(u)
                                                                                       << attr::kUnderlineShift);
    };
    int step = 1 + subs;
    switch (p) {
      case 0: {
        // Hyperlinks are not part of SGR, so a reset must not end the open one.
        const std::uint16_t link = pen.link;
        pen = Cell{};
        pen.link = link;
        break;
      }
      case 1: pen.attrs |= attr::kBold; break;
      case 2: pen.attrs |= attr::kDim; break;
      case 3: pen.attrs |= attr::kItalic; break;
      case 4:
        if (subs > 0) {
          const std::uint32_t s = raw_param(i + 1);
          if (s <= 5) set_ul(static_cast<Underline>(s));
        } else {
          set_ul(Underline::Single);
        }
        break;
      case 5:
      case 6: pen.attrs |= attr::kBlink; break;
      case 7: pen.attrs |= attr::kInverse; break;
      case 8: pen.attrs |= attr::kHidden; break;
      case 9: pen.attrs |= attr::kStrike; break;
      case 21: set_ul(Underline::Double); break;
      // Bold and dim share this one code for switching off.
      case 22: pen.attrs &= static_cast<std::uint16_t>(~(attr::kBold | attr::kDim)); break;
      case 23: pen.attrs &= static_cast<std::uint16_t>(~attr::kItalic); break;
      case 24: set_ul(Underline::None); break;
      case 25: pen.attrs &= static_cast<std::uint16_t>(~attr::kBlink); break;
      case 27: pen.attrs &= static_cast<std::uint16_t>(~attr::kInverse); break;
      case 28: pen.attrs &= static_cast<std::uint16_t>(~attr::kHidden); break;
      case 29: pen.attrs &= static_cast<std::uint16_t>(~attr::kStrike); break;
      case 38: step = color(pen.fg); break;
      case 39: pen.fg = Color::kDefault; break;
      case 48: step = color(pen.bg); break;
      case 49: pen.bg = Color::kDefault; break;
      case 53: pen.attrs |= attr::kOverline; break;
      case 55: pen.attrs &= static_cast<std::uint16_t>(~attr::kOverline); break;
      case 58: step = color(pen.underline_color); break;
      case 59: pen.underline_color = Color::kDefault; break;
      default:
        if (p >= 30 && p <= 37) {
          pen.fg = Color::indexed(static_cast<std::uint8_t>(p - 30));
        } else if (p >= 40 && p <= 47) {
          pen.bg = Color::indexed(static_cast<std::uint8_t>(p - 40));
        } else if (p >= 90 && p <= 97) {
          pen.fg = Color::indexed(static_cast<std::uint8_t>(p - 90 + 8));
        } else if (p >= 100 && p <= 107) {
          pen.bg = Color::indexed(static_cast<std::uint8_t>(p - 100 + 8));
        }
        break;
    }
    // The step is at least 1, so the loop always ends.
    i += std::max(step, 1);
  }
}

// Describes the pen so that sgr() can read it back. The leading 0 resets first, hence default
// colours and unset attributes need no entry: bold on indexed colour 1 gives 0;1;38:5:1.
std::string Terminal::Impl::sgr_string() const {
  std::string s = "0";
  struct Bit {
    std::uint16_t bit;
    const char* code;
  };
  static constexpr Bit kBits[] = {{attr::kBold, "1"},   {attr::kDim, "2"},      {attr::kItalic, "3"},
                                  {attr::kBlink, "5"},  {attr::kInverse, "7"},  {attr::kHidden, "8"},
                                  {attr::kStrike, "9"}, {attr::kOverline, "53"}};
  for (const auto& b : kBits)
    if (pen.attrs & b.bit) (s += ';') += b.code;
  if (pen.underline() != Underline::None) {
    s += ";4:";
    append_number(s, static_cast<long>(pen.underline()));
  }
  auto color = [&](std::uint32_t c, int base) {
    if (Color::is_indexed(c)) {
      s += ';';
      append_number(s, base);
      s += ":5:";
      append_number(s, Color::index(c));
    } else if (Color::is_rgb(c)) {
      s += ';';
      append_number(s, base);
      // The empty field is the colour-space id that sgr() skips when four values follow the 2.
      s += ":2::";
      append_number(s, Color::rgb_value(c) >> 16);
      s += ':';
      // The shift binds tighter than the mask, so this is the middle byte, green.
      append_number(s, Color::rgb_value(c) >> 8 & 0xFF);
      s += ':';
      append_number(s, Color::rgb_value(c) & 0xFF);
    }
  };
  color(pen.fg, 38);
  color(pen.bg, 48);
  color(pen.underline_color, 58);
  return s;
}

void Terminal::Impl::dcs_hook(std::uint8_t final) {
  dcs_final = static_cast<char>(final);
  dcs_data.clear();
  // Only DECRQSS (DCS $ q ... ST) is answered; other strings are read and dropped.
  dcs_collect = final == 'q' && ninter == 1 && inter[0] == '$' && !prefix;
}

// Answers a collected request with 1 and the setting, or with 0 when the request is not one of the
// three known. For a region over 24 rows, "r" gives 1;24r.
void Terminal::Impl::dcs_unhook() {
  if (!dcs_collect) return;
  dcs_collect = false;
  std::string r;
  if (dcs_data == "m") {
    r = sgr_string() + "m";
  } else if (dcs_data == "r") {
    append_number(r, top + 1);
    r += ';';
    append_number(r, bottom + 1);
    r += 'r';
  } else if (dcs_data == " q") {
    // The reverse of DECSCUSR: blinking shapes are 1, 3 and 5, and the steady ones follow each. A
    // blinking block set with 0 reads back as 1.
    int s = cursor_shape == CursorShape::Block ? 1 : (cursor_shape == CursorShape::Underline ? 3 : 5);
    if (!cursor_blink) ++s;
    append_number(r, s);
    r += " q";
  }
  reply(r.empty() ? std::string("\x1bP0$r\x1b\\") : "\x1bP1$r" + r + "\x1b\\");
}

}  // namespace quarrin::term
