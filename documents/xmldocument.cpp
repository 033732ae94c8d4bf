// The XML form of compounds and the XML document save.
#include "documents/xmldocument.h"

#include "core/appinfo.h"
#include "core/error.h"
#include "core/errorcommon.h"
#include "core/exception.h"
#include "core/log.h"
#include "documents/bytebag.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/documenttexts.h"
#include "documents/model.h"
#include "documents/schema.h"
#include "documents/storedform.h"
#include "documents/xmlstream.h"
#include "environment/streamdevice.h"

namespace kestrix {

namespace {

// Writes compounds as XML, from one member up to a whole saved document. SaveXmlStream checks the
// schema, empties the set kept here and writes the declaration, the root element and the
// document's element, whose content comes from WriteXml calling WriteXml on the member compounds.
// NoteClassForSchema adds to the set, and ReportMissingClasses reads it after the buffer is
// finished. The set outlasts the save, so GetClassesMissingFromSchema can still return it until
// the next save clears it.
std::set<TString>& MissingClasses() {
  static std::set<TString> classes;
  return classes;
}

// The XML form's major version, written on the root element.
constexpr int32_t KXmlMajorVersion = 4;

// Leaves the root element open: SaveXmlStream nests the document's element in it and closes both.
void WriteRootElement(AXmlStream& xml, const ASchema& schema) {
  xml.BeginElement(TString("Kestrix"));
  const int32_t major = KXmlMajorVersion;
  xml.WriteAttribute("MajorVersion", &major, TClassId::SInt());
  const TString minor = ASchema::SCurrentVersionName();
  xml.WriteAttribute("MinorVersion", &minor, TClassId::SString());
  const int32_t changeCount = schema.GetChangeCount();
  // A count of 0 is expressed by leaving the attribute out.
  if (changeCount > 0) {
    xml.WriteAttribute("SchemaChangeCount", &changeCount, TClassId::SInt());
  }
  const TString creator = TString("Kestrix ") + TString(TAppInfo::SAppNameAndVersion());
  xml.WriteAttribute("Creator", &creator, TClassId::SString());
  const TString revision(TAppInfo::SCommitId());
  xml.WriteAttribute("Revision", &revision, TClassId::SString());
}

// Logs the classes the schema lacks and shows the message once; the document stays written.
void ReportMissingClasses() {
  const std::set<TString>& classes = MissingClasses();
  if (classes.empty()) {
    return;
  }
  ALogBase& log = ALogBase::SCurrentLog();
  log.Log("Schema", "*** Schema error! ***");
  for (const TString& name : classes) {
    std::string line = "  ";
    for (int32_t i = 0; i < name.Length(); ++i) {
      // Keeps the low byte of each UTF-16 unit, which leaves ASCII names unchanged.
      line += static_cast<char>(name.At(i) & 0xFF);
    }
    log.Log("Schema", line.c_str());
  }
  try {
    ShowMessageBox(0, ACompoundTexts::sErrorClassesMissingFromSchema, 0);
  } catch (const TException&) {
    // Without a user interface the box is a silent exception: the report is the log.
  }
}

// A byte bag without data is left out: the XML form has none, and reading leaves the bag empty.
bool IsEmptyByteBag(ACompound& compound) {
  auto* const bag = dynamic_cast<AByteBag*>(&compound);
  return bag != nullptr && !bag->HoldsData();
}

} // namespace

void NoteClassForSchema(const TClassId& type) {
  // A list is read without a model: its class needs no place in the schema.
  const TClassData* const record = TClassData::SFind(type);
  // A class without a record is not known to be a list, so it goes on to the schema check.
  if (record != nullptr && record->GetKind() == KKindList) {
    return;
  }
  const ASchema* schema = ASchema::SCurrent();
  // Without a current schema every class that gets this far counts as missing. The set drops
  // repeats, so a class is logged once however often it is noted.
  if (schema == nullptr || schema->FindClass(type.GetName()) == nullptr) {
    MissingClasses().insert(type.GetName());
  }
}

const std::set<TString>& GetClassesMissingFromSchema() {
  return MissingClasses();
}

void ACompound::WriteXml(AXmlStream& xml, int32_t flags) {
  static_cast<void>(flags);
  SNoteDocumentBuild(SObjectBuildCharge(GetInstanceSize()));
  AStreamDevice* const device = xml.GetDevice();
  BeforeWrite(device);
  const TList<AComponentData>& members = GetClassData().GetMembers();
  // Attributes belong to the start tag, so they take a pass of their own before the second loop
  // opens the first child element.
  for (const AComponentData* member : members) {
    if (!member->HasFlag(KMemberXmlAttribute)) {
      continue;
    }
    const void* const storage = member->MemberAddress(this);
    if (IsDefaultValue(storage, false)) {
      continue;
    }
    xml.BeginAttribute(member->GetName());
    xml.WriteValue(storage, member->GetClass());
    xml.EndAttribute();
  }
  for (const AComponentData* member : members) {
    if (member->HasFlag(KMemberNotSaved) || member->HasFlag(KMemberXmlAttribute)) {
      continue;
    }
    void* const storage = member->MemberAddress(this);
    const bool baseType = member->GetClass().IsBaseType();
    // The storage of a member that is no base type is a glue whose object may be null. The null
    // test therefore stands first in the condition below, ahead of the calls that use `sub`.
    ACompound* const sub = baseType ? nullptr : static_cast<AGlue*>(storage)->GetObject();
    if (!baseType && (sub == nullptr || sub->IsOmittedInXml() || IsDefaultValue(sub, true) ||
                      IsEmptyByteBag(*sub))) {
      continue;
    }
    if (baseType && IsDefaultValue(storage, false)) {
      continue;
    }
    // An element prefers the external name and falls back to the member name; attributes above use
    // the member name alone.
    xml.BeginElement(member->GetExternalName().IsEmpty() ? member->GetName()
                                                         : member->GetExternalName());
    if (baseType) {
      xml.WriteBaseTypeMember(storage, member->GetClass());
    } else {
      sub->WriteXml(xml, member->GetFlags());
    }
    xml.EndElement();
  }
  AfterWrite(device);
}

void ACompound::SaveXmlStream(AStreamDevice* device, int32_t gzipLevel, bool noPrepare) {
  const ASchema* const schema = ASchema::SCurrent();
  // Tested before the write buffer exists, so an unusable schema is caught before any output is
  // produced.
  if (schema == nullptr || schema->GetChangeCount() == KSchemaCountUnknown) {
    FatalError(TString("ACompound::SaveXmlStream"));
  }
  TDocumentWriteBuffer buffer(device, GetXmlGzipLevel(gzipLevel));
  // Cleared before the document's own class is noted; otherwise names from an earlier save would
  // be reported again.
  MissingClasses().clear();
  NoteClassForSchema(GetClassId());
  TPtr<AXmlStream> xml = AXmlStream::SCreate();
  xml->SetDevice(device);
  if (!noPrepare) {
    PrepareForSave(device);
  }
  xml->WriteXmlDeclaration();
  WriteRootElement(*xml, *schema);
  xml->BeginElement(GetTypeName());
  WriteXml(*xml, 0);
  // The first call closes the document's element, the second the root opened by WriteRootElement.
  xml->EndElement();
  xml->EndElement();
  xml->EndDocument();
  xml->SetDevice(nullptr);
  buffer.Finish();
  // Comes after Finish, so the message box can't hold up or prevent the writing of the document.
  ReportMissingClasses();
}

} // namespace kestrix
