#pragma once
#include <string_view>

namespace quarrin::ssh::detail {

// Whether a PuTTY key file names an encryption other than "none".
bool ppk_is_encrypted(std::string_view text);

}  // namespace quarrin::ssh::detail
