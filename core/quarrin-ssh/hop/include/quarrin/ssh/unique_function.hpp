#pragma once
// A move-only std::function: hop-thread tasks own completion handlers and libssh resources,
// which cannot be copied.
//
// `InlineFunction<Sig, N>` keeps a callable of at most N bytes inside itself, so handing one to
// another thread costs no allocation. Such a callable moves with the function: it must not be
// moved (its container grown or shifted) while it runs. `UniqueFunction` keeps every callable on
// the heap, where a running one stays put whatever happens to the function holding it.
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace quarrin::ssh {

template <class Sig, std::size_t InlineBytes>
class InlineFunction;

template <class Sig>
using UniqueFunction = InlineFunction<Sig, 0>;

template <class R, class... Args, std::size_t InlineBytes>
class InlineFunction<R(Args...), InlineBytes> {
  static constexpr std::size_t kStorage = InlineBytes < sizeof(void*) ? sizeof(void*) : InlineBytes;

 public:
  InlineFunction() noexcept = default;
  InlineFunction(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, InlineFunction> &&
                                              std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  InlineFunction(F&& f) {  // NOLINT(google-explicit-constructor)
    using T = std::decay_t<F>;
    if constexpr (fits_inline<T>()) {
      ::new (static_cast<void*>(storage_)) T(std::forward<F>(f));
      ops_ = &inline_ops<T>;
    } else {
      ::new (static_cast<void*>(storage_)) T*(new T(std::forward<F>(f)));
      ops_ = &heap_ops<T>;
    }
  }

  InlineFunction(InlineFunction&& other) noexcept { take(other); }
  InlineFunction& operator=(InlineFunction&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  InlineFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  ~InlineFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // Whether a callable of type F is kept inline (no allocation).
  template <class F>
  static constexpr bool stores_inline() noexcept {
    return fits_inline<std::decay_t<F>>();
  }
  R operator()(Args... args) { return ops_->call(storage_, std::forward<Args>(args)...); }

 private:
  struct Ops {
    R (*call)(void* self, Args&&... args);
    // Moves the callable from `from` into the empty `to` and ends it in `from`.
    void (*move)(void* from, void* to) noexcept;
    void (*destroy)(void* self) noexcept;
  };

  template <class T>
  static constexpr bool fits_inline() {
    return InlineBytes > 0 && sizeof(T) <= InlineBytes && alignof(T) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<T>;
  }

  template <class T>
  static constexpr Ops inline_ops{
      [](void* self, Args&&... args) -> R { return (*static_cast<T*>(self))(std::forward<Args>(args)...); },
      [](void* from, void* to) noexcept {
        T* f = static_cast<T*>(from);
        ::new (to) T(std::move(*f));
        f->~T();
      },
      [](void* self) noexcept { static_cast<T*>(self)->~T(); },
  };
  template <class T>
  static constexpr Ops heap_ops{
      [](void* self, Args&&... args) -> R { return (**static_cast<T**>(self))(std::forward<Args>(args)...); },
      [](void* from, void* to) noexcept { ::new (to) T*(*static_cast<T**>(from)); },
      [](void* self) noexcept { delete *static_cast<T**>(self); },
  };

  void take(InlineFunction& other) noexcept {
    if (!other.ops_) return;
    other.ops_->move(other.storage_, storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }
  void reset() noexcept {
    const Ops* ops = std::exchange(ops_, nullptr);
    if (!ops) return;
    // Ended outside this object: a callable whose end releases the owner of this function (its
    // last reference to it) must not go on inside the memory that frees.
    alignas(std::max_align_t) unsigned char away[kStorage];
    ops->move(storage_, away);
    ops->destroy(away);
  }

  alignas(std::max_align_t) unsigned char storage_[kStorage];
  const Ops* ops_ = nullptr;
};

}  // namespace quarrin::ssh
