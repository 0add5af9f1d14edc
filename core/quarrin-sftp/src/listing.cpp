// Directories listed page by page: one read of the directory, kept between the pages.
#include "quarrin/sftp/listing.hpp"

#include <algorithm>
#include <iterator>

#include <boost/asio/this_coro.hpp>

#include "quarrin/base/uuid.hpp"
#include "quarrin/runtime/task.hpp"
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

DirectoryListing::DirectoryListing(Private, ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                                   std::shared_ptr<SftpClient::DirectoryReader> reader, SftpSelection selection,
                                   std::vector<SftpEntry> whole)
    : registry_(registry),
      session_id_(session_id),
      path_(std::move(path)),
      reader_(std::move(reader)),
      selection_(std::move(selection)),
      read_all_(reader_ == nullptr) {
  for (auto& e : whole) {
    const std::size_t bytes = entry_json_bound(e);
    ready_bytes_ += bytes;
    ready_.push_back(Ready{std::move(e), bytes});
  }
}

rt::awaitable<std::shared_ptr<DirectoryListing>> DirectoryListing::open(ssh::SessionManager& registry,
                                                                        std::uint32_t session_id, std::string path) {
  if (auto peer = registry.peer_file_access(session_id)) {
    auto whole = co_await peer->backend->fs_list(std::move(peer->host), path);
    co_return std::make_shared<DirectoryListing>(Private{}, registry, session_id, std::move(path), nullptr,
                                                 SftpSelection{}, std::move(whole));
  }
  ssh::ManagedSession entry = registry.get_session(session_id);
  auto ssh_session = entry.ssh();
  if (!ssh_session) throw SshException(SshError::sftp("not an SSH session"));
  SessionSftpAccess session(std::move(ssh_session));
  SftpSelection sel = co_await select_sftp_for_op(session, true);
  std::optional<SshError> failure;
  std::shared_ptr<SftpClient::DirectoryReader> reader;
  try {
    reader = co_await sel.client->open_directory(path);
  } catch (const SshException& e) {
    failure = e.error();
  }
  if (failure) {
    maybe_invalidate_sftp(session, sel.generation, *failure, sel.used_bulk);
    throw SshException(*failure);
  }
  co_return std::make_shared<DirectoryListing>(Private{}, registry, session_id, std::move(path), std::move(reader),
                                               std::move(sel), std::vector<SftpEntry>{});
}

rt::awaitable<void> DirectoryListing::fill(std::size_t want, std::size_t want_bytes) {
  for (;;) {
    std::size_t have = 0, have_bytes = 0;
    {
      std::lock_guard lock(mu_);
      if (read_all_) co_return;
      have = ready_.size();
      have_bytes = ready_bytes_;
    }
    if (have >= want || have_bytes >= want_bytes) co_return;
    std::optional<SshError> failure;
    std::vector<SftpEntry> part;
    const std::uint64_t refused_before = reader_->refused_names();
    try {
      part = co_await reader_->read(want - have, want_bytes - have_bytes);
    } catch (const SshException& e) {
      failure = e.error();
    }
    if (failure) {
      {
        std::lock_guard lock(mu_);
        read_all_ = true;
      }
      reader_.reset();
      try {
        ssh::ManagedSession entry = registry_.get_session(session_id_);
        if (auto s = entry.ssh())
          maybe_invalidate_sftp(SessionSftpAccess(std::move(s)), selection_.generation, *failure, selection_.used_bulk);
      } catch (const SshException&) {
        // The session is gone, and its clients with it.
      }
      throw SshException(*failure);
    }
    std::lock_guard lock(mu_);
    refused_names_ += reader_->refused_names() - refused_before;
    for (auto& e : part) {
      const std::size_t bytes = entry_json_bound(e);
      ready_bytes_ += bytes;
      ready_.push_back(Ready{std::move(e), bytes});
    }
    if (reader_->at_end()) {
      read_all_ = true;
      reader_.reset();
    }
  }
}

rt::awaitable<std::vector<SftpEntry>> DirectoryListing::next(std::size_t limit, std::size_t max_bytes) {
  limit = std::max<std::size_t>(limit, 1);
  auto guard = co_await gate_.lock();
  {
    std::lock_guard lock(mu_);
    if (failure_) throw SshException(*std::exchange(failure_, std::nullopt));
  }
  co_await fill(limit, max_bytes);
  std::vector<SftpEntry> page;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    std::size_t bytes = 0;
    while (!ready_.empty() && page.size() < limit) {
      Ready& r = ready_.front();
      if (!page.empty() && bytes + r.bytes > max_bytes) break;
      bytes += r.bytes;
      ready_bytes_ -= r.bytes;
      page.push_back(std::move(r.entry));
      ready_.pop_front();
    }
    more = !read_all_;
  }
  guard.unlock();
  sort_entries(page);
  // A little of the next page comes from the server while this one travels to the caller.
  if (more)
    rt::spawn(co_await boost::asio::this_coro::executor,
              read_ahead(shared_from_this(), limit, std::min(max_bytes, kReadAheadBytes)));
  co_return page;
}

rt::awaitable<void> DirectoryListing::read_ahead(std::shared_ptr<DirectoryListing> self, std::size_t want,
                                                 std::size_t want_bytes) {
  auto guard = co_await self->gate_.lock();
  std::optional<SshError> failure;
  try {
    co_await self->fill(want, want_bytes);
  } catch (const SshException& e) {
    failure = e.error();
  }
  if (failure) {
    std::lock_guard lock(self->mu_);
    self->failure_ = std::move(failure);
  }
}

std::uint64_t DirectoryListing::take_refused_names() {
  std::lock_guard lock(mu_);
  return std::exchange(refused_names_, 0);
}

bool DirectoryListing::done() const {
  std::lock_guard lock(mu_);
  return read_all_ && ready_.empty() && !failure_;
}

// --- The listings kept between pages ---------------------------------------------------------------

std::string DirectoryListings::add(std::uint32_t session_id, std::shared_ptr<DirectoryListing> listing) {
  const auto now = rt::Clock::now();
  std::string cursor = uuid_v4();
  std::lock_guard lock(mu_);
  sweep(now);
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
  if (it == kept_.end() || it->second.session_id != session_id) return nullptr;
  it->second.used = now;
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

void DirectoryListings::sweep(rt::Clock::time_point now) {
  std::erase_if(kept_, [&](const auto& kv) { return now - kv.second.used > limits_.idle; });
}

}  // namespace quarrin::sftp
