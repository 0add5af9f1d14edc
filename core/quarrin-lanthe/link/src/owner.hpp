#pragma once
// What keeps a QUIC endpoint running: every LantheEndpoint clone, MuxUdpHandle and link made from
// it holds this; when the last one goes the endpoint closes its connections and stops.
#include <memory>

#include "quic/quic.hpp"

namespace quarrin::lanthe::detail {

struct EndpointOwner {
  explicit EndpointOwner(std::shared_ptr<quic::Endpoint> ep) : endpoint(std::move(ep)) {}
  ~EndpointOwner() { endpoint->stop("endpoint dropped"); }
  EndpointOwner(const EndpointOwner&) = delete;
  EndpointOwner& operator=(const EndpointOwner&) = delete;

  std::shared_ptr<quic::Endpoint> endpoint;
};

}  // namespace quarrin::lanthe::detail
