// `TCallback`: the framework's 16-byte callable value {context; function}. Calling it calls the
// function with the context first and the call's own arguments after it. A plain function is
// stored as {the function, a trampoline that calls it}. Two callbacks are equal when both words
// are equal; they are ordered by context, then function. The empty callback does nothing.
//
//   TCallback<void()> tick{this, [](void* self) { static_cast<TView*>(self)->Tick(); }};
//   TCallback<void()> plain(&RefreshAll);     // {&RefreshAll, trampoline}
//   tick();
//
// A plain value: copy it freely; the caller keeps the context alive while the callback is held.
#pragma once

#include <compare>
#include <cstdint>

namespace kestrix {

template <class Signature> class TCallback;

template <class... Args> class TCallback<void(Args...)> {
public:
  using TFunction = void (*)(void* context, Args...);
  using TPlainFunction = void (*)(Args...);

  // The empty callback: calling it does nothing.
  constexpr TCallback() = default;
  constexpr TCallback(void* context, TFunction function) : context(context), function(function) {}
  // A plain function, called through a trampoline.
  TCallback(TPlainFunction plain)
      : context(reinterpret_cast<void*>(plain)), function(&SCallPlain) {}

  void operator()(Args... args) const { function(context, args...); }

  // Whether this is the empty callback.
  bool IsEmpty() const { return *this == TCallback(); }

  friend bool operator==(const TCallback& a, const TCallback& b) {
    return a.context == b.context && a.function == b.function;
  }
  friend std::strong_ordering operator<=>(const TCallback& a, const TCallback& b) {
    const auto byContext = Word(a.context) <=> Word(b.context);
    if (byContext != 0) {
      return byContext;
    }
    return Word(a.function) <=> Word(b.function);
  }

  void* context = nullptr;
  TFunction function = &SNothing;

private:
  template <class P> static uintptr_t Word(P pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
  }
  static void SNothing(void*, Args...) {}
  static void SCallPlain(void* plain, Args... args) {
    reinterpret_cast<TPlainFunction>(plain)(args...);
  }
};

static_assert(sizeof(TCallback<void()>) == 16, "a callback is two words");

} // namespace kestrix
