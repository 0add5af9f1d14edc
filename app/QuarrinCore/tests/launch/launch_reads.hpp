#pragma once
// What the launch reader tests share: a failure's text, a URL read as the desktop hands it over,
// and the payload of a read request by its kind.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "quarrin/app/launch_input/launch_url_parser.hpp"

namespace quarrin::app::launch_reads {

// What `f` throws, or "(none)".
inline std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(none)";
}

inline ExternalLaunchRequest parse(std::string_view url, bool tovan = false) {
  return ExternalLaunchParser::parse_url(url, ExternalLaunchOrigin::UrlScheme, tovan);
}

inline const EphemeralRdpLaunchSpec& rdp(const ExternalLaunchRequest& r) {
  return std::get<EphemeralRdpLaunchSpec>(r.payload);
}
inline const EphemeralSshLaunchSpec& ssh(const ExternalLaunchRequest& r) {
  return std::get<EphemeralSshLaunchSpec>(r.payload);
}

}  // namespace quarrin::app::launch_reads
