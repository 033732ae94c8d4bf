// The in-memory schema and the current schema.
#include "documents/schema.h"

#include <algorithm>

namespace kestrix {
namespace {

// Null until the first SSetCurrent; the counted reference then keeps the current schema alive
// without its creator.
TPtr<ASchema>& CurrentSchema() {
  static TPtr<ASchema> current;
  return current;
}

} // namespace

void ASchema::BuildIndex() {
  for (const TPtr<ACompoundModel>& entry : mClasses) {
    ACompoundModel* const model = entry.Get();
    const TString& className = model->GetClass().GetName();
    mByClassName.Insert(model, className);
    // A model without an external name goes in under its class name, so FindClassByElementName can
    // reach it too.
    mByElementName.Insert(model, model->GetExternalName().IsEmpty() ? className
                                                                    : model->GetExternalName());
  }
}

ACompoundModel* ASchema::FindClass(const TString& className) const {
  return static_cast<ACompoundModel*>(mByClassName.Find(className));
}

ACompoundModel* ASchema::FindClassByElementName(const TString& elementName) const {
  return static_cast<ACompoundModel*>(mByElementName.Find(elementName));
}

bool ASchema::operator==(const ASchema& other) const {
  // The four-iterator std::equal is false for lists of different length, and the lambda compares
  // the models themselves, not their addresses.
  return std::equal(
      mClasses.begin(), mClasses.end(), other.mClasses.begin(), other.mClasses.end(),
      [](const TPtr<ACompoundModel>& a, const TPtr<ACompoundModel>& b) { return *a == *b; });
}

ASchema* ASchema::SCurrent() {
  return CurrentSchema().Get();
}

void ASchema::SSetCurrent(ASchema* schema) {
  if (schema != nullptr) {
    schema->BuildIndex();
  }
  // Assigning drops the reference to the previous schema; a null schema just clears the current
  // one.
  CurrentSchema() = schema;
}

} // namespace kestrix
