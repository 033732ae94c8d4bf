// Text conversions, audio buffer operations and callback pair lists.
#include "engine/messages/utilities.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "engine/memory/elementchain.h"
#include "engine/messages/object.h"
#include "platform/ostext.h"

namespace kestrix {
namespace {

// --- Text ---

bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The units of the character at units[i]: 2 for a surrogate pair, else 1.
int32_t CharacterUnits(const char16_t* units, int32_t i) {
  // Reading units[i + 1] stays inside a zero-terminated text: it happens only when units[i] is a
  // high surrogate, so the next unit is at worst the terminator.
  return IsHighSurrogate(units[i]) && IsLowSurrogate(units[i + 1]) ? 2 : 1;
}

int32_t UnitLength(const char16_t* units) {
  int32_t n = 0;
  while (units[n])
    ++n;
  return n;
}

// --- Audio buffers ---

constexpr int32_t KMaximumChannels = 0xFFFF;

// The silent buffer: one channel whose ring is itself, with room for the samples of the largest
// frame count of a buffer (2048). Made at compile time, so that comparing with it costs nothing.
struct alignas(16) TSilentBuffer {
  TAudioBuffer channel;
  float room[2048];
};
static_assert(sizeof(TSilentBuffer) >= offsetof(TAudioBuffer, samples) + 2048 * sizeof(float));
// The initialiser leaves channelCount at 0, so MixAudioBuffers skips this buffer as an input,
// while next points at itself so that a walk around the ring still works.
constinit TSilentBuffer gSilent = {{0, 0, 0, &gSilent.channel, {0.0f}}, {}};

// Rounds up to a multiple of 4: 5 gives (5 + 3) & ~3 = 8, while 8 stays 8 and 0 stays 0.
constexpr int32_t RoundedFrames(int32_t frames) {
  return (frames + 3) & ~3;
}

// A pool element starts KBufferOffset bytes before the buffer it carries. ElementOfBuffer is the
// exact inverse, and the pool must be given the element's address, not the buffer's.
template <typename Buffer> Buffer* BufferOfElement(void* element) {
  return reinterpret_cast<Buffer*>(static_cast<char*>(element) +
                                   OAudioBufferAllocator::KBufferOffset);
}

template <typename Buffer> TLockFreeNode* ElementOfBuffer(Buffer* buffer) {
  return reinterpret_cast<TLockFreeNode*>(reinterpret_cast<char*>(buffer) -
                                          OAudioBufferAllocator::KBufferOffset);
}

template <typename Buffer> auto* Samples(Buffer* channel) {
  return &channel->samples[0];
}

// Clears the samples between the frame count and the next multiple of 4: with 5 frames, samples 5,
// 6 and 7. The channel must have room for the rounded count.
template <typename Buffer> void ZeroPadding(Buffer* channel, int32_t frames) {
  for (int32_t i = frames; i < RoundedFrames(frames); ++i)
    Samples(channel)[i] = 0;
}

// Gives the channels of a ring back to the pool as one chain.
template <typename Buffer> void FreeRing(OAudioTimeAllocatorBase& pool, Buffer* first) {
  if (first->next == first || !first->next)
    return pool.Free(ElementOfBuffer(first));
  TElementChain chain;
  Buffer* channel = first;
  do {
    // The ring link is read before the element joins the chain, because from then on its memory
    // serves as a chain node. The walk ends back at the first channel or at a null link.
    Buffer* const next = channel->next;
    chain.Append(ElementOfBuffer(channel));
    channel = next;
  } while (channel && channel != first);
  pool.FreeChain(chain.first, chain.last, chain.count);
}

// Takes n channels from the pool and links them into a ring behind `last` (which closes onto
// `first`); false when the pool ran dry, with the channels taken so far given back.
template <typename Buffer>
bool AddChannels(OAudioTimeAllocatorBase& pool, Buffer* first, Buffer*& last, int32_t n,
                 int32_t frames) {
  // All elements are taken before the ring is touched, so a pool that runs dry midway leaves the
  // caller's ring as it was. With n = 0 nothing is taken and the result is true.
  TElementChain taken;
  for (int32_t i = 0; i < n; ++i) {
    void* const element = pool.Allocate();
    if (!element) {
      pool.FreeChain(taken.first, taken.last, taken.count);
      return false;
    }
    taken.Append(static_cast<TLockFreeNode*>(element));
  }
  for (TLockFreeNode* element = taken.first; element;) {
    TLockFreeNode* const next = element->next;
    Buffer* const channel = BufferOfElement<Buffer>(element);
    ZeroPadding(channel, frames);
    // Each new channel points at `first` as soon as it is linked, so the ring is closed after
    // every step. Only the padding was cleared; the samples before it are left for the caller to
    // fill.
    last->next = channel;
    channel->next = first;
    last = channel;
    element = next;
  }
  return true;
}

// Builds a ring of one head and channels - 1 further elements. The reference, channel and frame
// counts are set in the head alone, so the buffer must be passed around by its first channel.
template <typename Buffer>
Buffer* MakeBuffer(OAudioTimeAllocatorBase& pool, int32_t channels, int32_t frames) {
  void* const element = pool.Allocate();
  if (!element)
    return nullptr;
  Buffer* const first = BufferOfElement<Buffer>(element);
  first->next = first;
  ZeroPadding(first, frames);
  Buffer* last = first;
  if (!AddChannels(pool, first, last, channels - 1, frames)) {
    // AddChannels has already given back what it took, so only the head is left to free.
    pool.Free(element);
    return nullptr;
  }
  first->referenceCount = 1;
  first->channelCount = static_cast<uint16_t>(channels);
  first->frameCount = static_cast<int16_t>(frames);
  return first;
}

// Gives a float buffer's channels back to the current allocator's pool: a one-channel buffer, the
// most common, without making a chain.
[[gnu::always_inline]] inline void GiveChannelsBack(TAudioBuffer* buffer) {
  OAudioBufferAllocator* const allocator = OAudioBufferAllocator::SCurrent();
  if (!allocator)
    return;
  if (buffer->next == buffer)
    return allocator->FloatPool().Free(ElementOfBuffer(buffer));
  FreeRing(allocator->FloatPool(), buffer);
}

// The allocator is tested first because the frame limit is read from it. Zero frames are a valid
// shape, zero channels are not; the upper channel limit is the largest value the 16-bit
// channelCount holds.
bool IsValidShape(const OAudioBufferAllocator* allocator, int32_t channels, int32_t frames) {
  return allocator && channels >= 1 && channels <= KMaximumChannels && frames >= 0 &&
         frames <= allocator->Frames();
}

// Adds (or, for the first input, copies) an input into the sum, channel by channel around the
// input's ring.
void AddInto(TAudioBuffer64* sum, const TAudioBuffer* input, int32_t frames, bool copy) {
  // An input with fewer channels than the sum is repeated, since its ring wraps: a one-channel
  // input goes into every channel, and a two-channel input feeds a three-channel sum with its
  // channels 0, 1, 0.
  const TAudioBuffer* source = input;
  TAudioBuffer64* target = sum;
  for (int32_t c = 0; c < sum->channelCount; ++c) {
    const float* const from = Samples(source);
    double* const to = Samples(target);
    for (int32_t i = 0; i < frames; ++i)
      to[i] = (copy ? 0.0 : to[i]) + double{from[i]};
    source = source->next;
    target = target->next;
  }
}

void ReleaseInputs(TAudioBuffer* const* buffers, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    ReleaseAudioBuffer(buffers[i]);
}

// --- Callback pair lists ---

constexpr size_t KPairBytes = 16;
constexpr size_t KPairsOffset = 4;

// The list is a 4-byte count followed by 16-byte pairs, so pair 2 starts at 4 + 32 = 36. The
// pointers in it are therefore not on 8-byte boundaries, which is why they are read and written
// with memcpy.
char* PairAt(void* list, int32_t index) {
  return static_cast<char*>(list) + KPairsOffset + KPairBytes * static_cast<size_t>(index);
}

void WritePair(void* list, int32_t index, const void* cell, const void* function) {
  char* const pair = PairAt(list, index);
  std::memcpy(pair, &cell, sizeof cell);
  std::memcpy(pair + 8, &function, sizeof function);
}

} // namespace

// Returns the units written without the terminator. `capacity` does not count the terminator
// either, so the buffer needs capacity + 1 units; even at capacity 0 a terminator is written.
int32_t NarrowTextToUnits(const char* text, int32_t n, char16_t* units, int32_t capacity) {
  if (!units || capacity < 0)
    return 0;
  if (!text || n <= 0) {
    units[0] = 0;
    return 0;
  }
  // Each of the first capacity + 1 units comes from at most 3 bytes, so decoding that many bytes
  // (and a spare character) decides them; the rest of the text is never read.
  const size_t bytes = std::min(static_cast<size_t>(n), 3 * static_cast<size_t>(capacity) + 6);
  std::u16string decoded(bytes, u'\0');
  decoded.resize(platform::DecodeOsText(text, bytes, decoded.data()));
  int32_t count = static_cast<int32_t>(std::min(decoded.size(), static_cast<size_t>(capacity)));
  // A cut between the halves of a surrogate pair drops the first half too: at capacity 1, a text
  // that starts with a two-unit character gives an empty result.
  if (count > 0 && count < static_cast<int32_t>(decoded.size()) &&
      IsHighSurrogate(decoded[count - 1]) && IsLowSurrogate(decoded[count]))
    --count;
  std::copy_n(decoded.data(), count, units);
  units[count] = 0;
  return count;
}

int32_t NarrowTextToUnits(const char* text, char16_t* units, int32_t capacity) {
  return NarrowTextToUnits(text, text ? static_cast<int32_t>(std::strlen(text)) : 0, units,
                           capacity);
}

// Here `n` counts the terminator. Only whole characters are written: with n = 4, a one-byte
// character followed by a three-byte one stops after the first, since 1 + 3 > 3. Null units give
// an empty text.
int32_t UnitsToNarrowText(const char16_t* units, char* text, int32_t n) {
  if (!text || n <= 0)
    return 0;
  int32_t written = 0;
  for (int32_t i = 0; units && units[i];) {
    const int32_t step = CharacterUnits(units, i);
    char bytes[8];
    const auto size =
        static_cast<int32_t>(platform::EncodeOsText(units + i, static_cast<size_t>(step), bytes));
    if (written + size > n - 1)
      break;
    std::memcpy(text + written, bytes, static_cast<size_t>(size));
    written += size;
    i += step;
  }
  text[written] = 0;
  return written;
}

// Unlike the capacity of NarrowTextToUnits, `n` includes the terminator, so at most n - 1 units
// are copied. Null units leave an empty text.
void CopyUnits(const char16_t* units, char16_t* buffer, int32_t n) {
  if (!buffer || n <= 0)
    return;
  const int32_t count = units ? std::min(UnitLength(units), n - 1) : 0;
  std::copy_n(units, count, buffer);
  buffer[count] = 0;
}

// The terminator goes in after up to Capacity() units, so this relies on Data() having room for
// one unit more than that.
int32_t NarrowTextToString(const char* text, int32_t n, OStringBase& string) {
  return NarrowTextToUnits(text, n, string.Data(), string.Capacity());
}

int32_t NarrowTextToString(const char* text, OStringBase& string) {
  return NarrowTextToUnits(text, string.Data(), string.Capacity());
}

int32_t StringToNarrowText(const OStringBase& string, char* text, int32_t n) {
  return UnitsToNarrowText(string.Units(), text, n);
}

void CopyString(const OStringBase& string, char16_t* buffer, int32_t n) {
  CopyUnits(string.Units(), buffer, n);
}

TAudioBuffer* SilentAudioBuffer() {
  return &gSilent.channel;
}

TAudioBuffer* MakeAudioBuffer(int32_t channels, int32_t frames) {
  OAudioBufferAllocator* const allocator = OAudioBufferAllocator::SCurrent();
  if (!IsValidShape(allocator, channels, frames))
    return nullptr;
  return MakeBuffer<TAudioBuffer>(allocator->FloatPool(), channels, frames);
}

TAudioBuffer64* MakeAudioBuffer64(int32_t channels, int32_t frames) {
  OAudioBufferAllocator* const allocator = OAudioBufferAllocator::SCurrent();
  if (!IsValidShape(allocator, channels, frames))
    return nullptr;
  return MakeBuffer<TAudioBuffer64>(allocator->DoublePool(), channels, frames);
}

// Takes the buffer over: on success the same head comes back with the samples of its kept
// channels, and on failure its channels go back to the pool whatever its reference count, so the
// caller must not use it again. The silent buffer is refused and left alone.
TAudioBuffer* ResizeAudioBuffer(TAudioBuffer* buffer, int32_t channels, int32_t frames) {
  OAudioBufferAllocator* const allocator = OAudioBufferAllocator::SCurrent();
  if (!buffer || buffer == SilentAudioBuffer())
    return nullptr;
  if (!IsValidShape(allocator, channels, frames)) {
    ReleaseAudioBufferChannels(buffer);
    return nullptr;
  }
  OAudioTimeAllocatorBase& pool = allocator->FloatPool();
  TAudioBuffer* last = buffer;
  // Stops at the last channel that is kept: shrinking 5 channels to 2 takes one step, to channel
  // 1, and channels 2 to 4 become the surplus.
  for (int32_t c = 1; c < std::min<int32_t>(channels, buffer->channelCount); ++c)
    last = last->next;
  if (channels < buffer->channelCount) {
    TAudioBuffer* const surplus = last->next;
    last->next = buffer;
    TAudioBuffer* end = surplus;
    while (end->next != buffer)
      end = end->next;
    // The surplus is closed into a ring of its own, because FreeRing walks until it meets its
    // starting channel again; the kept ring was closed above.
    end->next = surplus;
    FreeRing(pool, surplus);
  } else if (!AddChannels(pool, buffer, last, channels - buffer->channelCount, frames)) {
    ReleaseAudioBufferChannels(buffer);
    return nullptr;
  }
  // Kept channels need this as well: going from 8 frames to 5 would otherwise leave old samples at
  // 5 to 7, where the padding must be zero.
  TAudioBuffer* channel = buffer;
  for (int32_t c = 0; c < channels; ++c, channel = channel->next)
    ZeroPadding(channel, frames);
  buffer->channelCount = static_cast<uint16_t>(channels);
  buffer->frameCount = static_cast<int16_t>(frames);
  return buffer;
}

// Sums in double precision and narrows once at the end. One reference of each input is released
// whether or not the mix succeeds, and the result is never null: the silent buffer stands in when
// there is nothing to mix or no room.
TAudioBuffer* MixAudioBuffers(TAudioBuffer* const* buffers, int32_t count, int32_t frames) {
  if (!buffers || count <= 0)
    return SilentAudioBuffer();
  int32_t channels = 0;
  for (int32_t i = 0; i < count; ++i)
    channels = std::max<int32_t>(channels, buffers[i] ? buffers[i]->channelCount : 0);
  TAudioBuffer64* const sum = channels > 0 ? MakeAudioBuffer64(channels, frames) : nullptr;
  if (!sum) {
    ReleaseInputs(buffers, count);
    return SilentAudioBuffer();
  }
  bool first = true;
  for (int32_t i = 0; i < count; ++i) {
    if (!buffers[i] || buffers[i]->channelCount == 0)
      continue;
    // The sum comes from the pool with its samples not cleared, so the first input that has
    // channels overwrites them and the later ones add.
    AddInto(sum, buffers[i], frames, first);
    first = false;
  }
  TAudioBuffer* const result = ConvertAudioBuffer(sum, frames);
  ReleaseInputs(buffers, count);
  return result ? result : SilentAudioBuffer();
}

// Consumes the double buffer even when no float buffer could be made, so the caller must not
// release it afterwards.
TAudioBuffer* ConvertAudioBuffer(TAudioBuffer64* buffer, int32_t frames) {
  if (!buffer)
    return nullptr;
  TAudioBuffer* const result = MakeAudioBuffer(buffer->channelCount, frames);
  if (result) {
    const TAudioBuffer64* source = buffer;
    TAudioBuffer* target = result;
    for (int32_t c = 0; c < result->channelCount; ++c) {
      const double* const from = Samples(source);
      float* const to = Samples(target);
      for (int32_t i = 0; i < frames; ++i)
        to[i] = static_cast<float>(from[i]);
      source = source->next;
      target = target->next;
    }
  }
  ReleaseAudioBufferChannels(buffer);
  return result;
}

// Does not look at the reference count, so it is for a buffer that no one else holds;
// ReleaseAudioBuffer is the counted way.
void ReleaseAudioBufferChannels(TAudioBuffer* buffer) {
  if (buffer && buffer != SilentAudioBuffer())
    GiveChannelsBack(buffer);
}

void ReleaseAudioBufferChannels(TAudioBuffer64* buffer) {
  OAudioBufferAllocator* const allocator = OAudioBufferAllocator::SCurrent();
  if (!buffer || !allocator)
    return;
  FreeRing(allocator->DoublePool(), buffer);
}

void ReleaseAudioBuffer(TAudioBuffer* buffer) {
  if (!buffer || buffer == SilentAudioBuffer())
    return;
  // The last holder alone can see a count of 1 (no one else can add a reference), so it gives
  // the buffer back without a locked decrement.
  std::atomic_ref<int32_t> references(buffer->referenceCount);
  // If two holders both load 2, both decrement: one gets 2 back and leaves, the other gets 1 and
  // frees. The acquire load makes the earlier holders' writes visible before the memory is reused.
  if (references.load(std::memory_order_acquire) == 1 || references.fetch_sub(1) == 1)
    GiveChannelsBack(buffer);
}

TAudioBufferBatch::TAudioBufferBatch(int32_t channels, int32_t frames) : mFrames(frames) {
  if (channels <= 0)
    return;
  OAudioBufferAllocator* const allocator = OAudioBufferAllocator::SCurrent();
  // Checked for one channel, since only the allocator and the frame limit matter here: the
  // elements are taken singly, and their number is capped at KCapacity below.
  if (!IsValidShape(allocator, 1, frames))
    return;
  mPool = &allocator->FloatPool();
  mCount = mPool->AllocateMany(mElements, std::min(channels, KCapacity));
}

TAudioBufferBatch::~TAudioBufferBatch() {
  // Elements before mNext are no longer the batch's to free; just the rest go back.
  for (int32_t i = mNext; i < mCount; ++i)
    mPool->Free(mElements[i]);
}

void* MakeCallbackPairList(int32_t capacity) {
  // The 20 bytes are the 4-byte count and one extra pair for the terminator: capacity 3 takes 48 +
  // 20 = 68 bytes. A negative capacity counts as 0.
  const size_t bytes = KPairBytes * static_cast<size_t>(std::max(capacity, 0)) + 20;
  void* const list = OBuffer::SAllocate(bytes);
  std::memset(list, 0, bytes);
  return list;
}

// The caller keeps the number of pairs within the capacity the list was made with; the one extra
// place belongs to the terminator. Returns the new count.
int32_t AppendCallbackPair(void* list, OHandle* cell, TCallbackPairFunction function) {
  int32_t count = 0;
  std::memcpy(&count, list, sizeof count);
  WritePair(list, count, cell, reinterpret_cast<const void*>(function));
  ++count;
  std::memcpy(list, &count, sizeof count);
  return count;
}

void TerminateCallbackPairList(void* list) {
  // The null pair goes just behind the last one and is not counted. A later append would overwrite
  // it, so the list is terminated after its last append.
  WritePair(list, CallbackPairCount(list), nullptr, nullptr);
}

void ReleaseCallbackPairList(void* list) {
  if (list)
    OBuffer::SRelease(list);
}

// Runs up to the first null cell and does not consult the count, so the list must be terminated
// before it is run.
void RunCallbackPairList(const void* list, void* first, void* second) {
  if (!list)
    return;
  for (int32_t i = 0;; ++i) {
    const char* const pair = PairAt(const_cast<void*>(list), i);
    OHandle* cell = nullptr;
    TCallbackPairFunction function = nullptr;
    std::memcpy(&cell, pair, sizeof cell);
    if (!cell)
      return;
    std::memcpy(&function, pair + 8, sizeof function);
    // The object is looked up through its cell right before its call, so each function gets what
    // the handle refers to at that moment.
    void* const* const object = reinterpret_cast<void* const*>(OHandleObject::SRead(cell));
    function(object[3], first, second);
  }
}

int32_t CallbackPairCount(const void* list) {
  int32_t count = 0;
  std::memcpy(&count, list, sizeof count);
  return count;
}

// Runs them in list order on the caller's vector itself, so a callback must not add to or remove
// from that vector.
void RunCallbacks(const std::vector<TCallback<void()>>& callbacks) {
  for (const TCallback<void()>& callback : callbacks)
    callback();
}

void PrintEnginePointer(std::ostream& stream, const void* pointer) {
  if (!pointer) {
    stream << "KInvalid";
    return;
  }
  stream << pointer;
}

} // namespace kestrix
