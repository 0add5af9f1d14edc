// Character widths from utf8proc's tables (the Unicode East Asian Width and emoji data).
#include <utf8proc.h>

#include "impl.hpp"

namespace quarrin::term {

int char_width(char32_t cp) noexcept {
  if (cp < 0x300) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 1 : (w > 2 ? 2 : w);
}

}  // namespace quarrin::term
