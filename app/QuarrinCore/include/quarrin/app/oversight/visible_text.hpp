#pragma once
// What an AI agent or a remote host wrote, made safe to read: the application's one form of
// outside text (support/plain_text.hpp), under the names the oversight views use.
#include "quarrin/app/support/plain_text.hpp"

namespace quarrin::app::oversight {

using app::is_hidden_code_point;
using app::reveal_hidden;
using app::RevealOptions;

}  // namespace quarrin::app::oversight
