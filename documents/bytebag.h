// AByteBag: the document class whose value is a sequence of byte chunks.
//
// Byte bags are compounds of kind -2; their class id is "ByteBag". Subclasses produce and consume
// the chunks. Abstract: it makes no instance of its own. Thread-safety: none, as every compound.
#pragma once

#include "documents/compound.h"

namespace kestrix {

class AByteBag : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(AByteBag)

  AByteBag() { BindMemberDescriptors(); }
};

} // namespace kestrix
