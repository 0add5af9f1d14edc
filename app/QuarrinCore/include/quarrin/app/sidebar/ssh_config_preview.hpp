#pragma once
// What the import sheet shows before the daemon imports an OpenSSH client configuration: the
// concrete aliases of its Host lines with the host name, user and port each would get. A preview
// only: the daemon parses the text again with its own rules when it imports. Plain C++ (no Qt, no
// Asio), so the fuzzer links it; it reads no file and follows no Include.
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::app::import {

struct PreviewHostEntry {
  int id = 0;             // position in the result, from 0
  std::string alias;      // one concrete pattern of a Host line, as written
  std::string host_name;  // the block's HostName, else the alias
  std::string user;       // the block's User, else the login name
  std::string port;       // the block's Port as written, else "22"
  friend bool operator==(const PreviewHostEntry&, const PreviewHostEntry&) = default;
};

// The Host entries of `text` in file order. Keywords are matched in any letter case; a keyword
// and its value are parted by blanks, by "=", or by "=" with blanks around it (as the daemon's
// importer reads them). Patterns with "*" or "?" and negated ones ("!") are left out; Match lines
// and every other keyword are ignored. Never fails.
std::vector<PreviewHostEntry> parse_preview(std::string_view text, std::string_view login_name);

// The login name of the user running the program (from the account database), or "".
std::string current_login_name();

}  // namespace quarrin::app::import
