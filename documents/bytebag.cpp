// The byte-bag class of documents and its stored forms.
#include "documents/bytebag.h"

#include "documents/binstream.h"
#include "documents/documenttexts.h"
#include "documents/node.h"
#include "documents/textstream.h"
#include "documents/xmlstream.h"

namespace kestrix {

// Carries a bag's data between a document and the subclass as a run of chunks, in the binary and
// the text form. The write loops ask GiveChunk for index 0, 1, 2 and so on until a size is not
// positive; the read loops hand each stored chunk to TakeChunk and close with a call of size 0.
// The member buffer mChunk serves both directions and is cleared when a pass finishes. BeforeWrite
// and AfterWrite, or their reading counterparts, enclose a pass, except when chunks are read again
// through a tree node.
TClassData AByteBag::sClassData("AByteBag", &ACompound::sClassData, nullptr, nullptr, KKindByteBag,
                                true);

namespace {

// A chunk's bytes as given: at most the buffer's length.
int32_t GivenBytes(int32_t size, const TArray<uint8_t>& buffer) {
  // With a size of 10 and 6 bytes in the buffer, 6 is stored as the size, so the count and the
  // bytes in the document agree.
  return std::min(size, buffer.Count());
}

} // namespace

void AByteBag::WriteBinary(ABinStream& stream) {
  const AStream::TWriteNestingScope nesting(stream);
  SNoteDocumentBuild(SObjectBuildCharge(GetInstanceSize()));
  BeforeWrite(stream.GetDevice());
  int32_t size = 0;
  for (uint32_t index = 0;; ++index) {
    size = 0;
    GiveChunk(size, mChunk, index, stream.GetByteOrderFlag());
    if (size <= 0) {
      break;
    }
    const int32_t given = GivenBytes(size, mChunk);
    stream.WriteInt32(given);
    stream.WriteUInt8Array(mChunk.Data(), given);
  }
  // The size that ended the loop is stored as given, so a negative one reaches the document too
  // and comes back from SkipByteBag.
  stream.WriteInt32(size);
  mChunk.Clear();
  AfterWrite(stream.GetDevice());
}

void AByteBag::WriteXml(AXmlStream& xml, int32_t) {
  xml.ThrowNotStorable(TString("in the XML form, the byte bag of class ") + GetClassId().GetName());
}

bool AByteBag::HoldsData() {
  int32_t size = 0;
  // This call comes without BeforeWrite and with byte order 0, so a subclass's GiveChunk must cope
  // with being asked outside a write.
  GiveChunk(size, mChunk, 0, 0);
  mChunk.Clear();
  return size > 0;
}

void AByteBag::ReadBinary(ABinStream& stream, const TCompoundModelMap&) {
  BeforeRead(stream.GetDevice());
  ReadChunks(stream);
  AfterReadIfAllowed(stream);
}

void AByteBag::ReadFromNode(AAbstractNode& node, AStream& stream) {
  const auto* const bag = dynamic_cast<const LAbstractByteBag*>(&node);
  auto* const binary = dynamic_cast<ABinStream*>(&stream);
  // A negative position means that the node recorded no place to read from.
  if (bag == nullptr || binary == nullptr || bag->GetPosition() < 0) {
    RaiseDocumentCorrupt(stream.GetDevice(),
                         TString("No byte bag data for class ") + node.GetClassId().GetName());
  }
  stream.GetDevice()->SetPosition(bag->GetPosition());
  ReadChunks(*binary);
}

void AByteBag::ReadChunks(ABinStream& stream) {
  uint32_t index = 0;
  int32_t size = 0;
  for (stream.ReadInt32(size); size > 0; stream.ReadInt32(size)) {
    stream.ReadChunk(mChunk, size, [&](uint8_t* out, int32_t n) { stream.ReadUInt8Array(out, n); });
    // The stored size is passed along because the buffer may be longer than the chunk.
    TakeChunk(static_cast<uint32_t>(size), mChunk, index++, stream.GetByteOrderFlag());
  }
  // For chunks of 3 and 2 bytes, the subclass sees size and index 3, 0, then 2, 1, then 0, 2.
  TakeChunk(0, mChunk, index, stream.GetByteOrderFlag());
  mChunk.Clear();
}

void AByteBag::WriteText(ATextStream& stream) {
  const AStream::TWriteNestingScope nesting(stream);
  SNoteDocumentBuild(SObjectBuildCharge(GetInstanceSize()));
  BeforeWrite(stream.GetDevice());
  stream.BeginBody();
  for (uint32_t index = 0;; ++index) {
    int32_t size = 0;
    GiveChunk(size, mChunk, index, stream.GetByteOrderFlag());
    if (size <= 0) {
      break;
    }
    const int32_t given = GivenBytes(size, mChunk);
    stream.PutIndentation();
    stream.WriteInt32(given);
    stream.BeginBody();
    stream.WriteUInt8Array(mChunk.Data(), given);
    stream.EndBody();
    stream.WriteMemberEnd();
  }
  // The closing brace ends the bag here; no final size is written, unlike in the binary form.
  stream.EndBody();
  mChunk.Clear();
  AfterWrite(stream.GetDevice());
}

void AByteBag::ReadText(ATextStream& stream) {
  BeforeRead(stream.GetDevice());
  stream.ExpectToken(u'{');
  uint32_t index = 0;
  while (!stream.IsNextToken(u'}')) {
    int32_t size = 0;
    stream.ReadInt32(size);
    stream.ExpectToken(u'{');
    // An entry whose size is not positive must have empty braces; it is passed over without using
    // up an index.
    if (size > 0) {
      stream.ReadChunk(mChunk, size,
                       [&](uint8_t* out, int32_t n) { stream.ReadUInt8Array(out, n); });
      TakeChunk(static_cast<uint32_t>(size), mChunk, index++, stream.GetByteOrderFlag());
    }
    stream.ExpectToken(u'}');
    stream.ExpectToken(u';');
  }
  TakeChunk(0, mChunk, index, stream.GetByteOrderFlag());
  mChunk.Clear();
  AfterReadIfAllowed(stream);
}

int32_t AByteBag::SkipByteBag(ABinStream& stream) {
  return stream.SkipChunks();
}

} // namespace kestrix
