#pragma once
// What a shell exports under names that look secret (AWS_SECRET_ACCESS_KEY, DB_PASSWORD, API_SECRET),
// read from what its `export -p` printed: each value as the shell holds it, to be masked wherever
// a command's output shows it (echo $DB_PASSWORD, printenv), as `env` masks it by its name.
//
//   std::vector<policy::FoundSecret> secrets = policy::exported_secrets(text, false);
#include <string_view>
#include <vector>

#include "quarrin/policy/redactor.hpp"

namespace quarrin::policy {

// Whether a setting of this name holds a secret, as the redactor reads `NAME=value` text (the
// name's words, not a value that only describes one: true, false, none, a _TTL or _LENGTH).
bool is_secret_setting(std::string_view name, std::string_view value);

// The values of the entries `export -p` printed whose names hold a secret, unquoted as the shell
// reads them back: bash's `declare -x NAME="..."` and `$'...'`, dash's, BusyBox's and yash's
// single quotes, zsh's bare words, `$'...'` and \C-x escapes. `raw_values`: the shell prints values
// as they are, without quotes (posh): each runs to the next line that begins an entry. Values
// shorter than four bytes are left out (they would mask ordinary words).
std::vector<FoundSecret> exported_secrets(std::string_view export_text, bool raw_values);

}  // namespace quarrin::policy
