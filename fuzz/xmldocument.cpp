// Random bytes read as an XML document over a small Resources tree with one schema (version
// "1.0_5" of an application 1.0). Damaged input must end in a framework exception, never in a
// crash, unbounded recursion or an escaping exception of another kind.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "core/appinfo.h"
#include "core/exception.h"
#include "core/ptr.h"
#include "documents/model.h"
#include "documents/nodepool.h"
#include "documents/xmlreader.h"
#include "environment/memorydevice.h"
#include "environment/resourcemanager.h"
#include "fuzz/fuzzsupport.h"

namespace {

// Parses one input per call against a resource tree that is built once and then shared by every
// later call. SetUpResources writes KSchema to disk and sets two process-wide values, the
// application info and the default resource manager, so it has to run before the first parse. The
// entry point then wraps the bytes in a read-only memory device, opens it, parses it and looks up
// one path in the result.
const char* const KSchema =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<KestrixSchema Version=\"4\" TranslatorCount=\"5\" ChangeCount=\"2\">\n"
    "<It InternalName=\"Item\"><Flag Class=\"Bool\" Type=\"-4\" /><Size Class=\"Int\" Type=\"-4\" "
    "/>"
    "<Big Class=\"Int64\" Type=\"-4\" /><F Class=\"Float\" Type=\"-4\" />"
    "<D Class=\"Double\" Type=\"-4\" /><C Class=\"Char\" Type=\"-4\" />"
    "<S Class=\"String\" Type=\"-4\" /><P Class=\"Point\" Type=\"-4\" />"
    "<R Class=\"Rect\" Type=\"-4\" /><K Class=\"ClassId\" Type=\"-4\" />"
    "<B8 Class=\"Array8\" Type=\"-4\" /><U16 Class=\"ArrayU16\" Type=\"-4\" />"
    "<I16 Class=\"Array16\" Type=\"-4\" /><AF Class=\"ArrayFloat\" Type=\"-4\" />"
    "<AB Class=\"ArrayBool\" Type=\"-4\" /><V.3 Class=\"Int\" Type=\"-4\" />"
    "<Sub Class=\"Inner\" Type=\"0\" /><Next Class=\"Item\" Type=\"0\" />"
    "<Items Class=\"InnerList\" Type=\"-1\" /><Bag Class=\"Blob\" Type=\"-2\" />"
    "<Packed Class=\"PackedArray\" Type=\"-3\" ArrayTranslator=\"NoSuchClass\" /></It>\n"
    "<Inner><N Class=\"Int\" Type=\"-4\" /></Inner>\n"
    "</KestrixSchema>\n";

void SetUpResources() {
  using namespace kestrix;
  // The initialiser of a function-local static runs on the first call alone, so later inputs skip
  // the disk work and keep the same globals.
  static const bool done = [] {
    const std::string root = fuzz::Folder() + "/Resources";
    // The results are ignored because a folder left by an earlier run is fine. The parent comes
    // first, as mkdir creates one level at a time.
    mkdir(root.c_str(), 0700);
    mkdir((root + "/Schema").c_str(), 0700);
    // The temporary stream closes at the end of this statement, so the schema is complete on disk
    // before the manager is set.
    std::ofstream(root + "/Schema/1.0_5.txt", std::ios::binary) << KSchema;
    TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
    AResourceManager::SSetDefault(
        new AFileBasedResourceManager(TDirectory(TString::FromUtf8StdString(root + "/"))));
    return true;
  }();
  (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  fuzz::SilenceLog();
  SetUpResources();
  TPtr<ARawMemory> memory(ARawMemory::SCreate());
  memory->SetReadOnlyBlock(data, static_cast<int64_t>(size));
  memory->Open(AStreamDevice::KRead);
  TExceptionModeScope quiet(KExceptionLogNothing);
  // Declared outside the try block, so the parser and the nodes are released before this scope and
  // the device end.
  TDocumentReadingScope reading(memory.Get(), nullptr, true);
  try {
    TCompoundModelMap models;
    int32_t level = 0;
    TPtr<TXmlCompoundParser> parser = TXmlCompoundParser::SCreate();
    parser->SetSource(memory.Get());
    TPtr<AAbstractNode> root = parser->ParseDocument(true, level, models);
    // The path follows KSchema: an Item has the member Sub of class Inner, and Inner has the Int
    // member N.
    root->GetNodeAtPath(TString("Sub/N"));
  } catch (const TException&) {
  }
  return 0;
}
