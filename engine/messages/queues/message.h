// Thread messages: typed records that one engine thread kind sends to another through the queue
// pool (engine/messages/queues/queuepool.h; the senders that reserve a message in a queue and
// commit it are in senders.h).
//
// A body is {uint16 type index; uint16 cursor; the fields at the registry's offsets}. Its
// positional writes append at the cursor and its reads read at it; they are private to the
// layout of the messages declared once as structs (engine/messages/queues/declaredmessage.h),
// whose writer and reader make them in the declared order, so no caller can name a field out of
// place:
//
//   OSendMessage(OSetLoopStartCommand{.engine = &engine, .start = 16}, KGui, KAudio, 0);
//   // what it does: OSendThreadMessage message(OMessageIdOf<OSetLoopStartCommand>(), KGui,
//   // KAudio, 0); message.Body()->WritePointer(&engine).WriteDouble(16); message.Send();
//
// Every access is checked against the type's declaration, the table of fields this process
// declared it with (a copy of the registry's record for a type it only receives, taken once),
// found for the cursor in one look-up, since bodies come from
// shared memory: one that runs past the body size, or whose kind differs from the declared type
// of the field at the cursor (an Int32 written or read where a Float is declared, an Int64 where
// a Handle is), is logged once on "Internal Error" (later ones counted) and throws the engine
// exception, so that the queue releases the message; on the scratch body, whose type may be
// unknown, writes past its room are dropped. Functions travel as entry-point numbers
// (engine/messages/queues/entrypoints.h), never as addresses. When nothing can be reserved (a full
// queue, an undeclared type, no area), the sender writes into the calling thread's scratch body
// and Send does nothing.
//
// Thread-safety: a body or holder belongs to one thread at a time; message-id records may
// be resolved on any thread (two threads may both store the same index).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/memory/liveobjects.h"
#include "engine/messages/queues/entrypoints.h"

namespace kestrix {

struct OHandle;

namespace message_detail {
template <class V> struct TValue;
} // namespace message_detail

struct OMessageBody {
  uint16_t type;
  uint16_t cursor;

  char* Data() { return reinterpret_cast<char*>(this) + 4; }
  const char* Data() const { return reinterpret_cast<const char*>(this) + 4; }

  OMessageBody& ResetCursor() {
    cursor = 0;
    return *this;
  }
  // The body size of the body's type (-1 when the type is unknown).
  int32_t BodySize() const;
  // Copies the other body's data (same type; the registry's size); the cursor becomes that size.
  void CopyDataFrom(const OMessageBody& other);
  // Whether this is the calling thread's scratch body.
  bool IsScratch() const;

  // The calling thread's scratch body, set to a type with its cursor at 0.
  static OMessageBody* SScratch(int32_t type);

private:
  // The positional accesses, for the declared-message layout alone (declaredmessage.h), which
  // makes them in each declaration's order.
  template <class V> friend struct message_detail::TValue;
  friend bool ReadLivePointer(OMessageBody& body, OLiveObjects::EKind kind, void*& object);

  OMessageBody& WriteBool(bool value);
  OMessageBody& WriteInt8(uint8_t value);
  OMessageBody& WriteInt32(int32_t value);
  OMessageBody& WriteInt64(int64_t value);
  OMessageBody& WriteFloat(float value);
  OMessageBody& WriteDouble(double value);
  OMessageBody& WriteValue64(uint64_t value);
  OMessageBody& WritePointer(const void* pointer);
  OMessageBody& WriteHandle(const OHandle* cell);
  // The 4 bytes at `value`.
  OMessageBody& WriteValue32From(const void* value);
  // A function field: the entry-point number of a function registered for its type
  // (OEntryPoint); an unregistered one is written as a number no receiver accepts (logged once).
  template <typename Function> OMessageBody& WriteFunction(Function function) {
    return WriteEntryPoint(reinterpret_cast<const void*>(function),
                           OEntryPoints::SPurpose<Function>());
  }
  // A text field of count n: the n units as they are.
  OMessageBody& WriteUnits(const char16_t* units, int32_t n);

  // A non-zero byte reads as true.
  bool ReadBool();
  uint8_t ReadInt8();
  int32_t ReadInt32();
  int64_t ReadInt64();
  float ReadFloat();
  double ReadDouble();
  uint64_t ReadValue64();
  void* ReadPointer();
  // A function field: true with the function (null stays null) when the field names one that
  // this process registered for that function type (OEntryPoint); false with null, logged once
  // on "Internal Error", otherwise.
  template <typename Function> [[nodiscard]] bool ReadFunction(Function& function) {
    const void* address = nullptr;
    const bool known = ReadEntryPoint(OEntryPoints::SPurpose<Function>(), address);
    function = reinterpret_cast<Function>(const_cast<void*>(address));
    return known;
  }
  OHandle* ReadHandle();
  uint32_t ReadValue32();
  // Copies the n units of a text field of count n.
  void ReadUnits(char16_t* units, int32_t n);

  // The field of `bytes` at the cursor for an access of the declared types in `kinds` (a mask of
  // bit 1 << field type), the cursor moved past it.
  char* Field(int32_t bytes, uint32_t kinds);
  const char* FieldToRead(int32_t bytes, uint32_t kinds);
  // Throws (after a line logged once) unless the declared type of the field at the cursor is one
  // of `kinds`.
  void CheckKind(int32_t declared, uint32_t kinds, const char* access);
  OMessageBody& WriteEntryPoint(const void* function, const void* purpose);
  [[nodiscard]] bool ReadEntryPoint(const void* purpose, const void*& function);
};

// Names a message type in code: the index is looked up in the registry on first use (no lock)
// and kept until the area changes; an unknown name stays -1 and is looked up again next time.
class OMessageId {
public:
  constexpr explicit OMessageId(const char* name) : mName(name) {}
  OMessageId(const OMessageId&) = delete;
  OMessageId& operator=(const OMessageId&) = delete;

  // The type index, or -1.
  int32_t Resolve();
  const char* Name() const { return mName; }
  // The body size of the type; -1 when unknown.
  int32_t BodySize();

private:
  const char* mName;
  // The generation of the area (high half) and the index + 1 (low half); 0 when unresolved.
  std::atomic<uint64_t> mResolved{0};
};

// A message holder that owns a body.
class OMessageAllocator {
public:
  OMessageAllocator() = default;
  OMessageAllocator(const OMessageAllocator&) = delete;
  OMessageAllocator& operator=(const OMessageAllocator&) = delete;
  virtual ~OMessageAllocator() = default;

  // Sets the cursor to 0 so that the fields can be read from the start.
  virtual void Rewind();
  OMessageBody* Body() const { return mBody; }

protected:
  OMessageBody* mBody = nullptr;
};

// The reallocator of message bodies: n > 0 resizes the C heap block (the process ends when that
// fails), n <= 0 frees it and clears the pointer.
class TReallocReallocator {
public:
  virtual ~TReallocReallocator() = default;
  virtual void Reallocate(void*& body, int32_t n);
};

// A body in memory of its own, from a reallocator (the heap's by default).
class OMessageWrapper : public OMessageAllocator {
public:
  // A new body of the record's type, cursor 0; no body when the type is unknown.
  OMessageWrapper(TReallocReallocator& reallocator, OMessageId& id);
  // A copy of a foreign body: its type word read once, the size of that type copied.
  OMessageWrapper(TReallocReallocator& reallocator, const OMessageBody& body);
  ~OMessageWrapper() override;

  // The heap reallocator.
  static TReallocReallocator& SDefaultReallocator();

private:
  TReallocReallocator& mReallocator;
};

class OLocalMessage : public OMessageWrapper {
public:
  using OMessageWrapper::OMessageWrapper;
};

class OLocalThreadMessage : public OLocalMessage {
public:
  using OLocalMessage::OLocalMessage;
};

} // namespace kestrix
