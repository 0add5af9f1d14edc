// The remote-file methods: the files of the host behind a live session, through the SFTP engine.
// Remote paths go to the engine as sent; local paths of transfers are expanded ("~") first and
// echoed as sent. The engine's errors pass through to the dispatcher, which maps them.
#include <algorithm>
#include <limits>

#include "internal.hpp"
#include "lanthe_bridge.hpp"
#include "memory.hpp"
#include "peer_errors.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/base/utf8.hpp"
#include "quarrin/sftp/operations.hpp"
#include "quarrin/sftp/paths.hpp"
#include "quarrin/ssh/manager.hpp"
#include "quarrin/ssh/private_key.hpp"

namespace quarrin::daemon::rpc {

namespace {

json::Value ok_object() {
  json::Value result = json::Value::object();
  result["ok"] = true;
  return result;
}

// Well-formed UTF-8 without NUL. A read cut at its limit may end inside a character: those last
// bytes (at most three, and only an unfinished sequence) do not count against the text.
bool is_exact_text(std::string_view bytes, bool cut) {
  if (bytes.find('\0') != std::string_view::npos) return false;
  const text::Utf8Check check = text::utf8_check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Valid to the end, or (cut) valid but for an unfinished character at the end.
  return check.valid_up_to == bytes.size() || (cut && check.error_len == 0);
}

// A page of a listing holds at most this many entries, whatever the caller asks, and at most
// what fits one frame beside the answer's other members (the entries measured by their bound).
constexpr std::uint64_t kMaxListingPage = 20'000;
constexpr std::size_t kListingPageBytes = kPageBytes - 16 * 1024;
// What a listing asked for whole, or read up to an offset, may take: past it the call fails with
// its reason, well within a caller's time (the window waits 30 s).
constexpr std::chrono::seconds kListingCallTime{20};

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A write or upload refused because of what is at its target: the answer says which ("changed",
// "exists") and the target's SHA-256 now (null: none there, or not read), so that the
// application can ask the person and try again over what is there now.
[[noreturn]] void throw_conflict(const sftp::TargetConflict& conflict, sftp::TargetConflict::Kind kind,
                                 protocol::TovanErrorCode code, std::string message) {
  protocol::RpcError error = protocol::RpcError::from_code(code, std::move(message));
  (*error.data)["conflict"] = kind == sftp::TargetConflict::Kind::Changed ? "changed" : "exists";
  if (conflict.current_sha256())
    (*error.data)["current_sha256"] = *conflict.current_sha256();
  else
    (*error.data)["current_sha256"] = nullptr;
  throw RpcFailure(std::move(error));
}

}  // namespace

namespace {

// The directory the terminal's shell last reported, for the panel to follow.
json::Value listing_cwd(DaemonState& state, ssh::SessionManager& registry, std::uint32_t session_id) {
  json::Value cwd(nullptr);
  if (auto info = registry.get_session_info(session_id)) {
    if (info->protocol == protocol::HostProtocol::Brisle) {
      // A peer host's directory is the one its last listing reported.
      if (state.peer_bridge) {
        if (auto dir = state.peer_bridge->resolved_dirs().find(info->host_id)) cwd = *dir;
      }
    } else if (info->cwd) {
      cwd = *info->cwd;
    }
  }
  return cwd;
}

// An SSH listing of the home directory ("", ".", "~") names it: the panel shows the real path
// rather than ".". Peer sessions report their directory through "cwd" already; a server that
// cannot say leaves the field out.
rt::awaitable<void> add_home_directory(ssh::SessionManager& registry, const SftpListParams& p, json::Value& result) {
  const std::string_view t = text::trim(p.path);
  if (!(t.empty() || t == "." || t == "~" || t == "~/")) co_return;
  if (registry.peer_file_access(p.session_id)) co_return;
  try {
    result["directory"] = co_await sftp::sftp_home_directory(registry, p.session_id);
  } catch (const ssh::SshException&) {
  }
}

// The names a server listed that name no file of their own there ("../x", "a/b"): left out, and
// said in the answer when there were any.
void add_refused_names(json::Value& result, std::uint64_t count) {
  if (count > 0) result["refused_names"] = count;
}

json::Value entries_json(const std::vector<protocol::SftpEntry>& entries) {
  json::Value list = json::Value::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  return list;
}

// One page of a listing kept between requests, of what came within a page's time; the listing is
// dropped after its last page or a failure.
rt::awaitable<json::Value> listing_page(DaemonState& state, std::shared_ptr<sftp::DirectoryListing> listing,
                                        std::string cursor, std::uint64_t limit) {
  std::vector<protocol::SftpEntry> page;
  std::optional<ssh::SshError> failure;
  try {
    page = co_await listing->next(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kMaxListingPage)),
                                  kListingPageBytes, sftp::DirectoryListing::page_deadline());
  } catch (const ssh::SshException& e) {
    failure = e.error();
  }
  if (failure) {
    state.sftp_listings->remove(cursor);
    throw ssh::SshException(*failure);
  }
  json::Value result = json::Value::object();
  result["entries"] = entries_json(page);
  add_refused_names(result, listing->take_refused_names());
  if (listing->done()) {
    state.sftp_listings->remove(cursor);
    result["cursor"] = nullptr;
  } else {
    result["cursor"] = std::move(cursor);
  }
  co_return result;
}

// The whole listing, for a caller that asks for no page: what one frame can carry is read, and a
// directory that goes on past it, or that the server has not ended within the call's time, is
// refused before more of it is read.
rt::awaitable<json::Value> whole_listing(ssh::SessionManager& registry, const SftpListParams& p) {
  auto listing = co_await sftp::DirectoryListing::open(registry, p.session_id, p.path);
  const auto deadline = rt::Clock::now() + kListingCallTime;
  std::vector<protocol::SftpEntry> entries = co_await listing->next(SIZE_MAX, kListingPageBytes, deadline);
  if (!listing->done()) {
    if (rt::Clock::now() >= deadline)
      throw RpcFailure(protocol::TovanErrorCode::Timeout, "sftp.list of '" + p.path + "' was not complete after " +
                                                              std::to_string(kListingCallTime.count()) + " s (" +
                                                              std::to_string(entries.size()) +
                                                              " entries so far); ask for pages with 'limit'");
    throw RpcFailure(protocol::TovanErrorCode::InternalError,
                     "sftp.list answer for more than " + std::to_string(entries.size()) +
                         " entries exceeds the 4 MiB frame limit; ask for pages with 'limit'");
  }
  json::Value result = json::Value::object();
  add_refused_names(result, listing->take_refused_names());
  result["entries"] = entries_json(entries);
  co_return result;
}

// A page by offset, as older applications ask, paged by the cursor's rules: the folder is read in
// the order the server lists it (which an unchanged folder keeps) up to the offset, within the
// call's time, and the page is what came from there within a page's time, sorted within itself.
// Its "total" is the folder's when the server has ended it within what was read (a peer's folder
// comes whole), and null while that is not known (a folder the server may make endless is never
// read whole for it); a "cursor" goes on after the page while more is left. A caller that goes on from its offset plus what it
// got, while a cursor is given, misses nothing of a folder that stays as it was.
rt::awaitable<json::Value> offset_page(DaemonState& state, ssh::SessionManager& registry, const SftpListParams& p) {
  auto listing = co_await sftp::DirectoryListing::open(registry, p.session_id, p.path);
  const std::uint64_t offset = p.offset.value_or(0);
  const std::uint64_t limit = std::min<std::uint64_t>(p.limit.value_or(kMaxListingPage), kMaxListingPage);
  const auto deadline = rt::Clock::now() + kListingCallTime;
  std::uint64_t read = 0, refused = 0;  // names read up to the page
  while (read < offset && !listing->done()) {
    const std::uint64_t skip = std::min<std::uint64_t>(offset - read, kMaxListingPage);
    std::vector<protocol::SftpEntry> part =
        co_await listing->next_listed(static_cast<std::size_t>(skip), kListingPageBytes, deadline);
    read += part.size();
    refused += listing->take_refused_names();
    if (read < offset && !listing->done() && rt::Clock::now() >= deadline)
      throw RpcFailure(protocol::TovanErrorCode::Timeout,
                       "sftp.list of '" + p.path + "' did not reach offset " + std::to_string(offset) + " within " +
                           std::to_string(kListingCallTime.count()) + " s: the server listed " + std::to_string(read) +
                           " names by then; page by 'cursor' instead");
  }
  std::vector<protocol::SftpEntry> page;
  if (limit > 0 && !listing->done())
    page = co_await listing->next_listed(static_cast<std::size_t>(limit), kListingPageBytes,
                                         sftp::DirectoryListing::page_deadline());
  refused += listing->take_refused_names();
  sftp::sort_entries(page);
  json::Value result = json::Value::object();
  add_refused_names(result, refused);
  result["entries"] = entries_json(page);
  if (const auto total = listing->total())
    result["total"] = *total;
  else
    result["total"] = nullptr;
  if (listing->done())
    result["cursor"] = nullptr;
  else
    result["cursor"] = state.sftp_listings->add(p.session_id, listing);
  co_return result;
}

}  // namespace

rt::awaitable<json::Value> sftp_list(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<SftpListParams>(params);
  auto& registry = registry_of(*state, "sftp.list");
  json::Value result;
  if (p.cursor || (p.limit && !p.offset)) {
    std::shared_ptr<sftp::DirectoryListing> listing;
    std::string cursor;
    if (p.cursor) {
      cursor = *p.cursor;
      listing = state->sftp_listings->find(p.session_id, cursor);
      if (!listing)
        throw RpcFailure(protocol::TovanErrorCode::InvalidParams,
                         "sftp.list cursor '" + cursor + "' is unknown or expired; list the directory again");
    } else {
      listing = co_await sftp::DirectoryListing::open(registry, p.session_id, p.path);
      cursor = state->sftp_listings->add(p.session_id, listing);
    }
    result = co_await listing_page(*state, std::move(listing), std::move(cursor), p.limit.value_or(kMaxListingPage));
  } else if (p.offset || p.limit) {
    result = co_await offset_page(*state, registry, p);
  } else {
    result = co_await whole_listing(registry, p);
  }
  result["cwd"] = listing_cwd(*state, registry, p.session_id);
  if (!p.cursor) co_await add_home_directory(registry, p, result);
  // A page's entries and their JSON are freed once it is written, on whichever worker built it.
  give_memory_back(co_await boost::asio::this_coro::executor);
  co_return result;
}

rt::awaitable<json::Value> sftp_stat(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<SftpPathParams>(params);
  auto entry = co_await sftp::sftp_stat(registry_of(*state, "sftp.stat"), p.session_id, p.path);
  co_return to_json(entry);
}

rt::awaitable<json::Value> sftp_read_file(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<SftpReadFileParams>(params);
  auto read =
      co_await sftp::sftp_read_file(registry_of(*state, "sftp.read_file"), p.session_id, p.path, p.offset, p.max_bytes);
  protocol::SftpReadResult result;
  result.path = p.path;
  const auto info = registry_of(*state, "sftp.read_file").get_session_info(p.session_id);
  if (info && info->protocol == protocol::HostProtocol::Brisle)
    result.content = decode_brisle_utf8_or_binary_error(read.content, read.truncated, p.path);
  else
    result.content = text::utf8_lossy(read.content);
  result.offset = p.offset;
  result.total_size = read.total_size;
  result.truncated = read.truncated;
  result.exact_text = is_exact_text(read.content, read.truncated);
  if (p.offset == 0 && !read.truncated) result.sha256 = sftp::content_sha256(read.content);
  co_return to_json(result);
}

rt::awaitable<json::Value> sftp_write_file(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<SftpWriteFileParams>(params);
  std::optional<sftp::ExpectedTarget> expected;
  if (p.expected_sha256) {
    if (p.expected_absent)
      throw RpcFailure(protocol::TovanErrorCode::InvalidParams,
                       "sftp.write_file takes 'expected_sha256' or 'expected_absent', not both");
    if (!is_sha256_hex(*p.expected_sha256))
      throw RpcFailure(protocol::TovanErrorCode::InvalidParams,
                       "sftp.write_file 'expected_sha256' must be 64 lower-case hexadecimal digits");
    expected = sftp::ExpectedTarget{*p.expected_sha256, "it was read"};
  } else if (p.expected_absent) {
    expected = sftp::ExpectedTarget{std::nullopt, "it was read"};
  }
  std::optional<sftp::TargetConflict> conflict;
  try {
    auto written = co_await sftp::sftp_write_atomic(registry_of(*state, "sftp.write_file"), p.session_id, p.path,
                                                    std::move(p.content), p.create_backup, std::move(expected));
    co_return to_json(written);
  } catch (const sftp::TargetConflict& e) {
    conflict = e;
  }
  if (p.expected_absent)
    throw_conflict(*conflict, sftp::TargetConflict::Kind::Exists, protocol::TovanErrorCode::AlreadyExists,
                   "SFTP error: remote file '" + p.path + "' already exists; nothing was written");
  throw_conflict(*conflict, conflict->kind(), protocol::TovanErrorCode::SftpError, conflict->what());
}

rt::awaitable<json::Value> sftp_mkdir(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<SftpPathParams>(params);
  co_await sftp::sftp_mkdir(registry_of(*state, "sftp.mkdir"), p.session_id, p.path);
  json::Value result = ok_object();
  result["path"] = p.path;
  co_return result;
}

rt::awaitable<json::Value> sftp_delete(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<SftpDeleteParams>(params);
  const std::uint64_t removed =
      co_await sftp::sftp_remove_path(registry_of(*state, "sftp.delete"), p.session_id, p.path, p.recursive, p.is_dir);
  json::Value result = ok_object();
  result["removed"] = removed;
  co_return result;
}

rt::awaitable<json::Value> sftp_chmod(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<SftpChmodParams>(params);
  co_await sftp::sftp_chmod(registry_of(*state, "sftp.chmod"), p.session_id, p.path, p.mode);
  json::Value result = ok_object();
  result["path"] = p.path;
  result["mode"] = static_cast<std::uint64_t>(p.mode);
  co_return result;
}

rt::awaitable<json::Value> sftp_upload(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<SftpUploadParams>(params);
  if (p.if_exists != "replace" && p.if_exists != "fail")
    throw RpcFailure(protocol::TovanErrorCode::InvalidParams,
                     "sftp.upload 'if_exists' must be \"replace\" or \"fail\", not \"" + p.if_exists + "\"");
  std::uint64_t n = 0;
  std::optional<sftp::TargetConflict> conflict;
  try {
    n = co_await sftp::sftp_upload_file(registry_of(*state, "sftp.upload"), p.session_id,
                                        ssh::expand_tilde(p.local_path), p.remote_path, p.if_exists == "replace");
  } catch (const sftp::TargetConflict& e) {
    conflict = e;
  }
  if (conflict) throw_conflict(*conflict, conflict->kind(), protocol::TovanErrorCode::AlreadyExists, conflict->what());
  json::Value result = json::Value::object();
  result["bytes_transferred"] = n;
  result["local_path"] = p.local_path;
  result["remote_path"] = p.remote_path;
  co_return result;
}

rt::awaitable<json::Value> sftp_download(std::shared_ptr<DaemonState> state, RawParams params) {
  auto p = parse_required_params<SftpDownloadParams>(params);
  const std::uint64_t n = co_await sftp::sftp_download_file(registry_of(*state, "sftp.download"), p.session_id,
                                                            p.remote_path, ssh::expand_tilde(p.local_path));
  json::Value result = json::Value::object();
  result["bytes_transferred"] = n;
  result["remote_path"] = p.remote_path;
  result["local_path"] = p.local_path;
  co_return result;
}

}  // namespace quarrin::daemon::rpc
