#include "quarrin/ssh/session_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quarrin/base/log.hpp"
#include "quarrin/ssh/unique_function.hpp"
#include "utf8.hpp"

namespace quarrin::ssh {
namespace fs = std::filesystem;
using protocol::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::size_t> g_live_writers{0};

std::tm local_tm(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// Writes all of `data`; false on the first error.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct SessionLogger::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> queue;
  bool sender_gone = false;  // closed, or the logger is gone
  bool writer_done = false;
  std::atomic<bool> aborted{false};
  UniqueFunction<void()> on_done;  // told once the writer has ended
  std::atomic<std::uint64_t> dropped{0};
};

namespace {

// The writer thread: the only user of the file.
class Writer {
 public:
  Writer(std::shared_ptr<SessionLogger::Shared> shared, fs::path dir, fs::path path)
      : sh_(std::move(shared)), dir_(std::move(dir)), path_(std::move(path)) {}

  void operator()() {
    ::pthread_setname_np(::pthread_self(), "qn-sessionlog");
    run();
    if (fd_ >= 0) ::close(fd_);
    UniqueFunction<void()> done;
    {
      std::lock_guard lock(sh_->mu);
      sh_->writer_done = true;
      sh_->queue.clear();
      done = std::move(sh_->on_done);
    }
    if (done) done();
    g_live_writers.fetch_sub(1);
  }

 private:
  void run() {
    static const auto logger = log::get("quarrin_ssh::terminal");
    std::error_code ec;
    bool created = fs::create_directories(dir_, ec);
    if (ec) {
      logger->warn("failed creating session log dir dir={} error={}", dir_.string(), ec.message());
      return;
    }
    if (created) fs::permissions(dir_, fs::perms::owner_all, ec);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      logger->warn("failed opening session log file file={} error={}", path_.string(), std::strerror(errno));
      return;
    }
    if (sh_->aborted) return;
    buffer_.reserve(SessionLogger::kBufferBytes);
    std::string header = "\n--- Quarrin session started at " +
                         format_local_rfc3339(std::chrono::system_clock::now()) + " ---\n";
    write(header);
    flush();

    bool dirty = false;
    Clock::time_point flush_at{};
    std::deque<Bytes> batch;
    while (true) {
      bool closed;
      {
        std::unique_lock lock(sh_->mu);
        auto ready = [&] { return !sh_->queue.empty() || sh_->sender_gone || sh_->aborted; };
        if (dirty)
          sh_->cv.wait_until(lock, flush_at, ready);
        else
          sh_->cv.wait(lock, ready);
        if (sh_->aborted) return;
        batch.swap(sh_->queue);
        closed = sh_->sender_gone;
      }
      for (const Bytes& chunk : batch) {
        if (sh_->aborted) return;
        if (!write(chunk.view())) return flush_quietly();
      }
      if (!batch.empty() && !dirty) {
        dirty = true;
        flush_at = Clock::now() + SessionLogger::kFlushDelay;
      }
      batch.clear();
      if (closed) break;  // everything queued before the close has been written
      // However busy the session, buffered output reaches the file by its flush time.
      if (dirty && Clock::now() >= flush_at) {
        if (!flush()) return;
        dirty = false;
      }
    }
    flush_quietly();
  }

  // Buffered write: small chunks gather in the buffer, large ones go straight to the file.
  bool write(std::string_view data) {
    if (buffer_.size() + data.size() > SessionLogger::kBufferBytes && !flush()) return false;
    if (data.size() >= SessionLogger::kBufferBytes) return write_all(fd_, data);
    buffer_.append(data);
    return true;
  }

  bool flush() {
    bool ok = write_all(fd_, buffer_);
    buffer_.clear();
    return ok;
  }

  void flush_quietly() {
    if (!sh_->aborted) flush();
  }

  std::shared_ptr<SessionLogger::Shared> sh_;
  fs::path dir_, path_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace

SessionLogger SessionLogger::open(const fs::path& dir, std::string_view label) {
  std::tm tm = local_tm(std::chrono::system_clock::now());
  std::chrono::year_month_day date{std::chrono::year(tm.tm_year + 1900),
                                   std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                   std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  fs::path path = dir / session_log_file_name(label, date);
  auto shared = std::make_shared<Shared>();
  g_live_writers.fetch_add(1);
  std::thread writer(Writer(shared, dir, path));
  return SessionLogger(std::move(path), std::move(shared), std::move(writer));
}

SessionLogger::SessionLogger(fs::path path, std::shared_ptr<Shared> shared, std::thread writer)
    : path_(std::move(path)), shared_(std::move(shared)), writer_(std::move(writer)) {}

SessionLogger::SessionLogger(SessionLogger&&) noexcept = default;

SessionLogger& SessionLogger::operator=(SessionLogger&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    shared_ = std::move(other.shared_);
    writer_ = std::move(other.writer_);
  }
  return *this;
}

SessionLogger::~SessionLogger() { release(); }

void SessionLogger::release() noexcept {
  if (shared_) {
    {
      std::lock_guard lock(shared_->mu);
      shared_->sender_gone = true;
    }
    shared_->cv.notify_all();
    shared_.reset();
  }
  // The writer finishes on its own; nothing waits for the disk here.
  if (writer_.joinable()) writer_.detach();
}

void SessionLogger::log_shared(const Bytes& chunk) {
  if (chunk.empty() || !shared_) return;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->sender_gone || shared_->writer_done) return;
    if (shared_->queue.size() >= kQueueChunks) {
      shared_->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    shared_->queue.push_back(chunk);
  }
  shared_->cv.notify_one();
}

boost::asio::awaitable<void> SessionLogger::flush_and_close() {
  namespace asio = boost::asio;
  if (!shared_) co_return;
  auto shared = shared_;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, kCloseWait);
  bool done;
  {
    std::lock_guard lock(shared->mu);
    shared->sender_gone = true;
    done = shared->writer_done;
    if (!done)
      shared->on_done = [ex, timer] {
        // The guard outlives post() on the writer thread, so the io_context cannot stop and go
        // away while post() still signals it.
        auto posting = asio::make_work_guard(ex);
        asio::post(ex, [timer] { timer->cancel(); });
      };
  }
  shared->cv.notify_all();
  if (!done) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(shared->mu);
      done = shared->writer_done;
      if (!done) {
        shared->aborted = true;  // stuck on the disk: let it stop at its next step
        shared->on_done = nullptr;
      }
    }
    shared->cv.notify_all();
  }
  shared_.reset();
  if (writer_.joinable()) {
    // A finished writer is past its last file operation; an abandoned one ends by itself.
    if (done)
      writer_.join();
    else
      writer_.detach();
  }
}

std::uint64_t SessionLogger::dropped_chunks() const noexcept {
  return shared_ ? shared_->dropped.load(std::memory_order_relaxed) : 0;
}

std::size_t SessionLogger::live_writers() noexcept { return g_live_writers.load(); }

std::string session_log_file_name(std::string_view label, std::chrono::year_month_day date) {
  std::string name;
  for (std::size_t i = 0; i < label.size();) {
    char c = label[i++];
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '-' || c == '.';
    name.push_back(keep ? c : '_');
    // A multi-byte character becomes one '_': skip its continuation bytes.
    if (static_cast<unsigned char>(c) >= 0x80)
      while (i < label.size() && detail::is_continuation(label[i])) ++i;
  }
  if (name.empty()) name = "session";
  return fmt::format("{}-{:04}-{:02}-{:02}.log", name, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string format_rfc3339(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  auto local = time_point_cast<nanoseconds>(t) + utc_offset;
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  auto ns = tod.subseconds().count();
  if (ns % 1'000'000'000 == 0) {
  } else if (ns % 1'000'000 == 0) {
    out += fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns % 1'000 == 0) {
    out += fmt::format(".{:06}", ns / 1'000);
  } else {
    out += fmt::format(".{:09}", ns);
  }
  auto off = utc_offset.count();
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
  return out;
}

std::string format_local_rfc3339(std::chrono::system_clock::time_point t) {
  return format_rfc3339(t, std::chrono::seconds(local_tm(t).tm_gmtoff));
}

}  // namespace quarrin::ssh
