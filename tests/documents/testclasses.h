// Helpers of the document tests' own classes: the member registration of a test class and a byte
// bag that keeps the chunks it is given.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/array.h"
#include "documents/bytebag.h"
#include "documents/classdata.h"
#include "documents/compound.h"

namespace kestrix::test {

// A member of a base type or a sub-compound; a list or byte-bag member gives its kind as the type
// code, which the XML reader goes by.
template <class C, class M>
void AddMember(M C::*member, const char* name, const TClassId& type, int32_t flags = 0,
               int32_t kind = KKindCompound) {
  C::sClassData.AddMember(-1, 0, MemberOffsetOf(member), TString(name), TString(), type,
                          type.IsBaseType() ? KTypeCodeRegistered : kind, flags);
}

// A byte bag keeping its chunks, the base of the tests' registered bags.
class TChunkKeepingBag : public AByteBag {
public:
  void TakeChunk(uint32_t size, const TArray<uint8_t>& buffer, uint32_t, int32_t) override {
    if (size > 0) {
      mChunks.emplace_back(buffer.Data(), buffer.Data() + size);
    }
  }
  void GiveChunk(int32_t& size, TArray<uint8_t>& buffer, uint32_t index, int32_t) override {
    size = index < mChunks.size() ? static_cast<int32_t>(mChunks[index].size()) : 0;
    if (size > 0) {
      std::memcpy(buffer.PrepareElements(size), mChunks[index].data(), size_t(size));
    }
  }
  std::vector<std::vector<uint8_t>> mChunks;
};

} // namespace kestrix::test
