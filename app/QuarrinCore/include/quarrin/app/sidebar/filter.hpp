#pragma once
// The sidebar's filter: what a typed text selects. Hosts are found two ways, combined: the fuzzy
// host search ranks them first, then a keyword pass adds hosts whose protocol or route words cover
// the typed words ("rdp", "windows", "p2p", shell names), each word a keyword does not cover
// checked by the fuzzy search against that host alone; those follow, ordered by name. The local
// terminal card matches when every typed word is part of one of its words.
//
// The free functions keep nothing between calls; SidebarHostFilter keeps what it found for the
// last queries, so that a key typed after them searches only the hosts they found.
#include <QCollatorSortKey>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/store/host_search.hpp"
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

// filtered_sidebar_hosts() as positions in the host list, kept for the lists of one generation
// (the tree index's structure builds). A query that extends an earlier one (a key appended, a
// word added) can only select hosts that one selected, so only those are searched; a query seen
// before (a key deleted) is answered from what was kept.
class SidebarHostFilter {
 public:
  // The hosts (positions in `hosts`) for the trimmed, non-blank query. `name_keys` holds each
  // host's name key as the tree index orders names; `generation` changes whenever the lists do.
  const std::vector<std::size_t>& filter(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders,
                                         const std::vector<QCollatorSortKey>& name_keys, std::uint64_t generation,
                                         std::string_view query);

  // Makes what a search over these lists needs (the hosts' texts, their order by name), unless it
  // was made for this generation already; filter() does it too, but a caller may do it ahead, in a
  // quiet moment, so that the first key after a change only searches.
  void prepare(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders,
               const std::vector<QCollatorSortKey>& name_keys, std::uint64_t generation);
  // The same a part at a time: about `budget` of the work, going on where the last call for the
  // same lists stopped (other lists start over). True while some is left. The lists must stay
  // where they are in between (the tree index keeps them for its generation).
  bool prepare_part(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders,
                    const std::vector<QCollatorSortKey>& name_keys, std::uint64_t generation,
                    std::chrono::steady_clock::duration budget);
  bool prepared_for(std::uint64_t generation) const noexcept { return has_index_ && generation_ == generation; }

  // How many hosts the last call searched (all of them, what an earlier query had found, or none
  // for a query answered from what was kept), and that earlier query (empty when none).
  std::size_t last_searched() const noexcept { return last_searched_; }
  const std::string& last_narrowed_from() const noexcept { return last_from_; }
  std::uint64_t index_builds() const noexcept { return index_builds_; }

 private:
  struct Kept {
    std::string query;
    std::vector<std::size_t> found;
    std::vector<std::size_t> found_sorted;  // the same, by position
  };
  // The lists a preparation in parts is for.
  struct Making {
    std::uint64_t generation;
    const HostItem* hosts;
    std::size_t host_count;
    const FolderItem* folders;
    std::size_t folder_count;
    friend bool operator==(const Making&, const Making&) = default;
  };
  std::uint64_t generation_ = 0;
  bool has_index_ = false;
  std::optional<Making> making_;
  std::vector<std::uint32_t> order_;  // the hosts by name, while they are being ordered
  std::size_t sorted_runs_ = 0, run_width_ = 0, merged_upto_ = 0;
  HostFuzzyMatcher::HostSearchIndex index_;
  std::vector<std::uint32_t> rank_;     // each host's place by name
  std::vector<std::uint32_t> by_rank_;  // the host at each place
  std::deque<Kept> kept_;
  std::size_t last_searched_ = 0;
  std::string last_from_;
  std::uint64_t index_builds_ = 0;
};

// True for a blank filter, and when every word of the filter is part of a local-terminal keyword.
bool matches_local_terminal_filter(std::string_view filter_text, std::string_view default_shell_name);

// "No hosts match "<filter as typed>"".
std::string empty_filter_text(const LanguageStore& language, std::string_view filter_text);

}  // namespace quarrin::app::sidebar
