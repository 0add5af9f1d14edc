// The DEC/ANSI state machine (after the VT500-series diagram), fed with code points from a
// UTF-8 decoder that keeps its state between chunks. Bytes 0x00-0x7F go through a transition
// table; decoded C1 controls (U+0080-U+009F) act as their 7-bit escape forms; other non-ASCII
// code points are printed in the ground state and kept as UTF-8 in strings.
#include <array>

#include "impl.hpp"

namespace quarrin::term {
namespace {

enum Action : std::uint8_t {
  kNone,
  kPrint,
  kExecute,
  kCollect,
  kParam,
  kEscDispatch,
  kCsiDispatch,
  kPut,
  kOscPut,
  kIgnore,
};

struct Transition {
  Action action = kIgnore;
  State next = State::Ground;
};

constexpr int kStates = static_cast<int>(State::SosPmApcString) + 1;
using Table = std::array<std::array<Transition, 128>, kStates>;

constexpr Table build_table() {
  Table t{};
  auto range = [&](State s, int lo, int hi, Action a, State next) {
    for (int c = lo; c <= hi; ++c) t[static_cast<int>(s)][c] = {a, next};
  };
  auto stay = [&](State s, int lo, int hi, Action a) { range(s, lo, hi, a, s); };
  auto c0 = [&](State s, Action a) {
    stay(s, 0x00, 0x17, a);
    stay(s, 0x19, 0x19, a);
    stay(s, 0x1C, 0x1F, a);
  };
  for (int s = 0; s < kStates; ++s) stay(static_cast<State>(s), 0, 0x7F, kIgnore);

  c0(State::Ground, kExecute);
  stay(State::Ground, 0x20, 0x7E, kPrint);

  c0(State::Escape, kExecute);
  range(State::Escape, 0x20, 0x2F, kCollect, State::EscapeIntermediate);
  range(State::Escape, 0x30, 0x7E, kEscDispatch, State::Ground);
  range(State::Escape, 'P', 'P', kNone, State::DcsEntry);
  range(State::Escape, '[', '[', kNone, State::CsiEntry);
  range(State::Escape, ']', ']', kNone, State::OscString);
  range(State::Escape, 'X', 'X', kNone, State::SosPmApcString);
  range(State::Escape, '^', '_', kNone, State::SosPmApcString);

  c0(State::EscapeIntermediate, kExecute);
  stay(State::EscapeIntermediate, 0x20, 0x2F, kCollect);
  range(State::EscapeIntermediate, 0x30, 0x7E, kEscDispatch, State::Ground);

  // CSI and DCS share the grammar of parameters and intermediates; C0 controls inside a CSI
  // act, inside a DCS they are dropped; the final byte dispatches a CSI and starts a DCS's data.
  auto sequence = [&](State entry, State param, State intermediate, State ignore, Action controls, Action final,
                      State after) {
    c0(entry, controls);
    range(entry, 0x20, 0x2F, kCollect, intermediate);
    range(entry, 0x30, 0x3B, kParam, param);
    range(entry, 0x3C, 0x3F, kCollect, param);
    range(entry, 0x40, 0x7E, final, after);
    c0(param, controls);
    stay(param, 0x30, 0x3B, kParam);
    range(param, 0x3C, 0x3F, kNone, ignore);
    range(param, 0x20, 0x2F, kCollect, intermediate);
    range(param, 0x40, 0x7E, final, after);
    c0(intermediate, controls);
    stay(intermediate, 0x20, 0x2F, kCollect);
    range(intermediate, 0x30, 0x3F, kNone, ignore);
    range(intermediate, 0x40, 0x7E, final, after);
    c0(ignore, controls);
  };
  sequence(State::CsiEntry, State::CsiParam, State::CsiIntermediate, State::CsiIgnore, kExecute, kCsiDispatch,
           State::Ground);
  range(State::CsiIgnore, 0x40, 0x7E, kNone, State::Ground);
  sequence(State::DcsEntry, State::DcsParam, State::DcsIntermediate, State::DcsIgnore, kIgnore, kNone,
           State::DcsPassthrough);

  c0(State::DcsPassthrough, kPut);
  stay(State::DcsPassthrough, 0x20, 0x7E, kPut);

  stay(State::OscString, 0x20, 0x7F, kOscPut);
  // BEL ends an OSC as ST does.
  range(State::OscString, 0x07, 0x07, kNone, State::Ground);

  // From anywhere: CAN and SUB cancel, ESC starts over.
  for (int s = 0; s < kStates; ++s) {
    t[s][0x18] = {kExecute, State::Ground};
    t[s][0x1A] = {kExecute, State::Ground};
    t[s][0x1B] = {kNone, State::Escape};
  }
  return t;
}

constexpr Table kTable = build_table();

bool is_string_state(State s) noexcept { return s == State::OscString || s == State::DcsPassthrough; }

}  // namespace

void Terminal::Impl::feed(const std::uint8_t* p, const std::uint8_t* end) {
  while (p < end) {
    if (state == State::Ground && utf8_need == 0) {
      // Runs of printable ASCII go to the grid in one step.
      const std::uint8_t* q = p;
      while (q < end && *q >= 0x20 && *q < 0x7F) ++q;
      if (q != p) {
        print_ascii(p, static_cast<std::size_t>(q - p));
        p = q;
        continue;
      }
    }
    const std::uint8_t b = *p++;
    if (utf8_need == 0) {
      if (b < 0x80) {
        byte(b);
        continue;
      }
      if (b >= 0xC2 && b <= 0xDF) {
        utf8_need = 1;
        utf8_cp = b & 0x1Fu;
        utf8_lo = 0x80, utf8_hi = 0xBF;
      } else if (b >= 0xE0 && b <= 0xEF) {
        utf8_need = 2;
        utf8_cp = b & 0x0Fu;
        utf8_lo = b == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        utf8_hi = b == 0xED ? 0x9F : 0xBF;  // no surrogates
      } else if (b >= 0xF0 && b <= 0xF4) {
        utf8_need = 3;
        utf8_cp = b & 0x07u;
        utf8_lo = b == 0xF0 ? 0x90 : 0x80;
        utf8_hi = b == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
      } else {
        dispatch_cp(0xFFFD);
      }
      continue;
    }
    if (b < utf8_lo || b > utf8_hi) {
      // The sequence so far is one replacement character; the byte starts afresh.
      utf8_need = 0;
      dispatch_cp(0xFFFD);
      --p;
      continue;
    }
    utf8_lo = 0x80, utf8_hi = 0xBF;
    utf8_cp = utf8_cp << 6 | (b & 0x3Fu);
    if (--utf8_need == 0) dispatch_cp(utf8_cp);
  }
}

void Terminal::Impl::dispatch_cp(char32_t cp) {
  if (cp >= 0xA0) {
    switch (state) {
      case State::Ground: print(cp); break;
      case State::OscString:
        if (!osc_overflow) {
          put_utf8(cp, osc);
          if (osc.size() > osc_limit()) osc_overflow = true;
        }
        break;
      case State::DcsPassthrough:
        if (dcs_collect && dcs_data.size() < 64) put_utf8(cp, dcs_data);
        break;
      default: break;
    }
    return;
  }
  // C1 controls, as their ESC forms.
  switch (cp) {
    case 0x90: enter(State::DcsEntry); return;
    case 0x9B: enter(State::CsiEntry); return;
    case 0x9D: enter(State::OscString); return;
    case 0x98:
    case 0x9E:
    case 0x9F: enter(State::SosPmApcString); return;
    case 0x9C: enter(State::Ground); return;
    default: break;
  }
  if (is_string_state(state)) leave_string_state(true, false);
  state = State::Ground;
  switch (cp) {
    case 0x84: index(); break;
    case 0x85:
      linefeed();
      carriage_return();
      break;
    case 0x88:
      if (x < grid->cols) tabs[static_cast<std::size_t>(x)] = 1;
      break;
    case 0x8D: reverse_index(); break;
    default: break;
  }
}

void Terminal::Impl::enter(State s) {
  if (is_string_state(state)) leave_string_state(true, false);
  state = s;
  switch (s) {
    case State::Escape:
    case State::CsiEntry:
    case State::DcsEntry: clear_params(); break;
    case State::OscString:
      osc.clear();
      osc_overflow = false;
      break;
    default: break;
  }
}

void Terminal::Impl::leave_string_state(bool dispatch, bool bel) {
  if (state == State::OscString) {
    if (dispatch) osc_dispatch(bel);
    osc.clear();
  } else if (state == State::DcsPassthrough) {
    if (dispatch) dcs_unhook();
    dcs_data.clear();
    dcs_collect = false;
  }
}

void Terminal::Impl::byte(std::uint8_t c) {
  const Transition t = kTable[static_cast<int>(state)][c];
  const bool cancel = c == 0x18 || c == 0x1A;
  const bool leaving = t.next != state || c == 0x1B || cancel;
  // A string ends with ST (ESC \), BEL or a C1 control; CAN and SUB abandon it.
  if (leaving && is_string_state(state)) leave_string_state(!cancel, c == 0x07);
  switch (t.action) {
    case kPrint: print(c); break;
    case kExecute: execute(c); break;
    case kCollect: collect(c); break;
    case kParam: param_byte(c); break;
    case kEscDispatch:
      state = State::Ground;
      esc_dispatch(c);
      return;
    case kCsiDispatch:
      state = State::Ground;
      csi_dispatch(c);
      return;
    case kPut:
      if (dcs_collect && dcs_data.size() < 64) dcs_data.push_back(static_cast<char>(c));
      return;
    case kOscPut:
      if (!osc_overflow) {
        osc.push_back(static_cast<char>(c));
        if (osc.size() > osc_limit()) osc_overflow = true;
      }
      return;
    default: break;
  }
  if (!leaving) return;
  state = t.next;
  switch (t.next) {
    case State::Escape:
    case State::CsiEntry:
    case State::DcsEntry: clear_params(); break;
    case State::OscString:
      osc.clear();
      osc_overflow = false;
      break;
    case State::DcsPassthrough: dcs_hook(c); break;
    default: break;
  }
}

void Terminal::Impl::reset_parser() {
  // A string cut short is dropped, never dispatched: its end is what went missing.
  state = State::Ground;
  utf8_need = 0;
  utf8_lo = 0x80;
  utf8_hi = 0xBF;
  clear_params();
  osc.clear();
  osc_overflow = false;
  dcs_data.clear();
  dcs_collect = false;
}

void Terminal::Impl::param_byte(std::uint8_t c) noexcept {
  if (nparams == 0) nparams = 1;
  if (c == ';' || c == ':') {
    if (nparams < kMaxParams) {
      if (c == ':') sub_mask |= 1u << nparams;
      ++nparams;
    } else {
      nparams = kMaxParams + 1;  // too many: the extra ones are dropped
    }
    return;
  }
  if (nparams > kMaxParams) return;
  auto& v = params[static_cast<std::size_t>(nparams - 1)];
  v = std::min<std::uint32_t>(v * 10 + (c - '0'), kMaxParam);
}

void Terminal::Impl::collect(std::uint8_t c) noexcept {
  if (c >= 0x3C && c <= 0x3F) {
    prefix = static_cast<char>(c);
    return;
  }
  if (ninter < 2) {
    inter[static_cast<std::size_t>(ninter++)] = static_cast<char>(c);
  } else {
    inter_overflow = true;
  }
}

void put_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quarrin::term
