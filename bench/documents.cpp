// Binary documents against cereal's binary archive on equivalent structs: a synthetic document of
// 100,000 compounds in lists (each with an int32, a double, an int64 and a short string), a
// 1 MB int32 array and a 1 MB byte bag, written to memory and read back (the document: header,
// tree, then objects), with the heap settings of the program on both sides. Compare
// bytes_per_second and items_per_second (compounds) of the rows.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/memory.h"
#include "documents/bytebag.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/document.h"
#include "documents/list.h"
#include "environment/memorydevice.h"

namespace {

using namespace kestrix;

constexpr int32_t KItems = 100000;
constexpr int32_t KListSize = 100;
constexpr int32_t KArrayValues = 262144;
constexpr int32_t KBlobBytes = 1 << 20;

class TBenchItem : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TBenchItem)
  static void SInitClass();
  int32_t mCount = 0;
  double mValue = 0;
  int64_t mStamp = 0;
  TString mName;
};

class TBenchItems : public AListBase {
public:
  KESTRIX_COMPOUND_CLASS(TBenchItems)
  bool AcceptsClass(const TClassId& type) const override {
    return type == TBenchItem::sClassData.GetClassId();
  }
};

class TBenchGroup : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TBenchGroup)
  static void SInitClass();
  TBenchGroup() {
    BindMemberDescriptors();
    mpItems.Attach(SMakeCompound<TBenchItems>().Get());
  }
  int32_t mNumber = 0;
  AMemberBase mpItems;
};

class TBenchGroups : public AListBase {
public:
  KESTRIX_COMPOUND_CLASS(TBenchGroups)
  bool AcceptsClass(const TClassId& type) const override {
    return type == TBenchGroup::sClassData.GetClassId();
  }
};

class TBenchBlob : public AByteBag {
public:
  KESTRIX_COMPOUND_CLASS(TBenchBlob)
  void TakeChunk(uint32_t size, const TArray<uint8_t>& buffer, uint32_t, int32_t) override {
    if (size > 0) {
      mBytes.assign(buffer.Data(), buffer.Data() + size);
    }
  }
  void GiveChunk(int32_t& size, TArray<uint8_t>& buffer, uint32_t index, int32_t) override {
    size = index == 0 ? static_cast<int32_t>(mBytes.size()) : 0;
    if (size > 0) {
      std::memcpy(buffer.PrepareElements(size), mBytes.data(), mBytes.size());
    }
  }
  std::vector<uint8_t> mBytes;
};

class TBenchDocument : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TBenchDocument)
  static void SInitClass();
  TBenchDocument() {
    BindMemberDescriptors();
    mpGroups.Attach(SMakeCompound<TBenchGroups>().Get());
    mpBlob.Attach(SMakeCompound<TBenchBlob>().Get());
  }
  TArray<int32_t> mValues;
  AMemberBase mpGroups;
  AMemberBase mpBlob;
};

TClassData TBenchItem::sClassData("TBenchItem", &ACompound::sClassData, &SMakeCompound<TBenchItem>,
                                  &TBenchItem::SInitClass);
TClassData TBenchItems::sClassData("TBenchItems", &AListBase::sClassData,
                                   &SMakeCompound<TBenchItems>, nullptr, KKindList, false);
TClassData TBenchGroup::sClassData("TBenchGroup", &ACompound::sClassData,
                                   &SMakeCompound<TBenchGroup>, &TBenchGroup::SInitClass);
TClassData TBenchGroups::sClassData("TBenchGroups", &AListBase::sClassData,
                                    &SMakeCompound<TBenchGroups>, nullptr, KKindList, false);
TClassData TBenchBlob::sClassData("TBenchBlob", &AByteBag::sClassData, &SMakeCompound<TBenchBlob>,
                                  nullptr, KKindByteBag, false);
TClassData TBenchDocument::sClassData("TBenchDocument", &ACompound::sClassData,
                                      &SMakeCompound<TBenchDocument>, &TBenchDocument::SInitClass);

template <class C, class M> void Member(M C::*member, const char* name, const TClassId& type) {
  C::sClassData.AddMember(-1, 0, MemberOffsetOf(member), TString(name), TString(), type,
                          type.IsBaseType() ? KTypeCodeRegistered : 0, 0);
}

void TBenchItem::SInitClass() {
  Member(&TBenchItem::mCount, "mCount", TClassId::SInt());
  Member(&TBenchItem::mValue, "mValue", TClassId::SDouble());
  Member(&TBenchItem::mStamp, "mStamp", TClassId::SInt64());
  Member(&TBenchItem::mName, "mName", TClassId::SString());
}

void TBenchGroup::SInitClass() {
  Member(&TBenchGroup::mNumber, "mNumber", TClassId::SInt());
  Member(&TBenchGroup::mpItems, "mpItems", TClassId("BenchItems"));
}

void TBenchDocument::SInitClass() {
  Member(&TBenchDocument::mValues, "mValues", TClassId::SArray32());
  Member(&TBenchDocument::mpGroups, "mpGroups", TClassId("BenchGroups"));
  Member(&TBenchDocument::mpBlob, "mpBlob", TClassId("BenchBlob"));
}

// The same data as plain structs for cereal.
struct TPlainItem {
  int32_t id = 0;
  int32_t count = 0;
  double value = 0;
  int64_t stamp = 0;
  std::u16string name;
  template <class A> void serialize(A& archive) { archive(id, count, value, stamp, name); }
};

struct TPlainGroup {
  int32_t id = 0;
  int32_t number = 0;
  std::vector<TPlainItem> items;
  template <class A> void serialize(A& archive) { archive(id, number, items); }
};

struct TPlainDocument {
  std::vector<int32_t> values;
  std::vector<TPlainGroup> groups;
  std::vector<uint8_t> blob;
  template <class A> void serialize(A& archive) { archive(values, groups, blob); }
};

TPtr<ACompound> MakeDocument() {
  // The heap settings the program's start-up applies.
  ApplyMemorySettings(KProgramMemorySettings);
  TClassData::SInitAllClasses();
  TPtr<ACompound> made = SMakeCompound<TBenchDocument>();
  auto& document = static_cast<TBenchDocument&>(*made);
  int32_t* const values = document.mValues.PrepareElements(KArrayValues);
  for (int32_t i = 0; i < KArrayValues; ++i) {
    values[i] = i * 7;
  }
  auto& groups = static_cast<TBenchGroups&>(*document.mpGroups.GetObject());
  for (int32_t g = 0; g < KItems / KListSize; ++g) {
    TPtr<ACompound> group = SMakeCompound<TBenchGroup>();
    auto& items = static_cast<TBenchItems&>(*static_cast<TBenchGroup&>(*group).mpItems.GetObject());
    for (int32_t i = 0; i < KListSize; ++i) {
      TPtr<ACompound> item = SMakeCompound<TBenchItem>();
      auto& fields = static_cast<TBenchItem&>(*item);
      fields.mCount = i;
      fields.mValue = i * 0.5;
      fields.mStamp = int64_t(g) << 32 | i;
      fields.mName = TString("item name");
      items.AddLast(item.Get());
    }
    groups.AddLast(group.Get());
  }
  static_cast<TBenchBlob&>(*document.mpBlob.GetObject()).mBytes.assign(KBlobBytes, 0x5A);
  return made;
}

TPlainDocument MakePlain() {
  ApplyMemorySettings(KProgramMemorySettings);
  TPlainDocument document;
  for (int32_t i = 0; i < KArrayValues; ++i) {
    document.values.push_back(i * 7);
  }
  for (int32_t g = 0; g < KItems / KListSize; ++g) {
    TPlainGroup group{g, 0, {}};
    for (int32_t i = 0; i < KListSize; ++i) {
      group.items.push_back({i, i, i * 0.5, int64_t(g) << 32 | i, u"item name"});
    }
    document.groups.push_back(std::move(group));
  }
  document.blob.assign(KBlobBytes, 0x5A);
  return document;
}

// A memory device writing into (or reading from) a block the benchmark keeps.
TPtr<AStreamDevice> Memory(std::vector<char>& block, int64_t used, bool write) {
  TPtr<ARawMemory> memory(ARawMemory::SCreate());
  if (write) {
    memory->SetWritableBlock(block.data(), static_cast<int64_t>(block.size()));
    memory->Open(AStreamDevice::KWrite);
  } else {
    memory->SetReadOnlyBlock(block.data(), used);
    memory->Open(AStreamDevice::KRead);
  }
  return TPtr<AStreamDevice>(memory.Get());
}

int64_t WriteDocument(ACompound& document, std::vector<char>& block) {
  TPtr<AStreamDevice> device = Memory(block, 0, true);
  document.Write(device.Get(), KStreamTypeBinary, -1, 0, false);
  return device->GetPosition();
}

// The document, made once, and a block it is written into; the block's first `size` bytes hold
// the stored document. Shared by the rows, so that their warm-up also warms the heap for them.
struct TDocumentFixture {
  TPtr<ACompound> document = MakeDocument();
  std::vector<char> block = std::vector<char>(64 << 20);
  int64_t size = WriteDocument(*document, block);
};

TDocumentFixture& DocumentFixture() {
  static TDocumentFixture fixture;
  return fixture;
}

// The plain structs, made once, and their stored bytes.
struct TPlainFixture {
  TPlainDocument document = MakePlain();
  std::string bytes = Stored(document);

  static std::string Stored(const TPlainDocument& document) {
    std::ostringstream out;
    {
      cereal::BinaryOutputArchive archive(out);
      archive(document);
    }
    return out.str();
  }
};

TPlainFixture& PlainFixture() {
  static TPlainFixture fixture;
  return fixture;
}

void DocumentWrite(benchmark::State& state) {
  TDocumentFixture& fixture = DocumentFixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(WriteDocument(*fixture.document, fixture.block));
  }
  state.SetBytesProcessed(state.iterations() * fixture.size);
  state.SetItemsProcessed(state.iterations() * KItems);
}

void DocumentRead(benchmark::State& state) {
  TDocumentFixture& fixture = DocumentFixture();
  for (auto _ : state) {
    TPtr<AStreamDevice> device = Memory(fixture.block, fixture.size, false);
    TPtr<ACompound> read = SReadDocument(device.Get(), TClassId("BenchDocument"), false, nullptr);
    benchmark::DoNotOptimize(read.Get());
  }
  state.SetBytesProcessed(state.iterations() * fixture.size);
  state.SetItemsProcessed(state.iterations() * KItems);
}

void CerealWrite(benchmark::State& state) {
  TPlainFixture& fixture = PlainFixture();
  for (auto _ : state) {
    std::ostringstream out;
    {
      cereal::BinaryOutputArchive archive(out);
      archive(fixture.document);
    }
    benchmark::DoNotOptimize(out.str().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.bytes.size()));
  state.SetItemsProcessed(state.iterations() * KItems);
}

void CerealRead(benchmark::State& state) {
  TPlainFixture& fixture = PlainFixture();
  for (auto _ : state) {
    std::istringstream in(fixture.bytes);
    cereal::BinaryInputArchive archive(in);
    TPlainDocument read;
    archive(read);
    benchmark::DoNotOptimize(read.groups.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.bytes.size()));
  state.SetItemsProcessed(state.iterations() * KItems);
}

// Every row warms up first: the first pass touches fresh heap pages, whose faults are no part of
// the steady cost that is compared (and cost far more on a loaded virtual machine).
BENCHMARK(DocumentWrite)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);
BENCHMARK(CerealWrite)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);
BENCHMARK(DocumentRead)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);
BENCHMARK(CerealRead)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);

} // namespace
