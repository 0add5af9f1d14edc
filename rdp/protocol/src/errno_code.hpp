#pragma once
// The calling thread's errno as an error code.
#include <cerrno>
#include <system_error>

namespace quarrin::rdp::detail {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace quarrin::rdp::detail
