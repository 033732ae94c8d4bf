// The binary form's encodings.
#include "documents/binstream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "core/commontexts.h"
#include "core/exception.h"
#include "documents/classdata.h"
#include "documents/documenttexts.h"

namespace kestrix {
namespace {

// The largest piece one device read or write takes.
constexpr int64_t KDevicePiece = int64_t{1} << 30;
static_assert(KDevicePiece <= INT32_MAX);
// The scratch size of SkipBytes.
constexpr int32_t KSkipPiece = 1000;

using detail::SameBytes;
using detail::SwappedBytes;

// Copies `count` stored UTF-16 units (at any address; `swapped`: in the other byte order) to
// `out` and tells whether one of them is 0: one pass, four units at a time, without a library
// call (the texts of a document are mostly short, and a call costs more than copying them).
bool CopiedUnitsHoldNul(const uint8_t* stored, char16_t* out, int32_t count, bool swapped) {
  constexpr uint64_t KOnes = 0x0001000100010001ULL;
  constexpr uint64_t KHighs = 0x8000800080008000ULL;
  uint64_t nul = 0;
  int32_t at = 0;
  if (!swapped) {
    for (; at + 4 <= count; at += 4) {
      uint64_t four = 0;
      std::memcpy(&four, stored + 2 * at, sizeof four);
      nul |= (four - KOnes) & ~four & KHighs;
      std::memcpy(out + at, &four, sizeof four);
    }
  }
  for (; at < count; ++at) {
    uint16_t unit = 0;
    std::memcpy(&unit, stored + 2 * at, sizeof unit);
    nul |= unit == 0 ? 1 : 0;
    out[at] = static_cast<char16_t>(swapped ? SwappedBytes(unit) : unit);
  }
  return nul != 0;
}

} // namespace

void ABinStream::ReadBytesFromDevice(void* out, int64_t n) {
  auto* bytes = static_cast<uint8_t*>(out);
  while (n > 0) {
    const auto piece = static_cast<int32_t>(std::min(n, KDevicePiece));
    int32_t actual = 0;
    if (!GetDevice()->Read(bytes, piece, &actual)) {
      // A device failure: let the device report it.
      GetDevice()->Read(bytes + actual, piece - actual, nullptr);
    }
    if (actual < piece) {
      ThrowCorrupt(TString("Unexpected end of data"));
    }
    CheckExpansion();
    bytes += piece;
    n -= piece;
  }
}

void ABinStream::WriteBytes(const void* data, int64_t n) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const auto piece = static_cast<int32_t>(std::min(n, KDevicePiece));
    GetDevice()->Write(bytes, piece);
    bytes += piece;
    n -= piece;
  }
}

void ABinStream::ReadBools(bool* values, int32_t count) {
  if (count <= 0) {
    return;
  }
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[static_cast<size_t>(count)]);
  ReadBytes(bytes.get(), count);
  for (int32_t i = 0; i < count; ++i) {
    values[i] = bytes[i] != 0;
  }
}

void ABinStream::WriteBools(const bool* values, int32_t count) {
  if (count <= 0) {
    return;
  }
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[static_cast<size_t>(count)]);
  for (int32_t i = 0; i < count; ++i) {
    bytes[i] = values[i] ? 1 : 0;
  }
  WriteBytes(bytes.get(), count);
}

void ABinStream::ReadNewClassId(TClassId& value) {
  if (GetFormatVersion() == 1) {
    TString name;
    ReadString(name);
    value.SetName(name);
    return;
  }
  const uint8_t id = ReadNumber<uint8_t>();
  if (id != 0) {
    const TString name = TClassId::SBaseTypeName(id);
    if (name.IsEmpty()) {
      ThrowCorrupt(TString("Unknown base type id ") + TString::FromInt(id));
    }
    value = TClassId::SBaseType(id);
    return;
  }
  if (GetFormatVersion() != 4) {
    ReadNumber<uint8_t>();
  }
  const uint8_t length = ReadNumber<uint8_t>();
  if (length == 0) {
    value = TClassId();
    return;
  }
  std::array<char, 256> bytes;
  ReadBytes(bytes.data(), length);
  // The class names of a document repeat: the last one read is kept and shared. A registered
  // class's name is taken as the record's own text, which later comparisons find by pointer.
  if (!SameBytes(bytes.data(), mReadClassBytes.data(), length, mReadClassLength)) {
    const TString name = TString::FromCharsN(bytes.data(), length);
    for (const char16_t unit : name.View()) {
      if (!IsClassNameUnit(unit)) {
        TException::SThrow(TClassIdTexts::sErrorSyntax, TString::FromAnsiN(bytes.data(), length));
      }
    }
    const TClassData* const record = TClassData::SFindByName(name);
    mReadClass = TClassId(record != nullptr ? record->GetClassId().GetName() : name);
    mReadClassBytes = bytes;
    mReadClassLength = length;
  }
  value = mReadClass;
}

void ABinStream::ReadString(TString& value) {
  int32_t stored = 0;
  ReadInt32(stored);
  if (stored < 0) {
    ThrowCorrupt(TString("Encountered string with negative length."));
  }
  if (ReadStringFromWindow(stored, value)) {
    SChargeDocumentBuild(STextBuildCharge(stored));
    return;
  }
  const int32_t count = CheckedCount(stored, 2, 2);
  // Charged before the text is made, so that a text past the budget is never allocated.
  SChargeDocumentBuild(STextBuildCharge(count));
  TString text;
  if (count > 0 && BytesLeft() >= 0) {
    // The count fits the data left: the units go straight into the string's own buffer.
    char16_t* const units = text.PrepareChars(count + 1);
    ReadNumbers(reinterpret_cast<uint16_t*>(units), count);
    units[count] = 0;
  } else if (count > 0) {
    TArray<char16_t> units;
    FillCounted(units, count, [&](char16_t* out, int32_t n) {
      ReadNumbers(reinterpret_cast<uint16_t*>(out), n);
    });
    text = TString::FromStdWString(std::u16string_view(units.Data(), static_cast<size_t>(count)));
  }
  if (SHoldsNulUnit(text.View())) {
    ThrowCorrupt(TString("Encountered string containing NUL bytes."));
  }
  value = std::move(text);
}

bool ABinStream::ReadStringFromWindow(int32_t count, TString& value) {
  const int64_t bytes = int64_t{count} * 2;
  const uint8_t* const stored = bytes <= KMaxValueBytes ? GetDevice()->PeekWindow(bytes) : nullptr;
  if (stored == nullptr) {
    return false;
  }
  GetDevice()->SkipWindowBytes(bytes);
  TString text;
  char16_t* const out = text.PrepareChars(count + 1);
  if (CopiedUnitsHoldNul(stored, out, count, GetByteOrderFlag() == 1)) {
    ThrowCorrupt(TString("Encountered string containing NUL bytes."));
  }
  out[count] = 0;
  value = std::move(text);
  return true;
}

void ABinStream::WriteClassId(const TClassId& value) {
  if (value.GetId() != 0) {
    CheckStorable(value);
    WriteUnsigned(static_cast<uint8_t>(value.GetId()));
    return;
  }
  // The class names of a document repeat; the last one found storable is neither checked nor
  // encoded again (a name that shares its buffer with the kept one is that text: shared buffers
  // do not change).
  if (value.GetName().Data() != mStorableName.Data()) {
    CheckStorable(value);
    mStorableName = value.GetName();
    // A storable name has at most 255 units.
    const std::u16string_view name = mStorableName.View();
    mStorableBytes[0] = 0;
    mStorableBytes[1] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), mStorableBytes.begin() + 2);
    mStorableSize = static_cast<int32_t>(name.size()) + 2;
  }
  WriteBytes(mStorableBytes.data(), mStorableSize);
}

void ABinStream::WriteString(const TString& value) {
  CheckStorable(value);
  SNoteDocumentBuild(STextBuildCharge(value.Length()));
  WriteInt32(value.Length());
  WriteNumbers(reinterpret_cast<const uint16_t*>(value.Data()), value.Length());
}

int64_t ABinStream::GetMessagePosition() {
  return GetDevice()->GetPosition();
}

void ABinStream::SkipCounted(int64_t elementBytes) {
  int32_t count = 0;
  ReadInt32(count);
  if (count > 0) {
    SkipBytes(count * elementBytes);
  }
}

void ABinStream::SkipValue(int32_t type) {
  switch (type) {
  case KTypeBool:
    return SkipBytes(1);
  case KTypeInt:
  case KTypeFloat:
    return SkipBytes(4);
  case KTypeChar:
    return SkipBytes(2);
  case KTypeString: {
    TString dropped;
    return ReadString(dropped);
  }
  case KTypePoint:
  case KTypeDouble:
  case KTypeInt64:
    return SkipBytes(8);
  case KTypeRect:
    return SkipBytes(16);
  case KTypeClassId: {
    TClassId dropped;
    return ReadClassId(dropped);
  }
  case KTypeArray8:
  case KTypeArrayU8:
  case KTypeArrayBool:
    return SkipCounted(1);
  case KTypeArray16:
  case KTypeArrayU16:
    return SkipCounted(2);
  case KTypeArray32:
  case KTypeArrayU32:
  case KTypeArrayFloat:
    return SkipCounted(4);
  default:
    return;
  }
}

int32_t ABinStream::SkipChunks() {
  int32_t size = 0;
  for (ReadInt32(size); size > 0; ReadInt32(size)) {
    SkipBytes(size);
  }
  return size;
}

void ABinStream::SkipBytes(int64_t n) {
  if (n <= 0) {
    return;
  }
  AStreamDevice* const device = GetDevice();
  if (device->IsReadable()) {
    const int64_t left = BytesLeft();
    if (left >= 0 && n > left) {
      ThrowCorrupt(TString("Unexpected end of data"));
    }
    if (n > 16 && device->CanSeek()) {
      device->SetPosition(device->GetPosition() + n);
      return;
    }
    std::array<uint8_t, KSkipPiece> scratch;
    for (; n > 0; n -= KSkipPiece) {
      ReadBytes(scratch.data(), std::min<int64_t>(n, KSkipPiece));
    }
    return;
  }
  const std::array<uint8_t, KSkipPiece> zeros{};
  for (; n > 0; n -= KSkipPiece) {
    WriteBytes(zeros.data(), std::min<int64_t>(n, KSkipPiece));
  }
}

template class TTypedStream<ABinStream>;

} // namespace kestrix
