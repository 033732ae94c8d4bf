// `TCallback`: the framework's 16-byte callable value {context; function}, the one type of every
// hook that a caller installs together with a context of its own. Calling it calls the function
// with the context first and the call's own arguments after it. A plain function is stored as {the
// function, a trampoline that calls it}. The empty callback, which is also what a null function
// becomes, does nothing and gives the result type's value-initialised result (false, 0, null, an
// empty text), so a holder calls it without a test. Two callbacks are equal when both words are
// equal; they are ordered by context, then function.
//
//   TCallback<void()> tick{this, [](void* self) { static_cast<TView*>(self)->Tick(); }};
//   TCallback<void()> plain(&RefreshAll);     // {&RefreshAll, trampoline}
//   TCallback<bool(int32_t)> filter;          // empty: answers false
//   tick();
//
// A plain value: copy it freely; the caller keeps the context alive while the callback is held.
#pragma once

#include <compare>
#include <cstdint>

namespace kestrix {

template <class Signature> class TCallback;

template <class Result, class... Args> class TCallback<Result(Args...)> {
public:
  using TFunction = Result (*)(void* context, Args...);
  using TPlainFunction = Result (*)(Args...);

  // The empty callback.
  constexpr TCallback() = default;
  // The function with its context; a null function gives the empty callback's function.
  constexpr TCallback(void* context, TFunction function)
      : context(context), function(function != nullptr ? function : &SNothing) {}
  // A plain function, called through a trampoline.
  TCallback(TPlainFunction plain)
      : context(reinterpret_cast<void*>(plain)), function(&SCallPlain) {}

  Result operator()(Args... args) const { return function(context, args...); }

  // Whether this is the empty callback.
  bool IsEmpty() const { return *this == TCallback(); }
  // Whether the function is the empty callback's, whatever the context.
  bool DoesNothing() const { return function == &SNothing; }

  friend bool operator==(const TCallback& a, const TCallback& b) {
    return a.context == b.context && a.function == b.function;
  }
  friend std::strong_ordering operator<=>(const TCallback& a, const TCallback& b) {
    const auto byContext = Word(a.context) <=> Word(b.context);
    if (byContext != 0)
      return byContext;
    return Word(a.function) <=> Word(b.function);
  }

  void* context = nullptr;
  TFunction function = &SNothing;

private:
  template <class P> static uintptr_t Word(P pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
  }
  static Result SNothing(void*, Args...) { return Result(); }
  static Result SCallPlain(void* plain, Args... args) {
    return reinterpret_cast<TPlainFunction>(plain)(args...);
  }
};

static_assert(sizeof(TCallback<void()>) == 16, "a callback is two words");

} // namespace kestrix
