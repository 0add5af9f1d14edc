// Listing, stat, delete and mkdir on a client, and the atomic write with its diff.
#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "client_internal.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/base/utf8.hpp"
#include "quarrin/base/uuid.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/sftp/client.hpp"
#include "quarrin/sftp/paths.hpp"

namespace quarrin::sftp {

using detail::fail;

namespace {

const std::shared_ptr<spdlog::logger>& listing_log() {
  static const auto l = log::get("quarrin_ssh::sftp");
  return l;
}

// The entries of one NAME reply, as listings show them; names that are no file name of their own
// are counted, not shown.
void add_entries(const std::string& resolved, std::vector<NameEntry>& names, std::vector<SftpEntry>& out,
                 std::uint64_t& refused) {
  for (auto& n : names) {
    if (n.filename == "." || n.filename == "..") continue;
    if (!is_plain_entry_name(n.filename)) {
      ++refused;
      continue;
    }
    // Entries travel as JSON text: a name that is not UTF-8 shows with replacements, while its
    // path keeps the bytes for the operations on it.
    std::string name = text::utf8_lossy(n.filename);
    std::string child = remote_path_text(join_child(resolved, n.filename));
    out.push_back(entry_from_attrs(std::move(name), std::move(child), n.attrs));
  }
}

}  // namespace

rt::awaitable<DirectoryContents> SftpClient::list(std::string path) {
  auto reader = co_await open_directory(path);
  DirectoryContents contents;
  auto& entries = contents.entries;
  while (!reader->at_end()) {
    auto part = co_await reader->read(4096);
    if (entries.empty()) {
      entries = std::move(part);
    } else {
      entries.insert(entries.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
  }
  sort_entries(entries);
  contents.refused_names = reader->refused_names();
  co_return contents;
}

rt::awaitable<std::shared_ptr<SftpClient::DirectoryReader>> SftpClient::open_directory(std::string path) {
  std::string resolved = co_await normalize_remote_path(path);
  if (resolved == ".") {
    // The home folder's entries carry its real path, so that opening one leads somewhere a person
    // can read ("/home/alice/src", not "./src"); a server that cannot say lists "." as before.
    try {
      if (std::string home = co_await resolve_home_dir(); !home.empty()) resolved = std::move(home);
    } catch (const ssh::SshException&) {
    }
  }
  std::optional<SftpLayerError> failed;
  try {
    const std::uint32_t id = next_id();
    std::shared_ptr<File> dir =
        co_await open_handle(PacketType::Opendir, encode_path_request(PacketType::Opendir, id, resolved), id);
    co_return std::make_shared<DirectoryReader>(shared_from_this(), std::move(dir), std::move(path), resolved);
  } catch (const SftpLayerError& e) {
    failed = e;
  }
  fail(fmt::format("sftp list '{}' failed: {}", path, co_await failure_text(*failed, resolved)));
}

SftpClient::DirectoryReader::DirectoryReader(std::shared_ptr<SftpClient> client, std::shared_ptr<File> dir,
                                             std::string shown, std::string resolved)
    : client_(std::move(client)), dir_(std::move(dir)), shown_(std::move(shown)), resolved_(std::move(resolved)) {}

rt::awaitable<std::vector<SftpEntry>> SftpClient::DirectoryReader::read(std::size_t want, std::size_t want_bytes) {
  std::vector<SftpEntry> entries;
  if (at_end_) co_return entries;
  std::optional<SftpLayerError> failed;
  std::size_t bytes = 0;
  try {
    while (entries.size() < want && bytes < want_bytes) {
      std::optional<std::vector<NameEntry>> names = co_await dir_->read_dir();
      if (!names) {
        at_end_ = true;
        // After the end the handle is closed and its answer awaited: a failed close fails the
        // listing.
        co_await dir_->close();
        if (refused_ > 0) {
          listing_log()->warn("sftp listing left out names that are no file name of their own path={} count={}",
                              text::utf8_lossy(shown_), refused_);
        }
        break;
      }
      const std::size_t before = entries.size();
      add_entries(resolved_, *names, entries, refused_);
      for (std::size_t i = before; i < entries.size(); ++i) bytes += entry_json_bound(entries[i]);
      barren_ = entries.size() > before ? 0 : barren_ + 1;
      if (barren_ >= detail::kMaxBarrenReplies) {
        at_end_ = true;
        dir_.reset();
        fail(fmt::format("sftp list '{}' failed: {}", shown_, detail::barren_replies_text()));
      }
    }
  } catch (const SftpLayerError& e) {
    failed = e;
  }
  if (failed) {
    // The handle's destructor sends its CLOSE without waiting.
    at_end_ = true;
    dir_.reset();
    fail(fmt::format("sftp list '{}' failed: {}", shown_, co_await client_->failure_text(*failed, resolved_)));
  }
  co_return entries;
}

rt::awaitable<SftpEntry> SftpClient::stat(std::string path) {
  const std::string resolved = co_await normalize_remote_path(path);
  Attrs own;
  try {
    own = co_await stat_attrs(resolved, false);
  } catch (const SftpLayerError& e) {
    fail(fmt::format("sftp stat '{}' failed: {}", path, e.what()));
  }
  Attrs shown = own;
  if (own.is_symlink()) {
    // The target's attributes when there is one; a dangling link keeps its own.
    try {
      shown = co_await stat_attrs(resolved, true);
    } catch (const SftpLayerError&) {
    }
  }
  SftpEntry entry = entry_from_attrs(stat_name(resolved), remote_path_text(resolved), shown);
  entry.is_symlink = own.is_symlink();
  co_return entry;
}

rt::awaitable<void> SftpClient::remove(std::string path, bool is_dir) {
  const std::string resolved = co_await normalize_remote_path(path);
  try {
    const std::uint32_t id = next_id();
    co_await request_ok(id, encode_path_request(is_dir ? PacketType::Rmdir : PacketType::Remove, id, resolved));
  } catch (const SftpLayerError& e) {
    fail(fmt::format("sftp {} '{}' failed: {}", is_dir ? "rmdir" : "remove", path, e.what()));
  }
}

namespace {

// READDIRs of a recursive delete in flight on one handle.
constexpr int kPagesAhead = 4;

// Held with each sub-folder name besides its bytes.
constexpr std::size_t kHeldNameOverhead = sizeof(std::string);

// A path as a message shows it: a deep one by its start and its end.
std::string shown_path(const std::string& bytes) {
  constexpr std::size_t kEnd = 64;
  std::string path = remote_path_text(bytes);
  if (path.size() <= 3 * kEnd) return path;
  return path.substr(0, text::floor_boundary(path, kEnd)) + "\u2026" +
         path.substr(text::ceil_boundary(path, path.size() - kEnd));
}

// A folder of the tree being removed: what of it is still on its way. Its RMDIR goes once the
// walk is done with it and every request below it was answered, without holding up the walk.
struct TreeFolder {
  explicit TreeFolder(std::string path, std::shared_ptr<TreeFolder> up) : dir(std::move(path)), parent(std::move(up)) {}
  std::string dir;  // the folder's path, as the server knows it
  std::shared_ptr<TreeFolder> parent;
  std::size_t pending = 0;  // its removes in flight, and its sub-folders not yet removed
  bool walked = false;      // nothing more of it is to be read
};

struct TreeLevel {
  explicit TreeLevel(std::shared_ptr<TreeFolder> f) : folder(std::move(f)) {}
  std::shared_ptr<TreeFolder> folder;
  std::vector<std::string> subdirs;  // names still to go into
  std::size_t held = 0;              // bytes of `subdirs` with their overhead
  bool listed = false;
  bool left_out = false;  // sub-folders found past the hold: the folder is read again for them
};

// What ends a recursive delete before its end: a limit or silence (`why`, said with the count
// removed), or a failure said as it is (`message`).
struct TreeStop {
  std::string why;
  std::string message;
};

[[noreturn]] void stop_tree(std::string why) { throw TreeStop{std::move(why), {}}; }
[[noreturn]] void fail_tree(std::string message) { throw TreeStop{{}, std::move(message)}; }

bool is_name_reply(const RawReply& reply) { return reply.type == static_cast<std::uint8_t>(PacketType::Name); }

bool is_end_of_directory(const RawReply& reply) {
  if (reply.type != static_cast<std::uint8_t>(PacketType::Status)) return false;
  return detail::decoded([&] { return decode_status(reply.body); }).code == static_cast<std::uint32_t>(StatusCode::Eof);
}

// A REMOVE (of a file of `folder`) or an RMDIR (of `folder` itself) sent and not yet answered.
struct TreeRequest {
  detail::ReplyReceiver rx;
  std::string target;
  std::shared_ptr<TreeFolder> folder;
  bool is_dir = false;
};

}  // namespace

rt::awaitable<std::uint64_t> SftpClient::remove_tree(std::string path, TreeLimits limits, TreeProgress progress) {
  auto root = std::make_shared<TreeFolder>(co_await normalize_remote_path(path), nullptr);
  std::vector<TreeLevel> levels;
  levels.emplace_back(root);
  std::uint64_t seen = 0, removed = 0;
  std::size_t held = 0;  // names held by all levels
  std::deque<TreeRequest> in_flight;
  std::vector<std::shared_ptr<TreeFolder>> emptied;  // folders whose RMDIR may go now
  bool root_gone = false;
  const std::size_t window = std::max<std::size_t>(limits.in_flight, 1);
  const auto idle_text = [&] { return fmt::format("the server has not answered for {} s", limits.idle.count()); };
  using ProgressClock = std::chrono::steady_clock;
  // The last remove answered or folder read to its end, and the names listed since.
  ProgressClock::time_point last_progress = ProgressClock::now();
  std::uint64_t listed_since = 0;
  const auto made_progress = [&] {
    last_progress = ProgressClock::now();
    listed_since = 0;
  };

  // A reply within the idle limit; silence stops the walk.
  const auto reply_of = [&](detail::ReplyReceiver rx) -> rt::awaitable<RawReply> {
    std::optional<SftpLayerError> failed;
    try {
      co_return co_await detail::await_reply(std::move(rx), limits.idle);
    } catch (const SftpLayerError& e) {
      failed = e;
    }
    if (std::string_view(failed->what()) == "Timeout") stop_tree(idle_text());
    throw *failed;
  };
  const auto send = [&](PacketType type, const std::string& target) {
    const std::uint32_t id = next_id();
    return channel_->submit(id, encode_path_request(type, id, target));
  };
  const auto check_emptied = [&](const std::shared_ptr<TreeFolder>& f) {
    if (f && f->walked && f->pending == 0) emptied.push_back(f);
  };
  // The oldest request in flight answered: counted, or the walk ends with its failure.
  const auto settle_oldest = [&]() -> rt::awaitable<void> {
    TreeRequest p = std::move(in_flight.front());
    in_flight.pop_front();
    std::optional<SftpLayerError> failed;
    try {
      detail::expect_ok(co_await reply_of(std::move(p.rx)));
    } catch (const SftpLayerError& e) {
      failed = e;
    }
    if (failed)
      fail_tree(fmt::format("sftp {} '{}' failed: {}", p.is_dir ? "rmdir" : "remove", remote_path_text(p.target),
                            failed->what()));
    ++removed;
    made_progress();
    if (progress) progress(removed);
    // A removed folder is one thing less its parent waits for.
    const std::shared_ptr<TreeFolder> waiting = p.is_dir ? p.folder->parent : p.folder;
    if (p.is_dir && !waiting) root_gone = true;
    if (!waiting) co_return;
    --waiting->pending;
    check_emptied(waiting);
  };
  const auto submit = [&](PacketType type, std::string target,
                          std::shared_ptr<TreeFolder> folder) -> rt::awaitable<void> {
    while (in_flight.size() >= window) co_await settle_oldest();
    detail::ReplyReceiver rx = send(type, target);
    if (type == PacketType::Remove) ++folder->pending;
    in_flight.push_back(TreeRequest{std::move(rx), std::move(target), std::move(folder), type == PacketType::Rmdir});
  };
  // The RMDIRs of the folders that are empty now.
  const auto remove_emptied = [&]() -> rt::awaitable<void> {
    while (!emptied.empty()) {
      std::shared_ptr<TreeFolder> f = std::move(emptied.back());
      emptied.pop_back();
      std::string dir = f->dir;
      co_await submit(PacketType::Rmdir, std::move(dir), std::move(f));
    }
  };
  // Answers until `done` holds (or nothing is left to wait for).
  const auto settle_until = [&](const auto& done) -> rt::awaitable<void> {
    for (;;) {
      co_await remove_emptied();
      if (done() || in_flight.empty()) co_return;
      co_await settle_oldest();
    }
  };

  // One reading of the folder on top: its files go at once, its folders' names are kept.
  const auto list_top = [&]() -> rt::awaitable<void> {
    const std::shared_ptr<TreeFolder> folder = levels.back().folder;
    const std::string& dir_path = folder->dir;
    std::optional<SftpLayerError> failed;
    try {
      check_handle_room(PacketType::Opendir);
      std::shared_ptr<File> dir = adopt_handle(co_await reply_of(send(PacketType::Opendir, dir_path)));
      const auto ask_page = [&] {
        const std::uint32_t id = next_id();
        return channel_->submit(id, encode_handle_request(PacketType::Readdir, id, dir->handle()));
      };
      // A few pages asked for at a time, and another as each comes: the server reads on while a
      // page's files go, and a small folder's end comes with its first pages. (A server answers
      // a handle's requests in order, and each after the end with the end again.)
      std::deque<detail::ReplyReceiver> pages;
      for (int i = 0; i < kPagesAhead; ++i) pages.push_back(ask_page());
      bool dot = false, dot_dot = false;
      int barren = 0;  // replies in a row that brought no name to count
      const ProgressClock::time_point began = ProgressClock::now();
      for (;;) {
        detail::ReplyReceiver page = std::move(pages.front());
        pages.pop_front();
        RawReply reply = co_await reply_of(std::move(page));
        if (!is_name_reply(reply)) {
          if (is_end_of_directory(reply)) {
            made_progress();
            break;
          }
          detail::throw_unexpected(reply);
        }
        const ProgressClock::time_point now = ProgressClock::now();
        if (now - last_progress >= limits.no_progress)
          stop_tree(
              fmt::format("nothing was removed and no folder read to its end in {} s, while the server "
                          "listed {} names",
                          std::chrono::duration_cast<std::chrono::seconds>(limits.no_progress).count(), listed_since));
        if (!levels.back().subdirs.empty() && now - began >= limits.read_before_descending) {
          // The sub-folders held go first; the folder is read again after them (the replies
          // still on their way are let go with the handle).
          levels.back().left_out = true;
          break;
        }
        std::vector<NameEntry> names = detail::decoded([&] { return decode_name(reply.body); });
        pages.push_back(ask_page());
        bool brought = false;  // a name of the folder's own
        for (NameEntry& n : names) {
          // Every name counts, those left alone too (a listing that never ends ends here), but
          // a folder's own "." and "..".
          const bool dots = n.filename == "." || n.filename == "..";
          const bool own_dots = dots && !std::exchange(n.filename == "." ? dot : dot_dot, true);
          if (!own_dots && ++seen > limits.max_entries)
            stop_tree(fmt::format("it holds more than {} entries", limits.max_entries));
          if (!own_dots) ++listed_since;
          if (dots) continue;
          // A name pointing elsewhere ("../x", "a/b") is no entry of this folder: left alone.
          if (!is_plain_entry_name(n.filename)) continue;
          brought = true;
          std::string child = join_child(dir_path, n.filename);
          if (child.size() > limits.max_path)
            stop_tree(fmt::format("a path is longer than {} bytes, in '{}'", limits.max_path, shown_path(dir_path)));
          TreeLevel& level = levels.back();
          if (n.attrs.is_dir() && !n.attrs.is_symlink()) {
            const std::size_t cost = n.filename.size() + kHeldNameOverhead;
            // A level always holds one name, so that each reading of a folder gets further.
            if (held + cost <= limits.held_names || level.held + cost <= limits.level_floor || level.subdirs.empty()) {
              level.subdirs.push_back(std::move(n.filename));
              level.held += cost;
              held += cost;
            } else {
              level.left_out = true;
            }
            continue;
          }
          co_await submit(PacketType::Remove, std::move(child), folder);
          co_await remove_emptied();
        }
        barren = brought ? 0 : barren + 1;
        if (barren >= detail::kMaxBarrenReplies) stop_tree(detail::barren_replies_text());
      }
      // The handle closes as it goes (its answer not awaited): a delete has no use for it.
    } catch (const SftpLayerError& e) {
      failed = e;
    }
    if (failed)
      fail_tree(fmt::format("sftp list '{}' failed: {}", remote_path_text(dir_path),
                            co_await failure_text(*failed, dir_path)));
  };

  std::optional<TreeStop> stopped;
  try {
    while (!levels.empty()) {
      if (!levels.back().listed) {
        levels.back().listed = true;
        levels.back().left_out = false;
        co_await list_top();
      }
      TreeLevel& top = levels.back();
      if (!top.subdirs.empty()) {
        std::string name = std::move(top.subdirs.back());
        top.subdirs.pop_back();
        top.held -= name.size() + kHeldNameOverhead;
        held -= name.size() + kHeldNameOverhead;
        if (levels.size() >= limits.max_depth)
          stop_tree(fmt::format("the tree goes deeper than {} levels, at '{}'", limits.max_depth,
                                shown_path(top.folder->dir)));
        ++top.folder->pending;  // the sub-folder, until its RMDIR is answered
        auto child = std::make_shared<TreeFolder>(join_child(top.folder->dir, name), top.folder);
        levels.emplace_back(std::move(child));
        continue;
      }
      if (top.left_out) {
        // Read again only once all that went from it is answered: it must not list again a file
        // or a folder whose removal is still on its way.
        const std::shared_ptr<TreeFolder> again = top.folder;
        co_await settle_until([&] { return again->pending == 0; });
        top.listed = false;
        continue;
      }
      top.folder->walked = true;
      check_emptied(top.folder);
      levels.pop_back();
      co_await remove_emptied();
    }
    co_await settle_until([&] { return root_gone; });
  } catch (const TreeStop& s) {
    stopped = s;
  }
  if (!stopped) co_return removed;
  // What is still in flight is answered before the walk says how far it got, but for a server
  // that went silent.
  const bool silent = stopped->why == idle_text();
  while (!in_flight.empty()) {
    TreeRequest p = std::move(in_flight.front());
    in_flight.pop_front();
    if (silent) continue;
    try {
      detail::expect_ok(co_await detail::await_reply(std::move(p.rx), limits.idle));
      ++removed;
    } catch (const SftpLayerError&) {
    }
  }
  if (progress) progress(removed);
  if (!stopped->message.empty()) fail(std::move(stopped->message));
  fail(fmt::format("sftp delete '{}' stopped: {}; {} removed before", path, stopped->why, removed));
}

rt::awaitable<void> SftpClient::mkdir(std::string path) {
  const std::string resolved = co_await normalize_remote_path(path);
  try {
    const std::uint32_t id = next_id();
    co_await request_ok(id, encode_path_attrs(PacketType::Mkdir, id, resolved, Attrs{}));
  } catch (const SftpLayerError& e) {
    fail(fmt::format("sftp mkdir '{}' failed: {}", path, e.what()));
  }
}

// --- Atomic write ------------------------------------------------------------------------------

namespace {


// A diff of two 2 MiB texts can take a while: it runs on the blocking pool, not on a worker.
rt::awaitable<PreparedSftpDiff> diff_off_thread(std::string path, std::string old_text, std::string new_text,
                                                bool is_new_file, std::optional<std::uint32_t> mode) {
  auto job = [path = std::move(path), old_text = std::move(old_text), new_text = std::move(new_text), is_new_file,
              mode] { return compute_unified_diff(path, old_text, new_text, is_new_file, mode); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

std::uint64_t unix_seconds() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::string content_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw ssh::SshException(ssh::SshError::internal("SHA-256 digest failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

namespace {

// What a write of `content` to `path` would replace: steps shared by the diff preview and the
// write itself. Nothing is written; a refused content or path fails before anything is asked.
struct Planned {
  std::string requested;  // the path as resolved from the caller's
  std::string target;     // the file written: where a chain of symbolic links from `requested` ends
  std::optional<ExistingFile> existing;
  PreparedSftpDiff diff;
};

rt::awaitable<Planned> plan_write(SftpClient& client, const std::string& path, const std::string& content) {
  if (auto problem = remote_file_path_problem(path)) fail(std::move(*problem));
  if (content.size() > kEditSizeLimit) {
    fail(fmt::format("new content for '{}' exceeds diff/atomic-edit size limit ({} bytes > {} bytes)", path,
                     content.size(), kEditSizeLimit));
  }
  Planned plan;
  plan.requested = co_await client.normalize_remote_path(path);
  // A write through a symbolic link replaces the file it points to and keeps the link.
  std::optional<std::string> end;
  std::optional<SftpLayerError> failed;
  try {
    end = co_await client.follow_links(plan.requested);
  } catch (const SftpLayerError& e) {
    failed = e;
  }
  if (failed) fail(fmt::format("sftp stat '{}' failed: {}", path, failed->what()));
  if (!end) fail(fmt::format("sftp stat '{}' failed: Too many levels of symbolic links", path));
  plan.target = std::move(*end);
  plan.existing = co_await client.read_existing_if_present(plan.target);
  // Named first: GCC 12 mishandles a conditional's temporaries inside a co_await expression.
  std::string old_text = plan.existing ? text::utf8_lossy(plan.existing->content) : std::string();
  const std::optional<std::uint32_t> mode = plan.existing ? plan.existing->mode : std::nullopt;
  plan.diff =
      co_await diff_off_thread(text::utf8_lossy(plan.requested), std::move(old_text), content, !plan.existing, mode);
  if (plan.existing) plan.diff.existing_sha256 = content_sha256(plan.existing->content);
  co_return plan;
}

}  // namespace

rt::awaitable<PreparedSftpDiff> SftpClient::prepare_diff(std::string path, std::string content) {
  Planned plan = co_await plan_write(*this, path, content);
  co_return std::move(plan.diff);
}

rt::awaitable<SftpWriteResult> SftpClient::write_atomic(std::string path, std::string content, bool create_backup,
                                                        std::optional<ExpectedTarget> expected) {
  Planned plan = co_await plan_write(*this, path, content);
  // An approval covered the change from the bytes it showed: a file changed (or created, or
  // removed) since then is left alone rather than replaced by content nobody saw against it.
  if (expected && expected->sha256 != plan.diff.existing_sha256) {
    throw TargetConflict(TargetConflict::Kind::Changed,
                         fmt::format("remote file '{}' changed since {}; nothing was written", path, expected->since),
                         plan.diff.existing_sha256);
  }
  const std::string& target = plan.target;
  std::optional<ExistingFile>& existing = plan.existing;
  const std::optional<std::uint32_t> mode = existing ? existing->mode : std::nullopt;
  PreparedSftpDiff& diff = plan.diff;

  SftpWriteResult result;
  result.path = remote_path_text(plan.requested);
  result.bytes_written = content.size();
  result.diff = std::move(diff.unified_diff);

  if (create_backup && existing) {
    const std::string backup = fmt::format("{}.quarrin.bak.{}", target, unix_seconds());
    try {
      co_await write_file_with_mode(backup, std::move(existing->content), mode);
    } catch (const ssh::SshException& e) {
      fail(fmt::format("failed creating backup '{}': {}", backup, e.error().to_string()));
    }
    result.backup_path = remote_path_text(backup);
  }

  const std::string temp = fmt::format("{}.quarrin.tmp.{}", target, uuid_v4());
  std::optional<std::string> failure;
  try {
    auto writing = write_file_with_mode(temp, std::move(content), mode);
    auto forget_temp = remove_quietly(temp);
    co_await rt::cleanup_on_cancel(std::move(writing), std::move(forget_temp));
  } catch (const ssh::SshException& e) {
    failure = fmt::format("failed writing temp file '{}': {}", temp, e.error().to_string());
  }
  if (failure) {
    co_await remove_quietly(temp);
    fail(std::move(*failure));
  }
  co_await promote(temp, target, existing.has_value(), result.backup_path.has_value(),
                   "posix_rename failed, attempting standard rename fallback");
  co_return result;
}

}  // namespace quarrin::sftp
