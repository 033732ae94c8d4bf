// Documents against cereal's binary archive on equivalent structs: a synthetic document of
// compounds in lists of 100 (each with an int32, a double, an int64 and a short string), an int32
// array and a byte bag that grow with it (at 100,000 items a 1 MB array and a 1 MB bag), written to
// memory and read back from memory, at 10,000, 100,000 and 1,000,000 items, with the heap settings
// of the program on both sides. Both sides write into a block of memory they keep from one write
// to the next and read from one without a copy. Rows:
// - Write, Read: the binary document (header, models, body; reading builds the objects) and cereal
//   writing and reading the structs, in turns (bench/support/inturns.h); the row's time is the
//   document's, `cereal_ms` cereal's and `vs_cereal` the document's time over cereal's (the
//   median of the turns' ratios; `vs_cereal_total` the ratio of the total times). Every
//   write's length and every read's values (a sum over every item) are checked, untimed. Each
//   side runs twice before the timed rounds, until its heap has its steady size.
// - TextWrite, TextRead: the UTF-8 text form of the same document, against the binary rows.
// - FirstRead: one read in a fresh process (this program started again), the time of the read
//   alone and the child's own peak memory (VmHWM, before it exits) in peak_MB, against cereal's.
//   Both children first read the stored bytes from a file into memory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "bench/childprocess.h"
#include "bench/scratch.h"
#include "bench/support/inturns.h"
#include "bench/support/runbenchmarks.h"
#include "core/memory.h"
#include "documents/bytebag.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/document.h"
#include "documents/list.h"
#include "environment/memorydevice.h"

extern char** environ;

namespace {

using namespace kestrix;

constexpr int32_t KListSize = 100;
// The item counts of the rows.
constexpr int64_t KSizes[] = {10000, 100000, 1000000};
// The variable that makes this program a first-read child: "document" or "cereal", then the
// file of stored bytes and the item count as arguments.
constexpr const char* KChildVariable = "KESTRIX_BENCH_DOCUMENTS_CHILD";

// The array values and bag bytes of a document of the item count: 262,144 and 1 MB at 100,000.
int32_t ArrayValuesFor(int64_t items) {
  return static_cast<int32_t>(items * 262144 / 100000);
}
int32_t BlobBytesFor(int64_t items) {
  return static_cast<int32_t>(items * 1048576 / 100000);
}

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

TPtr<ACompound> MakeDocument(int64_t items) {
  // The heap settings the program's start-up applies.
  ApplyMemorySettings(KProgramMemorySettings);
  TClassData::SInitAllClasses();
  TPtr<ACompound> made = SMakeCompound<TBenchDocument>();
  auto& document = static_cast<TBenchDocument&>(*made);
  const int32_t count = ArrayValuesFor(items);
  int32_t* const values = document.mValues.PrepareElements(count);
  for (int32_t i = 0; i < count; ++i) {
    values[i] = i * 7;
  }
  auto& groups = static_cast<TBenchGroups&>(*document.mpGroups.GetObject());
  for (int64_t g = 0; g < items / KListSize; ++g) {
    TPtr<ACompound> group = SMakeCompound<TBenchGroup>();
    auto& entries =
        static_cast<TBenchItems&>(*static_cast<TBenchGroup&>(*group).mpItems.GetObject());
    for (int32_t i = 0; i < KListSize; ++i) {
      TPtr<ACompound> item = SMakeCompound<TBenchItem>();
      auto& fields = static_cast<TBenchItem&>(*item);
      fields.mCount = i;
      fields.mValue = i * 0.5;
      fields.mStamp = g << 32 | i;
      fields.mName = TString("item name");
      entries.AddLast(item.Get());
    }
    groups.AddLast(group.Get());
  }
  static_cast<TBenchBlob&>(*document.mpBlob.GetObject()).mBytes.assign(BlobBytesFor(items), 0x5A);
  return made;
}

TPlainDocument MakePlain(int64_t items) {
  ApplyMemorySettings(KProgramMemorySettings);
  TPlainDocument document;
  const int32_t count = ArrayValuesFor(items);
  for (int32_t i = 0; i < count; ++i) {
    document.values.push_back(i * 7);
  }
  for (int64_t g = 0; g < items / KListSize; ++g) {
    TPlainGroup group{static_cast<int32_t>(g), 0, {}};
    for (int32_t i = 0; i < KListSize; ++i) {
      group.items.push_back({i, i, i * 0.5, g << 32 | i, u"item name"});
    }
    document.groups.push_back(std::move(group));
  }
  document.blob.assign(BlobBytesFor(items), 0x5A);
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

int64_t WriteDocument(ACompound& document, std::vector<char>& block, int32_t streamType) {
  TPtr<AStreamDevice> device = Memory(block, 0, true);
  document.Write(device.Get(), streamType, -1, 0, false);
  return device->GetPosition();
}

TPtr<ACompound> ReadDocument(std::vector<char>& block, int64_t size) {
  TPtr<AStreamDevice> device = Memory(block, size, false);
  return SReadDocument(device.Get(), TClassId("BenchDocument"), false, nullptr);
}

// Reads from a block of memory without a copy, as the document's memory device does.
class TMemoryBuffer : public std::streambuf {
public:
  TMemoryBuffer(const char* data, size_t size) {
    char* const begin = const_cast<char*>(data);
    setg(begin, begin, begin + size);
  }
};

// Writes into a block of memory that the caller keeps, from its start, as the document's memory
// device does; a write past the block's end fails.
class TBlockWriteBuffer : public std::streambuf {
public:
  explicit TBlockWriteBuffer(std::vector<char>& block) {
    setp(block.data(), block.data() + block.size());
  }
  int64_t Written() const { return pptr() - pbase(); }
};

// The document of one item count, made once, and a block it is written into; the block's first
// `size` bytes hold the stored binary document, `textSize` bytes of `text` its text form.
// Shared by the rows of that count, so that their warm-up also warms the heap for them.
struct TDocumentFixture {
  explicit TDocumentFixture(int64_t items)
      : items(items), document(MakeDocument(items)),
        block(static_cast<size_t>(items * 64 + (16 << 20))),
        size(WriteDocument(*document, block, KStreamTypeBinary)) {}

  // The text form, written on first use.
  std::vector<char>& Text() {
    if (text.empty()) {
      // About 300 bytes of text per item, 12 per bag byte and array value.
      text.resize(static_cast<size_t>(items * 600 + (32 << 20)));
      textSize = WriteDocument(*document, text, KStreamTypeText);
    }
    return text;
  }

  int64_t items;
  TPtr<ACompound> document;
  std::vector<char> block;
  int64_t size;
  std::vector<char> text;
  int64_t textSize = 0;
};

TDocumentFixture& DocumentFixture(int64_t items) {
  static std::map<int64_t, std::unique_ptr<TDocumentFixture>> fixtures;
  std::unique_ptr<TDocumentFixture>& fixture = fixtures[items];
  if (!fixture) {
    fixture = std::make_unique<TDocumentFixture>(items);
  }
  return *fixture;
}

std::string StoredPlain(const TPlainDocument& document) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    archive(document);
  }
  return out.str();
}

// Writes the structs into the kept block: the bytes written (a write past the block throws).
int64_t WritePlain(const TPlainDocument& document, std::vector<char>& block) {
  TBlockWriteBuffer buffer(block);
  std::ostream out(&buffer);
  {
    cereal::BinaryOutputArchive archive(out);
    archive(document);
  }
  return buffer.Written();
}

void ReadPlain(const char* data, size_t size, TPlainDocument& read) {
  TMemoryBuffer buffer(data, size);
  std::istream in(&buffer);
  cereal::BinaryInputArchive archive(in);
  archive(read);
}

// The plain structs of one item count, made once, their stored bytes and the block cereal writes
// into.
struct TPlainFixture {
  explicit TPlainFixture(int64_t items)
      : document(MakePlain(items)), bytes(StoredPlain(document)), block(bytes.size() + 4096) {}

  TPlainDocument document;
  std::string bytes;
  std::vector<char> block;
};

TPlainFixture& PlainFixture(int64_t items) {
  static std::map<int64_t, std::unique_ptr<TPlainFixture>> fixtures;
  std::unique_ptr<TPlainFixture>& fixture = fixtures[items];
  if (!fixture) {
    fixture = std::make_unique<TPlainFixture>(items);
  }
  return *fixture;
}

void Processed(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A sum over every value of the document, the same for the structs that hold the same data.
uint64_t SumOf(const TBenchDocument& document) {
  uint64_t sum = 0;
  for (int32_t i = 0; i < document.mValues.Count(); ++i) {
    sum += static_cast<uint32_t>(document.mValues.Data()[i]);
  }
  const auto& groups = static_cast<const AListBase&>(*document.mpGroups.GetObject());
  for (const AListMember* groupEntry : groups.GetEntries()) {
    const auto& group = static_cast<const TBenchGroup&>(*groupEntry->GetObject());
    const auto& items = static_cast<const AListBase&>(*group.mpItems.GetObject());
    sum += static_cast<uint64_t>(group.mNumber) + 1;
    for (const AListMember* itemEntry : items.GetEntries()) {
      const auto& item = static_cast<const TBenchItem&>(*itemEntry->GetObject());
      sum += static_cast<uint64_t>(item.mCount) + static_cast<uint64_t>(item.mStamp) +
             static_cast<uint64_t>(item.mValue * 2) + static_cast<uint64_t>(item.mName.Length());
    }
  }
  const auto& blob = static_cast<const TBenchBlob&>(*document.mpBlob.GetObject());
  return sum + blob.mBytes.size() + (blob.mBytes.empty() ? 0 : blob.mBytes.back());
}

uint64_t SumOf(const TPlainDocument& document) {
  uint64_t sum = 0;
  for (const int32_t value : document.values) {
    sum += static_cast<uint32_t>(value);
  }
  for (const TPlainGroup& group : document.groups) {
    sum += static_cast<uint64_t>(group.number) + 1;
    for (const TPlainItem& item : group.items) {
      sum += static_cast<uint64_t>(item.count) + static_cast<uint64_t>(item.stamp) +
             static_cast<uint64_t>(item.value * 2) + item.name.size();
    }
  }
  return sum + document.blob.size() + (document.blob.empty() ? 0 : document.blob.back());
}

// One side of a paired row: `run` is the work that is timed, `right` answers after it, untimed,
// whether its result was right.
template <class TRun, class TRight> struct TSide {
  TRun run;
  TRight right;
};
template <class TRun, class TRight> TSide(TRun, TRight) -> TSide<TRun, TRight>;

// The untimed rounds of each side before a row is timed. A reader that replaces what it holds
// builds its second result while the first is alive, so its heap reaches its steady size only in
// the third round; the first rounds' page faults (up to 10x the steady time of a read at 1M
// items) are no part of the steady cost that is compared.
constexpr int32_t KUntimedRounds = 2;

// Runs the document's side and cereal's in turns, checking every result; the iteration time is
// the document's. `vs_cereal` is the median of the turns' ratios: on a busy machine a turn that
// waited for a processor on one side only is one outlying ratio, where it would move a ratio of
// the totals; `vs_cereal_total` is that ratio of the totals.
template <class TOwn, class TPeer>
void InTurns(benchmark::State& state, int64_t bytes, TOwn own, TPeer peer) {
  for (int32_t round = 0; round < KUntimedRounds; ++round) {
    own.run();
    peer.run();
  }
  double ownTotal = 0;
  double peerTotal = 0;
  std::vector<double> ratios;
  bench::TTurns turns;
  for (auto _ : state) {
    const auto [ownSeconds, peerSeconds] = turns.Run([&] { return bench::SecondsOf(own.run); },
                                                     [&] { return bench::SecondsOf(peer.run); });
    if (!own.right() || !peer.right()) {
      state.SkipWithError(own.right() ? "cereal's answer is wrong"
                                      : "the document's answer is wrong");
      return;
    }
    ownTotal += ownSeconds;
    peerTotal += peerSeconds;
    ratios.push_back(ownSeconds / peerSeconds);
    state.SetIterationTime(ownSeconds);
  }
  const double iterations = static_cast<double>(state.iterations());
  const auto middle = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
  std::nth_element(ratios.begin(), middle, ratios.end());
  state.counters["cereal_ms"] = peerTotal * 1000 / iterations;
  state.counters["vs_cereal"] = *middle;
  state.counters["vs_cereal_total"] = ownTotal / peerTotal;
  Processed(state, bytes);
}

void Write(benchmark::State& state) {
  TDocumentFixture& fixture = DocumentFixture(state.range(0));
  TPlainFixture& plain = PlainFixture(state.range(0));
  const auto cerealBytes = static_cast<int64_t>(plain.bytes.size());
  int64_t written = 0;
  int64_t cerealWritten = 0;
  InTurns(
      state, fixture.size,
      TSide{[&] { written = WriteDocument(*fixture.document, fixture.block, KStreamTypeBinary); },
            [&] { return written == fixture.size; }},
      TSide{[&] { cerealWritten = WritePlain(plain.document, plain.block); },
            [&] { return cerealWritten == cerealBytes; }});
}

void Read(benchmark::State& state) {
  TDocumentFixture& fixture = DocumentFixture(state.range(0));
  TPlainFixture& plain = PlainFixture(state.range(0));
  const uint64_t expected = SumOf(plain.document);
  if (SumOf(static_cast<const TBenchDocument&>(*fixture.document)) != expected) {
    state.SkipWithError("the document and the structs hold different data");
    return;
  }
  TPtr<ACompound> read;
  TPlainDocument plainRead;
  // Each side reads the whole new document before it lets go of what the read before it made, as
  // a reader that must keep what it holds when a file is damaged does: both hold two documents at
  // the peak and free the old one in the time. Every read's values are summed, untimed.
  InTurns(state, fixture.size,
          TSide{[&] { read = ReadDocument(fixture.block, fixture.size); },
                [&] {
                  return read && read->GetClassId() == TBenchDocument::sClassData.GetClassId() &&
                         SumOf(static_cast<const TBenchDocument&>(*read)) == expected;
                }},
          TSide{[&] {
                  TPlainDocument fresh;
                  ReadPlain(plain.bytes.data(), plain.bytes.size(), fresh);
                  plainRead = std::move(fresh);
                },
                [&] { return SumOf(plainRead) == expected; }});
}

void TextWrite(benchmark::State& state) {
  TDocumentFixture& fixture = DocumentFixture(state.range(0));
  std::vector<char>& text = fixture.Text();
  for (auto _ : state) {
    benchmark::DoNotOptimize(WriteDocument(*fixture.document, text, KStreamTypeText));
  }
  Processed(state, fixture.textSize);
}

void TextRead(benchmark::State& state) {
  TDocumentFixture& fixture = DocumentFixture(state.range(0));
  std::vector<char>& text = fixture.Text();
  for (auto _ : state) {
    TPtr<ACompound> read = ReadDocument(text, fixture.textSize);
    benchmark::DoNotOptimize(read.Get());
  }
  Processed(state, fixture.textSize);
}

// --- The first read in a fresh process ----------------------------------------------------------

// A file of stored bytes in a folder of its own, removed when the program ends.
class TStoredFile {
public:
  TStoredFile(const char* data, size_t size)
      : mFolder(bench::MakeScratchFolder("documents")), mPath(mFolder + "/stored") {
    std::ofstream(mPath, std::ios::binary).write(data, static_cast<std::streamsize>(size));
  }
  ~TStoredFile() { bench::RemoveScratchFolder(mFolder); }
  TStoredFile(const TStoredFile&) = delete;
  TStoredFile& operator=(const TStoredFile&) = delete;

  const std::string& Path() const { return mPath; }

private:
  std::string mFolder;
  std::string mPath;
};

const std::string& StoredFile(bool document, int64_t items) {
  static std::map<std::pair<bool, int64_t>, std::unique_ptr<TStoredFile>> files;
  std::unique_ptr<TStoredFile>& file = files[{document, items}];
  if (!file && document) {
    TDocumentFixture& fixture = DocumentFixture(items);
    file = std::make_unique<TStoredFile>(fixture.block.data(), static_cast<size_t>(fixture.size));
  } else if (!file) {
    const std::string bytes = StoredPlain(MakePlain(items));
    file = std::make_unique<TStoredFile>(bytes.data(), bytes.size());
  }
  return file->Path();
}

struct TChildFigures {
  double seconds = 0;
  double peakMB = 0;
};

// Runs this program as a first-read child and takes its figures from its output.
TChildFigures RunChild(bool document, int64_t items) {
  std::string self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
  if (length <= 0) {
    std::abort();
  }
  self.resize(static_cast<size_t>(length));
  const std::string variable = std::string(KChildVariable) + "=1";
  const std::vector<std::string> arguments = {self, document ? "document" : "cereal",
                                              StoredFile(document, items)};
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    env.push_back(*entry);
  }
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  const bench::TPipedChild child = bench::SpawnWithPipe(arguments, env.data());
  const std::string output = bench::ReadToEnd(child.output);
  int status = 0;
  waitpid(child.pid, &status, 0);
  TChildFigures figures;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(output.c_str(), "%lf %lf", &figures.seconds, &figures.peakMB) != 2) {
    std::abort();
  }
  return figures;
}

template <bool Document> void FirstRead(benchmark::State& state) {
  double peak = 0;
  for (auto _ : state) {
    const TChildFigures figures = RunChild(Document, state.range(0));
    state.SetIterationTime(figures.seconds);
    peak = std::max(peak, figures.peakMB);
  }
  state.counters["peak_MB"] = peak;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The peak resident memory of this process so far, in MB.
double OwnPeakMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
  }
  return -1;
}

// The child: reads the file into memory, then reads it once, and prints the seconds the read took
// and its own peak memory.
int RunAsChild(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  const bool document = std::strcmp(argv[1], "document") == 0;
  std::ifstream file(argv[2], std::ios::binary | std::ios::ate);
  std::vector<char> bytes(static_cast<size_t>(file.tellg()));
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ApplyMemorySettings(KProgramMemorySettings);
  if (document) {
    TClassData::SInitAllClasses();
  }
  const auto start = std::chrono::steady_clock::now();
  if (document) {
    TPtr<ACompound> read = ReadDocument(bytes, static_cast<int64_t>(bytes.size()));
    benchmark::DoNotOptimize(read.Get());
  } else {
    TPlainDocument read;
    ReadPlain(bytes.data(), bytes.size(), read);
    benchmark::DoNotOptimize(read.groups.data());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.9f %.3f\n", seconds, OwnPeakMB());
  return 0;
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  for (const int64_t items : KSizes) {
    benchmark->Arg(items);
  }
  benchmark->ArgName("items")->Unit(benchmark::kMillisecond);
}

// Every row warms up first: the first pass touches fresh heap pages, whose faults are no part of
// the steady cost that is compared (and cost far more on a loaded virtual machine); the first
// read rows measure exactly that, in a process of their own.
// The paired rows take at least two seconds of the document's time, ten or more reads at 1M
// items.
BENCHMARK(Write)->Apply(Sizes)->UseManualTime()->MinWarmUpTime(0.5)->MinTime(2);
BENCHMARK(Read)->Apply(Sizes)->UseManualTime()->MinWarmUpTime(0.5)->MinTime(2);
BENCHMARK(TextWrite)->Apply(Sizes)->MinWarmUpTime(0.5);
BENCHMARK(TextRead)->Apply(Sizes)->MinWarmUpTime(0.5);
BENCHMARK_TEMPLATE(FirstRead, true)
    ->Name("FirstRead/Document")
    ->Apply(Sizes)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_TEMPLATE(FirstRead, false)
    ->Name("FirstRead/Cereal")
    ->Apply(Sizes)
    ->UseManualTime()
    ->Iterations(5);

} // namespace

int main(int argc, char** argv) {
  if (std::getenv(KChildVariable) != nullptr) {
    return RunAsChild(argc, argv);
  }
  return kestrix::bench::RunBenchmarks(argc, argv);
}
