// `TEngineOffline`: the engine root's offline switch and its acknowledgement by the side that
// drives the engine.
//
//   offline.Request();                 // GUI side: offline on, not yet acknowledged
//   if (offline.IsOn() && !offline.IsAcknowledged())
//     offline.Acknowledge();           // audio side: it stops calculating host buffers
//   offline.End();                     // GUI side: online again
//
// Thread-safety: every operation on any thread (each state is one atomic word). Lifetime: a member
// of the engine root; it holds nothing else.
#pragma once

#include <atomic>

namespace kestrix {

class TEngineOffline {
public:
  TEngineOffline() = default;
  TEngineOffline(const TEngineOffline&) = delete;
  TEngineOffline& operator=(const TEngineOffline&) = delete;

  bool IsOn() const { return mOn.load(); }
  bool IsAcknowledged() const { return mAcknowledged.load(); }
  // Offline on, its acknowledgement withdrawn first.
  void Request() {
    mAcknowledged.store(false);
    mOn.store(true);
  }
  void Acknowledge() { mAcknowledged.store(true); }
  // Online: offline off, then its acknowledgement withdrawn.
  void End() {
    mOn.store(false);
    mAcknowledged.store(false);
  }

private:
  std::atomic<bool> mOn{false};
  std::atomic<bool> mAcknowledged{false};
};

} // namespace kestrix
