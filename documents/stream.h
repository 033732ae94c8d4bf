// AStream: the typed serialisation stream of documents. Every value a document class saves or
// loads passes through its typed operations, over a stream device; ABinStream is the binary form,
// ATextStream the text form. Counts read from a document are checked before anything is allocated.
//
//   TPtr<ABinStream> stream = new ABinStream;
//   stream->SetDevice(device);
//   stream->WriteValue(&item->mSize, TClassId::SInt());
//
// Streams are shared objects (counted references) holding their device. Thread-safety: none; the
// thread that reads or writes the document. Counts and the gzip bound: documents/design.md.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/array.h"
#include "core/geometry.h"
#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "documents/classid.h"
#include "environment/streamdevice.h"

namespace kestrix {

using TPoint32 = TBasicPoint<int32_t>;
using TRect32 = TBasicRect<int32_t>;

// The memory one document reading may build, tied to the document's expansion bound
// (AStream::SBuildBudgetOf): the objects, list entries, texts and tree nodes a reading makes are
// charged against it, and the charge that passes it fails the reading ("sErrorDocumentCorrupt"),
// so that no document makes a reading take more than twice its bound. Set for its lifetime by the
// outermost document reading (SReadDocument); readings inside it charge the same budget, and
// charges made outside every budget cost nothing. Thread-safety: the budget is process-wide and
// serves the one thread that holds the claim on document reading (documents/nodepool.h).
class TDocumentBuildBudgetScope {
public:
  // The budget of reading the device (twice its bound); none when a budget is set already.
  explicit TDocumentBuildBudgetScope(AStreamDevice* device);
  ~TDocumentBuildBudgetScope();
  TDocumentBuildBudgetScope(const TDocumentBuildBudgetScope&) = delete;
  TDocumentBuildBudgetScope& operator=(const TDocumentBuildBudgetScope&) = delete;

private:
  bool mSet = false;
};
namespace detail {

// The budget of the reading in progress; inactive outside every budget scope. Constant-initialised,
// so that a charge, made for every object, entry and text a reading builds, reads it without a
// guard or a call.
struct TDocumentBuildBudget {
  bool active = false;
  int64_t limit = 0;
  int64_t used = 0;
  AStreamDevice* device = nullptr;
};
extern constinit TDocumentBuildBudget gDocumentBuildBudget;

// Drops the budget and throws the error of a reading past it.
[[noreturn]] void RaiseDocumentBuildOverBudget();

} // namespace detail

// Charges the bytes of something a reading built (a block of the general allocator with
// KBuildAllocationCost on top). Past the budget the budget is dropped (so that
// nothing made while the failure unwinds fails again) and "sErrorDocumentCorrupt" is thrown.
inline void SChargeDocumentBuild(int64_t bytes) {
  detail::TDocumentBuildBudget& budget = detail::gDocumentBuildBudget;
  if (!budget.active) {
    return;
  }
  budget.used += bytes;
  if (budget.used > budget.limit) [[unlikely]] {
    detail::RaiseDocumentBuildOverBudget();
  }
}
// What the general allocator takes beyond the bytes of one block.
inline constexpr int64_t KBuildAllocationCost = 16;
// The charge of a text of that many UTF-16 units: its units and its text block's header.
inline int64_t STextBuildCharge(int64_t units) {
  return 2 * units + 32 + KBuildAllocationCost;
}
// The charge of an object of the instance size made by a reading.
inline int64_t SObjectBuildCharge(int64_t instanceSize) {
  return instanceSize + KBuildAllocationCost;
}

// What a reading of the document being saved will build, counted by the save as it writes, so
// that a save refuses what its readers would refuse (TDocumentWriteBuffer). The writers note at
// least what the readers charge for the same values (SChargeDocumentBuild): each compound written
// as an object the reading makes, each list entry and text, and in XML each element and attribute
// as the tree node and member slot the reading makes of it. Set for its lifetime, for the thread
// that saves; a save inside another (a prepare hook saving a document of its own) counts apart
// and gives the outer count back when it ends. Not copyable.
class TDocumentBuildEstimate {
public:
  TDocumentBuildEstimate();
  ~TDocumentBuildEstimate();
  TDocumentBuildEstimate(const TDocumentBuildEstimate&) = delete;
  TDocumentBuildEstimate& operator=(const TDocumentBuildEstimate&) = delete;

  // The bytes noted since the estimate was set.
  int64_t GetNoted() const;

private:
  int64_t mOuterNoted;
  bool mOuterActive;
};
// Notes the bytes a reading will build for a value just written; nothing outside every estimate.
void SNoteDocumentBuild(int64_t bytes);

class AStream : public TListable {
public:
  // The largest number of bytes one value may take in memory.
  static constexpr int64_t KMaxValueBytes = INT32_MAX - 8;
  // The bound of a gzip document's decompressed size: any document up to the floor (a run of one
  // byte value compresses about a thousand times); past it, this many times its compressed size
  // (the framework's documents compress far less); never more than the absolute ceiling.
  static constexpr int64_t KGzipExpansionFloor = int64_t{64} << 20;
  static constexpr int64_t KMaxGzipExpansion = 256;
  static constexpr int64_t KMaxGzipDocumentBytes = int64_t{1} << 30;
  // The three limits of that bound together.
  struct TGzipLimits {
    int64_t floor;
    int64_t factor;
    int64_t ceiling;
  };
  static constexpr TGzipLimits KGzipLimits = {KGzipExpansionFloor, KMaxGzipExpansion,
                                              KMaxGzipDocumentBytes};
  // The limits in force: KGzipLimits unless a TGzipLimitsScope has set others (the tests take
  // small ones, so that a document at its bound is small). Set only while no document is read.
  static const TGzipLimits& SGzipLimits();
  // Sets other limits for its lifetime. A scope object; not copyable.
  class TGzipLimitsScope {
  public:
    explicit TGzipLimitsScope(const TGzipLimits& limits);
    ~TGzipLimitsScope();
    TGzipLimitsScope(const TGzipLimitsScope&) = delete;
    TGzipLimitsScope& operator=(const TGzipLimitsScope&) = delete;

  private:
    TGzipLimits mPrevious;
  };
  // The decompressed size a gzip document of the compressed size may reach: every reader reads
  // exactly that many bytes and refuses the one byte past them.
  static int64_t SGzipExpansionBound(int64_t compressedBytes);
  // "its bound of N bytes (...)", naming the limit that sets the bound of a gzip document of the
  // compressed size: the floor, the factor (with the compressed size) or the ceiling.
  static TString SGzipBoundText(int64_t compressedBytes);
  // The decompressed size a document read from the device may reach: the bound above on a gzip
  // device (whose size is the compressed file's), -1 (none) on other devices.
  static int64_t SExpansionBoundOf(AStreamDevice* device);
  // How many times its document's bound a reading may build: a text takes two bytes per unit
  // in memory, so a document at its bound that is all text must still be read.
  static constexpr int64_t KBuildBudgetMultiple = 2;
  // The memory a reading of a document of the stored size may build: KBuildBudgetMultiple times
  // the bound of a gzip document of the document's bytes. The objects of a document take more
  // memory than its bytes, so a plain document is held to the bound of the gzip document it could
  // be; a gzip document (`compressed`) to that of the plain document it may expand to (the
  // expansion bound of its compressed size), so that the budget follows what a document may hold
  // whatever its compression.
  static int64_t SBuildBudgetOfStored(int64_t storedBytes, bool compressed);
  // "twice the expansion bound of its N stored bytes", or of the bytes its N compressed bytes
  // may expand to.
  static TString SBuildBudgetTextOfStored(int64_t storedBytes, bool compressed);
  // The budget above of the document read from the device (a gzip device's size is its
  // compressed file's); of the ceiling when the size is unknown.
  static int64_t SBuildBudgetOf(AStreamDevice* device);
  // The text above of the device, or of an unknown size.
  static TString SBuildBudgetText(AStreamDevice* device);

  AStream() = default;
  ~AStream() override = default;

  // Replaces the device (null allowed), taking the new reference before releasing the old one.
  virtual void SetDevice(AStreamDevice* device);

  // Raw arrays: count elements, no count of their own.
  virtual void ReadBoolArray(bool* values, int32_t count) = 0;
  virtual void ReadFloatArray(float* values, int32_t count) = 0;
  virtual void ReadUInt32Array(uint32_t* values, int32_t count) = 0;
  virtual void ReadInt32Array(int32_t* values, int32_t count) = 0;
  virtual void ReadUInt16Array(uint16_t* values, int32_t count) = 0;
  virtual void ReadInt16Array(int16_t* values, int32_t count) = 0;
  virtual void ReadUInt8Array(uint8_t* values, int32_t count) = 0;
  virtual void ReadInt8Array(int8_t* values, int32_t count) = 0;
  // Counted arrays: a count of 0 or less reads no elements and leaves the array as it was.
  virtual void ReadCountedBoolArray(TArray<bool>& values) = 0;
  virtual void ReadCountedFloatArray(TArray<float>& values) = 0;
  virtual void ReadCountedUInt32Array(TArray<uint32_t>& values) = 0;
  virtual void ReadCountedInt32Array(TArray<int32_t>& values) = 0;
  virtual void ReadCountedUInt16Array(TArray<uint16_t>& values) = 0;
  virtual void ReadCountedInt16Array(TArray<int16_t>& values) = 0;
  virtual void ReadCountedUInt8Array(TArray<uint8_t>& values) = 0;
  virtual void ReadCountedInt8Array(TArray<int8_t>& values) = 0;
  virtual void ReadClassId(TClassId& value) = 0;
  virtual void ReadRect(TRect32& value) = 0;
  virtual void ReadPoint(TPoint32& value) = 0;
  virtual void ReadString(TString& value) = 0;
  virtual void ReadChar(char16_t& value) = 0;
  virtual void ReadDouble(double& value) = 0;
  virtual void ReadFloat(float& value) = 0;
  virtual void ReadInt64(int64_t& value) = 0;
  virtual void ReadInt32(int32_t& value) = 0;
  virtual void ReadBool(bool& value) = 0;

  virtual void WriteBoolArray(const bool* values, int32_t count) = 0;
  virtual void WriteFloatArray(const float* values, int32_t count) = 0;
  virtual void WriteUInt32Array(const uint32_t* values, int32_t count) = 0;
  virtual void WriteInt32Array(const int32_t* values, int32_t count) = 0;
  virtual void WriteUInt16Array(const uint16_t* values, int32_t count) = 0;
  virtual void WriteInt16Array(const int16_t* values, int32_t count) = 0;
  virtual void WriteUInt8Array(const uint8_t* values, int32_t count) = 0;
  virtual void WriteInt8Array(const int8_t* values, int32_t count) = 0;
  virtual void WriteCountedBoolArray(const TArray<bool>& values) = 0;
  virtual void WriteCountedFloatArray(const TArray<float>& values) = 0;
  virtual void WriteCountedUInt32Array(const TArray<uint32_t>& values) = 0;
  virtual void WriteCountedInt32Array(const TArray<int32_t>& values) = 0;
  virtual void WriteCountedUInt16Array(const TArray<uint16_t>& values) = 0;
  virtual void WriteCountedInt16Array(const TArray<int16_t>& values) = 0;
  virtual void WriteCountedUInt8Array(const TArray<uint8_t>& values) = 0;
  virtual void WriteCountedInt8Array(const TArray<int8_t>& values) = 0;
  // Refuses, before anything is written, a class id the stored forms cannot give back.
  virtual void WriteClassId(const TClassId& value) = 0;
  virtual void WriteRect(const TRect32& value) = 0;
  // Refuses, before anything is written, a text holding U+0000 (the readers refuse it).
  virtual void WriteString(const TString& value) = 0;
  virtual void WritePoint(const TPoint32& value) = 0;
  virtual void WriteChar(char16_t value) = 0;
  virtual void WriteDouble(double value) = 0;
  virtual void WriteFloat(float value) = 0;
  virtual void WriteInt64(int64_t value) = 0;
  virtual void WriteInt32(int32_t value) = 0;
  virtual void WriteBool(bool value) = 0;

  // The position error messages quote: a line number (text) or a device position (binary).
  virtual int64_t GetMessagePosition() = 0;
  // Where the reading stands, for corrupt-document messages: "at byte N" (the binary form's
  // device position; "at line N" in the text form).
  virtual TString PositionText();
  // "sErrorDocumentCorrupt" with the detail followed by PositionText in parentheses.
  [[noreturn]] void ThrowCorrupt(const TString& detail);

  // The device, not counted.
  AStreamDevice* GetDevice() const { return mDevice.Get(); }
  int32_t GetByteOrderFlag() const { return mByteOrder; }
  void SetByteOrderFlag(int32_t flag) { mByteOrder = flag; }
  int32_t GetFormatVersion() const { return mFormatVersion; }
  void SetFormatVersion(int32_t version) { mFormatVersion = version; }
  bool IsAfterReadEnabled() const { return mAfterRead; }
  void DisableAfterRead() { mAfterRead = false; }
  int32_t GetDepth() const { return mDepth; }
  // The levels of nested values being read or written (TNestingScope, TWriteNestingScope).
  int32_t GetNesting() const { return mNesting; }
  void IncrementDepth() { ++mDepth; }

  // Counts one level of nested values being read for its lifetime; a document nested deeper
  // than KMaxNesting levels is "sErrorDocumentCorrupt" (hostile input would exhaust the stack).
  class TNestingScope {
  public:
    explicit TNestingScope(AStream& stream) : mStream(stream) {
      if (++mStream.mNesting > KMaxNesting) {
        RaiseTooDeep();
      }
      mStream.CheckExpansion();
    }
    ~TNestingScope() { --mStream.mNesting; }
    TNestingScope(const TNestingScope&) = delete;
    TNestingScope& operator=(const TNestingScope&) = delete;

  private:
    // Takes back the level counted and throws.
    [[noreturn]] void RaiseTooDeep();

    AStream& mStream;
  };
  static constexpr int32_t KMaxNesting = 512;

  // Counts one level of nested values being written for its lifetime, as the readers count them
  // (a compound, a list, a byte bag, and a base-type value inside them): a value the readers
  // would refuse as nested too deeply is refused before it is written ("sErrorValueNotStorable"),
  // so the save fails and the old file stays.
  class TWriteNestingScope {
  public:
    explicit TWriteNestingScope(AStream& stream) : mStream(stream) {
      if (++mStream.mNesting > KMaxNesting) {
        RaiseTooDeep();
      }
    }
    ~TWriteNestingScope() { --mStream.mNesting; }
    TWriteNestingScope(const TWriteNestingScope&) = delete;
    TWriteNestingScope& operator=(const TWriteNestingScope&) = delete;

  private:
    // Takes back the level counted and throws.
    [[noreturn]] void RaiseTooDeep();

    AStream& mStream;
  };
  // The detail of the refusal of a value nested deeper than KMaxNesting levels.
  static TString STooDeepText();

  // Reads one value of the base type into the memory at the address, one level below the value
  // that holds it (as WriteValue counts it); an id that names no base type fails with "The
  // document $1 is corrupt: unknown base type id $2".
  void ReadValue(void* address, const TClassId& type) {
    const TNestingScope nesting(*this);
    ReadValueOfType(address, type.GetId());
  }
  // ReadValue by the base-type id alone, counting no level: for readers that count the level of
  // the value themselves.
  void ReadValueOfType(void* address, int32_t typeId);
  // Writes one value of the base type, one level below the value that holds it; an id that names
  // no base type writes nothing.
  void WriteValue(const void* address, const TClassId& type);
  // WriteValue by the base-type id alone, counting no level.
  void WriteValueOfType(const void* address, int32_t typeId);

  // Reads a chunk of `size` bytes through readBytes(out, n) into the buffer, which is made at
  // least that long (a private copy first when shared); the size is checked as a count is.
  template <class F> void ReadChunk(TArray<uint8_t>& buffer, int32_t size, F&& readBytes) {
    const int32_t count = CheckedCount(size, 1, 1);
    if (count > 0 && buffer.Count() >= count) {
      readBytes(buffer.MakeUnique(), count);
    } else if (count > 0) {
      FillCounted(buffer, count, readBytes);
    }
  }

  // Refuses a value the stored forms cannot give back, naming it ("sErrorValueNotStorable").
  [[noreturn]] void ThrowNotStorable(const TString& what);

  // Whether the stored forms give the class id back as it is: id 0 with a name of at most 255
  // characters of 0-9, A-Z, a-z, <, > that is no base-type name, or a base type with its name.
  static bool SIsStorableClassId(const TClassId& value);

protected:
  // The bytes the document still holds: those the device holds and those the form has taken from
  // it but not yet read; -1 when the device's size is unknown (a gzip device's size is that of
  // the compressed file).
  int64_t BytesLeft();
  // The bytes a form has taken from the device ahead of what it has read (0 for a form that
  // takes only what it reads).
  virtual int64_t BytesReadAhead() const { return 0; }
  // Checks a count read from the document: 0 for a count of 0 or less; "sErrorDocumentCorrupt"
  // when count x elementBytes exceeds KMaxValueBytes or count x storedBytes the bytes left (on a
  // gzip device: the bytes left before the expansion bound).
  int32_t CheckedCount(int64_t count, int64_t elementBytes, int64_t storedBytes);
  // Fills the array with count elements through readPiece(out, n): in place when the count is
  // held to the bytes the device holds or, on a gzip device, to the bytes before the expansion
  // bound (the pages of a claim the data does not hold are never touched, and one copy is held);
  // else in growing pieces, so a count the data does not hold allocates little.
  template <class T, class F> void FillCounted(TArray<T>& values, int32_t count, F&& readPiece);
  // Refuses strings holding U+0000 and class ids SIsStorableClassId rejects.
  void CheckStorable(const TString& value);
  // Whether a unit of the text is U+0000.
  static bool SHoldsNulUnit(std::u16string_view text);
  // Whether one of the `count` UTF-16 units at the address (of any alignment, in either byte
  // order) is 0.
  static bool SHoldsNulUnit(const void* units, size_t count);
  void CheckStorable(const TClassId& value);
  // On a gzip device: the decompressed bytes the document may still take (see the file
  // comment), those read ahead included; -1 on other devices.
  int64_t BytesBeforeExpansionBound();
  // "sErrorDocumentCorrupt" once more bytes than the expansion bound of a gzip document have been
  // taken from its device; a form calls it after each read from a gzip device.
  void CheckExpansion() {
    if (mGzipDevice && GetDevice()->GetPosition() > mExpansionBound) {
      RaiseExpansion();
    }
  }

  int32_t& Depth() { return mDepth; }

private:
  TPtr<AStreamDevice> mDevice;
  int32_t mByteOrder = 0;
  int32_t mDepth = 0;
  int32_t mFormatVersion = -1;
  bool mAfterRead = true;
  int32_t mNesting = 0;
  [[noreturn]] void RaiseExpansion();

  // Whether the device is a gzip device (its size is that of the compressed file).
  bool mGzipDevice = false;
  // A gzip device's compressed size, which its bound's message names.
  int64_t mCompressedBytes = 0;
  // The decompressed size a gzip device's document may reach; -1 for other devices.
  int64_t mExpansionBound = -1;
};

// TTypedStream: the typed operations of AStream written once, over the scalar reads and writes
// each form supplies. A form derives as `class AForm : public TTypedStream<AForm>` and supplies
//
//   template <class T> void ReadScalar(T& value);    // bool, the integers, char16_t, float, double
//   template <class T> void WriteScalar(T value);
//
// and, where its form is not the plain run of values the defaults below give (the binary form's),
// ReadScalars and WriteScalars (the elements of an array), the marks around a point, a rectangle
// or an array's elements (BeginReadGroup, EndReadGroup, BeginWrittenGroup, WriteGroupSeparator,
// EndWrittenGroup, BeginWrittenElements, EndWrittenElements), EndWrite (called at the end of every
// typed write), SLeastStoredBytes (the fewest stored bytes of one array element, which bounds a
// count by the data left) and KZeroesCountedElements (whether a counted array's elements are
// zeroed before they are read, for an element read that can leave its value as it was). The form's
// operations are called directly, not through the virtual table, so they inline here. The form
// names this class a friend when its operations are private; its header declares the
// instantiation extern and its source file instantiates it.
template <class TForm> class TTypedStream : public AStream {
public:
  void ReadBoolArray(bool* values, int32_t count) final { Form().ReadScalars(values, count); }
  void ReadFloatArray(float* values, int32_t count) final { Form().ReadScalars(values, count); }
  void ReadUInt32Array(uint32_t* values, int32_t count) final { Form().ReadScalars(values, count); }
  void ReadInt32Array(int32_t* values, int32_t count) final { Form().ReadScalars(values, count); }
  void ReadUInt16Array(uint16_t* values, int32_t count) final { Form().ReadScalars(values, count); }
  void ReadInt16Array(int16_t* values, int32_t count) final { Form().ReadScalars(values, count); }
  void ReadUInt8Array(uint8_t* values, int32_t count) final { Form().ReadScalars(values, count); }
  void ReadInt8Array(int8_t* values, int32_t count) final { Form().ReadScalars(values, count); }
  void ReadCountedBoolArray(TArray<bool>& values) final { ReadCounted(values); }
  void ReadCountedFloatArray(TArray<float>& values) final { ReadCounted(values); }
  void ReadCountedUInt32Array(TArray<uint32_t>& values) final { ReadCounted(values); }
  void ReadCountedInt32Array(TArray<int32_t>& values) final { ReadCounted(values); }
  void ReadCountedUInt16Array(TArray<uint16_t>& values) final { ReadCounted(values); }
  void ReadCountedInt16Array(TArray<int16_t>& values) final { ReadCounted(values); }
  void ReadCountedUInt8Array(TArray<uint8_t>& values) final { ReadCounted(values); }
  void ReadCountedInt8Array(TArray<int8_t>& values) final { ReadCounted(values); }
  void ReadRect(TRect32& value) final;
  void ReadPoint(TPoint32& value) final;
  void ReadChar(char16_t& value) final { Form().ReadScalar(value); }
  void ReadDouble(double& value) final { Form().ReadScalar(value); }
  void ReadFloat(float& value) final { Form().ReadScalar(value); }
  void ReadInt64(int64_t& value) final { Form().ReadScalar(value); }
  void ReadInt32(int32_t& value) final { Form().ReadScalar(value); }
  void ReadBool(bool& value) final { Form().ReadScalar(value); }

  void WriteBoolArray(const bool* values, int32_t count) final { WriteRaw(values, count); }
  void WriteFloatArray(const float* values, int32_t count) final { WriteRaw(values, count); }
  void WriteUInt32Array(const uint32_t* values, int32_t count) final { WriteRaw(values, count); }
  void WriteInt32Array(const int32_t* values, int32_t count) final { WriteRaw(values, count); }
  void WriteUInt16Array(const uint16_t* values, int32_t count) final { WriteRaw(values, count); }
  void WriteInt16Array(const int16_t* values, int32_t count) final { WriteRaw(values, count); }
  void WriteUInt8Array(const uint8_t* values, int32_t count) final { WriteRaw(values, count); }
  void WriteInt8Array(const int8_t* values, int32_t count) final { WriteRaw(values, count); }
  void WriteCountedBoolArray(const TArray<bool>& values) final { WriteCounted(values); }
  void WriteCountedFloatArray(const TArray<float>& values) final { WriteCounted(values); }
  void WriteCountedUInt32Array(const TArray<uint32_t>& values) final { WriteCounted(values); }
  void WriteCountedInt32Array(const TArray<int32_t>& values) final { WriteCounted(values); }
  void WriteCountedUInt16Array(const TArray<uint16_t>& values) final { WriteCounted(values); }
  void WriteCountedInt16Array(const TArray<int16_t>& values) final { WriteCounted(values); }
  void WriteCountedUInt8Array(const TArray<uint8_t>& values) final { WriteCounted(values); }
  void WriteCountedInt8Array(const TArray<int8_t>& values) final { WriteCounted(values); }
  void WriteRect(const TRect32& value) final;
  void WritePoint(const TPoint32& value) final;
  void WriteChar(char16_t value) final { WriteOne(value); }
  void WriteDouble(double value) final { WriteOne(value); }
  void WriteFloat(float value) final { WriteOne(value); }
  void WriteInt64(int64_t value) final { WriteOne(value); }
  void WriteInt32(int32_t value) final { WriteOne(value); }
  void WriteBool(bool value) final { WriteOne(value); }

protected:
  // The defaults: values one after the other, with nothing around or between them.
  template <class T> void ReadScalars(T* values, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      Form().ReadScalar(values[i]);
    }
  }
  template <class T> void WriteScalars(const T* values, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      Form().WriteScalar(values[i]);
    }
  }
  void BeginReadGroup() {}
  void EndReadGroup() {}
  void BeginWrittenGroup() {}
  void WriteGroupSeparator() {}
  void EndWrittenGroup() {}
  void BeginWrittenElements() {}
  void EndWrittenElements() {}
  void EndWrite() {}
  template <class T> static constexpr int64_t SLeastStoredBytes() { return sizeof(T); }
  static constexpr bool KZeroesCountedElements = false;

private:
  TForm& Form() { return static_cast<TForm&>(*this); }
  template <class T> void WriteOne(T value) {
    Form().WriteScalar(value);
    Form().EndWrite();
  }
  template <class T> void WriteRaw(const T* values, int32_t count) {
    Form().WriteScalars(values, count);
    Form().EndWrite();
  }
  void ReadPointValues(TPoint32& value);
  void WritePointValues(const TPoint32& value);
  template <class T> void ReadCounted(TArray<T>& values);
  template <class T> void WriteCounted(const TArray<T>& values);
};

template <class TForm> void TTypedStream<TForm>::ReadPointValues(TPoint32& value) {
  Form().BeginReadGroup();
  Form().ReadScalar(value.x);
  Form().ReadScalar(value.y);
  Form().EndReadGroup();
}

template <class TForm> void TTypedStream<TForm>::ReadPoint(TPoint32& value) {
  ReadPointValues(value);
}

// A rectangle is two points: top and left, then bottom and right.
template <class TForm> void TTypedStream<TForm>::ReadRect(TRect32& value) {
  TPoint32 first;
  TPoint32 second;
  Form().BeginReadGroup();
  ReadPointValues(first);
  ReadPointValues(second);
  Form().EndReadGroup();
  value = TRect32{first.x, first.y, second.x, second.y};
}

template <class TForm> void TTypedStream<TForm>::WritePointValues(const TPoint32& value) {
  Form().BeginWrittenGroup();
  Form().WriteScalar(value.x);
  Form().WriteGroupSeparator();
  Form().WriteScalar(value.y);
  Form().EndWrittenGroup();
}

template <class TForm> void TTypedStream<TForm>::WritePoint(const TPoint32& value) {
  WritePointValues(value);
  Form().EndWrite();
}

template <class TForm> void TTypedStream<TForm>::WriteRect(const TRect32& value) {
  Form().BeginWrittenGroup();
  WritePointValues(TPoint32{value.top, value.left});
  Form().WriteGroupSeparator();
  WritePointValues(TPoint32{value.bottom, value.right});
  Form().EndWrittenGroup();
  Form().EndWrite();
}

// The count, then the elements.
template <class TForm> template <class T> void TTypedStream<TForm>::ReadCounted(TArray<T>& values) {
  int32_t stored = 0;
  Form().ReadScalar(stored);
  const int32_t count = CheckedCount(stored, sizeof(T), TForm::template SLeastStoredBytes<T>());
  Form().BeginReadGroup();
  if (count > 0) {
    FillCounted(values, count, [&](T* out, int32_t n) {
      if constexpr (TForm::KZeroesCountedElements) {
        std::fill_n(out, static_cast<uint32_t>(n), T{});
      }
      Form().ReadScalars(out, n);
    });
  }
  Form().EndReadGroup();
}

template <class TForm>
template <class T>
void TTypedStream<TForm>::WriteCounted(const TArray<T>& values) {
  Form().WriteScalar(values.Count());
  Form().BeginWrittenElements();
  Form().WriteScalars(values.Data(), values.Count());
  Form().EndWrittenElements();
  Form().EndWrite();
}

template <class T, class F>
void AStream::FillCounted(TArray<T>& values, int32_t count, F&& readPiece) {
  if (BytesLeft() >= 0 || mExpansionBound >= 0) {
    readPiece(values.PrepareElements(count), count);
    return;
  }
  // The size is unknown: read in pieces into a block that doubles, so that a count the data does
  // not hold fails at the end of the data with little allocated.
  constexpr int32_t KPiece = 65536 / static_cast<int32_t>(sizeof(T));
  std::unique_ptr<T[]> block;
  int32_t capacity = 0;
  int32_t done = 0;
  while (done < count) {
    const int32_t piece = std::min(count - done, KPiece);
    if (done + piece > capacity) {
      const int32_t grown = std::min(count, std::max(done + piece, capacity * 2));
      std::unique_ptr<T[]> larger(new T[static_cast<size_t>(grown)]);
      std::copy(block.get(), block.get() + done, larger.get());
      block = std::move(larger);
      capacity = grown;
    }
    readPiece(block.get() + done, piece);
    done += piece;
  }
  std::copy(block.get(), block.get() + count, values.PrepareElements(count));
}

} // namespace kestrix
