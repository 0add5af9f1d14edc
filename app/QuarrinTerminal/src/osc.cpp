// Operating-system commands: title, working directory, links, clipboard, colours.
#include <charconv>
#include <cstdio>

#include "impl.hpp"

namespace quarrin::term {
namespace {

constexpr std::size_t kMaxTitle = 4096;

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

// Standard base64 with optional padding; none for anything else.
std::optional<std::string> base64_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char ch : in) {
    int v;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      v = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      v = ch - '0' + 52;
    } else if (ch == '+') {
      v = 62;
    } else if (ch == '/') {
      v = 63;
    } else if (ch == '=') {
      ++pad;
      continue;
    } else {
      return std::nullopt;
    }
    if (pad) return std::nullopt;  // data after padding
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  if (pad > 2 || bits >= 6) return std::nullopt;
  return out;
}

// "rgb:h/h/h" (1-4 hex digits each) or "#rgb" with 1-4 digits per component.
std::optional<std::uint32_t> parse_color(std::string_view s) {
  auto scale = [](std::string_view hex) -> std::optional<std::uint32_t> {
    if (hex.empty() || hex.size() > 4) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : hex) {
      const int d = hex_digit(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    const std::uint32_t max = (1u << (4 * hex.size())) - 1;
    return (v * 255 + max / 2) / max;
  };
  std::string_view parts[3];
  if (s.starts_with("rgb:")) {
    s.remove_prefix(4);
    for (int i = 0; i < 3; ++i) {
      const auto slash = s.find('/');
      if ((i < 2) == (slash == std::string_view::npos)) return std::nullopt;
      parts[i] = s.substr(0, slash);
      s = i < 2 ? s.substr(slash + 1) : std::string_view{};
    }
  } else if (s.starts_with('#') && (s.size() - 1) % 3 == 0 && s.size() > 1 && s.size() <= 13) {
    const std::size_t n = (s.size() - 1) / 3;
    for (std::size_t i = 0; i < 3; ++i) parts[i] = s.substr(1 + i * n, n);
  } else {
    return std::nullopt;
  }
  std::uint32_t rgb = 0;
  for (auto& p : parts) {
    auto v = scale(p);
    if (!v) return std::nullopt;
    rgb = rgb << 8 | *v;
  }
  return rgb;
}

std::string color_report(std::uint32_t rgb) {
  char buf[32];
  const unsigned r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
  std::snprintf(buf, sizeof buf, "rgb:%04x/%04x/%04x", r * 0x101, g * 0x101, b * 0x101);
  return buf;
}

}  // namespace

void Terminal::Impl::osc_dispatch(bool bel) {
  std::string_view s = osc;
  const auto semi = s.find(';');
  std::string_view num = s.substr(0, semi);
  std::string_view body = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
  int number = -1;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), number);
  if (num.empty() || ec != std::errc{} || end != num.data() + num.size()) return;
  if (osc_overflow) {
    if (number == 52)
      events.emplace_back(ClipboardRefusedEvent{ClipboardRefusedEvent::Reason::TooLarge, osc.size() / 4 * 3});
    return;
  }
  switch (number) {
    case 0:
    case 2: {
      std::string t(body.substr(0, kMaxTitle));
      while (!t.empty() && !valid_utf8(t)) t.pop_back();
      title = t;
      events.emplace_back(TitleEvent{std::move(t)});
      break;
    }
    case 7: {
      if (!body.starts_with("file://")) break;
      std::string_view rest = body.substr(7);
      const auto slash = rest.find('/');
      if (slash == std::string_view::npos) break;
      std::string path = percent_decode(rest.substr(slash));
      if (!valid_utf8(path) || path.find('\0') != std::string::npos) break;
      events.emplace_back(WorkingDirectoryEvent{percent_decode(rest.substr(0, slash)), std::move(path)});
      break;
    }
    case 8: {
      // 8 ; params ; uri  -- params are key=value pairs separated by ':'; only id matters.
      const auto sep = body.find(';');
      if (sep == std::string_view::npos) break;
      std::string_view params = body.substr(0, sep);
      std::string_view uri = body.substr(sep + 1);
      if (uri.empty() || uri.size() > LinkTable::kMaxUri) {
        pen.link = 0;
        break;
      }
      std::string_view id;
      while (!params.empty()) {
        const auto colon = params.find(':');
        std::string_view kv = params.substr(0, colon);
        if (kv.starts_with("id=")) id = kv.substr(3);
        params = colon == std::string_view::npos ? std::string_view{} : params.substr(colon + 1);
      }
      pen.link = links->intern(id, uri).value_or(0);
      break;
    }
    case 52: osc_clipboard(body); break;
    case 4:
    case 10:
    case 11:
    case 12:
    case 104:
    case 110:
    case 111:
    case 112: osc_colors(number, body, bel); break;
    default: break;
  }
}

void Terminal::Impl::osc_clipboard(std::string_view body) {
  using Reason = ClipboardRefusedEvent::Reason;
  const auto semi = body.find(';');
  if (semi == std::string_view::npos) {
    events.emplace_back(ClipboardRefusedEvent{Reason::Malformed, 0});
    return;
  }
  std::string selection(body.substr(0, semi));
  std::string_view data = body.substr(semi + 1);
  if (data == "?") {
    events.emplace_back(ClipboardRefusedEvent{Reason::Read, 0});
    return;
  }
  const std::size_t estimate = data.size() / 4 * 3;
  if (!settings.clipboard_write) {
    events.emplace_back(ClipboardRefusedEvent{Reason::Disabled, estimate});
    return;
  }
  if (estimate > settings.clipboard_max_bytes + 2) {
    events.emplace_back(ClipboardRefusedEvent{Reason::TooLarge, estimate});
    return;
  }
  auto text = base64_decode(data);
  if (!text || !valid_utf8(*text)) {
    events.emplace_back(ClipboardRefusedEvent{Reason::Malformed, text ? text->size() : 0});
    return;
  }
  if (text->size() > settings.clipboard_max_bytes) {
    events.emplace_back(ClipboardRefusedEvent{Reason::TooLarge, text->size()});
    return;
  }
  if (selection.empty()) selection = "c";
  events.emplace_back(ClipboardWriteEvent{std::move(selection), std::move(*text)});
}

void Terminal::Impl::osc_colors(int number, std::string_view body, bool bel) {
  const char* st = bel ? "\x07" : "\x1b\\";
  auto changed = [&] { ++palette_version; };
  switch (number) {
    case 4: {
      // 4 ; index ; spec [; index ; spec ...], spec "?" asks.
      while (!body.empty()) {
        const auto a = body.find(';');
        if (a == std::string_view::npos) return;
        int index = -1;
        std::string_view idx = body.substr(0, a);
        auto [ptr, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), index);
        body = body.substr(a + 1);
        const auto b = body.find(';');
        std::string_view spec = body.substr(0, b);
        body = b == std::string_view::npos ? std::string_view{} : body.substr(b + 1);
        if (ec != std::errc{} || ptr != idx.data() + idx.size() || index < 0 || index > 255) continue;
        if (spec == "?") {
          reply("\x1b]4;" + std::to_string(index) + ";" +
                color_report(palette.colors[static_cast<std::size_t>(index)]) + st);
        } else if (auto c = parse_color(spec)) {
          palette.colors[static_cast<std::size_t>(index)] = *c;
          changed();
        }
      }
      break;
    }
    case 10:
    case 11:
    case 12: {
      // Each following spec addresses the next of foreground, background, cursor.
      std::uint32_t* slots[] = {&palette.foreground, &palette.background, &palette.cursor};
      int slot = number - 10;
      while (slot < 3) {
        const auto b = body.find(';');
        std::string_view spec = body.substr(0, b);
        if (spec == "?") {
          reply("\x1b]" + std::to_string(10 + slot) + ";" + color_report(*slots[slot]) + st);
        } else if (auto c = parse_color(spec)) {
          *slots[slot] = *c;
          changed();
        }
        if (b == std::string_view::npos) break;
        body = body.substr(b + 1);
        ++slot;
      }
      break;
    }
    case 104:
      if (body.empty()) {
        palette.colors = settings.palette.colors;
      } else {
        while (!body.empty()) {
          const auto b = body.find(';');
          std::string_view idx = body.substr(0, b);
          int index = -1;
          auto [ptr, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), index);
          if (ec == std::errc{} && index >= 0 && index <= 255)
            palette.colors[static_cast<std::size_t>(index)] = settings.palette.colors[static_cast<std::size_t>(index)];
          body = b == std::string_view::npos ? std::string_view{} : body.substr(b + 1);
        }
      }
      changed();
      break;
    case 110:
      palette.foreground = settings.palette.foreground;
      changed();
      break;
    case 111:
      palette.background = settings.palette.background;
      changed();
      break;
    case 112:
      palette.cursor = settings.palette.cursor;
      changed();
      break;
    default: break;
  }
}

}  // namespace quarrin::term
