// XML documents: saving a synthetic document (a tree of 4095 compounds with numbers, texts and a
// byte array each, about 2.3 MB of XML) at gzip level 6, against zlib's gzip at level 6 of the
// same XML text, the work the gzip tool does; and reading it into the abstract document tree,
// against a bare expat parse of the same bytes without handlers. Both reads run with 1 KiB
// blocks and with the parser's 64 KiB blocks. A document of one node whose name is one long
// attribute value (1 MB and 8 MB) is read with both block sizes: the library scans an unfinished
// token again with every block, so small blocks make one long token quadratic.
//
// BombPeak reads a gzip XML bomb whose text fills its expansion bound exactly, in a fresh process
// (this program started again): one node whose byte array's hex digits make up the document, at
// the 64 MiB floor (zeros, compressed about a thousand times) and at the 1 GiB ceiling (a random
// byte among 255 zeros, compressed about a hundred times, so that the ceiling applies). The child
// checks the elements read and reports its peak memory (VmHWM) against the bound: peak_per_bound,
// and growth_per_bound for the peak less what the process held before the read; it takes the
// heap settings of the program.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <expat.h>
#include <zlib.h>

#include "bench/childprocess.h"
#include "bench/scratch.h"
#include "bench/support/runbenchmarks.h"
#include "core/appinfo.h"
#include "core/array.h"
#include "core/memory.h"
#include "core/ptr.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/document.h"
#include "documents/model.h"
#include "documents/node.h"
#include "documents/nodepool.h"
#include "documents/schema.h"
#include "documents/stream.h"
#include "documents/xmlreader.h"
#include "environment/file.h"
#include "environment/gzipfile.h"
#include "environment/memorydevice.h"
#include "environment/resourcemanager.h"

namespace kestrix {
namespace {

// One node of the synthetic tree.
class TBenchNode : public ACompound {
  KESTRIX_COMPOUND_CLASS(TBenchNode)
  static void SInitClass();

  TBenchNode() { BindMemberDescriptors(); }

  int32_t mIndex = 0;
  float mGain = 0;
  double mPosition = 0;
  TString mName;
  TArray<uint8_t> mData;
  AMemberBase mpLeft;
  AMemberBase mpRight;
};

TClassData TBenchNode::sClassData("TBenchNode", &ACompound::sClassData, &SMakeCompound<TBenchNode>,
                                  &TBenchNode::SInitClass);

void TBenchNode::SInitClass() {
  auto add = [](auto member, const char* name, const TClassId& type, int32_t flags, int32_t code) {
    sClassData.AddMember(-1, 0, MemberOffsetOf(member), TString(name), TString(), type, code,
                         flags);
  };
  add(&TBenchNode::mIndex, "mIndex", TClassId::SInt(), KMemberXmlAttribute, KTypeCodeRegistered);
  add(&TBenchNode::mGain, "mGain", TClassId::SFloat(), 0, KTypeCodeRegistered);
  add(&TBenchNode::mPosition, "mPosition", TClassId::SDouble(), 0, KTypeCodeRegistered);
  add(&TBenchNode::mName, "mName", TClassId::SString(), 0, KTypeCodeRegistered);
  add(&TBenchNode::mData, "mData", TClassId::SArrayU8(), 0, KTypeCodeRegistered);
  add(&TBenchNode::mpLeft, "mpLeft", TClassId("BenchNode"), 0, KKindCompound);
  add(&TBenchNode::mpRight, "mpRight", TClassId("BenchNode"), 0, KKindCompound);
  sClassData.SetSecondInitCallback([] { TBenchNode::sClassData.MarkInSchema(); });
}

TPtr<ACompound> MakeTree(int32_t depth, int32_t& counter) {
  TPtr<ACompound> made = SMakeCompound<TBenchNode>();
  auto* node = static_cast<TBenchNode*>(made.Get());
  node->mIndex = counter++;
  node->mGain = static_cast<float>(node->mIndex) * 0.37f;
  node->mPosition = node->mIndex * 1.0e-3 + 0.125;
  node->mName = TString("Clip ") + TString::FromInt(node->mIndex) + " <audio> & \"more\"";
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(i * 13 + static_cast<size_t>(node->mIndex));
  }
  node->mData = TArray<uint8_t>::SFromElements(data.data(), static_cast<int32_t>(data.size()));
  if (depth > 1) {
    node->mpLeft.Attach(MakeTree(depth - 1, counter).Get());
    node->mpRight.Attach(MakeTree(depth - 1, counter).Get());
  }
  return made;
}

// A Resources folder in the folder with the schema of the current version, which the XML reader
// reads; the classes are set up first.
void ProvideSchema(const std::string& folder) {
  std::filesystem::create_directory(folder + "/Schema");
  TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
  TClassData::SInitAllClasses();
  ASchema::SCurrent()->SetTranslatorCount(0);
  ASchema::SCurrent()->SetChangeCount(0);
  ASchema::SCurrent()->WriteFile(TFileDesc::SFromPath(TString::FromUtf8StdString(
      folder + "/Schema/" + ASchema::SCurrentVersionName().ToUtf8StdString() + ".txt")));
  AResourceManager::SSetDefault(
      new AFileBasedResourceManager(TDirectory(TString::FromUtf8StdString(folder + "/"))));
}

// The Resources folder with the schema of the current version, removed at exit, and the tree.
struct TFixture {
  TFixture() {
    folder = bench::MakeScratchFolder("xml");
    ProvideSchema(folder);
    int32_t counter = 0;
    document = MakeTree(12, counter);
    xml.assign(block.data(), static_cast<size_t>(Save(0)));
  }
  ~TFixture() { bench::RemoveScratchFolder(folder); }

  // The document saved into the memory block at the gzip level; the bytes written.
  int64_t Save(int32_t level) {
    TPtr<ARawMemory> memory(ARawMemory::SCreate());
    memory->SetWritableBlock(block.data(), static_cast<int64_t>(block.size()));
    memory->Open(AStreamDevice::KWrite);
    document->SaveXmlStream(memory.Get(), level, false);
    return memory->GetPosition();
  }

  std::string folder;
  std::string block = std::string(16 << 20, '\0');
  TPtr<ACompound> document;
  std::string xml;
};

TFixture& Fixture() {
  static TFixture fixture;
  return fixture;
}

void BM_SaveXmlGzip6(benchmark::State& state) {
  TFixture& fixture = Fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.Save(6));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.xml.size()));
}
BENCHMARK(BM_SaveXmlGzip6)->Unit(benchmark::kMillisecond);

void BM_SaveXmlPlain(benchmark::State& state) {
  TFixture& fixture = Fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.Save(0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.xml.size()));
}
BENCHMARK(BM_SaveXmlPlain)->Unit(benchmark::kMillisecond);

void BM_ZlibGzip6OfTheSameXml(benchmark::State& state) {
  TFixture& fixture = Fixture();
  std::string out(fixture.xml.size() + 1024, '\0');
  for (auto _ : state) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef*>(fixture.xml.data());
    stream.avail_in = static_cast<uInt>(fixture.xml.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    benchmark::DoNotOptimize(stream.total_out);
    deflateEnd(&stream);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.xml.size()));
}
BENCHMARK(BM_ZlibGzip6OfTheSameXml)->Unit(benchmark::kMillisecond);

// Reads the XML into the abstract tree in blocks of the size; `check` sees the root while its
// reading scope lasts.
template <class F> void ReadIntoTree(const std::string& xml, int32_t blockSize, F check) {
  TPtr<ARawMemory> memory(ARawMemory::SCreate());
  memory->SetReadOnlyBlock(xml.data(), static_cast<int64_t>(xml.size()));
  memory->Open(AStreamDevice::KRead);
  TDocumentReadingScope reading(memory.Get(), nullptr, true);
  TCompoundModelMap models;
  int32_t level = 0;
  TPtr<TXmlCompoundParser> parser = TXmlCompoundParser::SCreate();
  parser->SetBufferSize(blockSize);
  parser->SetSource(memory.Get());
  TPtr<AAbstractNode> root = parser->ParseDocument(true, level, models);
  check(root.Get());
}

void BM_ReadXmlIntoTree(benchmark::State& state) {
  TFixture& fixture = Fixture();
  for (auto _ : state) {
    ReadIntoTree(fixture.xml, static_cast<int32_t>(state.range(0)),
                 [](AAbstractNode* root) { benchmark::DoNotOptimize(root); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.xml.size()));
}
BENCHMARK(BM_ReadXmlIntoTree)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_BareExpatParse(benchmark::State& state) {
  TFixture& fixture = Fixture();
  const size_t block = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    for (size_t at = 0; at < fixture.xml.size(); at += block) {
      const size_t count = std::min(block, fixture.xml.size() - at);
      void* buffer = XML_GetBuffer(parser, static_cast<int>(count));
      std::memcpy(buffer, fixture.xml.data() + at, count);
      XML_ParseBuffer(parser, static_cast<int>(count), XML_FALSE);
    }
    XML_ParseBuffer(parser, 0, XML_TRUE);
    benchmark::DoNotOptimize(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.xml.size()));
}
BENCHMARK(BM_BareExpatParse)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

// The XML of one node whose name holds `megabytes` MB, saved once per size.
const std::string& LongAttributeXml(int32_t megabytes) {
  static std::map<int32_t, std::string> saved;
  std::string& xml = saved[megabytes];
  if (xml.empty()) {
    TFixture& fixture = Fixture();
    TPtr<ACompound> made = SMakeCompound<TBenchNode>();
    static_cast<TBenchNode*>(made.Get())->mName =
        TString::FromStdWString(std::u16string(static_cast<size_t>(megabytes) << 20, u'a'));
    TPtr<ARawMemory> memory(ARawMemory::SCreate());
    memory->SetWritableBlock(fixture.block.data(), static_cast<int64_t>(fixture.block.size()));
    memory->Open(AStreamDevice::KWrite);
    made->SaveXmlStream(memory.Get(), 0, false);
    xml.assign(fixture.block.data(), static_cast<size_t>(memory->GetPosition()));
  }
  return xml;
}

// Arguments: the block size, the attribute's size in MB. Each read is checked against the text
// saved: the whole run of 'a's.
void BM_ReadXmlLongAttribute(benchmark::State& state) {
  const std::string& xml = LongAttributeXml(static_cast<int32_t>(state.range(1)));
  const TString saved =
      TString::FromStdWString(std::u16string(static_cast<size_t>(state.range(1)) << 20, u'a'));
  for (auto _ : state) {
    ReadIntoTree(xml, static_cast<int32_t>(state.range(0)), [&](AAbstractNode* root) {
      if (root == nullptr || root->GetMember(TString("Name"))->GetString() != saved) {
        state.SkipWithError("the long attribute was not read back");
      }
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_ReadXmlLongAttribute)
    ->Args({1024, 1})
    ->Args({TXmlParser::KDefaultBlockSize, 1})
    ->Args({TXmlParser::KDefaultBlockSize, 8})
    ->Unit(benchmark::kMillisecond);

// --- A gzip XML bomb at its bound, read in a fresh process --------------------------------------

constexpr char KBombChildVariable[] = "KESTRIX_BENCH_XML_BOMB_CHILD";

// The bomb's byte at the index: a random byte every `spacing` bytes (none for 0), else zero.
uint8_t BombByte(int64_t index, int64_t spacing) {
  if (spacing == 0 || index % spacing != 0) {
    return 0;
  }
  return static_cast<uint8_t>((static_cast<uint64_t>(index) * 2654435761u) >> 24);
}

// A gzip XML file of exactly `size` bytes of text: one node whose byte array's hex digits, 64
// bytes a line, fill what the markup leaves.
struct TBomb {
  std::string path;
  int64_t size = 0;
  int64_t compressed = 0;
  int64_t count = 0;
  uint64_t sum = 0;
};

TBomb WriteBomb(const std::string& folder, int64_t size, int64_t spacing) {
  TFixture& fixture = Fixture();
  TPtr<ACompound> made = SMakeCompound<TBenchNode>();
  const uint8_t marker[] = {0xAB, 0xCD, 0xEF, 0x12};
  static_cast<TBenchNode*>(made.Get())->mData = TArray<uint8_t>::SFromElements(marker, 4);
  TPtr<ARawMemory> memory(ARawMemory::SCreate());
  memory->SetWritableBlock(fixture.block.data(), static_cast<int64_t>(fixture.block.size()));
  memory->Open(AStreamDevice::KWrite);
  made->SaveXmlStream(memory.Get(), 0, false);
  const std::string xml(fixture.block.data(), static_cast<size_t>(memory->GetPosition()));
  const size_t at = xml.find("ABCDEF12");
  const std::string prefix = xml.substr(0, at);
  const std::string suffix = xml.substr(at + 8);

  TBomb bomb;
  bomb.path = folder + "/bomb.xml";
  bomb.size = size;
  TPtr<AZipFile> zip(AZipFile::SCreate());
  zip->SetFileDesc(TFileDesc::SFromPath(TString::FromUtf8StdString(bomb.path)));
  zip->SetWriteLevel(spacing == 0 ? 6 : 1);
  zip->Open(AStreamDevice::KWrite);
  zip->Write(prefix.data(), static_cast<int32_t>(prefix.size()));
  int64_t left = size - static_cast<int64_t>(prefix.size() + suffix.size());
  std::string piece;
  static constexpr char KDigits[] = "0123456789ABCDEF";
  while (left > 0) {
    // Lines of 64 bytes and a line end; the rest in digits and, when odd, a blank.
    const bool line = left >= 130;
    const int64_t bytes = line ? 64 : left / 2;
    for (int64_t i = 0; i < bytes; ++i) {
      const uint8_t byte = BombByte(bomb.count++, spacing);
      bomb.sum += byte;
      piece += KDigits[byte >> 4];
      piece += KDigits[byte & 15];
    }
    piece += line ? "\r\n" : left % 2 != 0 ? " " : "";
    left -= line ? 130 : left;
    if (piece.size() >= (1 << 20) || left == 0) {
      zip->Write(piece.data(), static_cast<int32_t>(piece.size()));
      piece.clear();
    }
  }
  zip->Write(suffix.data(), static_cast<int32_t>(suffix.size()));
  zip->Close();
  bomb.compressed = static_cast<int64_t>(std::filesystem::file_size(bomb.path));
  return bomb;
}

// The bomb of the size in a scratch folder of its own, written once per size.
const TBomb& Bomb(int64_t size) {
  static std::map<int64_t, TBomb> bombs;
  static std::string folder = bench::MakeScratchFolder("xmlbomb");
  static const bool removed = (std::atexit([] { bench::RemoveScratchFolder(folder); }), true);
  static_cast<void>(removed);
  TBomb& bomb = bombs[size];
  if (bomb.path.empty()) {
    const std::string own = folder + "/" + std::to_string(size);
    std::filesystem::create_directory(own);
    bomb = WriteBomb(own, size, size > AStream::KGzipExpansionFloor ? 256 : 0);
  }
  return bomb;
}

// A line of /proc/self/status in KiB ("VmHWM:", "VmRSS:"); -1 without it.
double StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::strtod(line.c_str() + std::strlen(key), nullptr);
    }
  }
  return -1;
}

// The child: reads the bomb through the document reader, checks the elements read and prints
// the seconds of the read, its memory before the read and its peak, in KiB.
int RunBombChild(int argc, char** argv) {
  if (argc != 4) {
    return 2;
  }
  const std::string folder = bench::MakeScratchFolder("xmlbombchild");
  ApplyMemorySettings(KProgramMemorySettings);
  ProvideSchema(folder);
  const double before = StatusKiB("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  bool sound = false;
  {
    TPtr<AFile> file(AFile::SCreate());
    file->SetFileDesc(TFileDesc::SFromPath(TString::FromUtf8StdString(argv[1])));
    file->Open(AStreamDevice::KRead);
    const TPtr<ACompound> read = SReadDocument(file.Get(), TClassId("BenchNode"), true, nullptr);
    const TArray<uint8_t>& data = static_cast<TBenchNode&>(*read).mData;
    uint64_t sum = 0;
    for (int32_t i = 0; i < data.Count(); ++i) {
      sum += data[i];
    }
    sound = data.Count() == std::atoll(argv[2]) && sum == std::strtoull(argv[3], nullptr, 10);
    file->Close();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bench::RemoveScratchFolder(folder);
  if (!sound) {
    return 3;
  }
  std::printf("%.6f %.0f %.0f\n", seconds, before, StatusKiB("VmHWM:"));
  return 0;
}

// Argument: the bound (and the size of the bomb's text), 64 MiB or 1 GiB.
void BM_ReadGzipXmlBombPeak(benchmark::State& state) {
  const TBomb& bomb = Bomb(state.range(0));
  if (AStream::SGzipExpansionBound(bomb.compressed) != bomb.size) {
    state.SkipWithError("the bomb does not lie at its bound");
    return;
  }
  std::string self(4096, '\0');
  self.resize(static_cast<size_t>(
      std::max<ssize_t>(0, readlink("/proc/self/exe", self.data(), self.size()))));
  const std::string variable = std::string(KBombChildVariable) + "=1";
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    env.push_back(*entry);
  }
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  double peak = 0;
  double growth = 0;
  for (auto _ : state) {
    const bench::TPipedChild child = bench::SpawnWithPipe(
        {self, bomb.path, std::to_string(bomb.count), std::to_string(bomb.sum)}, env.data());
    const std::string output = bench::ReadToEnd(child.output);
    int status = 0;
    waitpid(child.pid, &status, 0);
    double seconds = 0;
    double before = 0;
    double highest = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(output.c_str(), "%lf %lf %lf", &seconds, &before, &highest) != 3) {
      state.SkipWithError("the child did not read the bomb back");
      return;
    }
    state.SetIterationTime(seconds);
    peak = std::max(peak, highest * 1024);
    growth = std::max(growth, (highest - before) * 1024);
  }
  const auto bound = static_cast<double>(bomb.size);
  state.counters["peak_per_bound"] = peak / bound;
  state.counters["growth_per_bound"] = growth / bound;
  state.counters["compressed_MB"] = static_cast<double>(bomb.compressed) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bomb.size);
}
BENCHMARK(BM_ReadGzipXmlBombPeak)
    ->Arg(AStream::KGzipExpansionFloor)
    ->Arg(AStream::KMaxGzipDocumentBytes)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace kestrix

int main(int argc, char** argv) {
  if (std::getenv(kestrix::KBombChildVariable) != nullptr) {
    return kestrix::RunBombChild(argc, argv);
  }
  return kestrix::bench::RunBenchmarks(argc, argv);
}
