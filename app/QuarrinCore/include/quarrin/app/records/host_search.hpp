#pragma once
// Ranking saved hosts against what the user types (the sidebar's filter, the quick switcher).
// Each typed word is compared with a set of weighted texts describing a host (name 100, host
// name 80, environment word 70, tags 65, folder 60, protocol word 55, user 50, and for
// peer-desktop hosts and hosts behind a peer tunnel their device ids, addresses, shells and
// product words), graded exact > prefix > substring > letters in order. A host must match every
// word; its score is the sum of each word's best weight plus grade. Pure functions: nothing is
// kept between calls.
#include <optional>
#include <string_view>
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

}  // namespace quarrin::app::HostFuzzyMatcher
