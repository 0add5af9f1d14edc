#pragma once
// Two endpoints of ours on loopback with a link between them, for the link and control tests.
#include <memory>

#include "quarrin/lanthe/endpoint.hpp"
#include "quarrin/runtime/task.hpp"
#include "support.hpp"

namespace quarrin::lanthe::testing {

struct LinkPair {
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2}};
  Identity server_id = new_identity();
  Identity client_id = new_identity();
  LantheEndpoint server;
  LantheEndpoint client;
  std::shared_ptr<LantheConnection> near;  // the dialling side
  std::shared_ptr<LantheConnection> far;   // the accepting side

  explicit LinkPair(LantheConfig config = {}, bool link = true)
      : server(LantheEndpoint::bind_server(runtime.executor(), loopback(), server_id, config)),
        client(LantheEndpoint::bind_server(runtime.executor(), loopback(), client_id, config)) {
    server.listen();
    if (link) connect();
  }
  ~LinkPair() {
    near.reset();
    far.reset();
    client.close("test over");
    server.close("test over");
  }
  void connect() {
    auto [a, b] = runtime.block_on(both(this));
    near = a;
    far = b;
  }
  std::string server_fp() const { return peer::crypto::pubkey_fingerprint(server_id->public_key_bytes()); }

 private:
  using Links = std::pair<std::shared_ptr<LantheConnection>, std::shared_ptr<LantheConnection>>;
  static rt::awaitable<Links> both(LinkPair* p) {
    auto a = co_await p->client.connect(p->server.local_addr(), p->server_fp().substr(0, 8),
                                        peer::ConnectionPath::LanDirect);
    auto b = co_await p->server.accept();
    co_return Links{a, b};
  }
};

}  // namespace quarrin::lanthe::testing
