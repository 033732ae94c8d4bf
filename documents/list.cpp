// The list class of documents.
#include "documents/list.h"

namespace kestrix {

TClassData AListBase::sClassData("AListBase", &ACompound::sClassData, nullptr, nullptr, KKindList,
                                 true);

} // namespace kestrix
