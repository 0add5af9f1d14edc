#include "quarrin/base/log.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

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

struct Registry {
  std::mutex mu;
  bool initialised = false;
  Filter filter = Filter::defaults();
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  std::shared_ptr<spdlog::sinks::sink> ensure_sink() {
    if (!sink) {
      auto s = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>();
      const char* no_color = std::getenv("NO_COLOR");
      // Colours only for a person at a terminal: a file or a pipe gets plain text.
      s->set_color_mode((no_color && *no_color) ? spdlog::color_mode::never : spdlog::color_mode::automatic);
      s->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                   spdlog::pattern_time_type::utc));
      sink = s;
    }
    return sink;
  }
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static destructor that might log
  return *r;
}

}  // namespace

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
  for (auto& [name, logger] : r.loggers) logger->set_level(r.filter.level_for(name));
}

void set_filter(const Filter& filter) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.filter = filter;
  for (auto& [name, logger] : r.loggers) logger->set_level(r.filter.level_for(name));
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.ensure_sink());
  logger->set_level(r.filter.level_for(target));
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace quarrin::log
