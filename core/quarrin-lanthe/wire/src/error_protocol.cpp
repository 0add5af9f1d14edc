#include "quarrin/lanthe/error.hpp"
#include "quarrin/peer/error.hpp"

namespace quarrin::lanthe {

TransportError TransportError::protocol(const peer::ProtocolError& error) {
  TransportError e(Kind::Protocol, error.message());
  e.protocol_ = std::make_shared<const peer::ProtocolError>(error);
  return e;
}

}  // namespace quarrin::lanthe
