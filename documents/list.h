// AListBase: the document class whose value is an ordered list of other compounds.
//
// Lists are compounds of kind -1; their class id is "ListBase". Concrete list classes derive from
// it and say which entry classes they accept. Abstract: it makes no instance of its own.
// Thread-safety: none, as every compound.
#pragma once

#include "documents/compound.h"

namespace kestrix {

class AListBase : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(AListBase)

  AListBase() { BindMemberDescriptors(); }
};

} // namespace kestrix
