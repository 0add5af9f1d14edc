#pragma once
// Structured logging: one named logger per component target ("quarrin_daemon::lifecycle"),
// lines on standard error, the filter taken from the environment variable QUARRIN_LOG.
//
// Filter syntax: comma-separated directives, each either a level ("debug") that applies to
// every target, or "target=level"; a directive's target matches itself and every target below
// it ("quarrin_ssh" matches "quarrin_ssh::auth"); the longest matching directive wins.
// Levels: trace, debug, info, warn, error, off. When the variable is absent or does not parse,
// the default is info for quarrin_daemon, quarrin_mcp and quarrin_ssh, warn for the application
// core (quarrin_app), quarrin_policy and libssh (which includes its SFTP client), everything else
// off.
//
// Fields are written into the message as name=value pairs, e.g.
//   log::get("quarrin_daemon::server")->info("client connected client_id={}", id);
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

namespace quarrin::log {

class Filter {
 public:
  static Filter defaults();
  static std::optional<Filter> parse(std::string_view text);
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  spdlog::level::level_enum fallback_ = spdlog::level::off;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> directives_;
};

// Installs the filter and the standard-error sink (colours unless NO_COLOR is non-empty).
// Later calls do nothing.
void init();
// Re-reads the filter (tests).
void set_filter(const Filter& filter);

// The logger of a target; created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace quarrin::log
