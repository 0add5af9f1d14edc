#pragma once
// A cancelled socket operation ends the dial as a cancellation, not as a network failure.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quarrin::ssh::detail {

inline void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace quarrin::ssh::detail
