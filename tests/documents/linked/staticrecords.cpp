// A program linked as the updater is (the whole framework, every layer linked whole) whose entry
// calls nothing of the document layer: the class records and the text records that static
// initialisation makes must be there all the same, and the program must start and end cleanly
// under the sanitizers. Prints what is missing and exits 1 then.
#include <cstdio>
#include <cstring>

#include "core/localizedtext.h"
#include "documents/classdata.h"

namespace {

using namespace kestrix;

const TClassData* FindRecord(const char* name) {
  for (const TClassData* record = TClassData::SFirst(); record != nullptr;
       record = record->GetNext()) {
    if (record->GetClassId().GetName() == name) {
      return record;
    }
  }
  return nullptr;
}

} // namespace

int main() {
  static constexpr struct {
    const char* name;
    int32_t kind;
    bool isAbstract;
  } KClasses[] = {
      {"Compound", 0, true},
      {"ListBase", -1, true},
      {"ByteBag", -2, true},
      {"InstallationConfigData", 0, false},
  };
  static constexpr struct {
    const char* group;
    const char* key;
  } KTexts[] = {
      {"ACompound", "sErrorDocumentCorrupt"},
      {"ACompound", "sErrorDocumentIsFromNewerVersion"},
      {"AStream", "sErrorStreamSyntax"},
      {"TClassId", "sErrorSyntax"},
      {"TXmlCompoundParser", "sErrorDocumentIsFromSpecificNewerVersion"},
  };
  int missing = 0;
  for (const auto& expected : KClasses) {
    const TClassData* record = FindRecord(expected.name);
    const TClassData* root = FindRecord("Compound");
    if (record == nullptr || record->GetKind() != expected.kind ||
        record->IsAbstract() != expected.isAbstract || record->GetParent() != root) {
      std::printf("class record %s missing or unlike its registration\n", expected.name);
      ++missing;
    }
  }
  for (const auto& expected : KTexts) {
    if (TLocalizedText::SFind(expected.group, expected.key) == nullptr) {
      std::printf("text record %s/%s missing\n", expected.group, expected.key);
      ++missing;
    }
  }
  return missing == 0 ? 0 : 1;
}
