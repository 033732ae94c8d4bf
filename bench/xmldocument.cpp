// XML documents: saving a synthetic document (a tree of 4095 compounds with numbers, texts and a
// byte array each, about 2.3 MB of XML) at gzip level 6, against zlib's gzip at level 6 of the
// same XML text, the work the gzip tool does; and reading it into the abstract document tree,
// against a bare expat parse of the same bytes without handlers. Both reads run with 1 KiB
// blocks and with the parser's 64 KiB blocks. A document of one node whose name is one long
// attribute value (1 MB and 8 MB) is read with both block sizes: the library scans an unfinished
// token again with every block, so small blocks make one long token quadratic.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <expat.h>
#include <zlib.h>

#include "core/appinfo.h"
#include "core/array.h"
#include "core/ptr.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/model.h"
#include "documents/node.h"
#include "documents/nodepool.h"
#include "documents/schema.h"
#include "documents/xmlreader.h"
#include "environment/file.h"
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

// The Resources folder with the schema of the current version, removed at exit, and the tree.
struct TFixture {
  TFixture() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/kestrix-bench-xml-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    folder = pattern;
    std::filesystem::create_directory(folder + "/Schema");
    TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
    TClassData::SInitAllClasses();
    ASchema::SCurrent()->SetTranslatorCount(0);
    ASchema::SCurrent()->SetChangeCount(0);
    ASchema::SCurrent()->WriteFile(TFileDesc::SFromPath(TString::FromUtf8StdString(
        folder + "/Schema/" + ASchema::SCurrentVersionName().ToUtf8StdString() + ".txt")));
    AResourceManager::SSetDefault(
        new AFileBasedResourceManager(TDirectory(TString::FromUtf8StdString(folder + "/"))));
    int32_t counter = 0;
    document = MakeTree(12, counter);
    xml.assign(block.data(), static_cast<size_t>(Save(0)));
  }
  ~TFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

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

} // namespace
} // namespace kestrix
