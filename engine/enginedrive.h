// `TEngineDrive`: which threads drive the engine root, and the drive lock through which the cycle
// of the audio thread and an inline drive on another thread exclude each other.
//
//   if (drive.TryLock()) {   // any thread
//     ...                    // run the audio thread's messages or a cycle
//     drive.Unlock();
//   }
//
// The engine is coupled while an audio thread drives it; it is free-running while it is not, or
// while drive-inline is on, and a sender towards the audio thread may then run the audio thread's
// messages itself under the drive lock. The MIDI overflow marks that a queue from the MIDI input
// thread was full.
//
// Thread-safety: every operation on any thread (each state is one atomic word). Lifetime: a member
// of the engine root; it holds nothing else.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrix {

class TEngineDrive {
public:
  TEngineDrive() = default;
  TEngineDrive(const TEngineDrive&) = delete;
  TEngineDrive& operator=(const TEngineDrive&) = delete;

  // Takes the drive lock when it is free (acquire); false when another thread holds it.
  [[nodiscard]] bool TryLock();
  // Gives the drive lock back (release).
  void Unlock();
  bool IsLocked() const { return mLock.load() != 0; }

  // Coupled: an audio thread drives the engine.
  void SetCoupled(bool coupled) { mAudioRunning.store(coupled); }
  bool IsCoupled() const { return mAudioRunning.load(); }
  void SetInline(bool on) { mInline.store(on); }
  bool IsInline() const { return mInline.load(); }
  // No audio thread drives the engine, or drive-inline is on.
  bool IsFreeRunning() const { return !IsCoupled() || IsInline(); }

  // Stores whether the idle thread runs and returns whether it ran before.
  bool ExchangeIdleRunning(bool running) { return mIdleRunning.exchange(running); }
  bool IsIdleRunning() const { return mIdleRunning.load(); }

  void MarkMidiOverflow() { mMidiOverflow.store(true); }
  // Whether the MIDI overflow was marked; clears it.
  bool TakeMidiOverflow() { return mMidiOverflow.exchange(false); }

private:
  std::atomic<bool> mAudioRunning{false};
  std::atomic<bool> mIdleRunning{false};
  std::atomic<int32_t> mLock{0};
  std::atomic<bool> mInline{false};
  std::atomic<bool> mMidiOverflow{false};
};

} // namespace kestrix
