// AByteBag: the document class whose value is a sequence of byte chunks.
//
// Byte bags are compounds of kind -2 with the class id "ByteBag"; a subclass produces the chunks
// when a document is written (GiveChunk, called with the indices 0, 1, 2, ... until it gives a
// size of 0 or less) and consumes them when one is read (TakeChunk, called for each chunk in
// order and once more with size 0 after the last). The byte-order flag of the stream is passed
// on, so a subclass can keep multi-byte data in the byte order of its document.
//
//   Binary: int32 size, the bytes, ... then an int32 of 0 or less.
//   Text:   { size { byte per line }; ... }
//
// Chunk sizes read from a document are checked before the buffer is made (documents/stream.h).
// Abstract: it makes no instance of its own. Thread-safety: none, as every compound.
#pragma once

#include <cstdint>

#include "core/array.h"
#include "documents/compound.h"

namespace kestrix {

class ABinStream;

class AByteBag : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(AByteBag)

  AByteBag() { BindMemberDescriptors(); }

  // Takes chunk `index` of `size` bytes from the buffer (which may be longer); size 0 says that
  // the bag is complete.
  virtual void TakeChunk(uint32_t size, const TArray<uint8_t>& buffer, uint32_t index,
                         int32_t byteOrder) = 0;
  // Gives chunk `index`: sets `size` and fills the buffer with at least that many bytes; a size of
  // 0 or less ends the bag.
  virtual void GiveChunk(int32_t& size, TArray<uint8_t>& buffer, uint32_t index,
                         int32_t byteOrder) = 0;

  void WriteBinary(ABinStream& stream) override;
  void ReadBinary(ABinStream& stream, const TCompoundModelMap& models) override;
  void WriteText(ATextStream& stream) override;
  // Byte bags have no XML form: a bag that reaches the XML writer is refused
  // ("sErrorValueNotStorable"); a member bag that holds no data is left out of the XML form.
  void WriteXml(AXmlStream& xml, int32_t flags) override;
  // Whether the bag gives at least one chunk.
  bool HoldsData();
  void ReadText(ATextStream& stream) override;
  // Reads the chunks again from the device position the tree node recorded.
  void ReadFromNode(AAbstractNode& node, AStream& stream) override;

  // Reads past the chunks of a stored bag; returns the last size read.
  static int32_t SkipByteBag(ABinStream& stream);

private:
  friend class TStoredObjectReader;

  // The chunks and the final TakeChunk of size 0.
  void ReadChunks(ABinStream& stream);

  TArray<uint8_t> mChunk;
};

} // namespace kestrix
