// The relay between two byte streams when the task running it is aborted: the copying tasks end
// after it, and must still find their streams there.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/stream_relay.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "tunnel_support.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;

namespace {

// What the streams of one relay report: reads begun, streams destroyed, and any call made on a
// stream once one of them is gone. A gate holds every read until the test opens it.
struct Record {
  std::atomic<int> reads{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> used_after_destroy{0};
  std::atomic<bool> open{false};

  void open_gate() { open.store(true); }
};

// A read waits (suspended, as a socket read waits for data) until the gate opens, then fails, as
// a socket read fails once its socket is closed under it; the copying task then shuts the other
// stream's writing side.
class GatedStream final : public AsyncStream {
 public:
  explicit GatedStream(std::shared_ptr<Record> r) : record_(std::move(r)) {}
  ~GatedStream() override { record_->destroyed.fetch_add(1); }

  rt::awaitable<std::size_t> read_some(std::span<std::byte>) override {
    use();
    record_->reads.fetch_add(1);
    while (!record_->open.load()) co_await rt::sleep(std::chrono::milliseconds(1));
    throw boost::system::system_error(boost::asio::error::connection_reset);
    co_return 0;
  }
  rt::awaitable<std::size_t> write_some(std::span<const std::byte> data) override {
    use();
    co_return data.size();
  }
  rt::awaitable<void> flush() override {
    use();
    co_return;
  }
  rt::awaitable<void> shutdown() override {
    use();
    co_return;
  }

 private:
  void use() {
    if (record_->destroyed.load() != 0) record_->used_after_destroy.fetch_add(1);
  }
  std::shared_ptr<Record> record_;
};

TEST(StreamRelay, TheCopiesKeepTheirStreamsWhenTheRelaysTaskIsAbortedFirst) {
  // Several workers: the relay's own task and its copies may each run on another.
  rt::Runtime::Options options;
  options.worker_threads = 4;
  options.keep_work_local = false;
  rt::Runtime runtime(options);
  auto record = std::make_shared<Record>();
  // Whatever fails, the waiting reads are let go before the runtime joins its workers.
  struct OpenAtEnd {
    Record& r;
    ~OpenAtEnd() { r.open_gate(); }
  } open_at_end{*record};
  rt::CancellationToken never;
  auto relay = rt::spawn(runtime.executor(),
                         tunnels::relay_streams(std::make_shared<GatedStream>(record),
                                                std::make_shared<GatedStream>(record), nullptr, never, std::nullopt));
  ASSERT_TRUE(eventually([&] { return record->reads.load() == 2; }));

  // The relay's task goes first, while both copies are still inside their reads. The abort reaches
  // the copies too: their reads end (cut short, or failing once the gate opens) after the relay's
  // own task, on a loaded machine even before the join below returns, and each copy shuts down the
  // other stream on its way out, through streams it still owns.
  relay.abort();
  EXPECT_TRUE(runtime.block_on([&]() -> rt::awaitable<bool> { co_return (co_await relay.join()).is_cancelled(); }()));
  record->open_gate();
  EXPECT_TRUE(eventually([&] { return record->destroyed.load() == 2; }));
  EXPECT_EQ(record->used_after_destroy.load(), 0);
}

}  // namespace
