#include "quarrin/ssh/unique_function.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace quarrin::ssh {
namespace {

using Small = InlineFunction<int(int), 4 * sizeof(void*)>;

// Counts how many of its copies are alive, and marks its own memory when it ends.
struct Tracked {
  std::shared_ptr<int> alive;
  int mark = 1;
  explicit Tracked(std::shared_ptr<int> a) : alive(std::move(a)) { ++*alive; }
  Tracked(Tracked&& o) noexcept : alive(o.alive), mark(o.mark) { ++*alive; }
  Tracked(const Tracked&) = delete;
  ~Tracked() {
    --*alive;
    mark = 0;
  }
};

TEST(InlineFunction, KeepsSmallCallablesInsideAndLargeOnesOnTheHeapAndEndsEachOnce) {
  auto alive = std::make_shared<int>(0);
  {
    Small small = [t = Tracked(alive), add = 2](int x) { return x + add + t.mark; };
    std::array<char, 64> big_state{};
    big_state[0] = 5;
    Small large = [t = Tracked(alive), big_state](int x) { return x + big_state[0] + t.mark; };
    auto move_only = [p = std::unique_ptr<int>()](int) { return p ? 1 : 0; };
    auto too_big = [big_state](int) { return static_cast<int>(big_state[1]); };
    auto empty = [](int) { return 0; };
    static_assert(Small::stores_inline<decltype(move_only)>());
    static_assert(!Small::stores_inline<decltype(too_big)>());
    static_assert(!UniqueFunction<int(int)>::stores_inline<decltype(empty)>());
    EXPECT_EQ(*alive, 2);

    Small moved = std::move(small);
    Small moved_large = std::move(large);
    EXPECT_FALSE(small);  // NOLINT(bugprone-use-after-move): a moved-from function is empty
    EXPECT_FALSE(large);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved(1), 4);
    EXPECT_EQ(moved_large(1), 7);
    EXPECT_EQ(*alive, 2);

    moved = std::move(moved_large);  // the first one ends here
    EXPECT_EQ(*alive, 1);
    EXPECT_EQ(moved(0), 6);

    UniqueFunction<std::string()> owned = [p = std::make_unique<std::string>("held")] { return *p; };
    UniqueFunction<std::string()> taken = std::move(owned);
    EXPECT_EQ(taken(), "held");
  }
  EXPECT_EQ(*alive, 0);
}

// A callable holding the last reference to the object its function lives in: its end frees that
// object, and must not go on inside the freed memory (the sanitizers see it if it does).
TEST(InlineFunction, ACallableWhoseEndFreesItsOwnerEndsSafely) {
  struct Owner {
    InlineFunction<void(), 8 * sizeof(void*)> fn;
  };
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<Owner> watch;
  {
    // Its own allocation (not make_shared's), so that its end frees its memory at once.
    std::shared_ptr<Owner> owner(new Owner);
    watch = owner;
    // `keep` ends before `t`: the owner is gone while `t` still ends.
    auto last_reference = [t = Tracked(alive), keep = owner] {};
    static_assert(decltype(owner->fn)::stores_inline<decltype(last_reference)>());
    owner->fn = std::move(last_reference);
    Owner* raw = owner.get();
    owner.reset();
    ASSERT_FALSE(watch.expired());  // only the callable holds it now
    raw->fn = nullptr;
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(*alive, 0);
}

}  // namespace
}  // namespace quarrin::ssh
