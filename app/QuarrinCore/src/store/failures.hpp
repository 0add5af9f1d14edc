#pragma once
// How the store's modules tell a cancellation (shutdown, a closed guard) from a failure: the
// first ends quietly and is passed on, the second is reported.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

namespace quarrin::app::detail {

inline bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace quarrin::app::detail
