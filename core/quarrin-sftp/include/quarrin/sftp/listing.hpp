#pragma once
// Listings of directories too large for one answer, read once and handed out page by page: the
// first page as soon as the server has sent that many entries, each later one from where the
// last ended, a little of the next page read ahead while the caller takes this one. A page
// counts names and bytes (the entries' JSON text, entry_json_bound), so that no page, and no
// listing kept between pages, holds more than its bounds whatever the names are like. A page is
// sorted (directories first, then by name bytes) within itself only; the caller sorts the whole.
//
//   auto listing = co_await DirectoryListing::open(registry, session_id, "/var/log");
//   auto page = co_await listing->next(5000, 4 << 20);    // sorted page; more while !done()
//   std::string cursor = table.add(session_id, listing);  // kept for the next request
//   auto same = table.find(session_id, cursor);           // nullptr once dropped or expired
//
// Failures are SshException as sftp_list's ("sftp list '<path>' failed: ..."); a listing that
// failed is done. Peer sessions list through their backend at once and page from that.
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

  // The next entries, sorted: at most `limit` of them and at most `max_bytes` of their JSON text
  // (but at least one entry unless the listing is done, however large). Then a little of the
  // following page is read ahead in the background.
  rt::awaitable<std::vector<SftpEntry>> next(std::size_t limit,
                                             std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
  // Everything was read and handed out.
  bool done() const;
  // The names left out (DirectoryContents) since the last call: each page reports those read
  // with it, so the pages' counts add up to the directory's.
  std::uint64_t take_refused_names();
  // The path as the listing was asked for.
  const std::string& path() const noexcept { return path_; }

  struct Private;
  DirectoryListing(Private, ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                   std::shared_ptr<SftpClient::DirectoryReader> reader, SftpSelection selection,
                   std::vector<SftpEntry> whole);

 private:
  struct Ready {
    SftpEntry entry;
    std::size_t bytes = 0;  // entry_json_bound
  };
  // Reads until `want` entries or `want_bytes` of them wait (or the directory ends). Holds the
  // gate.
  rt::awaitable<void> fill(std::size_t want, std::size_t want_bytes);
  static rt::awaitable<void> read_ahead(std::shared_ptr<DirectoryListing> self, std::size_t want,
                                        std::size_t want_bytes);

  ssh::SessionManager& registry_;
  const std::uint32_t session_id_;
  const std::string path_;
  std::shared_ptr<SftpClient::DirectoryReader> reader_;  // none for a peer listing
  SftpSelection selection_;
  rt::AsyncMutex gate_;  // one reader of the server at a time
  mutable std::mutex mu_;
  std::deque<Ready> ready_;
  std::size_t ready_bytes_ = 0;
  bool read_all_ = false;
  std::optional<ssh::SshError> failure_;  // a read ahead that failed: the next page throws it
  std::uint64_t refused_names_ = 0;       // read and not yet reported
};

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
