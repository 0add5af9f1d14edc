#pragma once
// The sidebar's filter: what a typed text selects. Hosts are found two ways, combined: the fuzzy
// host search ranks them first, then a keyword pass adds hosts whose protocol or route words cover
// the typed words ("rdp", "windows", "p2p", shell names), each word a keyword does not cover
// checked by the fuzzy search against that host alone; those follow, ordered by name. The local
// terminal card matches when every typed word is part of one of its words.
//
// Pure functions: nothing is kept between calls.
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {
class LanguageStore;
}

namespace quarrin::app::sidebar {

// The filter text without white space and line breaks at both ends; the filter is active when
// this is not empty.
std::string trimmed_filter(std::string_view filter_text);

// Lower-cased and split at white space, empty pieces dropped.
std::vector<std::string> filter_tokens(std::string_view text);

// The words that select a host by its protocol and route (lower case).
std::vector<std::string_view> host_keywords(const HostItem& host);

// The words that select the local terminal card, the default shell's name (lower-cased) last.
std::vector<std::string> local_terminal_keywords(std::string_view default_shell_name);

// The fuzzy results for the trimmed query, then the hosts a keyword selects, by name; no host twice.
std::vector<HostItem> filtered_sidebar_hosts(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders,
                                             std::string_view query);

// True for a blank filter, and when every word of the filter is part of a local-terminal keyword.
bool matches_local_terminal_filter(std::string_view filter_text, std::string_view default_shell_name);

// "No hosts match "<filter as typed>"".
std::string empty_filter_text(const LanguageStore& language, std::string_view filter_text);

}  // namespace quarrin::app::sidebar
