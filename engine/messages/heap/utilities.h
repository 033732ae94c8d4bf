// Helpers the engine's parts share: lists of callback pairs kept in engine object memory, running
// a list of callbacks, and printing an engine pointer that may be null.
//
//   void* list = MakeCallbackPairList(4);
//   AppendCallbackPair(list, cell, &Notify);
//   TerminateCallbackPairList(list);
//   RunCallbackPairList(list, first, second);   // Notify(target, first, second)
//   ReleaseCallbackPairList(list);
//
// Thread-safety: the functions act on their arguments only; a list belongs to one thread at a
// time.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "core/callback.h"
#include "engine/messages/heap/object.h"

namespace kestrix {

// What a pair's value is called as: with the fourth word of the object its handle cell holds.
using TCallbackPairFunction = void (*)(void* target, void* first, void* second);

// An OBuffer of 16 n + 20 bytes: an int32 count, then pairs {handle cell, function}; a pair with
// a null cell ends the list. The list is a record of the shared area (OBuffer memory), so its
// pairs keep this fixed layout of raw words rather than holding `TCallback` values.
void* MakeCallbackPairList(int32_t capacity);
// Appends a pair; returns the new count (the capacity is the caller's to keep).
int32_t AppendCallbackPair(void* list, OHandle* cell, TCallbackPairFunction function);
// Writes the null pair after the last one.
void TerminateCallbackPairList(void* list);
void ReleaseCallbackPairList(void* list);
// Calls every pair's function up to the null pair.
void RunCallbackPairList(const void* list, void* first, void* second);
int32_t CallbackPairCount(const void* list);

// Calls every callback in order.
void RunCallbacks(const std::vector<TCallback<void()>>& callbacks);

// Writes the pointer, or "KInvalid" for null.
void PrintEnginePointer(std::ostream& stream, const void* pointer);

} // namespace kestrix
