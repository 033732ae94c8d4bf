// The typed stream: values by base-type id, count checks and the storable-value rules.
#include "documents/stream.h"

#include <cstring>

#include "core/exception.h"
#include "documents/documenttexts.h"
#include "environment/gzipfile.h"

namespace kestrix {

// Moves typed values between memory and a document and refuses those that cannot be right: values
// nested too deeply, counts the data cannot hold, texts and class ids that cannot be stored.
// SetDevice must come first, since it fixes the compressed size and expansion bound that the later
// count checks and error texts use. The same bounds give the memory budget of a reading, which a
// scope holds in one global record, while a save adds up its own estimate per thread to compare
// with that budget. Failed reads end in ThrowCorrupt, refused writes in ThrowNotStorable.
void AStream::TNestingScope::RaiseTooDeep() {
  --mStream.mNesting;
  mStream.ThrowCorrupt(TString("Values are nested too deeply"));
}

// The level is given back before the throw, so the stream's depth does not keep counting the
// refused value.
void AStream::TWriteNestingScope::RaiseTooDeep() {
  --mStream.mNesting;
  mStream.ThrowNotStorable(STooDeepText());
}

TString AStream::STooDeepText() {
  return TString("a value nested more than ") + TString::FromInt(KMaxNesting) + " levels deep";
}

namespace {

AStream::TGzipLimits& GzipLimits() {
  static AStream::TGzipLimits limits = AStream::KGzipLimits;
  return limits;
}

// "64 MiB", "1 GiB", else "N bytes".
TString SizeText(int64_t bytes) {
  constexpr int64_t KMiB = int64_t{1} << 20;
  constexpr int64_t KGiB = int64_t{1} << 30;
  if (bytes > 0 && bytes % KGiB == 0) {
    return TString::FromInt64(bytes / KGiB) + " GiB";
  }
  if (bytes > 0 && bytes % KMiB == 0) {
    return TString::FromInt64(bytes / KMiB) + " MiB";
  }
  return TString::FromInt64(bytes) + " bytes";
}

} // namespace

const AStream::TGzipLimits& AStream::SGzipLimits() {
  return GzipLimits();
}

// The limits are one static record for the whole process, not per thread. Scopes must end in
// reverse order of their start, because each puts back the limits it found.
AStream::TGzipLimitsScope::TGzipLimitsScope(const TGzipLimits& limits) : mPrevious(GzipLimits()) {
  GzipLimits() = limits;
}

AStream::TGzipLimitsScope::~TGzipLimitsScope() {
  GzipLimits() = mPrevious;
}

// The ceiling has the last word, even over the floor. With a floor of 64, a factor of 10 and a
// ceiling of 1000, 5 compressed bytes may expand to 64, 20 to 200 and 500 to 1000.
int64_t AStream::SGzipExpansionBound(int64_t compressedBytes) {
  const TGzipLimits& limits = SGzipLimits();
  return std::min(limits.ceiling, std::max(limits.floor, limits.factor * compressedBytes));
}

TString AStream::SGzipBoundText(int64_t compressedBytes) {
  const TGzipLimits& limits = SGzipLimits();
  const int64_t bound = SGzipExpansionBound(compressedBytes);
  const TString head = TString("its bound of ") + TString::FromInt64(bound) + " bytes (";
  // Names the rule that set the bound. The ceiling is blamed only when neither the floor nor the
  // product gives the same number; where floor and product agree, the floor is named.
  if (bound == limits.ceiling && bound != limits.floor &&
      bound != limits.factor * compressedBytes) {
    return head + "the " + SizeText(bound) + " that no gzip document may pass)";
  }
  if (bound == limits.floor) {
    return head + "the " + SizeText(bound) + " that any gzip document may expand to)";
  }
  return head + TString::FromInt64(limits.factor) + " times its compressed size of " +
         TString::FromInt64(compressedBytes) + " bytes)";
}

namespace detail {

constinit TDocumentBuildBudget gDocumentBuildBudget;

void RaiseDocumentBuildOverBudget() {
  TDocumentBuildBudget& budget = gDocumentBuildBudget;
  // Switched off before the message is built, so that work on the way out is no longer held to the
  // spent budget. The device stays set, which keeps a nested scope from starting a new budget
  // until the owning scope ends.
  budget.active = false;
  RaiseDocumentCorrupt(budget.device,
                       TString("Reading the document takes more memory than its budget of ") +
                           TString::FromInt64(budget.limit) + " bytes (" +
                           AStream::SBuildBudgetText(budget.device) + ")");
}

} // namespace detail

TDocumentBuildBudgetScope::TDocumentBuildBudgetScope(AStreamDevice* device) {
  detail::TDocumentBuildBudget& budget = detail::gDocumentBuildBudget;
  // Only the outermost scope sets the budget, and mSet lets only that one clear it, so a document
  // read inside another counts against the outer budget. The device is tested too because an
  // exceeded budget is already inactive while its scope still runs.
  if (budget.active || budget.device != nullptr) {
    return;
  }
  mSet = true;
  budget = detail::TDocumentBuildBudget{true, AStream::SBuildBudgetOf(device), 0, device};
}

TDocumentBuildBudgetScope::~TDocumentBuildBudgetScope() {
  if (mSet) {
    detail::gDocumentBuildBudget = detail::TDocumentBuildBudget{};
  }
}

// A null or plain device gets a bound of -1, which BytesBeforeExpansionBound passes on as "no
// bound".
void AStream::SetDevice(AStreamDevice* device) {
  mDevice = device;
  mGzipDevice = dynamic_cast<AZipFile*>(device) != nullptr;
  // The compressed size is asked once: on a gzip device it may take a look at the file.
  mCompressedBytes = mGzipDevice ? device->GetSize() : 0;
  mExpansionBound = mGzipDevice ? SGzipExpansionBound(mCompressedBytes) : -1;
}

int64_t AStream::SExpansionBoundOf(AStreamDevice* device) {
  if (dynamic_cast<AZipFile*>(device) == nullptr) {
    return -1;
  }
  return SGzipExpansionBound(device->GetSize());
}

namespace {

// The stored size of the device; -1 when unknown.
int64_t StoredSizeOf(AStreamDevice* device) {
  return device != nullptr && device->HasSize() ? device->GetSize() : -1;
}

} // namespace

// Compressed input passes the bound twice, first for the plain bytes it may become, then for what
// those may build. With a floor of 64, a factor of 10 and a ceiling of 1000, 20 compressed bytes
// give 200, then 1000, times the multiple; 20 plain bytes give 200 times the multiple.
int64_t AStream::SBuildBudgetOfStored(int64_t storedBytes, bool compressed) {
  const int64_t bytes = compressed ? SGzipExpansionBound(storedBytes) : storedBytes;
  return KBuildBudgetMultiple * SGzipExpansionBound(bytes);
}

TString AStream::SBuildBudgetTextOfStored(int64_t storedBytes, bool compressed) {
  if (compressed) {
    return TString("twice the expansion bound of the ") +
           TString::FromInt64(SGzipExpansionBound(storedBytes)) + " bytes that its " +
           TString::FromInt64(storedBytes) + " compressed bytes may expand to";
  }
  return TString("twice the expansion bound of its ") + TString::FromInt64(storedBytes) +
         " stored bytes";
}

int64_t AStream::SBuildBudgetOf(AStreamDevice* device) {
  const int64_t size = StoredSizeOf(device);
  if (size < 0) {
    // An unknown size gets the largest budget a known one could reach, since the expansion bound
    // never passes the ceiling.
    return KBuildBudgetMultiple * SGzipLimits().ceiling;
  }
  return SBuildBudgetOfStored(size, dynamic_cast<AZipFile*>(device) != nullptr);
}

TString AStream::SBuildBudgetText(AStreamDevice* device) {
  const int64_t size = StoredSizeOf(device);
  if (size < 0) {
    return TString("twice the largest bound of any document, its size being unknown");
  }
  return SBuildBudgetTextOfStored(size, dynamic_cast<AZipFile*>(device) != nullptr);
}

namespace {

// The estimate of the save in progress on this thread; inactive outside every estimate.
struct TBuildEstimate {
  bool active = false;
  int64_t noted = 0;
};

thread_local TBuildEstimate tEstimate;

} // namespace

// Estimates nest: the outer sum is set aside and counting restarts at zero. The destructor
// restores that sum without adding the inner one, so an inner save does not weigh on the outer.
TDocumentBuildEstimate::TDocumentBuildEstimate()
    : mOuterNoted(tEstimate.noted), mOuterActive(tEstimate.active) {
  tEstimate = TBuildEstimate{true, 0};
}

TDocumentBuildEstimate::~TDocumentBuildEstimate() {
  tEstimate = TBuildEstimate{mOuterActive, mOuterNoted};
}

// Reads the thread's running sum, not a field of this object, so ask on the thread that made the
// estimate and while no inner one is alive.
int64_t TDocumentBuildEstimate::GetNoted() const {
  return tEstimate.noted;
}

void SNoteDocumentBuild(int64_t bytes) {
  if (tEstimate.active) {
    tEstimate.noted += bytes;
  }
}

// Returns -1 when the rest cannot be known. A gzip device's size is that of the compressed data,
// so the expansion bound stands in for it. Bytes read ahead are added because the device has
// already moved past them: size 100, position 60 and 10 read ahead leave 50.
int64_t AStream::BytesLeft() {
  AStreamDevice* const device = GetDevice();
  if (device == nullptr || mGzipDevice) {
    return -1;
  }
  // A read window runs to the end of the data.
  if (device->GetReadWindowSize() > 0) {
    return device->GetReadWindowSize() + BytesReadAhead();
  }
  if (!device->HasSize()) {
    return -1;
  }
  return std::max<int64_t>(0, device->GetSize() - device->GetPosition()) + BytesReadAhead();
}

int64_t AStream::BytesBeforeExpansionBound() {
  if (mExpansionBound < 0) {
    return -1;
  }
  // Bytes read ahead are part of the document still to be read, not past it.
  return std::max<int64_t>(0, mExpansionBound - GetDevice()->GetPosition()) + BytesReadAhead();
}

void AStream::RaiseExpansion() {
  ThrowCorrupt(TString("The document expands past ") + SGzipBoundText(mCompressedBytes));
}

// Judges a count before its elements are read; zero and negative counts both become 0.
// elementBytes is the size in memory, storedBytes the size in the document: 1000 elements of 4
// stored bytes need 4000 and are refused when 3000 are left. A limit of -1 skips its check.
int32_t AStream::CheckedCount(int64_t count, int64_t elementBytes, int64_t storedBytes) {
  if (count <= 0) {
    return 0;
  }
  if (count * elementBytes > KMaxValueBytes) {
    ThrowCorrupt(TString("A value of ") + TString::FromInt64(count) +
                 " elements is larger than any buffer");
  }
  const int64_t left = BytesLeft();
  if (left >= 0 && count * storedBytes > left) {
    ThrowCorrupt(TString("A value of ") + TString::FromInt64(count) +
                 " elements is longer than the data left");
  }
  const int64_t bounded = BytesBeforeExpansionBound();
  if (bounded >= 0 && count * storedBytes > bounded) {
    ThrowCorrupt(TString("A value of ") + TString::FromInt64(count) +
                 " elements would expand the document past " + SGzipBoundText(mCompressedBytes));
  }
  return static_cast<int32_t>(count);
}

TString AStream::PositionText() {
  return GetDevice() == nullptr ? TString()
                                : TString("at byte ") + TString::FromInt64(GetMessagePosition());
}

// Without a device there is no position, and the detail goes out alone.
void AStream::ThrowCorrupt(const TString& detail) {
  const TString where = PositionText();
  RaiseDocumentCorrupt(GetDevice(), where.IsEmpty() ? detail : detail + " (" + where + ")");
}

void AStream::ThrowNotStorable(const TString& what) {
  TException::SThrow(AStreamTexts::sErrorValueNotStorable, DisplayPathOf(GetDevice()), what);
}

bool AStream::SHoldsNulUnit(std::u16string_view text) {
  return SHoldsNulUnit(text.data(), text.size());
}

// Four units at a time, then the rest one by one; every load through memcpy, so the units may
// lie at any address.
bool AStream::SHoldsNulUnit(const void* units, size_t count) {
  constexpr uint64_t KOnes = 0x0001000100010001ULL;
  constexpr uint64_t KHighs = 0x8000800080008000ULL;
  const auto* const bytes = static_cast<const uint8_t*>(units);
  size_t at = 0;
  for (; at + 4 <= count; at += 4) {
    uint64_t four = 0;
    std::memcpy(&four, bytes + 2 * at, sizeof four);
    // Subtracting 1 turns a zero unit into 0xFFFF, and ~four drops units whose high bit was set
    // before, such as 0x8001. A borrow from a zero unit may also mark the unit above it, but never
    // without a real zero, so the yes or no answer holds. The lanes are symmetric, so byte order
    // does not matter.
    if (((four - KOnes) & ~four & KHighs) != 0) {
      return true;
    }
  }
  for (; at < count; ++at) {
    uint16_t unit = 0;
    std::memcpy(&unit, bytes + 2 * at, sizeof unit);
    if (unit == 0) {
      return true;
    }
  }
  return false;
}

void AStream::CheckStorable(const TString& value) {
  if (SHoldsNulUnit(value.View())) {
    ThrowNotStorable(TString("a text holding the character U+0000"));
  }
}

void AStream::CheckStorable(const TClassId& value) {
  if (!SIsStorableClassId(value)) {
    ThrowNotStorable(TString("the class id ") + TString::FromInt(value.GetId()) + " \"" +
                     value.GetName() + "\"");
  }
}

// A nonzero id must be a base type carrying exactly its own name. With id 0 the name decides
// alone, so it may not be one that belongs to a base type, or one name could mean two ids.
bool AStream::SIsStorableClassId(const TClassId& value) {
  if (value.GetId() != 0) {
    return value.IsBaseType() && !value.GetName().IsEmpty() &&
           value.GetName() == TClassId::SBaseTypeName(value.GetId());
  }
  const std::u16string_view name = value.GetName().View();
  return name.size() <= 255 && std::all_of(name.begin(), name.end(), IsClassNameUnit) &&
         TClassId::SBaseTypeIdFromName(value.GetName()) == 0;
}

// The caller vouches that address points to a live object of the type the id names, as the casts
// check nothing. An unknown id throws before any of the value is read.
void AStream::ReadValueOfType(void* address, int32_t typeId) {
  switch (typeId) {
  case KTypeBool:
    return ReadBool(*static_cast<bool*>(address));
  case KTypeInt:
    return ReadInt32(*static_cast<int32_t*>(address));
  case KTypeFloat:
    return ReadFloat(*static_cast<float*>(address));
  case KTypeChar:
    return ReadChar(*static_cast<char16_t*>(address));
  case KTypeString:
    return ReadString(*static_cast<TString*>(address));
  case KTypePoint:
    return ReadPoint(*static_cast<TPoint32*>(address));
  case KTypeRect:
    return ReadRect(*static_cast<TRect32*>(address));
  case KTypeDouble:
    return ReadDouble(*static_cast<double*>(address));
  case KTypeInt64:
    return ReadInt64(*static_cast<int64_t*>(address));
  case KTypeClassId:
    return ReadClassId(*static_cast<TClassId*>(address));
  case KTypeArray8:
    return ReadCountedInt8Array(*static_cast<TArray<int8_t>*>(address));
  case KTypeArrayU8:
    return ReadCountedUInt8Array(*static_cast<TArray<uint8_t>*>(address));
  case KTypeArray16:
    return ReadCountedInt16Array(*static_cast<TArray<int16_t>*>(address));
  case KTypeArrayU16:
    return ReadCountedUInt16Array(*static_cast<TArray<uint16_t>*>(address));
  case KTypeArray32:
    return ReadCountedInt32Array(*static_cast<TArray<int32_t>*>(address));
  case KTypeArrayU32:
    return ReadCountedUInt32Array(*static_cast<TArray<uint32_t>*>(address));
  case KTypeArrayFloat:
    return ReadCountedFloatArray(*static_cast<TArray<float>*>(address));
  case KTypeArrayBool:
    return ReadCountedBoolArray(*static_cast<TArray<bool>*>(address));
  default:
    break;
  }
  TString file("???");
  TDirectory folder;
  TString name;
  if (GetDevice() != nullptr && GetDevice()->GetLocation(folder, &name)) {
    file = name;
  }
  const TLocalizedText message(TString("The document $1 is corrupt: unknown base type id $2"),
                               KRawText);
  TException::SThrow(message, file, TString::FromIntFormat(typeId, "0x%X"));
}

// The scope must last through the whole write, so that values written inside this one count as
// deeper levels.
void AStream::WriteValue(const void* address, const TClassId& type) {
  const TWriteNestingScope nesting(*this);
  WriteValueOfType(address, type.GetId());
}

// Each case must pair the same id with the same C++ type as in ReadValueOfType; a new base type
// needs a case in both.
void AStream::WriteValueOfType(const void* address, int32_t typeId) {
  switch (typeId) {
  case KTypeBool:
    return WriteBool(*static_cast<const bool*>(address));
  case KTypeInt:
    return WriteInt32(*static_cast<const int32_t*>(address));
  case KTypeFloat:
    return WriteFloat(*static_cast<const float*>(address));
  case KTypeChar:
    return WriteChar(*static_cast<const char16_t*>(address));
  case KTypeString:
    return WriteString(*static_cast<const TString*>(address));
  case KTypePoint:
    return WritePoint(*static_cast<const TPoint32*>(address));
  case KTypeRect:
    return WriteRect(*static_cast<const TRect32*>(address));
  case KTypeDouble:
    return WriteDouble(*static_cast<const double*>(address));
  case KTypeInt64:
    return WriteInt64(*static_cast<const int64_t*>(address));
  case KTypeClassId:
    return WriteClassId(*static_cast<const TClassId*>(address));
  case KTypeArray8:
    return WriteCountedInt8Array(*static_cast<const TArray<int8_t>*>(address));
  case KTypeArrayU8:
    return WriteCountedUInt8Array(*static_cast<const TArray<uint8_t>*>(address));
  case KTypeArray16:
    return WriteCountedInt16Array(*static_cast<const TArray<int16_t>*>(address));
  case KTypeArrayU16:
    return WriteCountedUInt16Array(*static_cast<const TArray<uint16_t>*>(address));
  case KTypeArray32:
    return WriteCountedInt32Array(*static_cast<const TArray<int32_t>*>(address));
  case KTypeArrayU32:
    return WriteCountedUInt32Array(*static_cast<const TArray<uint32_t>*>(address));
  case KTypeArrayFloat:
    return WriteCountedFloatArray(*static_cast<const TArray<float>*>(address));
  case KTypeArrayBool:
    return WriteCountedBoolArray(*static_cast<const TArray<bool>*>(address));
  default:
    return;
  }
}

} // namespace kestrix
