// Compound models.
#include "documents/model.h"

namespace kestrix {

bool AComponentModel::operator==(const AComponentModel& other) const {
  return mName == other.mName && mExternalName == other.mExternalName && mClass == other.mClass &&
         mArrayTranslator == other.mArrayTranslator && mTypeCode == other.mTypeCode;
}

AComponentModel* ACompoundModel::FindMember(const TString& name) const {
  for (AComponentModel* member : mMembers) {
    if (member->GetName() == name) {
      return member;
    }
  }
  return nullptr;
}

AComponentModel* ACompoundModel::FindMemberByElementName(const TString& name) const {
  for (AComponentModel* member : mMembers) {
    const TString& elementName =
        member->GetExternalName().IsEmpty() ? member->GetName() : member->GetExternalName();
    if (elementName == name) {
      return member;
    }
  }
  return nullptr;
}

bool ACompoundModel::operator==(const ACompoundModel& other) const {
  if (!(mClass == other.mClass) || mExternalName != other.mExternalName ||
      mMembers.Count() != other.mMembers.Count()) {
    return false;
  }
  auto theirs = other.mMembers.begin();
  for (const AComponentModel* member : mMembers) {
    if (!(*member == **theirs)) {
      return false;
    }
    ++theirs;
  }
  return true;
}

} // namespace kestrix
