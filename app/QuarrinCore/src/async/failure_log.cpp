#include "quarrin/app/async/failure_log.hpp"

#include <boost/system/system_error.hpp>
#include <exception>
#include <string>

#include "quarrin/base/log.hpp"

namespace quarrin::app::detail {

void report_callback_failure(std::string_view where) noexcept {
  try {
    static const auto logger = log::get("quarrin_app");
    try {
      throw;
    } catch (const std::exception& e) {
      logger->error("exception escaped {}: {}", where, e.what());
    } catch (...) {
      logger->error("exception of an unknown type escaped {}", where);
    }
  } catch (...) {
    // Logging itself failed (out of memory): nothing left to tell anyone with.
  }
}

}  // namespace quarrin::app::detail
