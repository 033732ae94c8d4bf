// Schema files: their writer, their reader TXmlSchemaParser, the version names and the lookup of
// the schema of a version in the "Schema" resources.
#include "documents/schemafile.h"

#include <algorithm>
#include <map>

#include "core/appinfo.h"
#include "core/exception.h"
#include "core/format.h"
#include "documents/documenttexts.h"
#include "documents/translator.h"
#include "documents/xmlstream.h"
#include "environment/file.h"
#include "environment/filetype.h"
#include "environment/resourcemanager.h"

namespace kestrix {

namespace {

// WriteFile stores this number and StartRoot refuses any other, so raising it makes every schema
// file written before unreadable.
constexpr int32_t KSchemaFormatVersion = 4;
// A value of this many characters or more does not read as an int.
constexpr int32_t KMaxIntTextLength = 64;
constexpr int32_t KMaxVersionNameLength = 64;

TString Message(const char* format, const TString& argument) {
  return SFormat(format).AddStringArgument(argument).ToString();
}

// An int of the attribute value by "%d", or false; texts of 64 characters or more do not read.
bool ReadIntValue(TXmlStringRef value, int32_t& result) {
  // The length is tested first, so an overlong value is refused without being converted to text.
  return value.length < KMaxIntTextLength && AXmlStream::SScanDecimalInt(value.ToText(), result);
}

TClassId ClassIdNamed(const TString& name) {
  TClassId id;
  id.SetName(name);
  return id;
}

void WriteTextAttribute(AXmlStream& xml, const char* name, const TString& value) {
  // The value travels as an untyped address, so the class given beside it must match what the
  // pointer refers to.
  xml.WriteAttribute(name, &value, TClassId::SString());
}

void WriteIntAttribute(AXmlStream& xml, const char* name, int32_t value) {
  xml.WriteAttribute(name, &value, TClassId::SInt());
}

// The order of the attributes is part of the format: StartMember looks them up by position, with
// Class first, then Type, then the optional ArrayTranslator, and InternalName last.
void WriteMember(AXmlStream& xml, const AComponentModel& member) {
  const bool external = !member.GetExternalName().IsEmpty();
  xml.BeginElement(external ? member.GetExternalName() : member.GetName());
  WriteTextAttribute(xml, "Class", member.GetClass().GetName());
  WriteIntAttribute(xml, "Type", member.GetTypeCode());
  if (member.GetTypeCode() == KTypeCodeArrayWithTranslator) {
    WriteTextAttribute(xml, "ArrayTranslator", member.GetArrayTranslator().GetName());
  }
  if (external) {
    WriteTextAttribute(xml, "InternalName", member.GetName());
  }
  xml.EndElement();
}

// Nothing here removes an entry, so the plain pointers that SFind hands out stay valid while the
// process runs.
std::map<TString, TPtr<ASchema>>& VersionMap() {
  static std::map<TString, TPtr<ASchema>> map;
  return map;
}

// Reads one decimal number of at least one digit at `at`, up to INT32_MAX.
bool ReadVersionNumber(const TString& text, int32_t& at, int32_t& value) {
  const int32_t first = at;
  int64_t number = 0;
  for (; at < text.Length() && text.At(at) >= u'0' && text.At(at) <= u'9'; ++at) {
    number = number * 10 + (text.At(at) - u'0');
    // Tested after each digit, so the 64-bit number cannot overflow however long the text is:
    // 2147483647 passes, 2147483648 is refused at its last digit.
    if (number > INT32_MAX) {
      return false;
    }
  }
  value = static_cast<int32_t>(number);
  // False when no digit was read, as in the middle of "1._3". Leading zeros are accepted, so "007"
  // gives 7.
  return at > first;
}

bool ReadSeparator(const TString& text, int32_t& at, char16_t separator) {
  // A mismatch or the end of the text leaves the position where it was; only a match moves past
  // the separator.
  if (at >= text.Length() || text.At(at) != separator) {
    return false;
  }
  ++at;
  return true;
}

const TString& SchemaSuffix() {
  static const TString suffix(".txt");
  return suffix;
}

} // namespace

// --- ASchema: files and versions -----------------------------------------------------------------

void ASchema::WriteFile(const TFileDesc& file) const {
  TPtr<AFile> device(AFile::SCreate());
  device->SetFileDesc(file);
  device->SetFileType(KTextFileType);
  device->Open(AStreamDevice::KWrite);
  TPtr<AXmlStream> xml = AXmlStream::SCreate();
  xml->SetDevice(device.Get());
  xml->WriteXmlDeclaration();
  xml->BeginElement(TString("KestrixSchema"));
  // StartRoot expects Version, TranslatorCount and ChangeCount at positions 0, 1 and 2, so these
  // calls must keep their order.
  WriteIntAttribute(*xml, "Version", KSchemaFormatVersion);
  WriteIntAttribute(*xml, "TranslatorCount", mTranslatorCount);
  // A count of zero is left out, and so is the negative KSchemaCountUnknown; the reader takes a
  // missing attribute as 0.
  if (mChangeCount > 0) {
    WriteIntAttribute(*xml, "ChangeCount", mChangeCount);
  }
  for (const TPtr<ACompoundModel>& model : mClasses) {
    // With an external name, that name becomes the element and the class name moves to
    // InternalName. Without one, the element itself carries the class name.
    const bool external = !model->GetExternalName().IsEmpty();
    xml->BeginElement(external ? model->GetExternalName() : model->GetClass().GetName());
    if (external) {
      WriteTextAttribute(*xml, "InternalName", model->GetClass().GetName());
    }
    for (const AComponentModel* member : model->GetMembers()) {
      WriteMember(*xml, *member);
    }
    xml->EndElement();
  }
  xml->EndElement();
  xml->EndDocument();
  // The XML stream lets go of the device after the document is finished and before the device is
  // closed.
  xml->SetDevice(nullptr);
  device->Close();
}

TString ASchema::SVersionName(int32_t translatorCount) {
  // A short version text of "1.4" and a count of 12 give "1.4_12".
  return TString(TAppInfo::SShortVersionText()) + "_" + TString::FromInt(translatorCount);
}

TString ASchema::SCurrentVersionName() {
  return SVersionName(SGetTranslatorCount());
}

bool ASchema::SParseVersionName(const TString& text, int32_t& a, int32_t& b, int32_t& n) {
  int32_t at = 0;
  int32_t first = 0;
  int32_t second = 0;
  int32_t third = 0;
  // The operands run from left to right and share the position: for "1.4_12" it goes 1, 2, 3, 4, 6
  // and ends at the length. The last test refuses trailing text such as "1.4_12b".
  if (!ReadVersionNumber(text, at, first) || !ReadSeparator(text, at, u'.') ||
      !ReadVersionNumber(text, at, second) || !ReadSeparator(text, at, u'_') ||
      !ReadVersionNumber(text, at, third) || at != text.Length()) {
    return false;
  }
  // The results are assigned only after the whole text has matched, so a failed parse leaves the
  // caller's variables unchanged.
  a = first;
  b = second;
  n = third;
  return true;
}

bool ASchema::SIsValidVersionName(const TString& text) {
  const int32_t length = text.Length();
  if (length < 1 || length > KMaxVersionNameLength) {
    return false;
  }
  for (int32_t i = 0; i < length; ++i) {
    const char16_t unit = text.At(i);
    // The set holds no slash, backslash or colon, so a name that passes cannot contain a path.
    const bool allowed = (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'Z') ||
                         (unit >= u'a' && unit <= u'z') || unit == u'.' || unit == u'_' ||
                         unit == u'-';
    if (!allowed) {
      return false;
    }
  }
  // ".." alone is made of allowed units but names the parent folder.
  return text != "." && text != "..";
}

TPtr<AResourceManager> ASchema::SResources() {
  // The default manager is asked only on the first call; a default installed later does not change
  // where schemas are looked up.
  static const TPtr<AResourceManager> resources =
      AResourceManager::SCreateNested(AResourceManager::SGetDefault().Get(), TString("Schema"));
  return resources;
}

bool ASchema::SSchemaFileExists(const TString& versionName) {
  // The name is checked first, so an invalid one never reaches the resource manager.
  return SIsValidVersionName(versionName) && SResources()->FileExists(versionName + SchemaSuffix());
}

TPtr<ASchema> ASchema::SReadFile(AStreamDevice* device) {
  TPtr<TXmlSchemaParser> parser = TXmlSchemaParser::SCreate();
  parser->SetSource(device);
  TPtr<ASchema> schema = parser->ParseSchema();
  // The parser only appends the models; without this step FindClass and FindClassByElementName
  // would find nothing in the schema.
  schema->BuildIndex();
  return schema;
}

TPtr<ASchema> ASchema::SLoad(const TString& versionName) {
  // Null covers both an invalid name and a missing file. A file that exists but cannot be parsed
  // throws instead, which is how SCompare tells the two cases apart.
  if (!SSchemaFileExists(versionName)) {
    return nullptr;
  }
  TPtr<AStreamDevice> device = SResources()->OpenFile(versionName + SchemaSuffix());
  TPtr<ASchema> schema = SReadFile(device.Get());
  device->Close();
  return schema;
}

ASchema* ASchema::SFind(const TString& versionName) {
  std::map<TString, TPtr<ASchema>>& map = VersionMap();
  const auto found = map.find(versionName);
  // An entry may hold null for a version whose file was missing; it is returned as it is, without
  // looking for the file again.
  if (found != map.end()) {
    return found->second.Get();
  }
  // Invalid names are turned away before the map is touched, so they do not add entries to it.
  if (!SIsValidVersionName(versionName)) {
    return nullptr;
  }
  // The load finishes before the entry is made, so after an exception the next call for this
  // version tries again.
  TPtr<ASchema> schema = SLoad(versionName);
  return map.emplace(versionName, schema).first->second.Get();
}

bool ASchema::SHighestTranslatorCount(int32_t a, int32_t b, int32_t& n) {
  TBaseTypeList<TString> names;
  try {
    SResources()->ListFiles(TString("/"), KTextFileTypes, names);
  } catch (const TException&) {
    // A folder that cannot be listed counts as holding no schema files.
    return false;
  }
  bool found = false;
  for (const auto* node : names) {
    const TString& name = node->Value();
    // The last four characters are cut off below as the ".txt" suffix, so a shorter name cannot
    // qualify.
    if (name.Length() < 4) {
      continue;
    }
    int32_t first = 0;
    int32_t second = 0;
    int32_t count = 0;
    // "1.4_12.txt" is parsed as "1.4_12". Text files with other names, or of another a.b, are
    // skipped.
    if (!SParseVersionName(name.Substring(0, name.Length() - 4), first, second, count) ||
        first != a || second != b) {
      continue;
    }
    // The first match replaces whatever the caller had in n, and later ones only raise it. The
    // comparison is numeric: 1.4_9 and 1.4_12 give 12, whatever order they are listed in.
    n = found ? std::max(n, count) : count;
    found = true;
  }
  return found;
}

// --- TXmlSchemaParser ----------------------------------------------------------------------------

TXmlSchemaParser::TXmlSchemaParser() {
  EnableElementsAndCharacterDataOnly();
}

TPtr<TXmlSchemaParser> TXmlSchemaParser::SCreate() {
  return TPtr<TXmlSchemaParser>(new TXmlSchemaParser);
}

TPtr<ASchema> TXmlSchemaParser::ParseSchema() {
  // Parse drives the handlers below, which fill mSchema as elements open and close.
  Parse();
  // The error is tested before the schema, because a parse that broke off midway may already have
  // left a partly filled mSchema.
  if (mError) {
    RaiseDocumentCorrupt(GetSource(), mErrorText);
  }
  if (!mSchema) {
    RaiseDocumentCorrupt(GetSource(), TString("No schema found"));
  }
  return mSchema;
}

// Only records the error; ParseSchema raises it once Parse has returned.
void TXmlSchemaParser::OnError(int32_t code, const TString& text) {
  static_cast<void>(code);
  mError = true;
  mErrorText = text;
}

void TXmlSchemaParser::OnStartElement(TXmlStringRef name, TXmlAttributeList attributes) {
  const TString elementName = SAsciiName(name);
  for (int32_t i = 0; i < attributes.count; ++i) {
    SAsciiName(attributes.Name(i));
  }
  // The three pointers tell the depth: no schema yet means the root, an open member allows no
  // child, an open class takes members, and otherwise a class starts. The member must be tested
  // before the class, since both are set while a member is open.
  if (!mSchema) {
    StartRoot(elementName, attributes);
  } else if (mCurrentMember) {
    SFail(TString("Illegal schema structure"));
  } else if (mCurrentClass) {
    StartMember(elementName, attributes);
  } else {
    StartClass(elementName, attributes);
  }
}

void TXmlSchemaParser::StartRoot(const TString& name, TXmlAttributeList attributes) {
  if (name != "KestrixSchema") {
    SFail(Message("Expected `KestrixSchema' root node, got `$1' instead", name));
  }
  // Attributes are matched by position, not searched for. Each check relies on SFail not
  // returning, as the lines after it read the attribute just tested.
  if (attributes.count < 1 || !attributes.Name(0).Equals("Version")) {
    SFail(TString("Missing `Version' attribute"));
  }
  int32_t version = 0;
  if (!ReadIntValue(attributes.Value(0), version) || version != KSchemaFormatVersion) {
    SFail(TString("Unsupported schema version"));
  }
  if (attributes.count < 2 || !attributes.Name(1).Equals("TranslatorCount")) {
    SFail(TString("Missing `TranslatorCount' attribute"));
  }
  int32_t translatorCount = 0;
  if (!ReadIntValue(attributes.Value(1), translatorCount) || translatorCount < 0) {
    SFail(TString("Invalid `TranslatorCount' value"));
  }
  // Stays 0 when the attribute is absent, which is how WriteFile stores a schema that never
  // changed.
  int32_t changeCount = 0;
  if (attributes.count >= 3) {
    if (!attributes.Name(2).Equals("ChangeCount")) {
      SFail(Message("Unknown attribute $1", SAsciiName(attributes.Name(2))));
    }
    if (!ReadIntValue(attributes.Value(2), changeCount) || changeCount < 0) {
      SFail(TString("Invalid `ChangeCount' value"));
    }
  }
  mSchema = new ASchema(translatorCount, changeCount);
}

void TXmlSchemaParser::StartMember(const TString& name, TXmlAttributeList attributes) {
  if (attributes.count < 1 || !attributes.Name(0).Equals("Class")) {
    SFail(TString("Missing `Class' attribute"));
  }
  const TClassId type = ClassIdNamed(attributes.Value(0).ToText());
  if (attributes.count < 2 || !attributes.Name(1).Equals("Type")) {
    SFail(TString("Missing `Type' attribute"));
  }
  int32_t typeCode = 0;
  // Valid type codes run from KTypeCodeRegistered up to and including 0, so a positive code is
  // refused.
  if (!ReadIntValue(attributes.Value(1), typeCode) || typeCode < KTypeCodeRegistered ||
      typeCode > 0) {
    SFail(TString("Illegal type"));
  }
  // The position where InternalName may stand: 2 for most members, 3 when an ArrayTranslator comes
  // before it.
  int32_t next = 2;
  TClassId arrayTranslator;
  if (typeCode == KTypeCodeArrayWithTranslator) {
    if (attributes.count < 3 || !attributes.Name(2).Equals("ArrayTranslator")) {
      SFail(TString("Array doesn't have an `ArrayTranslator' attribute"));
    }
    arrayTranslator = ClassIdNamed(attributes.Value(2).ToText());
    next = 3;
  }
  TString memberName = name;
  TString externalName;
  if (attributes.count > next) {
    if (!attributes.Name(next).Equals("InternalName")) {
      SFail(Message("Unknown attribute `$1'", SAsciiName(attributes.Name(next))));
    }
    // InternalName has to be the last attribute; anything after it is refused.
    if (attributes.count > next + 1) {
      SFail(TString("Unknown attribute `InternalName'"));
    }
    memberName = attributes.Value(next).ToText();
    externalName = name;
  }
  // Held until its end tag, when OnEndElement appends it to the open class.
  mCurrentMember = new AComponentModel(STagToMemberName(memberName), externalName, type,
                                       arrayTranslator, typeCode);
}

void TXmlSchemaParser::StartClass(const TString& name, TXmlAttributeList attributes) {
  TString className = name;
  TString externalName;
  if (attributes.count >= 1) {
    if (!attributes.Name(0).Equals("InternalName")) {
      SFail(Message("Unknown attribute `$1'", SAsciiName(attributes.Name(0))));
    }
    if (attributes.count >= 2) {
      SFail(TString("Unknown attribute `InternalName'"));
    }
    // An element Note with InternalName "ANote" yields the class ANote with the external name
    // Note; without the attribute the class is Note and the external name stays empty.
    className = attributes.Value(0).ToText();
    externalName = name;
  }
  // The file stores no kind, so each class read from it gets KKindCompound.
  mCurrentClass = new ACompoundModel(ClassIdNamed(className), externalName, KKindCompound);
}

void TXmlSchemaParser::OnEndElement(TXmlStringRef name) {
  static_cast<void>(name);
  // The innermost open item closes first: testing the class first would end it at its first
  // member's end tag. The root's end tag finds neither open and changes nothing.
  if (mCurrentMember) {
    mCurrentClass->AppendMember(mCurrentMember.Get());
    mCurrentMember = nullptr;
  } else if (mCurrentClass) {
    mSchema->AddClass(mCurrentClass.Get());
    mCurrentClass = nullptr;
  }
}

void TXmlSchemaParser::OnCharacterData(TXmlStringRef text) {
  // Whitespace between the elements is let through, so an indented file can be read.
  if (!SIsWhitespace(text)) {
    SFail(TString("Unexpected character data"));
  }
}

} // namespace kestrix
