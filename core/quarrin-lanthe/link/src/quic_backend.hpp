#pragma once
#include <memory>

#include "backend.hpp"
#include "owner.hpp"

namespace quarrin::lanthe::detail {

// The QUIC backend of a link over an established connection whose control stream is open (its
// channel byte already written, or read on a host's side).
std::unique_ptr<LinkBackend> make_quic_backend(std::shared_ptr<EndpointOwner> owner, std::shared_ptr<quic::Conn> conn,
                                               std::shared_ptr<quic::Stream> control);

// A QUIC stream as a service stream half.
std::shared_ptr<StreamHalf> quic_stream_half(std::shared_ptr<quic::Stream> stream);

}  // namespace quarrin::lanthe::detail
