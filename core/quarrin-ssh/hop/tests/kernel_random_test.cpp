#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <future>
#include <set>
#include <vector>

#include "quarrin/ssh/hop_thread.hpp"
#include "quarrin/ssh/libssh_setup.hpp"

using namespace quarrin::ssh;

namespace {

using Chunk = std::array<unsigned char, 8>;

// The definition libssh's calls bind to: the program's first, which must be the hop library's.
int global_rand_bytes(unsigned char* buf, int num) {
  using Fn = int (*)(unsigned char*, int);
  static const auto fn = reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, "RAND_bytes"));
  return fn(buf, num);
}

struct Drawn {
  std::vector<Chunk> chunks;
  std::uint64_t fills_for_small = 0, fills_for_key = 0;
};

// Padding-sized requests on a hop's loop come from its pool, each byte once: 100 draws of 8 bytes
// take 4 kernel calls instead of 100, and no draw repeats another. A key-sized request, and every
// request off a hop's loop, goes to the kernel and leaves the pool alone.
TEST(KernelRandom, SmallRequestsOnAHopComeFromItsPoolAndNothingElseDoes) {
  use_kernel_random();
  HopThread hop("random");
  std::promise<Drawn> done;
  hop.post([&] {
    Drawn d;
    const std::uint64_t before = kernel_random_pool_fills();
    for (int i = 0; i < 100; ++i) {
      Chunk c{};
      EXPECT_EQ(global_rand_bytes(c.data(), static_cast<int>(c.size())), 1);
      d.chunks.push_back(c);
    }
    d.fills_for_small = kernel_random_pool_fills() - before;
    unsigned char key[32];
    const std::uint64_t before_key = kernel_random_pool_fills();
    EXPECT_EQ(global_rand_bytes(key, sizeof key), 1);
    EXPECT_EQ(RAND_priv_bytes(key, sizeof key), 1);
    d.fills_for_key = kernel_random_pool_fills() - before_key;
    done.set_value(std::move(d));
  });
  const Drawn d = done.get_future().get();
  EXPECT_EQ(d.fills_for_small, 4u);
  EXPECT_EQ(d.fills_for_key, 0u);
  EXPECT_EQ(std::set<Chunk>(d.chunks.begin(), d.chunks.end()).size(), d.chunks.size());

  const std::uint64_t here = kernel_random_pool_fills();
  Chunk off_hop{};
  EXPECT_EQ(global_rand_bytes(off_hop.data(), static_cast<int>(off_hop.size())), 1);
  EXPECT_EQ(kernel_random_pool_fills(), here);
  EXPECT_NE(off_hop, Chunk{});

  EXPECT_EQ(global_rand_bytes(off_hop.data(), 0), 1);
  EXPECT_EQ(global_rand_bytes(off_hop.data(), -1), 0);
  EXPECT_EQ(RAND_priv_bytes(off_hop.data(), -1), 0);
}

}  // namespace
