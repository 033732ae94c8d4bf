// `TTurns`: runs the two sides of a paired benchmark one after the other, the side that runs first
// changing at every call, since a side run right after the other finds less of its own in the
// processor's caches, and a busy machine slows whichever side runs while it is busy; and
// `SecondsOf`, the time one call of some work takes.
//
//   TTurns turns;
//   for (auto _ : state) {
//     const auto [own, peer] = turns.Run([&] { return SecondsOf(ownWork); },
//                                        [&] { return SecondsOf(peerWork); });
//   }
#pragma once

#include <chrono>
#include <utility>

namespace kestrix::bench {

// The seconds that one call of `work` takes.
template <class TWork> double SecondsOf(TWork&& work) {
  const auto begin = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

class TTurns {
public:
  // Runs `own` and `peer` in this turn's order; their results, own's first.
  template <class TOwn, class TPeer> auto Run(TOwn&& own, TPeer&& peer) {
    using TResults = std::pair<decltype(own()), decltype(peer())>;
    const bool ownFirst = mOwnFirst;
    mOwnFirst = !mOwnFirst;
    if (ownFirst) {
      auto ownResult = own();
      return TResults(std::move(ownResult), peer());
    }
    auto peerResult = peer();
    return TResults(own(), std::move(peerResult));
  }

private:
  bool mOwnFirst = true;
};

} // namespace kestrix::bench
