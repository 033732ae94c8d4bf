// Random bytes read as a document by SReadDocument: from a memory device, and from a file (which
// also takes the gzip path through a gzip device on the same file). A few registered classes let
// documents reach the object building. Damaged input must end in a framework exception, never
// in a crash, unbounded recursion, a leak or a large allocation.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "core/exception.h"
#include "core/ptr.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/document.h"
#include "documents/list.h"
#include "environment/file.h"
#include "environment/memorydevice.h"
#include "fuzz/fuzzsupport.h"

namespace {

using namespace kestrix;

class TFuzzItem : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TFuzzItem)
  static void SInitClass() {
    sClassData.AddMember(-1, 0, MemberOffsetOf(&TFuzzItem::mSize), TString("mSize"), TString(),
                         TClassId::SInt(), KTypeCodeRegistered, 0);
    sClassData.AddMember(-1, 0, MemberOffsetOf(&TFuzzItem::mName), TString("mName"), TString(),
                         TClassId::SString(), KTypeCodeRegistered, 0);
    sClassData.AddMember(-1, 0, MemberOffsetOf(&TFuzzItem::mpItems), TString("mpItems"), TString(),
                         TClassId("FuzzItems"), 0, KMemberKeepsListIds);
  }
  TFuzzItem() { BindMemberDescriptors(); }
  int32_t mSize = 0;
  TString mName;
  AMemberBase mpItems;
};

class TFuzzItems : public AListBase {
public:
  KESTRIX_COMPOUND_CLASS(TFuzzItems)
  bool AcceptsClass(const TClassId& type) const override {
    return type == TFuzzItem::sClassData.GetClassId();
  }
};

TClassData TFuzzItem::sClassData("TFuzzItem", &ACompound::sClassData, &SMakeCompound<TFuzzItem>,
                                 &TFuzzItem::SInitClass);
TClassData TFuzzItems::sClassData("TFuzzItems", &AListBase::sClassData, &SMakeCompound<TFuzzItems>,
                                  nullptr, KKindList, false);

void ReadFrom(AStreamDevice* device) {
  try {
    const TPtr<ACompound> root = SReadDocument(device, TClassId("FuzzItem"), false, nullptr);
  } catch (const TException&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLog();
  static const bool initialised = [] {
    TClassData::SInitAllClasses();
    return true;
  }();
  static_cast<void>(initialised);
  TExceptionModeScope quiet(KExceptionLogNothing);
  TPtr<ARawMemory> memory(ARawMemory::SCreate());
  memory->SetReadOnlyBlock(data, static_cast<int64_t>(size));
  memory->Open(AStreamDevice::KRead);
  ReadFrom(memory.Get());

  const std::string path = fuzz::Folder() + "/document";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  TPtr<AFile> file(AFile::SCreate());
  file->SetFileDesc(
      TFileDesc(TDirectory(TString::FromUtf8StdString(fuzz::Folder() + "/")), TString("document")));
  try {
    file->Open(AStreamDevice::KRead);
  } catch (const TException&) {
    return 0;
  }
  ReadFrom(file.Get());
  return 0;
}
