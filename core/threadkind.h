// Thread kinds: what each framework thread is (GUI, audio, file, MIDI, idle, calculation, IPC,
// other), kept per thread so that the log, the fatal-error path, the timers and the engine can
// decide what the calling thread may do. The locks and atomics of the same layer come with this
// header.
//
//   const TThreadKindScope kind(KFile);        // this thread is a file thread for the scope
//   if (IsCurrentThreadOfKind(KAudio)) ...      // true on audio and calculation threads
//
// The kind lives in thread-local storage: every function acts on the calling thread only and is
// safe on any thread. The kind table is constant. The kind values: core/design.md.
#pragma once

#include <cstdint>
#include <string>

#include "core/atomic.h"
#include "core/criticalsection.h"

namespace kestrix {

inline constexpr int32_t KInvalidThread = 0x8000;
inline constexpr int32_t KAudio = 0x10100;
inline constexpr int32_t KFile = 0x20200;
inline constexpr int32_t KMidiIn = 0x40300;
inline constexpr int32_t KMidiOut = 0x80400;
inline constexpr int32_t KGui = 0x100500;
inline constexpr int32_t KAudioIdle = 0x200600;
inline constexpr int32_t KAudioCalc = 0x400700;
inline constexpr int32_t KRealtimeIpc = 0x800800;
inline constexpr int32_t KOther = 0x1000900;

// The kind number of a value (bits 8-15).
constexpr int32_t ThreadKindNumber(int32_t value) {
  return (value >> 8) & 0xFF;
}
// The instance of a value (bits 0-7).
constexpr int32_t ThreadKindInstance(int32_t value) {
  return value & 0xFF;
}

// The calling thread's kind value; KGui when none is set.
int32_t GetCurrentThreadKind();
// The name of the calling thread's kind ("KGui" when none is set).
const char* GetCurrentThreadKindName();
// The name of a kind number ("KAudio" for 1); "KInvalidThread" for a number outside the table.
const char* GetThreadKindName(int32_t number);
// The category of a kind number: 0 real-time audio threads (KAudio, KAudioIdle, KAudioCalc), 1 the
// other named kinds, 2 KInvalidThread, KOther and numbers outside the table.
int32_t GetThreadKindCategory(int32_t number);

// True when the calling thread has every kind bit of the value (the instance is ignored); false
// on a thread without a kind and for a value without kind bits.
bool IsCurrentThreadOfKind(int32_t value);
// True when the calling thread's value equals the argument exactly (bits, number, instance).
bool IsCurrentThreadKind(int32_t value);
// True when the calling thread's kind number (0 when unset) has the category of the argument's.
bool IsSameThreadCategory(int32_t value);
// True when the calling thread has no kind.
bool IsThreadKindUnset();

// Sets the calling thread's kind value.
void SetCurrentThreadKind(int32_t value);
// Removes the calling thread's kind.
void ClearCurrentThreadKind();
// Makes the calling thread the main (KGui) thread and remembers that this was done.
void SetMainThreadKind();
// True once SetMainThreadKind has run on any thread.
bool IsMainThreadKindSet();

// The text form of a kind value: its kind name and instance, "KAudioCalc(Instance 3)".
std::string ThreadKindText(int32_t value);

// Sets the calling thread's kind for the scope; the thread has no kind afterwards.
class TThreadKindScope {
public:
  explicit TThreadKindScope(int32_t value) { SetCurrentThreadKind(value); }
  ~TThreadKindScope() { ClearCurrentThreadKind(); }
  TThreadKindScope(const TThreadKindScope&) = delete;
  TThreadKindScope& operator=(const TThreadKindScope&) = delete;
};

// Switches the calling thread to another kind for the scope and back to the given kind afterwards
// (the engine runs a GUI thread as KAudioIdle, or an idle thread as KAudio, this way).
class TThreadKindSwitch {
public:
  TThreadKindSwitch(int32_t restoreValue, int32_t newValue) : mRestore(restoreValue) {
    SetCurrentThreadKind(newValue);
  }
  ~TThreadKindSwitch() { SetCurrentThreadKind(mRestore); }
  TThreadKindSwitch(const TThreadKindSwitch&) = delete;
  TThreadKindSwitch& operator=(const TThreadKindSwitch&) = delete;

private:
  int32_t mRestore;
};

// Gives a thread without a kind the kind KOther for the scope; a thread with a kind keeps it.
class TThreadKindDefaultScope {
public:
  TThreadKindDefaultScope() : mSet(IsThreadKindUnset()) {
    if (mSet)
      SetCurrentThreadKind(KOther);
  }
  ~TThreadKindDefaultScope() {
    if (mSet)
      ClearCurrentThreadKind();
  }
  TThreadKindDefaultScope(const TThreadKindDefaultScope&) = delete;
  TThreadKindDefaultScope& operator=(const TThreadKindDefaultScope&) = delete;

private:
  bool mSet;
};

// Removes the calling thread's kind for the scope and sets the given value afterwards.
class TThreadKindClearScope {
public:
  explicit TThreadKindClearScope(int32_t restoreValue) : mRestore(restoreValue) {
    ClearCurrentThreadKind();
  }
  ~TThreadKindClearScope() { SetCurrentThreadKind(mRestore); }
  TThreadKindClearScope(const TThreadKindClearScope&) = delete;
  TThreadKindClearScope& operator=(const TThreadKindClearScope&) = delete;

private:
  int32_t mRestore;
};

} // namespace kestrix
