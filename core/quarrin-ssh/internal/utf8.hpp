#pragma once
// The engine's UTF-8 helpers are the base library's (quarrin/base/utf8.hpp).
#include "quarrin/base/utf8.hpp"

namespace quarrin::ssh::detail {

using text::append_utf8_lossy;
using text::ceil_boundary;
using text::floor_boundary;
using text::is_continuation;
using text::kReplacement;
using text::Utf8Check;
using text::utf8_check;
using text::utf8_lossy;

}  // namespace quarrin::ssh::detail
