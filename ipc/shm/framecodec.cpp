// The frame encoder and decoders of the shared-memory channel (see framecodec.h).

#include "ipc/shm/framecodec.h"

#include <algorithm>
#include <cstring>

#include "platform/ostext.h"

namespace kestrix {

namespace {

static_assert(TShmFrameEncoder::KMinimumRoom >= 3 * KShmTextPiece + 16);

// The bytes the processor brings into its cache at a time.
constexpr size_t KCacheLineBytes = 64;

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Asks the processor to bring `count` units at `units` into its cache while it goes on.
void FetchAhead(const char16_t* units, size_t count) {
  const char* const bytes = reinterpret_cast<const char*>(units);
  for (size_t at = 0; at < count * sizeof(char16_t); at += KCacheLineBytes) {
    __builtin_prefetch(bytes + at);
  }
}

// The first `count` bytes without a UTF-8 sequence that the end cuts: a lead byte among the last
// three whose sequence may go on beyond them is left for later. Decoding stops before a lead byte
// in any case (a lead byte never belongs to the sequence before it), so what is decoded now and
// what is decoded later give the units that decoding them together gives.
size_t WholeSequences(const uint8_t* bytes, size_t count) {
  for (size_t back = 1; back <= std::min<size_t>(count, 3); ++back) {
    const uint8_t byte = bytes[count - back];
    if ((byte & 0xC0) != 0x80) {
      return byte >= 0xC0 ? count - back : count;
    }
  }
  return count;
}

} // namespace

TShmTextSize MeasureShmText(const TString& text) {
  const char16_t* const units = text.Data();
  const size_t count = static_cast<size_t>(std::max(text.Length(), 0));
  size_t measured = 0;
  size_t bytes = 0;
  while (measured < count) {
    size_t end = std::min<size_t>(count, measured + KShmTextPiece);
    if (end < count && IsHighSurrogate(units[end - 1]) && IsLowSurrogate(units[end])) {
      ++end;
    }
    FetchAhead(units + end, std::min<size_t>(count - end, KShmTextPiece));
    const platform::Utf8Extent extent =
        platform::Utf8ExtentToZero(units + measured, end - measured);
    bytes += extent.bytes;
    if (extent.units < end - measured) {
      // The text ends at its first 0 unit.
      measured += extent.units;
      break;
    }
    measured = end;
  }
  return TShmTextSize{static_cast<uint32_t>(measured), static_cast<uint32_t>(bytes)};
}

// --- TShmFrameEncoder ------------------------------------------------------------------------

void TShmFrameEncoder::Start(const TShmQueuedMessage& message) {
  mMessage = &message;
  mPart = KHeader;
  mDone = 0;
}

size_t TShmFrameEncoder::EncodeText(const char16_t* text, uint32_t units, uint8_t* out,
                                    size_t room) {
  uint32_t count = std::min({KShmTextPiece, units - mDone, static_cast<uint32_t>(room / 3)});
  if (count > 0 && mDone + count < units && IsHighSurrogate(text[mDone + count - 1])) {
    // A pair stays in one piece, so that it is encoded as one character.
    --count;
  }
  const size_t written = platform::EncodeUtf8(text + mDone, count, reinterpret_cast<char*>(out));
  mDone += count;
  return written;
}

size_t TShmFrameEncoder::Fill(uint8_t* out, size_t room) {
  size_t written = 0;
  while (mPart != KDone) {
    uint8_t* const at = out + written;
    const size_t left = room - written;
    if (mPart == KHeader || mPart == KPayloadLength) {
      const size_t length = mPart == KHeader ? sizeof(TShmMessageHeader) : 4;
      if (left < length) {
        break;
      }
      if (mPart == KHeader) {
        StoreShmWord(at, KShmMessageMagic);
        StoreShmWord(at + 4, mMessage->size - 8);
        StoreShmWord(at + 8, static_cast<uint32_t>(mMessage->sequence));
        StoreShmWord(at + 12, mMessage->typeSize.bytes);
      } else {
        StoreShmWord(at, mMessage->payloadSize.bytes);
      }
      written += length;
      mPart = mPart == KHeader ? KType : KPayload;
      continue;
    }
    const bool type = mPart == KType;
    const TShmTextSize size = type ? mMessage->typeSize : mMessage->payloadSize;
    if (mDone == size.units) {
      mPart = type ? KPayloadLength : KDone;
      mDone = 0;
      continue;
    }
    const TString& text = type ? mMessage->eventType : mMessage->payload;
    const size_t encoded = EncodeText(text.Data(), size.units, at, left);
    if (encoded == 0) {
      break;
    }
    written += encoded;
  }
  return written;
}

// --- TShmTextDecoder ------------------------------------------------------------------------

void TShmTextDecoder::Start(uint32_t length) {
  mText = TString();
  mUnits = nullptr;
  mCapacity = 0;
  mWritten = 0;
  mLength = length;
  mMissing = length;
  mEnded = false;
}

void TShmTextDecoder::Reserve(size_t more) {
  const size_t needed = mWritten + more;
  if (needed <= mCapacity) {
    return;
  }
  // At most one unit per byte; room for the whole text up to the reserve, then doubling.
  const size_t reserve = std::min<size_t>(mLength, KShmTextReserve / sizeof(char16_t));
  const size_t capacity = std::min<size_t>(mLength, std::max({needed, 2 * mCapacity, reserve}));
  TString larger;
  char16_t* const units = larger.PrepareChars(static_cast<int32_t>(capacity + 1));
  if (mWritten > 0) {
    std::memcpy(units, mUnits, mWritten * sizeof(char16_t));
  }
  mText = std::move(larger);
  mUnits = units;
  mCapacity = capacity;
}

size_t TShmTextDecoder::Take(const uint8_t* bytes, size_t count) {
  count = std::min<size_t>(count, mMissing);
  if (mEnded) {
    // The text ended at a 0 byte: the rest of its bytes are skipped.
    mMissing -= static_cast<uint32_t>(count);
    return count;
  }
  const void* const zero = std::memchr(bytes, 0, count);
  const size_t usable =
      zero == nullptr ? count : static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes);
  const bool last = zero != nullptr || usable == mMissing;
  const size_t decoded = last ? usable : WholeSequences(bytes, usable);
  if (decoded > 0) {
    Reserve(decoded);
    mWritten +=
        platform::DecodeUtf8(reinterpret_cast<const char*>(bytes), decoded, mUnits + mWritten);
  }
  const size_t taken = zero == nullptr ? decoded : count;
  mEnded = zero != nullptr;
  mMissing -= static_cast<uint32_t>(taken);
  return taken;
}

TString TShmTextDecoder::Finish() {
  TString text = std::move(mText);
  if (mWritten == 0) {
    text = TString();
  } else {
    // Fewer units than room (text beyond ASCII, or a 0 byte): the string is cut to its length.
    mUnits[mWritten] = 0;
    text.RemoveBytes(static_cast<int32_t>((mCapacity - mWritten) * sizeof(char16_t)),
                     static_cast<int32_t>((mWritten + 1) * sizeof(char16_t)));
  }
  Start(0);
  return text;
}

// --- TShmFrameDecoder -----------------------------------------------------------------------

void TShmFrameDecoder::Start(uint32_t length) {
  mMessage = TShmQueuedMessage();
  mMessage.size = length + 8;
  mPart = KSequence;
  mLength = length;
  mMissing = length;
  mTypeLength = 0;
  mInProgress = true;
}

void TShmFrameDecoder::Reset() {
  mMessage = TShmQueuedMessage();
  mText.Start(0);
  mLength = 0;
  mMissing = 0;
  mInProgress = false;
}

bool TShmFrameDecoder::TakeWord(const uint8_t* bytes, size_t count, uint32_t& word) {
  if (count < 4) {
    return false;
  }
  word = ReadShmWord(bytes);
  return true;
}

void TShmFrameDecoder::Enter(TPart part, bool fits) {
  if (!fits) {
    mMessage.wellFormed = false;
    mPart = KRest;
    return;
  }
  mPart = part;
}

size_t TShmFrameDecoder::Take(const uint8_t* bytes, size_t count) {
  size_t taken = 0;
  while (mMissing > 0 && taken < count) {
    const uint8_t* const at = bytes + taken;
    const size_t left = std::min<size_t>(count - taken, mMissing);
    size_t step = 4;
    uint32_t word = 0;
    switch (mPart) {
    case KSequence:
      if (!TakeWord(at, left, word)) {
        return taken;
      }
      mMessage.sequence = static_cast<int32_t>(word);
      mPart = KTypeLength;
      break;
    case KTypeLength:
      if (!TakeWord(at, left, word)) {
        return taken;
      }
      mTypeLength = word;
      mText.Start(word);
      Enter(KType, 12 + uint64_t{word} <= mLength);
      break;
    case KPayloadLength:
      if (!TakeWord(at, left, word)) {
        return taken;
      }
      mText.Start(word);
      Enter(KPayload, 12 + uint64_t{mTypeLength} + word <= mLength);
      break;
    case KType:
    case KPayload:
      step = mText.Take(at, left);
      if (mText.Missing() > 0 && step < left) {
        // A cut sequence waits for the rest of its bytes.
        mMissing -= static_cast<uint32_t>(step);
        return taken + step;
      }
      break;
    case KRest:
      step = left;
      break;
    }
    taken += step;
    mMissing -= static_cast<uint32_t>(step);
    FinishText();
  }
  FinishText();
  return taken;
}

void TShmFrameDecoder::FinishText() {
  if ((mPart != KType && mPart != KPayload) || mText.Missing() > 0) {
    return;
  }
  if (mPart == KType) {
    mMessage.eventType = mText.Finish();
    mPart = KPayloadLength;
    return;
  }
  mMessage.payload = mText.Finish();
  mPart = KRest;
}

TShmQueuedMessage TShmFrameDecoder::Finish() {
  mInProgress = false;
  return std::move(mMessage);
}

} // namespace kestrix
