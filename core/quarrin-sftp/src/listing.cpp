// Directories listed page by page: one read of the directory, kept between the pages.
#include "quarrin/sftp/listing.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>

#include <boost/asio/this_coro.hpp>

#include "quarrin/base/uuid.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/sftp/paths.hpp"
#include "quarrin/sftp/session_sftp.hpp"
#include "quarrin/ssh/external_session.hpp"
#include "quarrin/ssh/manager.hpp"
#include "quarrin/ssh/sftp_slots.hpp"

namespace quarrin::sftp {

using ssh::SessionSftpAccess;
using ssh::SshError;
using ssh::SshException;

struct DirectoryListing::Private {};

// State of a listing read through a peer session. The peer gives the whole folder in one answer,
// so paging means remembering how far the handed pages got; next_from_peer() moves these fields on
// and total() and done() read them under mu_.
struct DirectoryListing::PeerSource {
  std::shared_ptr<ssh::ExternalSessionBackend> backend;
  protocol::Host host;
  std::uint64_t id = 0;        // its entries in PeerListingHold
  std::uint64_t position = 0;  // entries handed out, in the peer's order as last read
  std::string last_name;       // the last of them
  std::uint64_t total = 0;     // entries of the folder as last read
  bool read = false;           // read at least once
};

namespace {

// Gives each peer listing its own key in PeerListingHold, which the whole process shares, so two
// listings of the same folder never take each other's entries.
std::atomic<std::uint64_t> next_peer_listing{1};

}  // namespace

// Finds where the next page starts in a fresh read of the folder, which may have changed since the
// last page. With position 3 and last_name "c", a read of a, b, x, c, d has "x" at index 2, so the
// search finds "c" at index 3 and the page starts at index 4.
std::size_t peer_listing_resume_at(const std::vector<SftpEntry>& whole, std::uint64_t position,
                                   const std::string& last_name) {
  if (position == 0) return 0;
  // The usual case, an unchanged order up to here, is settled without a search. The size test
  // comes first because the folder may have shrunk below position.
  if (position <= whole.size() && whole[position - 1].name == last_name) return static_cast<std::size_t>(position);
  for (std::size_t i = 0; i < whole.size(); ++i)
    if (whole[i].name == last_name) return i + 1;
  // The last name handed out is gone, so the count is all there is to go by, held to the size so
  // that the caller's index stays in range.
  return static_cast<std::size_t>(std::min<std::uint64_t>(position, whole.size()));
}

DirectoryListing::DirectoryListing(Private, ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                                   std::shared_ptr<SftpClient::DirectoryReader> reader, SftpSelection selection,
                                   std::shared_ptr<PeerSource> peer)
    : registry_(registry),
      session_id_(session_id),
      path_(std::move(path)),
      reader_(std::move(reader)),
      selection_(std::move(selection)),
      peer_(std::move(peer)),
      read_all_(reader_ == nullptr) {}

// Entries packed for a next page live in the process-wide hold, not in this object; without the
// drop they would count against its limits until evicted.
DirectoryListing::~DirectoryListing() {
  if (peer_) PeerListingHold::instance().drop(peer_->id);
}

rt::awaitable<std::shared_ptr<DirectoryListing>> DirectoryListing::open(ssh::SessionManager& registry,
                                                                        std::uint32_t session_id, std::string path) {
  // A peer session takes its own way: no SFTP client is selected and no reader exists, so the
  // constructor sets read_all_ at once and peer_ decides in every later call.
  if (auto peer = registry.peer_file_access(session_id)) {
    // Read at the first page, which says what the peer answered.
    auto source = std::make_shared<PeerSource>();
    source->backend = std::move(peer->backend);
    source->host = std::move(peer->host);
    source->id = next_peer_listing.fetch_add(1);
    co_return std::make_shared<DirectoryListing>(Private{}, registry, session_id, std::move(path), nullptr,
                                                 SftpSelection{}, std::move(source));
  }
  ssh::ManagedSession entry = registry.get_session(session_id);
  auto ssh_session = entry.ssh();
  if (!ssh_session) throw SshException(SshError::sftp("not an SSH session"));
  SessionSftpAccess session(std::move(ssh_session));
  SftpSelection sel = co_await select_sftp_for_op(session, true);
  std::optional<SshError> failure;
  std::shared_ptr<SftpClient::DirectoryReader> reader;
  try {
    // The path is copied here because the listing takes it by move further down.
    reader = co_await sel.client->open_directory(path);
  } catch (const SshException& e) {
    failure = e.error();
  }
  if (failure) {
    maybe_invalidate_sftp(session, sel.generation, *failure, sel.used_bulk);
    throw SshException(*failure);
  }
  co_return std::make_shared<DirectoryListing>(Private{}, registry, session_id, std::move(path), std::move(reader),
                                               std::move(sel), nullptr);
}

// Serves a page from what the hold kept, or reads the whole folder again when nothing fitting is
// there. Runs under gate_, so position and last_name cannot move between the copy taken here and
// the update in handed(); mu_ is only for total() and done(), and is never held across the
// co_await.
rt::awaitable<std::vector<SftpEntry>> DirectoryListing::next_from_peer(std::size_t limit, std::size_t max_bytes) {
  PeerSource& src = *peer_;
  std::uint64_t position = 0, total = 0;
  bool read = false;
  {
    std::lock_guard lock(mu_);
    position = src.position;
    total = src.total;
    read = src.read;
  }
  // Records a page as handed out. It must see the page in the peer's order, before next() sorts
  // it, or last_name would not be the entry just before position.
  const auto handed = [&](const std::vector<SftpEntry>& page, std::uint64_t at, std::uint64_t of) {
    std::lock_guard lock(mu_);
    src.position = at + page.size();
    src.total = of;
    src.read = true;
    if (!page.empty()) src.last_name = page.back().name;
  };
  if (read) {
    // The hold answers only if its first entry is the one at position; a miss costs another read
    // of the folder, not the listing.
    if (auto held = PeerListingHold::instance().take(src.id, position, limit, max_bytes)) {
      handed(*held, position, total);
      co_return std::move(*held);
    }
    // Everything was handed out already: an empty page, without asking the peer again.
    if (position >= total) co_return std::vector<SftpEntry>{};
  }
  std::vector<SftpEntry> whole;
  std::optional<SshError> failure;
  try {
    whole = co_await src.backend->fs_list(src.host, path_);
  } catch (const SshException& e) {
    failure = e.error();
  }
  if (failure) {
    // Setting total to position makes done() true, so the error is thrown once and a further call
    // gets an empty page.
    handed({}, position, position);  // done
    throw SshException(*failure);
  }
  const std::size_t start = peer_listing_resume_at(whole, position, src.last_name);
  std::vector<SftpEntry> page;
  std::size_t bytes = 0;
  std::size_t i = start;
  for (; i < whole.size() && page.size() < limit; ++i) {
    bytes += entry_json_bound(whole[i]);
    // The first entry goes in whatever its size, so that each page gets further. The one that
    // breaks the bound has not been moved from yet and is the first of the rest.
    if (!page.empty() && bytes > max_bytes) break;
    page.push_back(std::move(whole[i]));
  }
  // The rest waits for the next page, packed, while the process's bound on peer listings lets it.
  PeerListingHold::instance().put(src.id, i, whole, i);
  handed(page, start, whole.size());
  co_return page;
}

// Call with mu_ held. True means the caller must start a pump with reader_: pumping_ is already
// set, and without a pump nobody would read on. The new target is stored even when the answer is
// false, so a pump already running goes on up to it.
bool DirectoryListing::want_locked(std::size_t want, std::size_t want_bytes) {
  want_ = want;
  want_bytes_ = want_bytes;
  if (read_all_ || failure_ || !reader_ || ready_.size() >= want_ || ready_bytes_ >= want_bytes_) return false;
  if (pumping_) return false;
  pumping_ = true;
  return true;
}

rt::awaitable<void> DirectoryListing::pump(std::weak_ptr<DirectoryListing> weak,
                                           std::shared_ptr<SftpClient::DirectoryReader> reader) {
  for (;;) {
    // One reply at a time, holding only the reader: a listing nobody holds any more stops here,
    // its handle closed as the reader goes, and nothing more of the folder is read for it.
    const std::uint64_t refused_before = reader->refused_names();
    std::optional<SshError> failure;
    std::vector<SftpEntry> part;
    try {
      part = co_await reader->read(1, 1);
    } catch (const SshException& e) {
      failure = e.error();
    }
    // The strong reference lasts for the rest of this round only; held during the read, it would
    // keep an abandoned listing alive.
    auto self = weak.lock();
    if (!self) co_return;
    if (failure) {
      {
        std::lock_guard lock(self->mu_);
        // Entries already in ready_ stay there: next_listed() hands them out first and throws this
        // failure once none is left.
        self->failure_ = *failure;
        self->read_all_ = true;
        self->reader_.reset();
        self->pumping_ = false;
      }
      self->arrived_.notify_one();
      try {
        ssh::ManagedSession entry = self->registry_.get_session(self->session_id_);
        if (auto s = entry.ssh())
          maybe_invalidate_sftp(SessionSftpAccess(std::move(s)), self->selection_.generation, *failure,
                                self->selection_.used_bulk);
      } catch (const SshException&) {
        // The session is gone, and its clients with it.
      }
      co_return;
    }
    bool again = false;
    {
      std::lock_guard lock(self->mu_);
      self->refused_names_ += reader->refused_names() - refused_before;
      for (auto& e : part) {
        const std::size_t bytes = entry_json_bound(e);
        self->ready_bytes_ += bytes;
        self->ready_.push_back(Ready{std::move(e), bytes});
      }
      if (reader->at_end()) {
        self->read_all_ = true;
        self->reader_.reset();
      }
      // Decided and, if the pump stops, pumping_ cleared under the same lock want_locked() needs.
      // A caller raising the target is thus either seen here or finds pumping_ false and starts a
      // new pump.
      again = !self->read_all_ && self->ready_.size() < self->want_ && self->ready_bytes_ < self->want_bytes_;
      if (!again) self->pumping_ = false;
    }
    self->arrived_.notify_one();
    if (!again) co_return;
  }
}

// Sorts each page by itself; the order across pages stays the one in which the folder was read.
rt::awaitable<std::vector<SftpEntry>> DirectoryListing::next(std::size_t limit, std::size_t max_bytes,
                                                             rt::Clock::time_point deadline) {
  std::vector<SftpEntry> page = co_await next_listed(limit, max_bytes, deadline);
  sort_entries(page);
  co_return page;
}

rt::awaitable<std::vector<SftpEntry>> DirectoryListing::next_listed(std::size_t limit, std::size_t max_bytes,
                                                                    rt::Clock::time_point deadline) {
  // A limit of 0 would be met by an empty queue and give empty pages for ever.
  limit = std::max<std::size_t>(limit, 1);
  // One page at a time: this keeps the order of the pages, and leaves at most one caller waiting
  // on arrived_, so the pump's notify_one() is enough.
  auto guard = co_await gate_.lock();
  if (peer_) {
    std::vector<SftpEntry> peer_page = co_await next_from_peer(limit, max_bytes);
    guard.unlock();
    co_return peer_page;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  // Started outside mu_, which the pump takes as soon as a reply is in.
  const auto start_pump = [&](std::shared_ptr<SftpClient::DirectoryReader> reader) {
    // The pump gets a weak pointer, so that reading ahead does not keep the listing alive.
    if (reader) rt::spawn(executor, pump(weak_from_this(), std::move(reader)));
  };
  // Until the page is full or the folder ends; once the deadline has passed, until anything came.
  for (;;) {
    bool wait_for_first = false;
    std::shared_ptr<SftpClient::DirectoryReader> start;
    {
      std::lock_guard lock(mu_);
      // The exchange clears the failure, so it is thrown once; read_all_ stays set, and later
      // calls return an empty page.
      if (ready_.empty() && failure_) throw SshException(*std::exchange(failure_, std::nullopt));
      if (ready_.size() >= limit || ready_bytes_ >= max_bytes || read_all_ || failure_) break;
      wait_for_first = ready_.empty();
      // The deadline counts only when there is something to hand out, since an empty page would
      // look like the end of the folder.
      if (!wait_for_first && rt::Clock::now() >= deadline) break;
      if (want_locked(limit, max_bytes)) start = reader_;
    }
    start_pump(std::move(start));
    if (wait_for_first || deadline == rt::Clock::time_point::max())
      co_await arrived_.notified();
    else
      (void)co_await rt::timeout(deadline - rt::Clock::now(), arrived_.notified());
  }
  std::vector<SftpEntry> page;
  std::shared_ptr<SftpClient::DirectoryReader> start;
  {
    std::lock_guard lock(mu_);
    std::size_t bytes = 0;
    while (!ready_.empty() && page.size() < limit) {
      Ready& r = ready_.front();
      // With max_bytes 100 and entries of 60 and 50 bytes, the page takes the first and leaves the
      // second. A single entry of 150 still goes alone.
      if (!page.empty() && bytes + r.bytes > max_bytes) break;
      bytes += r.bytes;
      ready_bytes_ -= r.bytes;
      page.push_back(std::move(r.entry));
      ready_.pop_front();
    }
    handed_ += page.size();
    // A little of the next page comes from the server while this one travels to the caller.
    if (want_locked(limit, std::min(max_bytes, kReadAheadBytes))) start = reader_;
  }
  start_pump(std::move(start));
  guard.unlock();
  co_return page;
}

// Known for a peer after its first read, and otherwise once the folder was read to its end: 200
// handed out and 50 waiting make 250.
std::optional<std::uint64_t> DirectoryListing::total() const {
  std::lock_guard lock(mu_);
  if (peer_) return peer_->read ? std::optional<std::uint64_t>(peer_->total) : std::nullopt;
  if (!read_all_ || failure_) return std::nullopt;
  return handed_ + ready_.size();
}

// Reading the count resets it, so that no refused name is reported twice.
std::uint64_t DirectoryListing::take_refused_names() {
  std::lock_guard lock(mu_);
  return std::exchange(refused_names_, 0);
}

bool DirectoryListing::done() const {
  std::lock_guard lock(mu_);
  if (peer_) return peer_->read && peer_->position >= peer_->total;
  // A failure not yet thrown keeps the listing open, so that the caller comes back for it.
  return read_all_ && ready_.empty() && !failure_;
}

// --- What peer listings hold between their pages ------------------------------------------------

PeerListingHold& PeerListingHold::instance() {
  static PeerListingHold hold(Limits{});
  return hold;
}

// Entries packed: their numbers in a fixed record, their names and paths in one text, and a path
// that is the folder's part followed by the name (nearly every one) as that.
class PeerListingHold::Packed {
 public:
  // The prefix comes from the first entry packed: path "/srv/data/a.txt" with name "a.txt" gives
  // "/srv/data/". An entry whose path is not exactly prefix and name, such as one whose name was
  // shown with replacements, keeps its full path.
  Packed(const std::vector<SftpEntry>& entries, std::size_t first) {
    if (first < entries.size()) {
      const SftpEntry& e = entries[first];
      if (e.path.size() > e.name.size() && e.path.ends_with(e.name))
        prefix_ = e.path.substr(0, e.path.size() - e.name.size());
    }
    // The min keeps the subtraction from wrapping when first is past the end.
    fixed_.reserve(entries.size() - std::min(first, entries.size()));
    for (std::size_t i = first; i < entries.size(); ++i) {
      const SftpEntry& e = entries[i];
      Fixed f;
      f.size = e.size;
      f.modified = e.modified_at.value_or(0);
      f.permissions = e.permissions;
      f.json_bytes = static_cast<std::uint32_t>(std::min<std::size_t>(entry_json_bound(e), UINT32_MAX));
      f.flags = (e.is_dir ? kDir : 0) | (e.is_symlink ? kLink : 0) | (e.modified_at ? kModified : 0);
      f.name_len = static_cast<std::uint32_t>(e.name.size());
      // The name goes first, then the path if it is not joined; pop() cuts text_ in this same
      // order, with nothing but the lengths to guide it.
      text_ += e.name;
      const bool joined = !prefix_.empty() && e.path.size() == prefix_.size() + e.name.size() &&
                          e.path.starts_with(prefix_) && e.path.ends_with(e.name);
      if (joined) {
        f.flags |= kJoined;
      } else {
        f.path_len = static_cast<std::uint32_t>(e.path.size());
        text_ += e.path;
      }
      fixed_.push_back(f);
    }
    text_.shrink_to_fit();
  }

  std::size_t size() const noexcept { return fixed_.size() - next_; }
  // Counts capacity, the memory really taken, and does not fall as entries are popped.
  std::size_t bytes() const noexcept {
    return sizeof(*this) + fixed_.capacity() * sizeof(Fixed) + text_.capacity() + prefix_.capacity();
  }
  std::size_t next_json_bytes() const noexcept { return fixed_[next_].json_bytes; }

  // Entries come out once, in order; call only while size() is above 0, as with next_json_bytes().
  SftpEntry pop() {
    const Fixed& f = fixed_[next_++];
    SftpEntry e;
    e.name = text_.substr(text_at_, f.name_len);
    text_at_ += f.name_len;
    if (f.flags & kJoined) {
      e.path = prefix_ + e.name;
    } else {
      e.path = text_.substr(text_at_, f.path_len);
      text_at_ += f.path_len;
    }
    e.is_dir = f.flags & kDir;
    e.is_symlink = f.flags & kLink;
    e.size = f.size;
    e.permissions = f.permissions;
    // The flag tells a time of 0 from no time at all, which the fixed record stores alike.
    if (f.flags & kModified) e.modified_at = f.modified;
    return e;
  }

 private:
  static constexpr std::uint8_t kDir = 1, kLink = 2, kModified = 4, kJoined = 8;
  struct Fixed {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::uint32_t permissions = 0;
    std::uint32_t name_len = 0;
    std::uint32_t path_len = 0;  // 0 when joined
    std::uint32_t json_bytes = 0;
    std::uint8_t flags = 0;
  };
  std::string prefix_;  // the folder's part of the entries' paths
  std::vector<Fixed> fixed_;
  std::string text_;
  std::size_t next_ = 0;
  std::size_t text_at_ = 0;
};

struct PeerListingHold::Kept {
  Kept(std::uint64_t at, Packed entries) : from(at), packed(std::move(entries)) {}
  std::uint64_t from;  // the listing's index of the first entry held
  Packed packed;
  // What this listing adds to held_, fixed at put() and subtracted unchanged on removal, so that
  // the sum stays exact.
  std::size_t bytes = 0;
  // A stamp from clock_, a counter and not a time: the lowest was used longest ago.
  std::uint64_t used = 0;
};

// Replaces whatever the id held, even when the new rest is empty or too big to keep. Packing is
// done before the lock, so that a large folder does not hold up other listings.
void PeerListingHold::put(std::uint64_t id, std::uint64_t from, const std::vector<SftpEntry>& rest, std::size_t first) {
  std::shared_ptr<Kept> kept;
  if (first < rest.size()) {
    kept = std::make_shared<Kept>(from, Packed(rest, first));
    kept->bytes = kept->packed.bytes();
  }
  std::vector<std::shared_ptr<Kept>> gone;  // freed after the lock
  std::lock_guard lock(mu_);
  if (auto it = kept_.find(id); it != kept_.end()) {
    held_ -= it->second->bytes;
    gone.push_back(std::move(it->second));
    kept_.erase(it);
  }
  // Not kept: the next take() misses and the folder is read again.
  if (!kept || kept->bytes > limits_.per_listing || kept->bytes > limits_.total) return;
  // Drops the least recently used until the new one fits: with a total of 100, 90 held and 30 to
  // add, dropping one of 25 leaves 65, and 95 fits.
  while (held_ + kept->bytes > limits_.total && !kept_.empty()) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                   [](const auto& a, const auto& b) { return a.second->used < b.second->used; });
    held_ -= oldest->second->bytes;
    gone.push_back(std::move(oldest->second));
    kept_.erase(oldest);
  }
  kept->used = ++clock_;
  held_ += kept->bytes;
  kept_[id] = std::move(kept);
}

std::optional<std::vector<SftpEntry>> PeerListingHold::take(std::uint64_t id, std::uint64_t from, std::size_t limit,
                                                            std::size_t max_bytes) {
  // Declared before the lock, so destroyed after it: the packed entries are freed with mu_
  // released.
  std::shared_ptr<Kept> gone;
  std::lock_guard lock(mu_);
  auto it = kept_.find(id);
  if (it == kept_.end() || it->second->from != from) return std::nullopt;
  Kept& k = *it->second;
  std::vector<SftpEntry> page;
  std::size_t bytes = 0;
  while (k.packed.size() > 0 && page.size() < std::max<std::size_t>(limit, 1)) {
    bytes += k.packed.next_json_bytes();
    if (!page.empty() && bytes > max_bytes) break;
    page.push_back(k.packed.pop());
  }
  // Keeps pace with the listing's position: from 200, a page of 100 makes 300, which the next call
  // must ask for.
  k.from += page.size();
  k.used = ++clock_;
  // Nothing left, so the memory goes now; the listing knows its end from position and total.
  if (k.packed.size() == 0) {
    held_ -= k.bytes;
    gone = std::move(it->second);
    kept_.erase(it);
  }
  return page;
}

void PeerListingHold::drop(std::uint64_t id) {
  std::shared_ptr<Kept> gone;
  std::lock_guard lock(mu_);
  if (auto it = kept_.find(id); it != kept_.end()) {
    held_ -= it->second->bytes;
    gone = std::move(it->second);
    kept_.erase(it);
  }
}

std::size_t PeerListingHold::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// --- The listings kept between pages ---------------------------------------------------------------

std::string DirectoryListings::add(std::uint32_t session_id, std::shared_ptr<DirectoryListing> listing) {
  const auto now = rt::Clock::now();
  std::string cursor = uuid_v4();
  std::lock_guard lock(mu_);
  sweep(now);
  // Makes room before adding: with max_open 8 and 8 kept, the least recently used goes and the
  // count is 8 again. Its cursor is then unknown to find().
  while (!kept_.empty() && kept_.size() >= limits_.max_open) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    kept_.erase(oldest);
  }
  kept_[cursor] = Kept{session_id, std::move(listing), now};
  return cursor;
}

std::shared_ptr<DirectoryListing> DirectoryListings::find(std::uint32_t session_id, const std::string& cursor) {
  const auto now = rt::Clock::now();
  std::lock_guard lock(mu_);
  sweep(now);
  auto it = kept_.find(cursor);
  // A cursor used with another session gets the same answer as an unknown one, and does not renew
  // the listing's idle time.
  if (it == kept_.end() || it->second.session_id != session_id) return nullptr;
  it->second.used = now;
  // The caller shares ownership, so a listing removed or swept while a page is being read lives
  // until that page is done.
  return it->second.listing;
}

void DirectoryListings::remove(const std::string& cursor) {
  std::lock_guard lock(mu_);
  kept_.erase(cursor);
}

std::size_t DirectoryListings::size() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

// Call with mu_ held. No timer runs it: add() and find() do, so an idle listing may outlast its
// limit, and count in size(), until one of them is called.
void DirectoryListings::sweep(rt::Clock::time_point now) {
  std::erase_if(kept_, [&](const auto& kv) { return now - kv.second.used > limits_.idle; });
}

}  // namespace quarrin::sftp
