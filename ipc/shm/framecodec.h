// The frames of the shared-memory channel: the encoder that writes a message's ring form a piece
// at a time, and the decoders that read a message's body as its bytes arrive (see design.md in
// this folder). Internal to ipc. Each object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/shm/format.h"

namespace kestrix {

// The units of text encoded, or counted, at a time: the stage a piece goes into stays small, and
// the count fetches the next piece into the cache while it counts one.
inline constexpr uint32_t KShmTextPiece = 4096;

// The size of the units of `text` up to its first 0 unit and of their UTF-8 form, as the encoder
// writes them. Counted a piece at a time with the next piece fetched ahead (a pair never split
// between pieces): a long text is seldom in the cache when it is sent, and a count that waits for
// each line in turn takes longer than the lines take to come. The count leaves the text in the
// cache for the encoder that follows it.
TShmTextSize MeasureShmText(const TString& text);

// Writes the ring form of one message a piece at a time: the header, the event type, L2 and the
// payload, the texts encoded straight from the message's strings (a pair never split between
// pieces). The message stays where the caller keeps it until the encoder is done. One thread at a
// time.
class TShmFrameEncoder {
public:
  // The room that Fill needs to make progress: a header, or a piece of text at three bytes a unit.
  static constexpr size_t KMinimumRoom = 3 * 4096 + 16;

  // Starts the message; its sizes must be those of its texts.
  void Start(const TShmQueuedMessage& message);
  // Writes the next bytes of the form into `out` (room for `room` >= KMinimumRoom bytes); the
  // count written, 0 once the whole form was written.
  size_t Fill(uint8_t* out, size_t room);
  bool IsDone() const { return mPart == KDone; }

private:
  enum TPart { KHeader, KType, KPayloadLength, KPayload, KDone };
  // Encodes units of `text` from mDone on into `out`; the bytes written.
  size_t EncodeText(const char16_t* text, uint32_t units, uint8_t* out, size_t room);

  const TShmQueuedMessage* mMessage = nullptr;
  TPart mPart = KDone;
  uint32_t mDone = 0;
};

// Reads one text of a message from the bytes of its body as they arrive and decodes them into a
// string of its own: the text ends at its first 0 byte, and a sequence cut at the end of the bytes
// at hand waits for the rest (its bytes are not taken). The result is the text that decoding all
// its bytes at once gives. One thread at a time.
//
// Where the units go. A text has at most one unit per byte, and only ASCII text has exactly one,
// so the units are decoded straight into a string with room for one per byte; once their number is
// known, a string with room to spare is cut to its length where it lies (the allocator gives the
// rest back without copying the units).
class TShmTextDecoder {
public:
  // Starts a text of `length` bytes; room for its units is made as they arrive, at most
  // KShmTextReserve bytes up front.
  void Start(uint32_t length);
  // Decodes from `bytes` (at most what the text lacks); the count taken, fewer than given only
  // when a cut sequence waits for the rest.
  size_t Take(const uint8_t* bytes, size_t count);
  // The bytes the text still lacks.
  uint32_t Missing() const { return mMissing; }
  // The text, once it lacks nothing.
  TString Finish();

private:
  // Makes room for `more` units beyond those written.
  void Reserve(size_t more);

  TString mText;
  char16_t* mUnits = nullptr;
  size_t mCapacity = 0;
  size_t mWritten = 0;
  uint32_t mLength = 0;
  uint32_t mMissing = 0;
  bool mEnded = false;
};

// Reads the body of one message as it arrives: the sequence number, L1, the event type, L2, the
// payload, then whatever the body holds beyond them. Lengths that do not fit the body make the
// message malformed; its remaining bytes are skipped. One thread at a time.
class TShmFrameDecoder {
public:
  // Starts a body of `length` bytes (its header of 8 was read).
  void Start(uint32_t length);
  bool InProgress() const { return mInProgress; }
  // Takes bytes of the body; the count taken, fewer than given only when the body ends, or when
  // a word or a cut sequence waits for the rest.
  size_t Take(const uint8_t* bytes, size_t count);
  // Whether the whole body was taken.
  bool IsComplete() const { return mInProgress && mMissing == 0; }
  // The message of the complete body; the decoder is idle again.
  TShmQueuedMessage Finish();
  // The body bytes taken so far.
  uint32_t Taken() const { return mLength - mMissing; }
  // Drops the body in progress.
  void Reset();

private:
  enum TPart { KSequence, KTypeLength, KType, KPayloadLength, KPayload, KRest };
  // Takes one of the words; false when fewer than 4 bytes are at hand.
  bool TakeWord(const uint8_t* bytes, size_t count, uint32_t& word);
  // Goes on with `part`, or skips the rest of a malformed body.
  void Enter(TPart part, bool fits);
  // Once the text in progress lacks nothing, stores it and goes on with the next part.
  void FinishText();

  TShmQueuedMessage mMessage;
  TShmTextDecoder mText;
  TPart mPart = KSequence;
  uint32_t mLength = 0;
  uint32_t mMissing = 0;
  uint32_t mTypeLength = 0;
  bool mInProgress = false;
};

} // namespace kestrix
