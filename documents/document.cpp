// Documents: writing a compound in the binary and text forms, recognising and reading stored
// documents, the models a binary document stores, the class dump and the version queries.
#include "documents/document.h"

#include <cstring>
#include <utility>

#include "core/appinfo.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/options.h"
#include "core/processhooks.h"
#include "core/scopedrestore.h"
#include "core/systeminfo.h"
#include "documents/binstream.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/documenttexts.h"
#include "documents/list.h"
#include "documents/node.h"
#include "documents/nodepool.h"
#include "documents/schema.h"
#include "documents/storedform.h"
#include "documents/storedmodels.h"
#include "documents/textstream.h"
#include "documents/translator.h"
#include "documents/treereader.h"
#include "documents/xmlreader.h"
#include "environment/file.h"
#include "environment/filetype.h"
#include "environment/gzipfile.h"
#include "library/filesystem.h"

namespace kestrix {

namespace {

// The signature of the text form, and its version.
constexpr char KTextSignature[] = "Kestrix#";
constexpr int32_t KTextSignatureLength = 8;
constexpr char KTextVersion[] = "04";
constexpr int32_t KBinaryFormatVersion = 4;

// The message of an unknown "DocumentStreamType" value ($1).
TLocalizedText sUnsupportedStreamType(
    "ACompound", "sErrorUnsupportedDocumentStreamType",
    "Unsupported -DocumentStreamType value ``$1''; supported values are ``XML'', ``Binary'', "
    "and ``Text''.");

struct TDocumentState {
  int32_t readingDepth = 0;
};

TDocumentState& State() {
  static TDocumentState* const state = new TDocumentState;
  return *state;
}

// Reads exactly n bytes; false when fewer arrive. A device that fails to read is no stream of an
// unknown kind: it reports its own error.
bool ReadHead(AStreamDevice* device, void* bytes, int32_t n) {
  return device->ReadUpTo(bytes, n) == n;
}

// Enters the model of the compound's class into the map: the registered model, else a model of
// its kind without members.
void EnterModel(const ACompound& compound, const TClassId& type, TCompoundModelMap& models) {
  const TClassData* const record = TClassData::SFind(type);
  const TString& name = type.GetName();
  if (record != nullptr && record->GetModel() != nullptr) {
    models[name] = record->GetModel();
  } else if (models.count(name) == 0) {
    models[name] = new ACompoundModel(type, TString(), compound.GetKind());
  }
}

// Whether a member is flagged as not saved (its compound is neither prepared nor stored).
bool IsUnsaved(const AGlue& glue) {
  const AComponentData* const descriptor = glue.GetMemberDescriptor();
  return descriptor != nullptr && descriptor->HasFlag(KMemberNotSaved);
}

// Enters the model of every saved sub-compound (a run of sub-compounds of one class, the entries
// of a list, enters it once) and calls below(sub, its class record) after each, which answers
// whether to go on; false when it stopped. The entries of a list that keeps the plain walk of
// lists are taken straight from the list, as that walk would give them.
template <class F>
bool CollectModelsBelow(ACompound& compound, TCompoundModelMap& models, F&& below) {
  const TClassData* entered = nullptr;
  const auto take = [&](const AGlue& glue, ACompound& sub) {
    if (IsUnsaved(glue)) {
      return true;
    }
    const TClassData& record = sub.GetClassData();
    if (&record != entered) {
      EnterModel(sub, sub.GetClassId(), models);
      entered = &record;
    }
    return below(sub, record);
  };
  if (compound.GetSaveWalk() == ESaveWalk::KList) {
    for (const AListMember* entry : static_cast<const AListBase&>(compound).GetEntries()) {
      ACompound* const sub = entry->GetObject();
      if (sub != nullptr && !take(*entry, *sub)) {
        return false;
      }
    }
    return true;
  }
  bool going = true;
  compound.ForEachSubCompound([&](AGlue& glue, ACompound& sub) {
    if (going) {
      going = take(glue, sub);
    }
  });
  return going;
}

// CollectModels over a tree of compounds that keep the plain save walks: false, with the map
// incomplete, at the first compound below that does not.
bool CollectPlainModels(ACompound& compound, TCompoundModelMap& models) {
  return CollectModelsBelow(compound, models, [&](ACompound& sub, const TClassData& record) {
    switch (sub.GetSaveWalk()) {
    case ESaveWalk::KOwn:
      return false;
    case ESaveWalk::KCompound:
      // A compound's walk reaches only its members: none of them may hold a compound.
      return !record.HasCompoundMembers() || CollectPlainModels(sub, models);
    case ESaveWalk::KList:
      return CollectPlainModels(sub, models);
    }
    return false;
  });
}

// Prepares the tree for a save (unless noPrepare) and enters the models of its saved compounds
// into the map, as PrepareForSave then AddModelToMap do. When every compound keeps the plain save
// walks there is nothing to prepare and the models are taken in one walk; the first compound met
// that does not sends the save through both walks in full, as if that walk had not been.
void PrepareAndCollectModels(ACompound& root, AStreamDevice* device, bool noPrepare,
                             TCompoundModelMap& models) {
  if (noPrepare) {
    root.AddModelToMap(models);
    return;
  }
  if (root.GetSaveWalk() != ESaveWalk::KOwn) {
    EnterModel(root, root.GetClassId(), models);
    if (CollectPlainModels(root, models)) {
      return;
    }
    models.clear();
  }
  root.PrepareForSave(device);
  root.AddModelToMap(models);
}

void WriteBinaryDocument(ACompound& root, AStreamDevice* device, int32_t byteOrder,
                         bool noPrepare) {
  TDocumentWriteBuffer buffer(device, 0);
  const bool swapped = byteOrder == 1;
  const uint8_t header[4] = {0xC4, 0x7B, static_cast<uint8_t>(swapped ? 0x12 : 0x56),
                             static_cast<uint8_t>(swapped ? 0x34 : 0x78)};
  device->Write(header, 4);
  const uint8_t format = KBinaryFormatVersion;
  device->Write(&format, 1);
  const TPtr<ABinStream> stream(new ABinStream);
  stream->SetDevice(device);
  stream->SetByteOrderFlag(swapped ? 1 : 0);
  TCompoundModelMap models;
  PrepareAndCollectModels(root, device, noPrepare, models);
  stream->WriteInt32(SGetLevelForWriting(models));
  stream->WriteClassId(root.GetClassId());
  WriteModels(*stream, models);
  root.WriteBinary(*stream);
  buffer.Finish();
  stream->SetDevice(nullptr);
}

void WriteTextDocument(ACompound& root, AStreamDevice* device, int32_t streamType,
                       int32_t byteOrder, bool noPrepare) {
  const bool utf16 = streamType == KStreamTypeTextUtf16;
  // The tokens go to the device through a write buffer, in blocks.
  TDocumentWriteBuffer buffer(device, 0);
  const TPtr<ATextStream> stream(new ATextStream);
  stream->SetDevice(device);
  stream->SetEncoding(utf16, byteOrder == 1 ? 1 : 0);
  stream->WriteByteOrderMark();
  stream->SetListIds(streamType != KStreamTypeTextWithoutIds);
  if (!noPrepare) {
    root.PrepareForSave(device);
  }
  TString signature = TString(KTextSignature) + KTextVersion;
  if (!utf16) {
    signature += TString(byteOrder == 1 ? "M" : "I");
  }
  stream->PutText(signature);
  stream->PutLineEnd();
  stream->PutLineEnd();
  stream->WriteIndentedClassId(root.GetClassId());
  // A list's body starts with its next id, which must not run into the class name.
  if (root.GetKind() == KKindList && stream->GetListIds()) {
    stream->PutText(TString(" "));
  }
  root.WriteText(*stream);
  buffer.Finish();
  stream->SetDevice(nullptr);
}

// The class check of every form: known, and the expected class or one derived from it.
void CheckRootClass(AStreamDevice* device, const TClassId& found, const TClassId& expected) {
  if (!IsRegisteredClass(found)) {
    ThrowUnknownClass(device, found);
  }
  if (!TClassData::SIsKindOf(found, expected)) {
    ThrowWrongClass(device, expected, found);
  }
}

// The root object of a document of the class, read by read(root) between its BeforeRead and
// AfterRead; the reading depth is raised while the objects are built.
template <class F>
TPtr<ACompound> BuildRoot(AStream& stream, const TClassId& type, const TClassId& expected,
                          F&& read) {
  AStreamDevice* const device = stream.GetDevice();
  CheckRootClass(device, type, expected);
  const SRestoreUnlessDismissed<int32_t> depth(State().readingDepth, State().readingDepth + 1);
  const TDocumentReadWatch watch;
  TPtr<ACompound> root = MakeDocumentObject(device, type);
  CallProgressHook();
  root->BeforeRead(device);
  read(*root);
  root->AfterReadIfAllowed(stream);
  if (watch.NeedsNotice(*root)) {
    root->NotifyDocumentRead(device);
  }
  return root;
}

// The objects of a document from its tree.
TPtr<ACompound> BuildFromTree(AAbstractNode* tree, const TClassId& expected, AStream& stream) {
  if (tree == nullptr) {
    RaiseUnknownStreamType(stream.GetDevice());
  }
  return BuildRoot(stream, tree->GetClassId(), expected,
                   [&](ACompound& root) { root.ReadFromNode(*tree, stream); });
}

// The objects of a binary document body from its tree, translated from the level.
TPtr<ACompound> ReadThroughTree(ABinStream& stream, const TClassId& rootClass, int32_t level,
                                const TClassId& expected, const TCompoundModelMap& models) {
  TPtr<AAbstractNode> tree;
  {
    // Nothing but the building of the objects reads this tree: its lists let each entry's node
    // go as soon as the entry's object is built.
    const TScopedBoolRestore released(SListsReleasedAsBuiltFlag(), true);
    tree = SReadTree(stream, rootClass, level, true, &models);
  }
  return BuildFromTree(tree.Get(), expected, stream);
}

// The objects of a binary document body: built as the values are read when the document needs no
// translation and its root is of a kind built so, else from its tree.
TPtr<ACompound> ReadBinaryBody(ABinStream& stream, const TClassId& rootClass, int32_t level,
                               const TClassId& expected, const TCompoundModelMap& models) {
  if (level > SGetTranslatorCount()) {
    RaiseDocumentIsFromNewerVersion(stream.GetDevice());
  }
  if (!SNeedsTranslation(level, models)) {
    TStoredObjectReader reader(stream, models);
    const ACompoundModel& model = reader.ModelOf(rootClass);
    if (TStoredObjectReader::SIsBuiltKind(model.GetKind())) {
      return BuildRoot(stream, rootClass, expected,
                       [&](ACompound& root) { reader.ReadInto(root, rootClass, model); });
    }
  }
  return ReadThroughTree(stream, rootClass, level, expected, models);
}

TPtr<ACompound> ReadBinaryDocument(AStreamDevice* device, const TClassId& expected,
                                   bool noAfterRead) {
  const TPtr<ABinStream> stream(new ABinStream);
  stream->SetDevice(device);
  if (noAfterRead) {
    stream->DisableAfterRead();
  }
  // Declared before any reference to a node, so that a tree goes before its pools.
  const TDocumentReadingScope reading(device, stream.Get(), noAfterRead);
  const int32_t level = ReadBinaryDocumentHeader(*stream);
  TClassId rootClass;
  stream->ReadClassId(rootClass);
  TCompoundModelMap models;
  ReadModels(*stream, models);
  TPtr<ACompound> root = ReadBinaryBody(*stream, rootClass, level, expected, models);
  stream->SetDevice(nullptr);
  return root;
}

// The XML form, from the device's first byte: the tree is read through the schema of the
// document's version and translated; the objects report their errors through the current
// document's object stream.
TPtr<ACompound> ReadXmlDocument(AStreamDevice* device, const TClassId& expected, bool noAfterRead,
                                TString* creator) {
  // Declared before any reference to a node, so that the tree goes before its pools.
  const TDocumentReadingScope reading(device, nullptr, noAfterRead);
  TCompoundModelMap models;
  const TPtr<AAbstractNode> tree = ReadXmlDocumentTree(device, true, nullptr, models, creator);
  return BuildFromTree(tree.Get(), expected, *SGetObjectStream());
}

// The text forms, after the first bytes: the encoding and what of the signature was read.
struct TTextForm {
  bool utf16;
  int32_t byteOrder;
  // Signature units (UTF-16) or letters (UTF-8) already read.
  int32_t consumed;
};

// Reads the rest of the signature and the two version digits (and, in UTF-8, the byte-order
// letter): "Unknown Compound Stream Type" when they differ, the newer-version error for a
// version outside 1..4. Sets the form's byte order from the letter.
int32_t ReadTextSignature(AStreamDevice* device, TTextForm& form) {
  const int32_t units = KTextSignatureLength + 2 + (form.utf16 ? 0 : 1);
  const int32_t width = form.utf16 ? 2 : 1;
  const int32_t left = units - form.consumed;
  uint8_t bytes[32] = {};
  if (!ReadHead(device, bytes, left * width)) {
    RaiseUnknownStreamType(device);
  }
  char16_t text[12] = {};
  for (int32_t i = 0; i < left; ++i) {
    const uint8_t* const unit = bytes + i * width;
    text[form.consumed + i] = !form.utf16      ? unit[0]
                              : form.byteOrder ? static_cast<char16_t>(unit[0] << 8 | unit[1])
                                               : static_cast<char16_t>(unit[1] << 8 | unit[0]);
  }
  for (int32_t i = form.consumed; i < KTextSignatureLength; ++i) {
    if (text[i] != static_cast<char16_t>(KTextSignature[i])) {
      RaiseUnknownStreamType(device);
    }
  }
  const char16_t tens = text[KTextSignatureLength];
  const char16_t ones = text[KTextSignatureLength + 1];
  if (tens < u'0' || tens > u'9' || ones < u'0' || ones > u'9') {
    RaiseUnknownStreamType(device);
  }
  if (!form.utf16) {
    const char16_t letter = text[KTextSignatureLength + 2];
    if (letter != u'I' && letter != u'M') {
      RaiseUnknownStreamType(device);
    }
    form.byteOrder = letter == u'M' ? 1 : 0;
  }
  const int32_t version = (tens - u'0') * 10 + (ones - u'0');
  if (!IsValidFormatVersion(version)) {
    RaiseDocumentIsFromNewerVersion(device);
  }
  return version;
}

TPtr<ACompound> ReadTextDocument(AStreamDevice* device, const TClassId& expected, bool noAfterRead,
                                 TTextForm form) {
  const int32_t version = ReadTextSignature(device, form);
  const TPtr<ATextStream> stream(new ATextStream);
  stream->SetDevice(device);
  stream->SetEncoding(form.utf16, form.byteOrder);
  stream->SetFormatVersion(version);
  if (noAfterRead) {
    stream->DisableAfterRead();
  }
  TClassId rootClass;
  stream->ReadClassId(rootClass);
  CheckRootClass(device, rootClass, expected);
  TPtr<ACompound> root = MakeDocumentObject(device, rootClass);
  root->ReadText(*stream);
  stream->SetDevice(nullptr);
  return root;
}

bool IsSignatureStart(uint8_t byte) {
  return byte == static_cast<uint8_t>(KTextSignature[0]);
}

} // namespace

// --- Errors and helpers -----------------------------------------------------------------------

bool IsReadingDocument() {
  return State().readingDepth != 0;
}

int32_t GetReadingDepth() {
  return State().readingDepth;
}

// --- Stream type ------------------------------------------------------------------------------

int32_t SGetDefaultStreamType() {
  const TOptionLookup option = TOptionRegistry::SGetOption("DocumentStreamType");
  const TString value = TString::FromUtf8(option.GetString(1, "XML"));
  if (value.CompareNoCase(TString("Binary")) == 0) {
    return KStreamTypeBinary;
  }
  if (value.CompareNoCase(TString("Text")) == 0) {
    return KStreamTypeText;
  }
  if (value.CompareNoCase(TString("XML")) != 0) {
    static_cast<void>(ShowMessageBox(0, TLocalizedText(sUnsupportedStreamType, value), 0));
  }
  return KStreamTypeXml;
}

// --- Writing ----------------------------------------------------------------------------------

void ACompound::Write(AStreamDevice* device, int32_t streamType, int32_t gzipLevel,
                      int32_t byteOrder, bool noPrepare) {
  switch (streamType) {
  case KStreamTypeBinary:
    return WriteBinaryDocument(*this, device, byteOrder, noPrepare);
  case KStreamTypeText:
  case KStreamTypeTextWithoutIds:
  case KStreamTypeTextUtf16:
    return WriteTextDocument(*this, device, streamType, byteOrder, noPrepare);
  case KStreamTypeXml:
    return SaveXmlStream(device, gzipLevel, noPrepare);
  default:
    return;
  }
}

void ACompound::WriteWithMetadata(AStreamDevice* device, int32_t streamType, int32_t byteOrder,
                                  bool noPrepare) {
  const TMetadataReadResult metadata = ExtractMetadata(*this);
  Write(device, streamType, -1, byteOrder, noPrepare);
  device->Close();
  const TFileDesc file = device->GetFileDesc();
  if (!file.Folder().IsValid()) {
    return;
  }
  try {
    TFileSystem::SGet()->GetUpdateInterface()->RegisterFile(file, metadata);
  } catch (const TException& error) {
    // The document is written; the library learns of it at its next scan.
    ALogBase::SCurrentLog().Log("Library",
                                TString("Written document not registered: ") + error.GetMessage());
  }
}

void ACompound::AddModelToMap(TCompoundModelMap& models) {
  EnterModel(*this, GetClassId(), models);
  CollectModels(models);
}

void ACompound::CollectModels(TCompoundModelMap& models) {
  CollectModelsBelow(*this, models, [&](ACompound& sub, const TClassData&) {
    sub.CollectModels(models);
    return true;
  });
}

// --- Reading ----------------------------------------------------------------------------------

TPtr<ACompound> SReadDocument(AStreamDevice* device, const TClassId& expected, bool noAfterRead,
                              TString* creator) {
  const TDocumentReadingClaim claim;
  uint8_t head[2] = {};
  if (!ReadHead(device, head, 2)) {
    RaiseUnknownStreamType(device);
  }
  if (IsGzipMagic(head)) {
    // The reading of the gzip layer sets the budget: that of what the document may expand to.
    const TPtr<AStreamDevice> unzipped = OpenGzipLayer(device);
    TPtr<ACompound> root = SReadDocument(unzipped.Get(), expected, noAfterRead, creator);
    unzipped->Close();
    return root;
  }
  const TDocumentBuildBudgetScope budget(device);
  if (IsBinaryMagic(head)) {
    return ReadBinaryDocument(device, expected, noAfterRead);
  }
  if (IsXmlStart(head)) {
    device->SetPosition(device->GetPosition() - 2);
    return ReadXmlDocument(device, expected, noAfterRead, creator);
  }
  if (head[0] == 0xFE && head[1] == 0xFF) {
    return ReadTextDocument(device, expected, noAfterRead, {true, 1, 0});
  }
  if (head[0] == 0xFF && head[1] == 0xFE) {
    return ReadTextDocument(device, expected, noAfterRead, {true, 0, 0});
  }
  if (head[0] == 0 && IsSignatureStart(head[1])) {
    return ReadTextDocument(device, expected, noAfterRead, {true, 1, 1});
  }
  if (IsSignatureStart(head[0]) && head[1] == 0) {
    return ReadTextDocument(device, expected, noAfterRead, {true, 0, 1});
  }
  if (head[0] == 0xEF && head[1] == 0xBB) {
    uint8_t rest[3] = {};
    if (!ReadHead(device, rest, 3) || rest[0] != 0xBF || rest[1] != KTextSignature[0] ||
        rest[2] != KTextSignature[1]) {
      RaiseUnknownStreamType(device);
    }
    return ReadTextDocument(device, expected, noAfterRead, {false, 0, 2});
  }
  if (head[0] == KTextSignature[0] && head[1] == KTextSignature[1]) {
    return ReadTextDocument(device, expected, noAfterRead, {false, 0, 2});
  }
  RaiseUnknownStreamType(device);
}

// --- The class dump ---------------------------------------------------------------------------

namespace {

void PutLine(ATextStream& stream, const TString& line) {
  stream.PutText(line);
  const char lineFeed = '\n';
  stream.GetDevice()->Write(&lineFeed, 1);
}

template <class T> const T& At(const void* storage) {
  return *static_cast<const T*>(storage);
}

// The value text of a base-type member in the dump; arrays give none.
TString DumpValueText(int32_t type, const void* storage) {
  switch (type) {
  case KTypeBool:
    return TString(At<bool>(storage) ? "true" : "false");
  case KTypeInt:
    return TString::FromInt(At<int32_t>(storage));
  case KTypeInt64:
    return TString::FromInt64(At<int64_t>(storage));
  case KTypeFloat:
    return TString::FromDouble(At<float>(storage));
  case KTypeDouble:
    return TString::FromDouble(At<double>(storage));
  case KTypeChar: {
    const char16_t unit[2] = {At<char16_t>(storage), 0};
    return TString("'") + TString::FromWideN(unit, 1) + "'";
  }
  case KTypeString: {
    return TString("\"") + At<TString>(storage).ReplaceChar(u'"', TString("\\\"")) + "\"";
  }
  case KTypePoint: {
    const auto& point = At<TPoint32>(storage);
    return TString("(") + TString::FromInt(point.x) + "," + TString::FromInt(point.y) + ")";
  }
  case KTypeRect: {
    const auto& rect = At<TRect32>(storage);
    return TString("(") + TString::FromInt(rect.top) + "," + TString::FromInt(rect.left) + "," +
           TString::FromInt(rect.bottom) + "," + TString::FromInt(rect.right) + ")";
  }
  case KTypeClassId:
    return TString("\"") + At<TClassId>(storage).GetName() + "\"";
  default:
    return TString();
  }
}

} // namespace

void ACompound::DumpText(ATextStream& stream, int32_t depth, bool includeUnsaved,
                         TBaseTypeList<TClassId>& classes) {
  classes.Append(GetClassId());
  TString header = TString::Repeat(depth * 2, u' ') + "A" + GetClassId().GetName();
  if (GetGlue() != nullptr) {
    header += TString(" \"mp") + GetGlue()->GetMessageName() + "\"";
  }
  PutLine(stream, header);
  const TString indentation = TString::Repeat((depth + 1) * 2, u' ');
  const TComponentIterationStrategy& strategy = GetIterationStrategy();
  UConstIterator position(strategy.GetComponents(*this));
  for (position.SetToFirst(); !position.IsAtEnd(); position.Next()) {
    TListable* const entry = position.Current();
    const auto* const member = dynamic_cast<const AComponentData*>(entry);
    if (!includeUnsaved && member != nullptr && member->HasFlag(KMemberNotSaved)) {
      continue;
    }
    void* const storage = strategy.GetComponentGlue(*this, entry);
    const TClassId type = strategy.GetComponentClassId(entry);
    if (!type.IsBaseType()) {
      ACompound* const sub = static_cast<AGlue*>(storage)->GetObject();
      if (sub != nullptr) {
        sub->DumpText(stream, depth + 1, includeUnsaved, classes);
      }
      continue;
    }
    PutLine(stream, indentation + "T" + type.GetName() + " \"m" + strategy.GetComponentName(entry) +
                        "\": " + DumpValueText(type.GetId(), storage));
  }
}

void SDumpToTextFile(ACompound& compound, const TDirectory& folder, const TString& fileName,
                     bool includeUnsaved) {
  const TPtr<AFile> file(AFile::SCreate());
  file->SetFileDesc(TFileDesc(folder, fileName));
  file->SetFileType(KTextFileType);
  file->Open(AStreamDevice::KWrite);
  const TPtr<ATextStream> stream(new ATextStream);
  stream->SetDevice(file.Get());
  stream->SetEncoding(false, 0);
  PutLine(*stream, TString("[ApplicationInfo]"));
  PutLine(*stream, TString("AppName: ") + TString::FromUtf8(TAppInfo::SAppName()));
  PutLine(*stream, TString("VersionTag: ") + TString::FromUtf8(TAppInfo::SBuildTag()));
  PutLine(*stream, TString("BuildType: Release"));
  PutLine(*stream, TString("[Compound]"));
  TBaseTypeList<TClassId> classes;
  compound.DumpText(*stream, 0, includeUnsaved, classes);
  PutLine(*stream, TString());
  PutLine(*stream, TString("[Classes]"));
  WriteClassHierarchy(*stream, classes);
  stream->SetDevice(nullptr);
  file->Close();
}

// --- Versions ---------------------------------------------------------------------------------

TString GetDocumentVersion(const TFileDesc& file) {
  TPtr<AFile> plain(AFile::SCreate());
  plain->SetFileDesc(file);
  plain->Open(AStreamDevice::KRead);
  TPtr<AStreamDevice> device(plain.Get());
  uint8_t head[2] = {};
  if (!ReadHead(device.Get(), head, 2)) {
    RaiseUnknownStreamType(device.Get());
  }
  if (IsGzipMagic(head)) {
    device->Close();
    device = OpenGzipLayer(device.Get());
    if (!ReadHead(device.Get(), head, 2)) {
      RaiseUnknownStreamType(device.Get());
    }
  }
  if (IsXmlStart(head)) {
    device->SetPosition(device->GetPosition() - 2);
    int32_t major = 0;
    TString minor;
    const TPtr<TXmlCompoundParser> parser = TXmlCompoundParser::SCreate();
    parser->SetSource(device.Get());
    parser->ReadVersion(major, minor);
    device->Close();
    return TString("2.") + TString::FromInt(major) + "." + minor;
  }
  if (!IsBinaryMagic(head)) {
    RaiseUnknownStreamType(device.Get());
  }
  const TPtr<ABinStream> stream(new ABinStream);
  stream->SetDevice(device.Get());
  int32_t level = 0;
  {
    const TDocumentReadingScope reading(device.Get(), stream.Get(), false);
    level = ReadBinaryDocumentHeader(*stream);
    TClassId rootClass;
    stream->ReadClassId(rootClass);
  }
  const int32_t format = stream->GetFormatVersion();
  stream->SetDevice(nullptr);
  device->Close();
  return TString("1.") + TString::FromInt(format) + "." + TString::FromInt(level);
}

bool IsDocumentVersionReadable(const TString& version, bool* wellFormed) {
  bool formed = false;
  bool readable = false;
  const std::u16string_view text = version.View();
  const size_t firstDot = text.find(u'.');
  bool numeric = false;
  const int32_t major =
      firstDot == std::u16string_view::npos
          ? 0
          : TString::FromWideN(text.data(), static_cast<int32_t>(firstDot)).ToInt(&numeric);
  if (firstDot != std::u16string_view::npos && numeric && major > 0) {
    const std::u16string_view rest = text.substr(firstDot + 1);
    const size_t secondDot = rest.find(u'.');
    auto number = [](std::u16string_view part, bool& valid) {
      return TString::FromWideN(part.data(), static_cast<int32_t>(part.size())).ToInt(&valid);
    };
    if (major == 1 && secondDot != std::u16string_view::npos &&
        rest.substr(secondDot + 1).find(u'.') == std::u16string_view::npos) {
      bool formatValid = false;
      bool levelValid = false;
      const int32_t format = number(rest.substr(0, secondDot), formatValid);
      const int32_t level = number(rest.substr(secondDot + 1), levelValid);
      if (formatValid && !IsValidFormatVersion(format)) {
        formed = true;
      } else if (formatValid && levelValid && format == 1) {
        formed = level == 0;
        readable = true;
      } else if (formatValid && levelValid && level >= 0) {
        formed = true;
        readable = SCanReadLevel(level);
      }
    } else if (major == 2) {
      // "2.4.<minor version>", readable when the schema file of the minor version exists.
      bool valid = false;
      formed = secondDot != std::u16string_view::npos &&
               number(rest.substr(0, secondDot), valid) == 4 && valid &&
               secondDot + 1 < rest.size();
      if (formed) {
        const std::u16string_view minor = rest.substr(secondDot + 1);
        const TString name = TString::FromWideN(minor.data(), static_cast<int32_t>(minor.size()));
        readable = ASchema::SIsValidVersionName(name) && ASchema::SSchemaFileExists(name);
      }
    } else if (major > 2) {
      formed = true;
    }
  }
  if (wellFormed != nullptr) {
    *wellFormed = formed;
  }
  return readable;
}

} // namespace kestrix
