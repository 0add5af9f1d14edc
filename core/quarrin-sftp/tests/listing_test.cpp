// What peer listings hold between their pages (PeerListingHold) and where one read again goes on:
// without a server, on entries made here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarrin/sftp/listing.hpp"
#include "quarrin/sftp/paths.hpp"

using namespace quarrin::sftp;

namespace {

// `n` entries of the folder /srv/box, every seventh one's path not the folder's own ("/elsewhere"),
// every fifth a folder, every third without a time.
std::vector<SftpEntry> folder(std::size_t n, std::size_t from = 0) {
  std::vector<SftpEntry> out;
  for (std::size_t i = from; i < from + n; ++i) {
    SftpEntry e;
    e.name = "name-" + std::to_string(i);
    e.path = (i % 7 == 3 ? "/elsewhere/" : "/srv/box/") + e.name;
    e.is_dir = i % 5 == 0;
    e.is_symlink = i % 11 == 0;
    e.size = i * 1000;
    e.permissions = e.is_dir ? 0755 : 0644;
    if (i % 3 != 0) e.modified_at = 1'700'000'000'000 + static_cast<std::int64_t>(i);
    out.push_back(std::move(e));
  }
  return out;
}

TEST(PeerListingHold, HandsOutWhatItHoldsWholePageByPage) {
  PeerListingHold hold(PeerListingHold::Limits{});
  const std::vector<SftpEntry> whole = folder(1000);
  hold.put(1, 100, whole, 100);  // the first hundred went with the first page
  EXPECT_FALSE(hold.take(1, 0, 10, SIZE_MAX)) << "nothing held from the listing's start";
  EXPECT_FALSE(hold.take(2, 100, 10, SIZE_MAX)) << "another listing";
  std::vector<SftpEntry> got;
  std::uint64_t at = 100;
  while (auto page = hold.take(1, at, 300, SIZE_MAX)) {
    EXPECT_LE(page->size(), 300u);
    at += page->size();
    got.insert(got.end(), page->begin(), page->end());
  }
  EXPECT_EQ(got, std::vector<SftpEntry>(whole.begin() + 100, whole.end()));
  EXPECT_EQ(hold.held(), 0u) << "a listing handed out to its end holds nothing";

  // Pages count bytes as well: at least one entry, however large.
  hold.put(1, 0, whole, 0);
  const std::size_t one = entry_json_bound(whole[0]);
  EXPECT_EQ(hold.take(1, 0, 1000, one / 2)->size(), 1u);
  const auto page = hold.take(1, 1, 1000, 10 * one);
  std::size_t bytes = 0;
  for (const auto& e : *page) bytes += entry_json_bound(e);
  EXPECT_LE(bytes, 10 * one);
  EXPECT_GE(page->size(), 8u);
  hold.drop(1);
  EXPECT_EQ(hold.held(), 0u);
}

TEST(PeerListingHold, LetsGoOfTheListingsUsedLongestAgoAndHoldsNoneTooLarge) {
  const std::vector<SftpEntry> whole = folder(10'000);
  PeerListingHold probe(PeerListingHold::Limits{});
  probe.put(0, 0, whole, 0);
  const std::size_t each = probe.held();
  // Packed, a listing costs a small part of what its entries do.
  EXPECT_LT(each, whole.size() * (sizeof(SftpEntry) + 20));

  PeerListingHold hold(PeerListingHold::Limits{each * 4, each * 3 + each / 2});
  for (std::uint64_t id = 1; id <= 3; ++id) hold.put(id, 0, whole, 0);
  EXPECT_TRUE(hold.take(1, 0, 1, SIZE_MAX));  // 1 was used last now
  hold.put(4, 0, whole, 0);                   // room for three: 2 goes
  EXPECT_FALSE(hold.take(2, 0, 1, SIZE_MAX));
  EXPECT_TRUE(hold.take(1, 1, 1, SIZE_MAX));
  EXPECT_TRUE(hold.take(3, 0, 1, SIZE_MAX));
  EXPECT_TRUE(hold.take(4, 0, 1, SIZE_MAX));
  EXPECT_LE(hold.held(), each * 3 + each / 2);

  // A listing larger than one may hold: nothing held for it, and nothing else let go for it.
  PeerListingHold small(PeerListingHold::Limits{each / 2, each * 10});
  small.put(1, 0, folder(100), 0);
  small.put(2, 0, whole, 0);
  EXPECT_FALSE(small.take(2, 0, 1, SIZE_MAX));
  EXPECT_TRUE(small.take(1, 0, 1, SIZE_MAX));
}

TEST(PeerListing, AFolderReadAgainGoesOnAfterTheLastNameHandedOut) {
  const std::vector<SftpEntry> before = folder(10);
  // Unchanged: where it was.
  EXPECT_EQ(peer_listing_resume_at(before, 4, "name-3"), 4u);
  EXPECT_EQ(peer_listing_resume_at(before, 0, ""), 0u);
  // Two names came in front of it: after it, where it is now.
  std::vector<SftpEntry> grown = folder(2, 100);
  grown.insert(grown.end(), before.begin(), before.end());
  EXPECT_EQ(peer_listing_resume_at(grown, 4, "name-3"), 6u);
  // It went: the place it had, within the folder as it is.
  EXPECT_EQ(peer_listing_resume_at(folder(3), 4, "name-3"), 3u);
  EXPECT_EQ(peer_listing_resume_at(before, 4, "gone"), 4u);
}

}  // namespace
