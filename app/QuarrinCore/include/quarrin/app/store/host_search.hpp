#pragma once
// Ranking saved hosts against what the user types (the sidebar's filter, the quick switcher).
// Each typed word is compared with a set of weighted texts describing a host (name 100, host
// name 80, environment word 70, tags 65, folder 60, protocol word 55, user 50, and for
// peer-desktop hosts and hosts behind a peer tunnel their device ids, addresses, shells and
// product words), graded exact > prefix > substring > letters in order. A host must match every
// word; its score is the sum of each word's best weight plus grade. Pure functions: nothing is
// kept between calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app::HostFuzzyMatcher {

// Best score first; equal scores by name (letter case ignored, the locale's order), then in the
// order given. A blank query gives every host by name.
std::vector<HostItem> search(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders,
                             std::string_view query);

// The grade of one lower-case word in one lower-case field: 1000 equal; 600 minus the extra
// length (at most 100) for a prefix; 420 at a word boundary or 300 inside a word, minus twice the
// position (at most 100), for a substring; else 100 plus bonuses and minus gaps for the word's
// letters found in order (at least 1); none when they are not all there.
std::optional<int> score_field(std::string_view field, std::string_view word);

// The words of a query as the search compares them: lower-cased, split at white space.
std::vector<std::u32string> query_words(std::string_view query);
std::u32string lowered(std::string_view text);

// The weighted texts of every host, made once for a host list and its folders, so that a search
// repeated over the same lists (one per typed key) compares texts only.
class HostSearchIndex {
 public:
  HostSearchIndex() = default;
  HostSearchIndex(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders);

  // The same made a part at a time, so that a long list costs no single long pause: start(),
  // then add() until it says every host has its texts. The lists must stay as they are (and where
  // they are) until then; a search needs the index whole.
  void start(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders);
  // The texts of the next `count` hosts at most; true when every host has them.
  bool add(const std::vector<HostItem>& hosts, std::size_t count);

  // How many hosts have their texts.
  std::size_t size() const noexcept { return alone_end_.size(); }
  // Appends (position, score) for every host among `candidates` (every host when null), in the
  // order given, that matches all the words.
  void match(const std::vector<std::u32string>& words, const std::vector<std::size_t>* candidates,
             std::vector<std::pair<std::size_t, int>>& out) const;
  // Whether the host matches all the words searched alone, as search() over a list holding only
  // it would find it (without the texts of the peer host it is reached through).
  bool matches_alone(std::size_t position, const std::vector<std::u32string>& words) const;

 private:
  struct Field {
    std::uint64_t letters;         // which letters it holds (letters_of())
    std::uint32_t offset, length;  // in text_
    int weight;
  };
  std::optional<int> best(std::size_t from, std::size_t to, const std::u32string& word, std::uint64_t letters) const;
  std::u32string text_;
  std::vector<Field> fields_;
  std::vector<std::uint32_t> begin_;      // each host's first field; one more entry at the end
  std::vector<std::uint32_t> alone_end_;  // each host's fields without its peer host's
  std::vector<std::uint64_t> host_letters_;
  // While it is made: each folder's name by id, and (once a host names another) each host by id.
  std::unordered_map<std::string_view, std::string_view> folder_names_;
  std::unordered_map<std::string_view, const HostItem*> hosts_by_id_;
  bool hosts_by_id_ready_ = false;
};

}  // namespace quarrin::app::HostFuzzyMatcher
