// The element class of the array tests: a compound whose instances store themselves as 8 raw
// bytes (two int32), registered as "Sample" with the members "Left" and "Right".
#pragma once

#include <cstring>

#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/node.h"

namespace kestrix::test {

class TSample : public ACompound, public IRemoteableArrayTranslator {
public:
  KESTRIX_COMPOUND_CLASS(TSample)
  static void SInitClass() {
    sClassData.AddMember(-1, 0, MemberOffsetOf(&TSample::mLeft), TString("mLeft"), TString(),
                         TClassId::SInt(), KTypeCodeRegistered, 0);
    sClassData.AddMember(-1, 0, MemberOffsetOf(&TSample::mRight), TString("mRight"), TString(),
                         TClassId::SInt(), KTypeCodeRegistered, 0);
  }
  void StoreRawElement(void* address) const override {
    std::memcpy(address, &mLeft, 4);
    std::memcpy(static_cast<char*>(address) + 4, &mRight, 4);
  }
  int32_t GetRawElementSize() const override { return 8; }

  int32_t mLeft = 0;
  int32_t mRight = 0;
};

// One test program includes this header once: the record is defined here.
inline TClassData TSample::sClassData("TSample", &ACompound::sClassData, &SMakeCompound<TSample>,
                                      &TSample::SInitClass);

} // namespace kestrix::test
