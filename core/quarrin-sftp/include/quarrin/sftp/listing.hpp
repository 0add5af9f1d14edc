#pragma once
// Listings of directories too large for one answer, read once and handed out page by page: the
// first page as soon as the server has sent that many entries, each later one from where the
// last ended, a little of the next page read ahead while the caller takes this one. A page
// counts names and bytes (the entries' JSON text, entry_json_bound), so that no page, and no
// listing kept between pages, holds more than its bounds whatever the names are like, and time:
// given a deadline, a page is what arrived by then (at least one entry), the rest read on into
// the next page rather than thrown away, so a slow server's listing comes as shorter pages
// within the caller's time instead of none. A page is sorted (directories first, then by name
// bytes) within itself only; the caller sorts the whole.
//
//   auto listing = co_await DirectoryListing::open(registry, session_id, "/var/log");
//   auto page = co_await listing->next(5000, 4 << 20, DirectoryListing::page_deadline());
//                                                         // sorted page; more while !done()
//   std::string cursor = table.add(session_id, listing);  // kept for the next request
//   auto same = table.find(session_id, cursor);           // nullptr once dropped or expired
//
// Failures are SshException as sftp_list's ("sftp list '<path>' failed: ..."); a listing that
// failed is done. A peer's file service answers a folder in one message: a peer listing reads it
// at its first page and holds what is left after each page, packed, within one bound for every
// peer listing of the process (PeerListingHold); one whose hold was let go reads the folder
// again for its next page and goes on after the last name it handed out.
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/protocol/models/sftp.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/sftp/client.hpp"
#include "quarrin/sftp/session_sftp.hpp"

namespace quarrin::ssh {
class SessionManager;
}

namespace quarrin::sftp {

class DirectoryListing : public std::enable_shared_from_this<DirectoryListing> {
 public:
  static rt::awaitable<std::shared_ptr<DirectoryListing>> open(ssh::SessionManager& registry, std::uint32_t session_id,
                                                               std::string path);

  // Bytes of the next page read ahead while the caller takes this one, at most.
  static constexpr std::size_t kReadAheadBytes = 1024 * 1024;
  // How long a page a person or an agent waits for may take: what came by then is the page.
  static constexpr std::chrono::seconds kPageTime{2};
  static rt::Clock::time_point page_deadline() { return rt::Clock::now() + kPageTime; }

  // The next entries, sorted: at most `limit` of them and at most `max_bytes` of their JSON text,
  // and once `deadline` has passed those that came by then (but at least one entry unless the
  // listing is done, however large or late). Then a little of the following page is read ahead
  // in the background, while anyone holds the listing.
  rt::awaitable<std::vector<SftpEntry>> next(std::size_t limit,
                                             std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                                             rt::Clock::time_point deadline = rt::Clock::time_point::max());
  // As next, in the order the server listed them (an unchanged folder lists in the same order):
  // positions counted over these are the same at every reading.
  rt::awaitable<std::vector<SftpEntry>> next_listed(std::size_t limit,
                                                    std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                                                    rt::Clock::time_point deadline = rt::Clock::time_point::max());
  // Everything was read and handed out.
  bool done() const;
  // The folder's number of entries, once the server has ended it (a peer's at its first page).
  std::optional<std::uint64_t> total() const;
  // The names left out (DirectoryContents) since the last call: each page reports those read
  // with it, so the pages' counts add up to the directory's.
  std::uint64_t take_refused_names();
  // The path as the listing was asked for.
  const std::string& path() const noexcept { return path_; }

  struct Private;
  struct PeerSource;
  DirectoryListing(Private, ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                   std::shared_ptr<SftpClient::DirectoryReader> reader, SftpSelection selection,
                   std::shared_ptr<PeerSource> peer);
  ~DirectoryListing();

 private:
  struct Ready {
    SftpEntry entry;
    std::size_t bytes = 0;  // entry_json_bound
  };
  // Asks for `want` entries or `want_bytes` of them to wait, and starts the pump unless it runs
  // (mu_ held by the caller; false when nothing needs reading).
  bool want_locked(std::size_t want, std::size_t want_bytes);
  // Reads the server's replies one at a time while less than was asked waits, and stops when
  // that much waits, the folder ends, a read fails or nobody holds the listing any more.
  static rt::awaitable<void> pump(std::weak_ptr<DirectoryListing> weak,
                                  std::shared_ptr<SftpClient::DirectoryReader> reader);
  // The next page of a peer listing, from its hold or from the folder read again. Holds the gate.
  rt::awaitable<std::vector<SftpEntry>> next_from_peer(std::size_t limit, std::size_t max_bytes);

  ssh::SessionManager& registry_;
  const std::uint32_t session_id_;
  const std::string path_;
  std::shared_ptr<SftpClient::DirectoryReader> reader_;  // none for a peer listing
  SftpSelection selection_;
  std::shared_ptr<PeerSource> peer_;  // a peer listing's place in its folder
  rt::AsyncMutex gate_;               // one page taken at a time
  rt::Notify arrived_;                // the pump read a reply, or stopped
  mutable std::mutex mu_;
  std::deque<Ready> ready_;
  std::size_t ready_bytes_ = 0;
  std::size_t want_ = 0, want_bytes_ = 0;  // what the pump reads towards
  bool pumping_ = false;
  bool read_all_ = false;
  std::uint64_t handed_ = 0;              // entries handed out
  std::optional<ssh::SshError> failure_;  // a read that failed: thrown once what came before is out
  std::uint64_t refused_names_ = 0;       // read and not yet reported
};

// What peer listings hold between their pages, for the whole process: each listing's entries from
// where its pages got to, packed (a few dozen bytes and its name's), the ones used longest ago let
// go first once all of them together pass `total`; a listing whose rest passes `per_listing` holds
// nothing. A listing let go reads its folder again for its next page.
class PeerListingHold {
 public:
  struct Limits {
    std::size_t per_listing = 16 * 1024 * 1024;
    std::size_t total = 48 * 1024 * 1024;
  };
  static PeerListingHold& instance();
  explicit PeerListingHold(Limits limits) : limits_(limits) {}

  class Packed;
  // Holds `rest`, the entries of listing `id` from its entry `from` on (nothing when they are
  // too many), in place of what it held.
  void put(std::uint64_t id, std::uint64_t from, const std::vector<SftpEntry>& rest, std::size_t first);
  // The next entries of listing `id` from its entry `from`: at most `limit` and `max_bytes` of
  // their JSON text (at least one), or nullopt when nothing is held for it from there.
  std::optional<std::vector<SftpEntry>> take(std::uint64_t id, std::uint64_t from, std::size_t limit,
                                             std::size_t max_bytes);
  void drop(std::uint64_t id);
  // Bytes held by all listings.
  std::size_t held() const;

 private:
  struct Kept;
  Limits limits_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Kept>> kept_;
  std::size_t held_ = 0;
  std::uint64_t clock_ = 0;  // uses, for which was used longest ago
};

// Where a peer listing read again goes on in `whole` (the folder as read now), having handed out
// `position` entries of its last reading, the last of them named `last_name`: after that name,
// where it was or wherever it is now; a name gone meanwhile leaves the place it had.
std::size_t peer_listing_resume_at(const std::vector<SftpEntry>& whole, std::uint64_t position,
                                   const std::string& last_name);

// The listings a daemon keeps between pages, each under a random cursor and bound to its
// session. One that waits longer than `idle` for its next page, or the oldest beyond `max_open`,
// is dropped (and its directory handle closed).
class DirectoryListings {
 public:
  struct Limits {
    std::chrono::seconds idle{60};
    std::size_t max_open = 32;
  };
  DirectoryListings() = default;
  explicit DirectoryListings(Limits limits) : limits_(limits) {}

  std::string add(std::uint32_t session_id, std::shared_ptr<DirectoryListing> listing);
  // The listing under `cursor` of that session, or nullptr.
  std::shared_ptr<DirectoryListing> find(std::uint32_t session_id, const std::string& cursor);
  void remove(const std::string& cursor);
  std::size_t size() const;

 private:
  struct Kept {
    std::uint32_t session_id = 0;
    std::shared_ptr<DirectoryListing> listing;
    rt::Clock::time_point used;
  };
  void sweep(rt::Clock::time_point now);

  Limits limits_;
  mutable std::mutex mu_;
  std::map<std::string, Kept> kept_;
};

}  // namespace quarrin::sftp
