/*
 * Decides whether the host key an SSH server presents may be used, by comparing it with the key
 * recorded for that host and port and asking an approver when none is recorded or the two differ.
 * KnownHostsStore keeps the records in a map behind a mutex; with a path, it writes each change to
 * a JSON file before the map takes it over. KnownHostsVerifier looks up, takes a turn per host and
 * port, looks up again, asks, and records, and an approved key counts as accepted once it has been
 * recorded. The fingerprint functions give the "SHA256:" text form of a key blob or of a ready
 * digest.
 */
#include "quarrin/ssh/host_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>
#include <openssl/sha.h>

#include "quarrin/base/json.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/base/private_file.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/ssh/error.hpp"

namespace quarrin::ssh {
namespace {

namespace fs = std::filesystem;
using Key = std::pair<std::string, std::uint16_t>;

// Written by save_locked and demanded by open, so raising it makes every existing file refused
// until open can also read the older form.
constexpr int kStoreVersion = 1;

// Three bytes become four characters; a tail of one byte gives two characters and a tail of two
// gives three, with no '=' added. A 32-byte digest is ten full groups and two bytes over: 40 + 3 =
// 43 characters.
std::string base64_unpadded(std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits and takes them off six at a time from the top: "abc" is
    // 0x616263, which splits into 24, 22, 9, 35 and reads "YWJj".
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  std::size_t rest = data.size() - i;
  // The bits that a short tail lacks stay zero, as base64 requires for its last character.
  if (rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Throws a plain runtime_error without an error number; unrecorded_reason then shows its whole
// text, path included.
[[noreturn]] void store_error(const fs::path& path, std::string_view what) {
  throw std::runtime_error(fmt::format("known hosts store {}: {}", path.string(), what));
}

// A write of the store that failed, with the system's error number.
struct StoreWriteError : std::runtime_error {
  StoreWriteError(const fs::path& path, int err)
      : std::runtime_error(fmt::format("known hosts store {}: {}", path.string(), std::strerror(err))), error(err) {}
  // Kept as a number so that unrecorded_reason can tell a full disk or quota from other failures
  // without reading the message.
  int error;
};

[[noreturn]] void store_write_error(const fs::path& path, int err) { throw StoreWriteError(path, err); }

// Why an accepted key was not recorded, for the person, the cause first: a full disk in words of
// its own (the data folder's disk, which a person can free), anything else as the system says it.
text::PersonText unrecorded_reason(const std::exception& e) {
  // Null for anything but a failed write. A failed write is told by the system's text for its
  // number, without the path.
  const auto* write = dynamic_cast<const StoreWriteError*>(&e);
  const bool full = write && (write->error == ENOSPC || write->error == EDQUOT);
  const text::PersonText why =
      full ? text::both("no space left on the disk that holds Quarrin's data", "存放 Quarrin 数据的磁盘没有剩余空间")
           : text::PersonText(std::string(write ? std::strerror(write->error) : e.what()));
  return why + text::both(": the accepted key could not be recorded", "：已接受的密钥无法记录");
}

// The whole store, or nothing when there is none. Only a regular file is read: a FIFO there
// would block the daemon's start until someone writes to it.
std::optional<std::string> read_whole(const fs::path& path) {
  PrivateFile file = open_private_file(path, O_RDONLY);
  if (!file) {
    // Absence is the one failure that passes for "no store yet". Any other throws, since taking an
    // unreadable store for an empty one would turn recorded servers into first connections.
    if (file.error == ENOENT && file.whats.empty()) return std::nullopt;
    store_error(path, file.reason());
  }
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no error, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) store_error(path, std::strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// write may take just a part of the text, so the loop drops what was written and goes on with the
// rest until nothing is left.
void write_all(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      store_write_error(path, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string sha256_fingerprint(std::span<const std::uint8_t> key_blob) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(key_blob.data(), key_blob.size(), digest);
  return fingerprint_of_sha256(digest);
}

// For callers that already hold the digest; it is encoded as given and not hashed again.
std::string fingerprint_of_sha256(std::span<const std::uint8_t> digest) { return "SHA256:" + base64_unpadded(digest); }

// The wording turns on whether a key is on record: a changed key shows the old and the new
// fingerprint side by side, a first connection just the presented one.
std::string HostKeyQuestion::message() const {
  if (recorded) {
    return fmt::format(
        "The SSH server {}:{} presents a different host key than the one on record. This can mean that someone "
        "is intercepting the connection, or that the server's key was replaced. Recorded: {} {}. Presented now: "
        "{} {}. Accept the new key only if you know why it changed.",
        host, port, recorded->algorithm, recorded->fingerprint, algorithm, fingerprint);
  }
  return fmt::format(
      "First connection to the SSH server {}:{}. Its host key is {} {}. Accept it only if it matches the key "
      "you expect for this server.",
      host, port, algorithm, fingerprint);
}

// --- KnownHostsStore ---------------------------------------------------------------------------

std::shared_ptr<KnownHostsStore> KnownHostsStore::in_memory() { return std::make_shared<KnownHostsStore>(fs::path()); }

// A missing file gives an empty store that keeps the path, so the first record creates it.
// Malformed content throws, so a partly read store is not returned. No lock is taken here because
// nobody else holds the store yet.
std::shared_ptr<KnownHostsStore> KnownHostsStore::open(fs::path path) {
  auto store = std::make_shared<KnownHostsStore>(path);
  const std::optional<std::string> text = read_whole(path);
  if (!text) return store;
  json::Value doc;
  try {
    doc = json::parse_strict(*text);
  } catch (const json::Error& e) {
    store_error(path, e.what());
  }
  // Leaves by exception through store_error, so the code after each check may rely on what was
  // checked.
  auto bad = [&](std::string_view why) { store_error(path, fmt::format("not a known hosts file ({})", why)); };
  // The object test comes first because value() throws on other types. A missing version reads as
  // null, which is unequal to the number and is refused too.
  if (!doc.is_object() || doc.value("version", json::Value()) != kStoreVersion) bad("version");
  auto hosts = doc.find("hosts");
  if (hosts == doc.end() || !hosts->is_array()) bad("hosts");
  for (const auto& e : *hosts) {
    if (!e.is_object()) bad("entry");
    // Fetches a required string member; if it is missing or of another type, the error names the
    // member.
    auto text = [&](const char* k) -> std::string {
      auto it = e.find(k);
      if (it == e.end() || !it->is_string()) bad(k);
      return it->get<std::string>();
    };
    auto port = e.find("port");
    // Negative and fractional numbers fail the unsigned test. The range is tested on 64 bits
    // before narrowing, so 65558 is refused instead of turning into port 22.
    if (port == e.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) bad("port");
    // If a file lists the same host and port twice, the later entry replaces the earlier one.
    store->entries_[{text("host"), static_cast<std::uint16_t>(port->get<std::uint64_t>())}] =
        KnownHostEntry{text("key_type"), text("fingerprint")};
  }
  return store;
}

// Returns a copy made under the lock, so the result stays valid while another thread records. The
// host is matched exactly, without folding case.
std::optional<KnownHostEntry> KnownHostsStore::lookup(std::string_view host, std::uint16_t port) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key{std::string(host), port});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t KnownHostsStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The change is made on a copy, saved, and then moved into entries_, so a failed save leaves
// memory as it was. The lock is held across the file write: two records cannot lose each other's
// entry, and a lookup waits meanwhile.
void KnownHostsStore::record(std::string_view host, std::uint16_t port, KnownHostEntry entry) {
  std::lock_guard lock(mu_);
  auto next = entries_;
  next[Key{std::string(host), port}] = std::move(entry);
  if (!path_.empty()) save_locked(next);
  entries_ = std::move(next);
}

// The caller holds mu_, which also keeps two saves of this store from sharing the one temporary
// file. The map is a parameter because entries_ still holds the old state at this point.
void KnownHostsStore::save_locked(const std::map<Key, KnownHostEntry>& entries) const {
  json::Value hosts = json::Value::array();
  for (const auto& [key, e] : entries) {
    hosts.push_back(
        {{"host", key.first}, {"port", key.second}, {"key_type", e.algorithm}, {"fingerprint", e.fingerprint}});
  }
  json::Value doc = {{"version", kStoreVersion}, {"hosts", std::move(hosts)}};
  std::string text = doc.dump(1);
  text += '\n';

  std::error_code ec;
  fs::path dir = path_.parent_path();
  // Just a directory created here is narrowed to its owner; one that already exists keeps its
  // mode.
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) store_error(path_, ec.message());
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  // Written beside the store and renamed over it, so a crash leaves the old file or the new one.
  fs::path tmp = path_;
  // The same directory means the same file system, which rename needs in order to replace the
  // store in one step.
  tmp += ".tmp";
  PrivateFile opened = open_private_file(tmp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) {
    // A full disk can already show when the file is created, so it is thrown with its number here
    // as well.
    if (opened.error == ENOSPC || opened.error == EDQUOT) store_write_error(tmp, opened.error);
    store_error(tmp, opened.reason());
  }
  // From here on the plain descriptor belongs to this function and is closed on both the failing
  // and the normal path.
  const int fd = opened.release();
  try {
    ::fchmod(fd, 0600);
    write_all(fd, text, tmp);
    // Flushed before the rename, so that the store's name does not come to point at contents that
    // have not reached the disk. Write errors the system had put off also surface here.
    if (::fsync(fd) != 0) store_write_error(tmp, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    // Rethrown unchanged after the cleanup, so a StoreWriteError keeps its type and number for
    // verify.
    throw;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    store_write_error(path_, err);
  }
}

// --- KnownHostsVerifier ------------------------------------------------------------------------

struct KnownHostsVerifier::Questions {
  // Guards just the map and is released when gate returns; the long wait for an answer happens on
  // the AsyncMutex.
  std::mutex mu;
  // An entry stays once made, so all callers for one host and port get the same mutex.
  std::map<Key, std::shared_ptr<rt::AsyncMutex>> pending;

  std::shared_ptr<rt::AsyncMutex> gate(const Key& key) {
    std::lock_guard lock(mu);
    auto& m = pending[key];
    if (!m) m = std::make_shared<rt::AsyncMutex>();
    return m;
  }
};

KnownHostsVerifier::KnownHostsVerifier(std::shared_ptr<KnownHostsStore> store,
                                       std::shared_ptr<HostKeyApprover> approver)
    : store_(std::move(store)), approver_(std::move(approver)), questions_(std::make_shared<Questions>()) {}

KnownHostsVerifier::~KnownHostsVerifier() = default;

namespace {

// Takes its arguments by value because the coroutine may suspend, and references could outlive
// what they point to.
rt::awaitable<void> record_entry(std::shared_ptr<KnownHostsStore> store, std::string host, std::uint16_t port,
                                 KnownHostEntry entry) {
  auto write = [store, host, port, entry]() { store->record(host, port, entry); };
  // A store without a path does no disk work, and without a runtime there is nowhere to hand the
  // work to, so both are recorded in place. Otherwise the write and its fsync run on a blocking
  // thread and do not hold up other coroutines.
  if (store->path().empty() || rt::Runtime::current() == nullptr) {
    write();
    co_return;
  }
  co_await rt::spawn_blocking(std::move(write));
}

}  // namespace

// Gives true for a key that matches the record or was just recorded, and false when the approver
// declines or the question fails. Cancellation and a failed recording leave as exceptions.
rt::awaitable<bool> KnownHostsVerifier::verify(std::string host, std::uint16_t port, ServerHostKey key) {
  static const auto logger = log::get("quarrin_ssh::connect");
  const KnownHostEntry presented{key.algorithm, key.fingerprint};
  auto accepted = [&] {
    logger->info("verified SSH server host key hostname={} port={} fingerprint={}", host, port, key.fingerprint);
    return true;
  };

  // A key that matches the record passes without waiting for a question that is open for the same
  // server.
  auto known = store_->lookup(host, port);
  if (known && *known == presented) co_return accepted();

  // One question per (host, port) at a time; whoever waited finds the answer on record.
  auto gate = questions_->gate(Key{host, port});
  rt::AsyncMutex::Guard turn = co_await gate->lock();
  // Read again because the record may have changed during the wait. A refusal leaves no record, so
  // the next in line asks anew, and the question shows the record as it is now.
  known = store_->lookup(host, port);
  if (known && *known == presented) co_return accepted();

  HostKeyQuestion question{host, port, key.algorithm, key.fingerprint, known};
  bool yes = false;
  try {
    yes = co_await approver_->approve_host_key(question);
  } catch (const boost::system::system_error&) {
    // Caught ahead of std::exception, from which it derives; otherwise a cancelled connect would
    // be logged and returned as a refusal.
    throw;  // the connect itself was cancelled
  } catch (const std::exception& e) {
    logger->warn("host key question failed hostname={} port={} error={}", host, port, e.what());
    // A question that could not be put or answered counts as a no.
    yes = false;
  }
  if (!yes) {
    logger->warn("SSH server host key refused hostname={} port={} fingerprint={} changed={}", host, port,
                 key.fingerprint, question.changed());
    co_return false;
  }
  try {
    // The turn is still held, so the next waiter looks up only after this write has finished or
    // failed.
    co_await record_entry(store_, host, port, presented);
  } catch (const boost::system::system_error&) {
    throw;
  } catch (const std::exception& e) {
    // Still a refusal (nothing is sent to a server whose key is not on record), with its reason.
    logger->error("cannot record SSH server host key hostname={} port={} error={}", host, port, e.what());
    // A connect failure, not a key rejection: the key was trusted, and the words of a changed or
    // untrusted key would send the person looking for a man in the middle instead of at the disk.
    throw SshException(SshError::connect_failed(unrecorded_reason(e)));
  }
  co_return accepted();
}

}  // namespace quarrin::ssh
