#include "quarrin/base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include "quarrin/base/text.hpp"

namespace quarrin::log {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  if (s == "trace") return spdlog::level::trace;
  if (s == "debug") return spdlog::level::debug;
  if (s == "info") return spdlog::level::info;
  if (s == "warn") return spdlog::level::warn;
  if (s == "error") return spdlog::level::err;
  if (s == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// A code point that a terminal acts on or that turns the text around it: C0 and C1 controls, DEL,
// bidirectional marks, embeddings, overrides and isolates, line and paragraph separators.
bool acts_on_terminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escape_line(std::string_view text) {
  std::size_t clean = 0;
  while (clean < text.size() && text[clean] >= 0x20 && text[clean] < 0x7F) ++clean;
  if (clean == text.size()) return std::string(text);
  std::string out(text.substr(0, clean));
  out.reserve(text.size() + 16);
  char code[16];
  for (std::size_t at = clean; at < text.size();) {
    std::size_t length = 0;
    const char32_t c = quarrin::text::decode_utf8_at(text, at, length);
    const auto first = static_cast<unsigned char>(text[at]);
    if (c == 0xFFFD && length == 1 && first >= 0x80) {
      std::snprintf(code, sizeof code, "\\x%02X", first);  // a byte that is no UTF-8
      out += code;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned>(c));
      out += code;
    } else if (acts_on_terminal(c)) {
      std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(c));
      out += code;
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

namespace {

// The standard-error sink: log() formats the line and queues it, never waiting on the file
// descriptor; a writer thread of its own writes the queue to descriptor 2 (so a test or a caller
// that points descriptor 2 elsewhere is followed). A full queue drops the line and counts it.
class QueuedStderrSink final : public spdlog::sinks::sink {
 public:
  static constexpr std::size_t kQueueBytes = 1 << 20;

  explicit QueuedStderrSink(bool colour) : colour_(colour) {
    formatter_ = std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                             spdlog::pattern_time_type::utc);
    std::thread([this] { write_loop(); }).detach();  // the sink lives as long as the process
  }

  void log(const spdlog::details::log_msg& given) override {
    // What a server, a peer or a file said is written as escapes: a line never moves a terminal's
    // cursor, retitles it or clears it for whoever reads the log there, and stays one line.
    const std::string_view payload(given.payload.data(), given.payload.size());
    std::string escaped;
    spdlog::details::log_msg msg = given;
    if (std::any_of(payload.begin(), payload.end(), [](char c) { return c < 0x20 || c >= 0x7F; })) {
      escaped = escape_line(payload);
      msg.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    }
    if (msg.level >= spdlog::level::info) {
      bool first_held = false;
      {
        std::lock_guard lock(gate_mu_);
        if (ungated_.contains(std::string_view(msg.logger_name.data(), msg.logger_name.size())) ||
            gate_for(msg.level).admit(static_cast<int>(msg.level),
                                      std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                      std::string_view(msg.payload.data(), msg.payload.size()))) {
          first_held = false;
        } else {
          first_held = !std::exchange(summary_pending_, true);
          if (!first_held) return;
        }
      }
      if (first_held) {
        // The writer learns when the summary falls due; under its lock, so the wake is not lost.
        { std::lock_guard lock(mu_); }
        wake_.notify_one();
        return;
      }
    }
    spdlog::memory_buf_t buf;
    {
      std::lock_guard lock(format_mu_);
      formatter_->format(msg, buf);
    }
    std::string line;
    if (colour_ && msg.color_range_end > msg.color_range_start) {
      line.append(buf.data(), msg.color_range_start);
      line += level_colour(msg.level);
      line.append(buf.data() + msg.color_range_start, msg.color_range_end - msg.color_range_start);
      line += "\033[m";
      line.append(buf.data() + msg.color_range_end, buf.size() - msg.color_range_end);
    } else {
      line.assign(buf.data(), buf.size());
    }
    {
      std::lock_guard lock(mu_);
      if (queued_bytes_ + line.size() > kQueueBytes) {
        ++dropped_;
        ++dropped_unreported_;
        return;
      }
      queued_bytes_ += line.size();
      queue_.push_back(std::move(line));
    }
    wake_.notify_one();
  }
  void flush() override {}  // never waits here; flush_for() is the waiting form
  void set_pattern(const std::string& pattern) override {
    std::lock_guard lock(format_mu_);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    std::lock_guard lock(format_mu_);
    formatter_ = std::move(f);
  }

  // A target whose debug lines were asked for (QUARRIN_LOG) has every line written: whoever asked
  // reads all of it.
  void set_ungated(const std::string& target, bool ungated) {
    std::lock_guard lock(gate_mu_);
    if (ungated)
      ungated_.insert(target);
    else
      ungated_.erase(target);
  }

  std::uint64_t dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  bool flush_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return queue_.empty() && !writing_ && dropped_unreported_ == 0; });
  }

 private:
  static const char* level_colour(spdlog::level::level_enum l) {
    switch (l) {
      case spdlog::level::trace: return "\033[37m";
      case spdlog::level::debug: return "\033[36m";
      case spdlog::level::info: return "\033[32m";
      case spdlog::level::warn: return "\033[33m\033[1m";
      case spdlog::level::err: return "\033[31m\033[1m";
      default: return "\033[1m\033[41m";
    }
  }

  // Writes all of `text` to descriptor 2; a descriptor that is non-blocking is waited on with
  // poll. Gives up on an error (a closed pipe): the lines have nowhere to go.
  static void write_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        (void)::poll(&p, 1, 1000);
      } else {
        return;
      }
    }
  }

  void write_loop() {
    // A thread takes its creator's name, and the first line may come from any thread (a hop's
    // included): the writer names itself.
    ::pthread_setname_np(::pthread_self(), "log writer");
    std::unique_lock lock(mu_);
    for (;;) {
      auto ready = [&] { return !queue_.empty() || dropped_unreported_ != 0; };
      if (const auto due = summaries_due_at()) {
        wake_.wait_until(lock, *due, ready);
      } else {
        wake_.wait(lock, [&] { return ready() || summary_pending(); });
      }
      std::deque<std::string> batch;
      batch.swap(queue_);
      queued_bytes_ = 0;
      const std::uint64_t dropped = std::exchange(dropped_unreported_, 0);
      writing_ = true;
      lock.unlock();
      std::string text;
      for (auto& line : batch) {
        text += line;
        if (text.size() >= 64 * 1024) {
          write_all(text);
          text.clear();
        }
      }
      if (dropped != 0) {
        // Written after what was queued before the drops, so the count stands where the gap is.
        text += utc_stamp() + " warning quarrin::log: " + std::to_string(dropped) +
                " log lines dropped because standard error did not keep up\n";
      }
      text += summaries();
      write_all(text);
      lock.lock();
      writing_ = false;
      idle_.notify_all();
    }
  }

  static std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return stamp;
  }

  // Warnings and errors have a gate of their own, so that a flood of notes never takes the room of
  // a warning's first lines (each gate lets its own number of new texts through).
  RepeatGate& gate_for(spdlog::level::level_enum level) { return level >= spdlog::level::warn ? gate_ : info_gate_; }

  bool summary_pending() {
    std::lock_guard lock(gate_mu_);
    return summary_pending_;
  }
  std::optional<RepeatGate::Clock::time_point> summaries_due_at() {
    std::lock_guard lock(gate_mu_);
    summary_pending_ = false;
    const auto warnings = gate_.next_due(), notes = info_gate_.next_due();
    if (!warnings || !notes) return warnings ? warnings : notes;
    return std::min(*warnings, *notes);
  }
  // One line for each text whose repeats were held back and whose interval is over.
  std::string summaries() {
    std::vector<RepeatGate::Held> due;
    {
      std::lock_guard lock(gate_mu_);
      due = gate_.due();
      for (auto& held : info_gate_.due()) due.push_back(std::move(held));
    }
    std::string text;
    for (const auto& h : due) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(h.over).count();
      const auto level = spdlog::level::to_string_view(static_cast<spdlog::level::level_enum>(h.level));
      text += utc_stamp() + " " + std::string(level.data(), level.size()) + " ";
      if (h.target.empty()) {
        text += "quarrin::log: " + std::to_string(h.count) + " more lines of other kinds in " +
                std::to_string(seconds) + " s, held back; the last: " + h.last + "\n";
      } else {
        text += h.target + ": " + h.last + " (and " + std::to_string(h.count) + " like it in " +
                std::to_string(seconds) + " s, held back)\n";
      }
    }
    return text;
  }

  const bool colour_;
  std::mutex gate_mu_;  // never held while mu_ is taken inside it
  RepeatGate gate_;
  RepeatGate info_gate_;
  std::set<std::string, std::less<>> ungated_;
  bool summary_pending_ = false;
  std::mutex format_mu_;
  std::unique_ptr<spdlog::formatter> formatter_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_unreported_ = 0;
  bool writing_ = false;
};

struct Registry {
  std::mutex mu;
  bool initialised = false;
  Filter filter = Filter::defaults();
  std::shared_ptr<QueuedStderrSink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  std::shared_ptr<QueuedStderrSink> ensure_sink() {
    if (!sink) {
      const char* no_color = std::getenv("NO_COLOR");
      const char* term = std::getenv("TERM");
      // Colours only for a person at a terminal: a file or a pipe gets plain text.
      const bool colour =
          !(no_color && *no_color) && ::isatty(STDERR_FILENO) == 1 && !(term && std::string_view(term) == "dumb");
      sink = std::make_shared<QueuedStderrSink>(colour);
      // What was logged just before the process ends still reaches standard error, unless
      // nobody reads it.
      std::atexit([] { (void)log::flush(std::chrono::milliseconds(1000)); });
    }
    return sink;
  }

  // The filter's level for the logger, which the sink learns too.
  void set_level(const std::string& name, spdlog::logger& logger) {
    const auto level = filter.level_for(name);
    logger.set_level(level);
    ensure_sink()->set_ungated(name, level <= spdlog::level::debug);
  }
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static destructor that might log
  return *r;
}

}  // namespace

std::uint64_t dropped_lines() {
  auto& r = registry();
  std::shared_ptr<QueuedStderrSink> sink;
  {
    std::lock_guard lock(r.mu);
    sink = r.sink;
  }
  return sink ? sink->dropped() : 0;
}

bool flush(std::chrono::milliseconds limit) {
  auto& r = registry();
  std::shared_ptr<QueuedStderrSink> sink;
  {
    std::lock_guard lock(r.mu);
    sink = r.sink;
  }
  return !sink || sink->flush_for(limit);
}

std::optional<std::uint64_t> RepeatSummary::add(Clock::time_point now) {
  std::lock_guard lock(mu_);
  ++pending_;
  if (reported_at_ && now - *reported_at_ < interval_) return std::nullopt;
  reported_at_ = now;
  return std::exchange(pending_, 0);
}

std::uint64_t RepeatSummary::take() {
  std::lock_guard lock(mu_);
  reported_at_.reset();
  return std::exchange(pending_, 0);
}

std::string RepeatGate::key_of(std::string_view target, std::string_view text) {
  std::string key(target);
  key += '\x1f';
  bool digits = false;
  for (char c : text) {
    if (key.size() >= kKeyBytes) break;
    const bool digit = c >= '0' && c <= '9';
    if (digit && digits) continue;
    key += digit ? '#' : c;
    digits = digit;
  }
  return key;
}

bool RepeatGate::admit(int level, std::string_view target, std::string_view text, Clock::time_point now) {
  const std::string key = key_of(target, text);
  if (auto it = entries_.find(key); it != entries_.end()) {
    Entry& e = it->second;
    if (now - e.since < interval_) {
      if (e.held == 0 && e.written < kPerInterval) {
        ++e.written;
        return true;
      }
      ++e.held;
      e.level = std::max(e.level, level);
      e.last.assign(text);
      return false;
    }
    if (e.held == 0) {
      // Its interval passed with nothing held back: this line starts another.
      e.since = now;
      e.written = 1;
      return true;
    }
    // The summary is due; it goes out before this line would have, with this one counted in it.
    ++e.held;
    e.last.assign(text);
    return false;
  }
  if (now - new_since_ >= interval_) {
    new_since_ = now;
    new_count_ = 0;
  }
  if (entries_.size() >= kTracked) {
    for (auto it = entries_.begin(); it != entries_.end();)
      it = it->second.held == 0 && now - it->second.since >= interval_ ? entries_.erase(it) : std::next(it);
  }
  if (new_count_ >= kNewPerInterval || entries_.size() >= kTracked) {
    if (other_.count++ == 0) other_since_ = now;
    other_.level = std::max(other_.level, level);
    other_.last = std::string(target) + ": " + std::string(text);
    return false;
  }
  ++new_count_;
  entries_.emplace(key, Entry{level, std::string(target), now, 1, 0, {}});
  return true;
}

std::vector<RepeatGate::Held> RepeatGate::due(Clock::time_point now) {
  std::vector<Held> out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (now - e.since < interval_) {
      ++it;
      continue;
    }
    if (e.held != 0) out.push_back(Held{e.level, e.target, std::move(e.last), e.held, now - e.since});
    it = entries_.erase(it);
  }
  if (other_.count != 0 && now - other_since_ >= interval_) {
    other_.over = now - other_since_;
    out.push_back(std::move(other_));
    other_ = Held{};
  }
  return out;
}

std::optional<RepeatGate::Clock::time_point> RepeatGate::next_due() const {
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
  for (const auto& [key, e] : entries_)
    if (e.held != 0) consider(e.since + interval_);
  if (other_.count != 0) consider(other_since_ + interval_);
  return next;
}

Filter Filter::defaults() {
  Filter f;
  f.directives_ = {{"quarrin_daemon", spdlog::level::info}, {"quarrin_mcp", spdlog::level::info},
                   {"quarrin_ssh", spdlog::level::info},    {"quarrin_app", spdlog::level::warn},
                   {"quarrin_policy", spdlog::level::warn}, {"libssh", spdlog::level::warn}};
  return f;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(part);
      if (!lvl) return std::nullopt;
      f.fallback_ = *lvl;
    } else {
      auto target = trim(part.substr(0, eq));
      auto lvl = parse_level(trim(part.substr(eq + 1)));
      if (target.empty() || !lvl) return std::nullopt;
      f.directives_.emplace_back(std::string(target), *lvl);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  std::size_t best = 0;
  auto level = fallback_;
  for (const auto& [t, l] : directives_) {
    if (t.size() >= best && target_matches(t, target)) {
      best = t.size();
      level = l;
    }
  }
  return level;
}

void init() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.initialised) return;
  r.initialised = true;
  const char* env = std::getenv("QUARRIN_LOG");
  if (env) {
    if (auto f = Filter::parse(env)) r.filter = *f;
  }
  r.ensure_sink();
  for (auto& [name, logger] : r.loggers) r.set_level(name, *logger);
}

void set_filter(const Filter& filter) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.filter = filter;
  for (auto& [name, logger] : r.loggers) r.set_level(name, *logger);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.ensure_sink());
  r.set_level(std::string(target), *logger);
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace quarrin::log
