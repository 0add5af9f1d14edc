// A test program (built with the tests, never installed): one end of a peer link through a WSS
// relay, in a process of its own so that its memory is its alone. Both ends pair by token, run a
// TCP-mux link and move one file over one service stream: the dialler sends it and waits for the
// host's count of what arrived, the host writes what arrives to a file. The host first prints its
// key's fingerprint; each prints, once done, its resident memory when the transfer began and the
// most it held during the transfer.
//   quarrin-relay-endpoint host <url> <token> <ca.pem> <out-file>
//   quarrin-relay-endpoint dial <url> <token> <ca.pem> <pin> <in-file>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "quarrin/lanthe/relay/tcp_mux.hpp"
#include "quarrin/lanthe/relay/wss.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace {

using namespace quarrin;
using Bytes = std::vector<std::uint8_t>;
using Identity = std::shared_ptr<const peer::crypto::IdentityKeypair>;

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string name = field;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  return -1;
}

// The peak ("VmHWM") starts again from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Memory {
  long start_kb = 0;
  void begin() {
    reset_peak();
    start_kb = status_kb("VmRSS:");
  }
  void report(std::uint64_t bytes) const {
    std::printf("transfer bytes=%llu rss_kb=%ld peak_kb=%ld\n", static_cast<unsigned long long>(bytes), start_kb,
                status_kb("VmHWM:"));
    std::fflush(stdout);
  }
};

rt::awaitable<void> host(rt::Runtime& runtime, std::string url, std::string token,
                         std::shared_ptr<const lanthe::RootCertStore> roots, std::string out_path, Identity id) {
  auto ex = runtime.executor();
  auto tls = co_await lanthe::accept_via_wss_relay_with_root_store(ex, url, token, id, roots);
  auto link = lanthe::lanthe_connection_from_tls_tcp(ex, std::move(tls), false, {});
  auto s = co_await link->accept_service_stream();
  auto out = std::make_shared<std::ofstream>(out_path, std::ios::binary);
  Memory memory;
  memory.begin();
  std::uint64_t got = 0;
  auto buf = std::make_shared<Bytes>(256 * 1024);
  for (;;) {
    const std::size_t n = co_await s.recv.read_some(*buf);
    if (n == 0) break;
    got += n;
    // Named first: a lambda made inside a co_await expression is destroyed twice by GCC 12.
    auto write = [out, buf, n] {
      out->write(reinterpret_cast<const char*>(buf->data()), static_cast<std::streamsize>(n));
    };
    co_await rt::spawn_blocking(runtime, std::move(write));
  }
  auto close = [out] { out->close(); };
  co_await rt::spawn_blocking(runtime, std::move(close));
  memory.report(got);
  Bytes count;
  for (int i = 7; i >= 0; --i) count.push_back(static_cast<std::uint8_t>(got >> (8 * i)));
  co_await s.send.write(count);
  s.send.finish();
  // The dialler closes the link once it has the count.
  try {
    for (;;) (void)co_await link->accept_service_stream();
  } catch (const std::exception&) {
  }
}

rt::awaitable<void> dial(rt::Runtime& runtime, std::string url, std::string token,
                         std::shared_ptr<const lanthe::RootCertStore> roots, std::string pin, std::string in_path,
                         Identity id) {
  auto ex = runtime.executor();
  auto tls = co_await lanthe::connect_via_wss_relay_with_root_store(ex, pin, url, token, id, roots, std::nullopt);
  auto link = lanthe::lanthe_connection_from_tls_tcp(ex, std::move(tls), true, {});
  auto s = co_await link->open_service_stream(peer::ChannelId::BulkData);
  auto in = std::make_shared<std::ifstream>(in_path, std::ios::binary);
  Memory memory;
  memory.begin();
  std::uint64_t sent = 0;
  auto buf = std::make_shared<Bytes>(256 * 1024);
  for (;;) {
    auto read = [in, buf] {
      in->read(reinterpret_cast<char*>(buf->data()), static_cast<std::streamsize>(buf->size()));
      return static_cast<std::size_t>(in->gcount());
    };
    const std::size_t n = co_await rt::spawn_blocking(runtime, std::move(read));
    if (n == 0) break;
    co_await s.send.write(std::span<const std::uint8_t>(buf->data(), n));
    sent += n;
  }
  s.send.finish();
  std::array<std::uint8_t, 8> count{};
  std::size_t have = 0;
  while (have < count.size()) {
    const std::size_t n = co_await s.recv.read_some(std::span(count).subspan(have));
    if (n == 0) break;
    have += n;
  }
  std::uint64_t arrived = 0;
  for (const std::uint8_t b : count) arrived = (arrived << 8) | b;
  memory.report(sent);
  std::printf("host counted %llu\n", static_cast<unsigned long long>(arrived));
  std::fflush(stdout);
  link->close("done");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool hosting = args.size() == 5 && args[0] == "host";
  const bool dialling = args.size() == 6 && args[0] == "dial";
  if (!hosting && !dialling) {
    std::fprintf(stderr,
                 "usage: %s host <url> <token> <ca.pem> <out-file>\n"
                 "       %s dial <url> <token> <ca.pem> <pin> <in-file>\n",
                 argv[0], argv[0]);
    return 2;
  }
  try {
    rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
    auto id = std::make_shared<const peer::crypto::IdentityKeypair>(peer::crypto::IdentityKeypair::generate());
    auto roots = lanthe::root_cert_store_from_path(args[3]);
    if (hosting) {
      std::printf("fingerprint %s\n", peer::crypto::pubkey_fingerprint(id->public_key_bytes()).c_str());
      std::fflush(stdout);
      runtime.block_on(host(runtime, args[1], args[2], roots, args[4], id));
    } else {
      runtime.block_on(dial(runtime, args[1], args[2], roots, args[4], args[5], id));
    }
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
