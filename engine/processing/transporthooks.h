// `OProcessHook` and `OTransportHooks`: the six process-wide hooks through which a host, or the
// tempo-sync controller, takes transport commands over (stop, start, beat-time jump, time
// signature, tempo, loop). The engine's transport and its domains call a hook instead of doing
// the command themselves while it is installed.
//
//   OTransportHooks::SGet().tempo.Set({context, &OnTempo});     // any thread
//   if (!OTransportHooks::SGet().tempo.CallIfInstalled(120.f)) ...
//
// Thread-safety: a hook is set on one thread while others call it, each read and written as one
// 16-byte value. Lifetime: the hooks live until the process ends, in process memory.
#pragma once

#include <cstdint>

#include "core/atomic16.h"
#include "core/callback.h"

namespace kestrix {

// A process-wide hook that one thread installs while others call it; installed when its context
// is not null and its function does something. The callback is stored and read as one 16-byte
// value, so that a caller never pairs one hook's context with another hook's function. It lives
// in process memory: a hook is never part of a record that another process reads.
template <typename Callback> class OProcessHook {
public:
  using TValue = Callback;

  OProcessHook() : mValue() {}
  OProcessHook(const OProcessHook&) = delete;
  OProcessHook& operator=(const OProcessHook&) = delete;

  void Set(const TValue& callback) {
    TValue seen = Get();
    while (!CompareExchange16(&mValue, seen, callback)) {
    }
  }
  TValue Get() const { return Load16(&mValue); }
  bool IsInstalled() const { return SIsInstalled(Get()); }
  // Calls the hook when it is installed; whether it was.
  template <class... Args> bool CallIfInstalled(Args... arguments) const {
    const TValue callback = Get();
    if (!SIsInstalled(callback))
      return false;
    callback(arguments...);
    return true;
  }

private:
  static bool SIsInstalled(const TValue& callback) {
    return callback.context != nullptr && !callback.DoesNothing();
  }
  alignas(16) mutable TValue mValue;
};

// The six process-wide hooks through which a host takes transport commands over.
struct OTransportHooks {
  using TPlayingHook = TCallback<void(bool playing, bool press, bool quantised)>;
  using TBeatHook = TCallback<void(double beat)>;
  using TSignatureHook = TCallback<void(int32_t numerator, int32_t denominator)>;
  using TTempoHook = TCallback<void(float effective)>;
  using TLoopHook = TCallback<void(bool on, double start, double length)>;

  OProcessHook<TPlayingHook> stop;
  OProcessHook<TPlayingHook> start;
  OProcessHook<TBeatHook> beatTimeJump;
  OProcessHook<TSignatureHook> timeSignature;
  OProcessHook<TTempoHook> tempo;
  OProcessHook<TLoopHook> loop;

  // The hooks of the process (they live until it ends).
  static OTransportHooks& SGet();
};

} // namespace kestrix
