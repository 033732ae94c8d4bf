// The byte-bag class of documents.
#include "documents/bytebag.h"

namespace kestrix {

TClassData AByteBag::sClassData("AByteBag", &ACompound::sClassData, nullptr, nullptr, KKindByteBag,
                                true);

} // namespace kestrix
