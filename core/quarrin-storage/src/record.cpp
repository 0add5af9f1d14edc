// The record of what the store holds, kept in a file of its own beside the data folder, where a
// write into the store's files (a broken log, bytes written into the file) does not reach: the
// store it describes, its newest audit row with its seal, and every host's protective fields. The
// store writes it before each commit that changes it, so that what a kill after such a write takes
// from the store is held or named at the next start. Its audit part heads the file at one width
// whatever it holds, so that an audit row costs one small write in place, synced, rather than the
// whole record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/private_file.hpp"

namespace quarrin::storage::detail {

namespace {

// The hosts' part at its largest (18 digits a host: some 230,000 hosts), with room for the rest.
constexpr std::size_t kMaxHostsPart = 4 * 1024 * 1024;
constexpr std::size_t kMaxRecord = kMaxHostsPart + 4096;
constexpr std::size_t kIdWidth = 20;

const auto& record_logger() {
  static const auto l = log::get("quarrin_storage::record");
  return l;
}

bool is_hex(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string audit_part(std::int64_t id, std::string_view seal) {
  std::string number = std::to_string(id);
  number.resize(kIdWidth, ' ');
  std::string out = "{\"audit_id\":" + number + ",\"audit_seal\":\"";
  out += seal.size() == 64 ? std::string(seal) : std::string(64, '0');
  out += '"';
  return out;
}

// The folder is synced too, so that the record's new name outlives a power cut as well.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string record_text(const StoreKept& kept) {
  std::string out = audit_part(kept.audit_id, kept.audit_seal);
  out += ",\"store_id\":";
  json::write_string(out, kept.store_id);
  out += ",\"hosts\":\"" + kept.hosts + "\"}";
  return out;
}

std::optional<StoreKept> parse_record(const nlohmann::json& v, std::string& problem) {
  if (!v.is_object()) {
    problem = "'kept' must be an object";
    return std::nullopt;
  }
  StoreKept kept;
  const auto id = v.find("audit_id");
  const auto seal = v.find("audit_seal");
  const auto hosts = v.find("hosts");
  const auto store = v.find("store_id");
  if (id == v.end() || !id->is_number_integer() || id->get<std::int64_t>() < 0) {
    problem = "'kept.audit_id' must be a whole number, 0 or more";
    return std::nullopt;
  }
  kept.audit_id = id->get<std::int64_t>();
  if (seal == v.end() || !seal->is_string() ||
      !(seal->get_ref<const std::string&>().empty() ||
        (seal->get_ref<const std::string&>().size() == 64 && is_hex(seal->get_ref<const std::string&>())))) {
    problem = "'kept.audit_seal' must be 64 lower-case hex digits or empty";
    return std::nullopt;
  }
  kept.audit_seal = seal->get<std::string>();
  // A record without a row says so with zeros or nothing.
  if (kept.audit_id == 0) kept.audit_seal.clear();
  if (hosts == v.end() || !hosts->is_string() || hosts->get_ref<const std::string&>().size() % 18 != 0 ||
      hosts->get_ref<const std::string&>().size() > kMaxHostsPart || !is_hex(hosts->get_ref<const std::string&>())) {
    problem = "'kept.hosts' must be lower-case hex digits, 18 a host";
    return std::nullopt;
  }
  kept.hosts = hosts->get<std::string>();
  // Records of older versions name no store.
  if (store != v.end() && !store->is_null()) {
    if (!store->is_string() || store->get_ref<const std::string&>().size() > 64) {
      problem = "'kept.store_id' must be a text of at most 64 characters";
      return std::nullopt;
    }
    kept.store_id = store->get<std::string>();
  }
  return kept;
}

RecordRead read_record(const std::string& path) {
  RecordRead out;
  PrivateFile file = open_private_file(path, O_RDONLY);
  if (!file) {
    out.absent = file.error == ENOENT && file.whats.empty();
    out.problem = file.reason();
    return out;
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.problem = std::strerror(errno);
      return out;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxRecord) {
      out.problem = "it is larger than any record the store writes";
      return out;
    }
  }
  nlohmann::json record;
  try {
    record = json::parse_strict(text);
  } catch (const std::exception&) {
    out.problem = "it is not JSON";
    return out;
  }
  out.kept = parse_record(record, out.problem);
  return out;
}

RecordFile::~RecordFile() {
  if (fd >= 0) ::close(fd);
}

void RecordFile::note_failure(const std::string& why) {
  // Said once; the count comes when a write goes through again.
  if (failures++ == 0)
    record_logger()->warn("what the store holds could not be kept in {}: {}; tried again at each change", path, why);
}

void RecordFile::note_success() {
  if (failures > 0)
    record_logger()->info("what the store holds is kept in {} again, after {} writes that failed", path, failures);
  failures = 0;
}

bool RecordFile::write_whole(const StoreKept& kept) {
  std::lock_guard lock(mu);
  if (path.empty()) return false;
  const std::string text = record_text(kept);
  // A record of the same length (the same hosts, one's protection changed) is written over the
  // file this process wrote last, in one write, where it still stands.
  if (fd >= 0 && text.size() == size) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino &&
        ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) && ::fdatasync(fd) == 0) {
      note_success();
      return true;
    }
  }
  // Otherwise written whole under a name of its own and moved into place: a kill in the middle
  // leaves the last record whole.
  static std::atomic<std::uint64_t> writes{0};
  const std::filesystem::path target(path);
  const std::filesystem::path staging =
      target.parent_path() /
      ("." + target.filename().string() + "-" + std::to_string(::getpid()) + "-" + std::to_string(writes.fetch_add(1)));
  PrivateFile file = open_private_file(staging, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!file) {
    note_failure(file.reason());
    return false;
  }
  if (!write_all(file.fd, text) || ::fsync(file.fd) != 0 || ::rename(staging.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(staging.c_str());
    note_failure(std::strerror(err));
    return false;
  }
  sync_folder(target.parent_path());
  struct stat st {};
  if (::fstat(file.fd, &st) == 0) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(file.fd, -1);
    dev = st.st_dev;
    ino = st.st_ino;
    size = text.size();
  }
  note_success();
  return true;
}

bool RecordFile::write_audit(std::int64_t id, const std::string& seal) {
  std::lock_guard lock(mu);
  if (path.empty() || fd < 0) return false;
  // Only into the file this process wrote, where it still stands: another put there is written
  // over whole.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return false;
  const std::string part = audit_part(id, seal);
  if (::pwrite(fd, part.data(), part.size(), 0) != static_cast<ssize_t>(part.size()) || ::fdatasync(fd) != 0) {
    note_failure(std::strerror(errno));
    return false;
  }
  note_success();
  return true;
}

}  // namespace quarrin::storage::detail

namespace quarrin::storage {

std::optional<StoreKept> kept_from_json(const nlohmann::json& v, std::string& problem) {
  return detail::parse_record(v, problem);
}

}  // namespace quarrin::storage
