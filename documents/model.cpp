// Compound models.
#include "documents/model.h"

#include <algorithm>

#include "core/options.h"
#include "documents/documenttexts.h"
#include "documents/stream.h"

namespace kestrix {

// The type code takes part, so a registered member (-4) and one read from a document (-5) are
// unequal even when their names and classes all match.
bool AComponentModel::operator==(const AComponentModel& other) const {
  return mName == other.mName && mExternalName == other.mExternalName && mClass == other.mClass &&
         mArrayTranslator == other.mArrayTranslator && mTypeCode == other.mTypeCode;
}

// A linear scan in member order. AppendMember runs it before adding each member, so the new member
// cannot match itself and clear the unique-names flag.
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
    // The internal name counts only when the external one is empty: a member "Size" with external
    // name "Width" is found as "Width", not as "Size".
    const TString& elementName =
        member->GetExternalName().IsEmpty() ? member->GetName() : member->GetExternalName();
    if (elementName == name) {
      return member;
    }
  }
  return nullptr;
}

bool ACompoundModel::operator==(const ACompoundModel& other) const {
  // The counts must match before the loop below, which advances the second iterator without
  // testing it for its end.
  if (!(mClass == other.mClass) || mExternalName != other.mExternalName ||
      mMembers.Count() != other.mMembers.Count()) {
    return false;
  }
  auto theirs = other.mMembers.begin();
  for (const AComponentModel* member : mMembers) {
    // Members are compared by position, so the same members in another order make the models
    // unequal.
    if (!(*member == **theirs)) {
      return false;
    }
    ++theirs;
  }
  return true;
}

void ThrowWrongClass(AStreamDevice* device, const TClassId& expected, const TClassId& found) {
  RaiseDocumentCorrupt(device, TString("Wrong class found. Expected a \"") + expected.GetName() +
                                   "\" or subclass, found a \"" + found.GetName() + "\"");
}

void ThrowUnknownClass(AStreamDevice* device, const TClassId& type) {
  RaiseDocumentCorrupt(device, TString("Unknown class \"") + type.GetName() + "\" found");
}

void ThrowClassMismatch(AStream& stream, const TString& memberName, const TClassId& declared,
                        const TClassId& found) {
  RaiseDocumentCorrupt(stream.GetDevice(), TString("Class mismatch for ") + memberName + ", line " +
                                               TString::FromInt64(stream.GetMessagePosition()) +
                                               ": expected " + declared.GetName() + ", found " +
                                               found.GetName());
}

void AddInt64Argument(SFormat& format, int64_t value) {
  format.PushArgument(TString::FromInt64(value));
}

bool IsValidFormatVersion(int32_t version) {
  return version >= 1 && version <= 4;
}

int32_t GetXmlGzipLevel(int32_t level) {
  // Only -1 defers to the option; any other level is returned as given, without the clamp below.
  if (level != -1) {
    return level;
  }
  const TOptionLookup option = TOptionRegistry::SGetOption("XmlGzipCompression");
  if (!option) {
    return 6;
  }
  // An option value of 12 gives 9, and -3 gives 0.
  return std::clamp(option.GetInt(1, 6), 0, 9);
}

} // namespace kestrix
