// The XML document reader: elements to tree nodes through the schema of the document's version.
#include "documents/xmlreader.h"

#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/appinfo.h"
#include "core/exception.h"
#include "core/format.h"
#include "documents/classdata.h"
#include "documents/documenttexts.h"
#include "documents/nodepool.h"
#include "documents/stream.h"
#include "documents/translator.h"
#include "documents/xmlstream.h"
#include "services/usageevents.h"
#include "services/usagereport.h"

namespace kestrix {

// Builds a tree of nodes from the elements of an XML document. StartRoot checks the version on the
// root element and picks the schema; after that each start tag pushes an entry on mStack, and its
// end tag pops the entry and hands its node to the entry below, or makes it the document node when
// none is left. Array text is decoded piece by piece into mArrayBytes and set on its node at the
// end tag. Failures inside callbacks only leave flags and a text behind; ParseDocument and
// ReadVersion turn them into exceptions once Parse has returned.
TLocalizedText TXmlCompoundParser::sErrorDocumentIsFromSpecificNewerVersion(
    "TXmlCompoundParser", "sErrorDocumentIsFromSpecificNewerVersion", "");

namespace {

// Longest "Id" and "SchemaChangeCount" texts that are read.
constexpr int32_t KMaxIntTextLength = 63;

// Puts the argument in place of $1 and throws through SFail, so a failure inside a callback ends
// the parse and arrives at OnError as the parse's error.
[[noreturn]] void FailWith(const char* format, const TString& argument) {
  TXmlParser::SFail(SFormat(format).AddStringArgument(argument).ToString());
}

// The value of the first attribute of the name, or null.
const char* FindAttribute(TXmlAttributeList attributes, const char* name) {
  for (int32_t i = 0; i < attributes.count; ++i) {
    if (std::strcmp(attributes.pairs[2 * i], name) == 0) {
      // Pair i has its name at 2 * i and its value right behind it. The pointer leads into expat's
      // own array, which lasts only for the start callback, so callers convert the text at once.
      return attributes.pairs[2 * i + 1];
    }
  }
  return nullptr;
}

// Only a missing attribute fails here; one that is present but empty is returned as an empty text
// and left to the caller's own checks.
TString RequiredAttribute(TXmlAttributeList attributes, const char* name) {
  const char* value = FindAttribute(attributes, name);
  if (value == nullptr) {
    FailWith("Required attribute `$1' missing", TString(name));
  }
  return TString::FromUtf8(value);
}

int32_t RequiredIntAttribute(TXmlAttributeList attributes, const char* name) {
  const TString text = RequiredAttribute(attributes, name);
  bool valid = false;
  const int32_t value = text.ToInt(&valid);
  if (!valid) {
    FailWith("Unexpected value for int node: $1", text);
  }
  return value;
}

// Sets a base-type node from an attribute text by the value rules of the XML form.
void SetValueFromText(AAbstractNode& node, const TString& text) {
  bool valid = false;
  switch (node.GetClassId().GetId()) {
  case KTypeBool:
    // These four texts are the whole set for a bool; anything else, an empty text included, ends
    // in the failure below.
    if (text == "true" || text == "1") {
      return node.SetBool(true);
    }
    if (text == "false" || text == "0") {
      return node.SetBool(false);
    }
    FailWith("Unexpected value for bool node: $1", text);
  case KTypeInt: {
    const int32_t value = text.ToInt(&valid);
    if (!valid) {
      FailWith("Unexpected value for int node: $1", text);
    }
    return node.SetInt32(value);
  }
  case KTypeInt64: {
    const int64_t value = text.ToInt64(&valid);
    if (!valid) {
      FailWith("Unexpected value for int64 node: $1", text);
    }
    return node.SetInt64(value);
  }
  case KTypeFloat: {
    float value = 0;
    if (!AXmlStream::SReadFloatText(text, value)) {
      FailWith("Unexpected value for float node: $1", text);
    }
    return node.SetFloat(value);
  }
  case KTypeDouble: {
    double value = 0;
    if (!AXmlStream::SReadDoubleText(text, value)) {
      FailWith("Unexpected value for double node: $1", text);
    }
    return node.SetDouble(value);
  }
  case KTypeChar: {
    // XML can't carry a 0 character, so it has a spelling of its own, which must be compared
    // before the general unescaping.
    if (text == AXmlStream::KNulCharText) {
      return node.SetChar(0);
    }
    // The length is tested after unescaping, so an escape sequence counts as the character it
    // stands for and not by the length of its spelling.
    const TString unit = AXmlStream::SUnescapeNonXmlCharacters(text);
    if (unit.Length() != 1) {
      FailWith("Unexpected value for char node: $1", text);
    }
    return node.SetChar(unit.At(0));
  }
  case KTypeString:
    // The charge is made from the length of the raw text, before the unescaped string is built.
    SChargeDocumentBuild(STextBuildCharge(text.Length()));
    return node.SetString(AXmlStream::SUnescapeNonXmlCharacters(text));
  default:
    return;
  }
}

// The white space of the XML standard. The array decoders pass over it, so digits may be grouped
// or broken over lines.
bool IsXmlWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The value of every byte as a hex digit of either case, -1 for the other bytes.
constexpr struct THexDigitValues {
  int8_t values[256];
  constexpr THexDigitValues() : values() {
    for (int byte = 0; byte < 256; ++byte) {
      values[byte] = byte >= '0' && byte <= '9'   ? static_cast<int8_t>(byte - '0')
                     : byte >= 'A' && byte <= 'F' ? static_cast<int8_t>(byte - 'A' + 10)
                     : byte >= 'a' && byte <= 'f' ? static_cast<int8_t>(byte - 'a' + 10)
                                                  : int8_t{-1};
    }
  }
} KHexDigitValues;

// Whether the base type is an array whose data is character data.
bool IsArrayType(int32_t id) {
  switch (id) {
  case KTypeArray8:
  case KTypeArrayU8:
  case KTypeArray16:
  case KTypeArrayU16:
  case KTypeArray32:
  case KTypeArrayU32:
  case KTypeArrayFloat:
  case KTypeArrayBool:
    return true;
  // Base types that end up here take no text at all: any character data in them other than white
  // space stops the parse.
  default:
    return false;
  }
}

// Makes `count` elements of T from their bytes, sizeof(T) each, most significant first; a bool
// from one byte.
template <class T> void MakeElements(const uint8_t* bytes, size_t count, T* out) {
  if constexpr (std::is_same_v<T, bool>) {
    for (size_t i = 0; i < count; ++i) {
      out[i] = bytes[i] != 0;
    }
  } else {
    using TBits = std::conditional_t<sizeof(T) == 1, uint8_t,
                                     std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>>;
    for (size_t i = 0; i < count; ++i) {
      TBits bits = 0;
      for (size_t b = 0; b < sizeof(T); ++b) {
        // Shifting makes the result independent of the machine's byte order. For int16_t the bytes
        // FF FE give 0x00FF, then 0xFFFE, which the bit_cast below turns into -2.
        bits = static_cast<TBits>(bits << 8 | bytes[i * sizeof(T) + b]);
      }
      out[i] = std::bit_cast<T>(bits);
    }
  }
}

// The first and the largest block of the decoded bytes; each a multiple of every element size.
constexpr size_t KFirstDecodedBlock = size_t{4} << 10;
// Equal to KFirstDecodedBlock << 13, the index at which SBlockSize stops doubling; the two
// constants and that index have to change together.
constexpr size_t KLargestDecodedBlock = size_t{32} << 20;

} // namespace

// Sizes double from 4096 bytes (index 0) over 8192 (index 1) to 16 MB (index 12) and stay at 32 MB
// from index 13 on, which also keeps the shift in range. Block sizes aren't stored: AddBlock, Size
// and TakeElements all rely on this function giving the same answer for an index.
size_t TXmlCompoundParser::TDecodedBytes::SBlockSize(size_t index) {
  return index >= 13 ? KLargestDecodedBlock : KFirstDecodedBlock << index;
}

// The size is taken before the block is added, while the number of blocks is still the new block's
// index. Size and TakeElements count every block but the last as full, so a new block may only be
// started when mAt has reached mEnd.
void TXmlCompoundParser::TDecodedBytes::AddBlock() {
  const size_t size = SBlockSize(mBlocks.size());
  mBlocks.emplace_back(new uint8_t[size]);
  mAt = mBlocks.back().get();
  mEnd = mAt + size;
}

// Full blocks count by their size and the last one up to mAt. With three blocks and 100 bytes in
// the third, that is 4096 + 8192 + 100 = 12388.
int64_t TXmlCompoundParser::TDecodedBytes::Size() const {
  if (mBlocks.empty()) {
    return 0;
  }
  int64_t full = 0;
  for (size_t i = 0; i + 1 < mBlocks.size(); ++i) {
    full += static_cast<int64_t>(SBlockSize(i));
  }
  return full + (mAt - mBlocks.back().get());
}

// Converts the bytes to elements and leaves the store empty for the next array. Each block size is
// a multiple of the element size, so no element lies across two blocks and each block can be
// converted by itself. The count is narrowed to 32 bits and a remainder would be dropped, so
// SetArrayData checks the size before it calls this.
template <class T> TArray<T> TXmlCompoundParser::TDecodedBytes::TakeElements() {
  static_assert(KFirstDecodedBlock % sizeof(T) == 0);
  const int64_t count = Size() / static_cast<int64_t>(sizeof(T));
  TArray<T> values;
  T* out = values.PrepareElements(static_cast<int32_t>(count));
  for (size_t i = 0; i < mBlocks.size(); ++i) {
    const size_t bytes =
        i + 1 < mBlocks.size() ? SBlockSize(i) : static_cast<size_t>(mAt - mBlocks[i].get());
    MakeElements(mBlocks[i].get(), bytes / sizeof(T), out);
    out += bytes / sizeof(T);
    // A block is freed as soon as it is converted, so the decoded bytes shrink away while the
    // result fills up.
    mBlocks[i].reset();
  }
  // The write pointers are cleared along with the blocks, as they would otherwise point into freed
  // memory.
  mBlocks.clear();
  mAt = nullptr;
  mEnd = nullptr;
  return values;
}

TXmlCompoundParser::TXmlCompoundParser() {
  EnableElementsAndCharacterDataOnly();
}

TPtr<TXmlCompoundParser> TXmlCompoundParser::SCreate() {
  return TPtr<TXmlCompoundParser>(new TXmlCompoundParser);
}

// The limit is set anew with each source, so it belongs to the current one. A negative bound means
// no limit; only otherwise is the source asked for its size, to word the refusal.
void TXmlCompoundParser::SetSource(AStreamDevice* source) {
  TXmlParser::SetSource(source);
  const int64_t bound = AStream::SExpansionBoundOf(source);
  SetSourceLimit(bound, bound < 0 ? TString()
                                  : TString("The document expands past ") +
                                        AStream::SGzipBoundText(source->GetSize()));
}

// Only records the failure, whether it is the parser's own or expat's. The exception is chosen
// after Parse, because a document from a newer version gets another message than a corrupt one.
void TXmlCompoundParser::OnError(int32_t code, const TString& text) {
  static_cast<void>(code);
  mError = true;
  mErrorText = text;
}

// The depth is checked before the entry is added, so the stack never holds more than KMaxDepth
// entries. Skipped elements are pushed too and count towards the limit.
void TXmlCompoundParser::Push(TNodeInfo&& entry) {
  if (static_cast<int32_t>(mStack.size()) >= KMaxDepth) {
    SFail(TString("Elements nested more than 512 levels deep"));
  }
  mStack.push_back(std::move(entry));
}

// Below the root, a start tag that doesn't fail pushes exactly one entry, which OnEndElement pops
// again. The root itself pushes none, so an empty stack means either the root tag or an element
// directly under it.
void TXmlCompoundParser::OnStartElement(TXmlStringRef name, TXmlAttributeList attributes) {
  if (!mStack.empty()) {
    TNodeInfo& top = mStack.back();
    // Everything inside a skipped element is skipped as well, without a look at its name or
    // attributes; the entries only keep start and end tags in step.
    if (top.skip) {
      TNodeInfo skipped;
      skipped.skip = true;
      return Push(std::move(skipped));
    }
    const TString tag = SAsciiName(name);
    switch (top.kind) {
    case KTypeCodeRegistered:
      SFail(TString("Base types can't have children"));
    case KKindList:
      return StartCompound(tag, attributes, &top);
    case KKindArray:
      // Elements of an array carry no ids, so no owner is passed and an "Id" attribute gets no
      // special treatment.
      return StartCompound(tag, attributes, nullptr);
    default:
      break;
    }
    // An element "Item.3" is looked up as the member "Item[3]".
    const TString memberName = STagToMemberName(tag);
    const AComponentModel* member = top.model->FindMemberByElementName(memberName);
    if (member == nullptr) {
      // An unknown member is skipped in either case. It is reported as a sign of corruption only
      // when the document was written with the same schema change count, since a differing count
      // can explain the extra member.
      if (mDocumentChangeCount == mSchema->GetChangeCount()) {
        WriteUsageReportLine(MakeCorruptDocumentUsageEvent(
            SFormat("Unexpected node `$1'").AddStringArgument(memberName).ToString()));
      }
      TNodeInfo skipped;
      skipped.skip = true;
      return Push(std::move(skipped));
    }
    return StartMember(*member, attributes);
  }
  const TString tag = SAsciiName(name);
  if (!mRootSeen) {
    return StartRoot(tag, attributes);
  }
  if (mDocumentNode) {
    SFail(TString("More than one document in one stream"));
  }
  StartCompound(tag, attributes, nullptr);
}

void TXmlCompoundParser::StartRoot(const TString& name, TXmlAttributeList attributes) {
  if (name != "Kestrix") {
    FailWith("Expected `Kestrix' root node, got `$1' instead", name);
  }
  const int32_t major = RequiredIntAttribute(attributes, "MajorVersion");
  const TString minor = RequiredAttribute(attributes, "MinorVersion");
  // Leaves before the schema is looked up, so ReadVersion also works for versions that can't be
  // loaded.
  if (mVersionOnly) {
    mMajorVersion = major;
    mMinorVersion = minor;
    return Stop();
  }
  if (const char* changeCount = FindAttribute(attributes, "SchemaChangeCount")) {
    const TString text = TString::FromUtf8(changeCount);
    if (static_cast<int32_t>(std::strlen(changeCount)) > KMaxIntTextLength ||
        !AXmlStream::SScanDecimalInt(text, mDocumentChangeCount)) {
      FailWith("Illegal value for int attribute: $1", text);
    }
  }
  // The creator has to be read before the version checks below, because the message for a newer
  // document takes the version from it.
  if (const char* creator = FindAttribute(attributes, "Creator")) {
    mCreator = TString::FromUtf8(creator);
  }
  if (major != KMajorVersion) {
    // An older major version fails as well, but without this flag, so ParseDocument reports it as
    // a corrupt document and not as a newer one.
    mNewerMajor = major > KMajorVersion;
    SFail(TString("Unsupported MajorVersion (") + TString::FromInt(major) + ")");
  }
  mSchema = ASchema::SIsValidVersionName(minor) ? ASchema::SFind(minor) : nullptr;
  if (!mSchema) {
    // Kept for ParseDocument, which compares it with the application's version to tell a newer
    // document from a broken one.
    mRejectedMinorVersion = minor;
    FailWith("Unsupported MinorVersion ($1)", minor);
  }
  mRootSeen = true;
}

// Handles an element that is named by its class: the document's top element, or an element of a
// list or array. The owner is the list's entry, or null where ids don't apply.
void TXmlCompoundParser::StartCompound(const TString& name, TXmlAttributeList attributes,
                                       TNodeInfo* owner) {
  ACompoundModel* model = mSchema->FindClassByElementName(name);
  if (model == nullptr) {
    if (const TClassData* list = FindListClass(name)) {
      return StartList(list->GetClassId(), attributes, owner);
    }
    // The class may be missing just because the document's schema is ahead of this one. The flag
    // must be set before the failure is thrown, as ParseDocument tests it ahead of the error text.
    if (mSchema->GetChangeCount() < mDocumentChangeCount) {
      mNewerClass = true;
    }
    FailWith("Unknown class `$1' encountered", name);
  }
  TNodeInfo entry;
  entry.node = LAbstractNode::SCreateNode(model->GetClass(), KCompoundNode);
  entry.model = model;
  entry.kind = KKindCompound;
  // The owner points into mStack, and Push may move the stack's entries, so it has to be used
  // before the push below.
  entry.id = ReadAttributes(*entry.node, *model, attributes, owner);
  Push(std::move(entry));
}

// Misses are remembered as null too, so the chain of class records is walked once per name. A
// record with an alias is found by the alias alone, not by its class name.
const TClassData* TXmlCompoundParser::FindListClass(const TString& name) {
  const auto known = mListClasses.find(name);
  if (known != mListClasses.end()) {
    return known->second;
  }
  const TClassData* found = nullptr;
  for (const TClassData* record = TClassData::SFirst(); record != nullptr && found == nullptr;
       record = record->GetNext()) {
    const TString& elementName =
        record->GetAlias().IsEmpty() ? record->GetClassId().GetName() : record->GetAlias();
    if (record->GetKind() == KKindList && elementName == name) {
      found = record;
    }
  }
  mListClasses.emplace(name, found);
  return found;
}

void TXmlCompoundParser::StartList(const TClassId& type, TXmlAttributeList attributes,
                                   TNodeInfo* owner) {
  TNodeInfo entry;
  entry.node = LAbstractNode::SCreateNode(type, KListNode);
  entry.kind = KKindList;
  // A list accepts just the "Id" attribute, and that only when it is itself an element of a list.
  for (int32_t i = 0; i < attributes.count; ++i) {
    const TString name = SAsciiName(attributes.Name(i));
    if (owner == nullptr || name != "Id") {
      FailWith("Unknown attribute `$1'", name);
    }
  }
  entry.id = ReadEntryId(attributes, owner);
  Push(std::move(entry));
}

void TXmlCompoundParser::StartMember(const AComponentModel& member, TXmlAttributeList attributes) {
  TNodeInfo entry;
  entry.name = member.GetName();
  const TClassId& type = member.GetClass();
  if (type.IsBaseType()) {
    // This kind marks the entry as a base type; OnStartElement refuses children for it.
    entry.kind = KTypeCodeRegistered;
    entry.node = LAbstractNode::SCreateNode(type, KBaseTypeNode);
    AAbstractNode& node = *entry.node;
    if (type.IsScalarBaseType()) {
      SetValueFromText(node, RequiredAttribute(attributes, "Value"));
    } else if (type.GetId() == KTypePoint) {
      node.SetPoint({RequiredIntAttribute(attributes, "X"), RequiredIntAttribute(attributes, "Y")});
    } else if (type.GetId() == KTypeRect) {
      // Braces are evaluated from left to right, so when several attributes are missing the first
      // in this order is the one reported.
      node.SetRect(
          {RequiredIntAttribute(attributes, "Top"), RequiredIntAttribute(attributes, "Left"),
           RequiredIntAttribute(attributes, "Bottom"), RequiredIntAttribute(attributes, "Right")});
    } else if (type.GetId() == KTypeClassId) {
      TClassId value;
      value.SetName(RequiredAttribute(attributes, "Name"));
      node.SetClassIdValue(value);
    } else {
      // The remaining base types have no value attribute. Arrays receive their data as character
      // data, which SetArrayData puts on the node at the end tag.
      entry.acceptsCharacterData = IsArrayType(type.GetId());
    }
    return Push(std::move(entry));
  }
  entry.kind = member.GetTypeCode();
  switch (entry.kind) {
  case KKindArray:
    if (SIsSkippingArrays()) {
      // The end tag of a skipped entry returns before anything is attached, so the member is
      // simply absent from its parent.
      entry.skip = true;
      entry.node = nullptr;
      return Push(std::move(entry));
    }
    // Elements of a translated class need a node each; others go into a compact array, whose
    // creation gives null for an unknown class.
    if (SIsClassTranslated(member.GetArrayTranslator())) {
      entry.node = LAbstractNode::SCreateNode(type, KArrayNode);
    } else {
      entry.node = LAbstractCompactArray::SCreate(type, member.GetArrayTranslator());
      if (!entry.node) {
        FailWith("Unknown class `$1' encountered", member.GetArrayTranslator().GetName());
      }
    }
    return Push(std::move(entry));
  case KKindByteBag:
    SFail(TString("ByteBags are not supported in XML streams"));
  case KKindList:
    entry.node = LAbstractNode::SCreateNode(type, KListNode);
    ReadNextId(static_cast<LAbstractList&>(*entry.node), attributes);
    return Push(std::move(entry));
  case KKindCompound:
    break;
  default:
    SFail(TString("The document appears to be corrupt."));
  }
  entry.node = LAbstractNode::SCreateNode(type, KCompoundNode);
  ACompoundModel* model = mSchema->FindClass(type.GetName());
  if (model == nullptr) {
    FailWith("Unknown class `$1' encountered", type.GetName());
  }
  entry.model = model;
  // Without an owner, "Id" is looked up like any other attribute name; the entry gets no id
  // because it is attached under its member name.
  ReadAttributes(*entry.node, *model, attributes, nullptr);
  Push(std::move(entry));
}

// Without the attribute the list keeps the counter it has. Texts of more than 63 bytes, texts that
// aren't a decimal int and negative numbers all fail.
void TXmlCompoundParser::ReadNextId(LAbstractList& list, TXmlAttributeList attributes) {
  const char* const text = FindAttribute(attributes, "NextId");
  if (text == nullptr) {
    return;
  }
  int32_t read = 0;
  if (std::strlen(text) > static_cast<size_t>(KMaxIntTextLength) ||
      !AXmlStream::SScanDecimalInt(TString::FromUtf8(text), read) || read < 0) {
    SFail(TString("Illegal value for `NextId' attribute"));
  }
  list.SetNextId(read);
}

// INT32_MIN stands for "no id" and can't clash with a real one, since negative ids are refused.
int32_t TXmlCompoundParser::ReadEntryId(TXmlAttributeList attributes, TNodeInfo* owner) {
  if (owner == nullptr) {
    return INT32_MIN;
  }
  int32_t id = INT32_MIN;
  for (int32_t i = 0; i < attributes.count; ++i) {
    if (!attributes.Name(i).Equals("Id")) {
      continue;
    }
    const TXmlStringRef value = attributes.Value(i);
    int32_t read = 0;
    if (value.length < 1 || value.length > KMaxIntTextLength ||
        !AXmlStream::SScanDecimalInt(value.ToText(), read) || read < 0) {
      SFail(TString("Illegal value for `Id' attribute"));
    }
    id = read;
  }
  const bool hasId = id != INT32_MIN;
  // The first element decides whether the list has ids, and each later one must agree: after an
  // element with Id 1, an element without an Id fails. This works because an element is attached,
  // and so counted, before its next sibling starts.
  if (owner->node->GetCount() == 0) {
    owner->listHasIds = hasId;
  } else if (owner->listHasIds != hasId) {
    SFail(TString("Some list members have Ids, others don't."));
  }
  return id;
}

int32_t TXmlCompoundParser::ReadAttributes(AAbstractNode& node, const ACompoundModel& model,
                                           TXmlAttributeList attributes, TNodeInfo* owner) {
  for (int32_t i = 0; i < attributes.count; ++i) {
    const TString name = SAsciiName(attributes.Name(i));
    const TXmlStringRef value = attributes.Value(i);
    // Left to ReadEntryId at the end, which checks and returns it.
    if (owner != nullptr && name == "Id") {
      continue;
    }
    const AComponentModel* member = model.FindMemberByElementName(STagToMemberName(name));
    if (member == nullptr) {
      // Stricter than for elements: with equal change counts an unknown attribute ends the parse,
      // while with different counts it is ignored.
      if (mDocumentChangeCount == mSchema->GetChangeCount()) {
        FailWith("Unknown attribute `$1'", name);
      }
      continue;
    }
    if (!member->GetClass().IsScalarBaseType()) {
      FailWith("Attribute value for non-base type: `$1'", name);
    }
    TPtr<AAbstractNode> valueNode = LAbstractNode::SCreateNode(member->GetClass(), KBaseTypeNode);
    SetValueFromText(*valueNode, value.ToText());
    node.AddMember(valueNode.Get(), member->GetName());
  }
  return ReadEntryId(attributes, owner);
}

// Text of one element may arrive in several runs, so the decoders keep their state in mArrayBytes
// and mHalfByte between calls. White space alone is dropped before mArrayText is set, so an array
// element holding nothing else never reaches SetArrayData.
void TXmlCompoundParser::OnCharacterData(TXmlStringRef text) {
  if (!mStack.empty() && mStack.back().skip) {
    return;
  }
  if (SIsWhitespace(text)) {
    return;
  }
  if (mStack.empty() || !mStack.back().acceptsCharacterData) {
    return StopWithError(TString("Unexpected character data"));
  }
  mArrayText = true;
  if (mStack.back().node->GetClassId().GetId() == KTypeArrayBool) {
    return DecodeBoolText(text);
  }
  DecodeHexText(text);
}

// Each digit is one element, whatever white space lies between: "10 1" gives true, false, true.
void TXmlCompoundParser::DecodeBoolText(TXmlStringRef text) {
  for (int32_t i = 0; i < text.length; ++i) {
    const char c = text.text[i];
    if (c == '0' || c == '1') {
      mArrayBytes.Append(c == '1' ? 1 : 0);
    } else if (!IsXmlWhitespace(c)) {
      FailWith("Unexpected bool array data: $1", text.ToText());
    }
  }
}

void TXmlCompoundParser::DecodeHexText(TXmlStringRef text) {
  for (int32_t i = 0; i < text.length; ++i) {
    const char c = text.text[i];
    // The cast keeps bytes of 128 or more from becoming a negative index where char is signed.
    const int32_t digit = KHexDigitValues.values[static_cast<unsigned char>(c)];
    if (digit < 0) {
      if (!IsXmlWhitespace(c)) {
        FailWith("Unexpected hex data: $1", text.ToText());
      }
      continue;
    }
    // The first digit of a byte waits in mHalfByte, even across runs: "3F 8" followed by "0"
    // appends 0x3F, then holds 8, then appends 0x80.
    if (mHalfByte < 0) {
      mHalfByte = digit;
      continue;
    }
    mArrayBytes.Append(static_cast<uint8_t>(mHalfByte << 4 | digit));
    mHalfByte = -1;
  }
}

void TXmlCompoundParser::OnEndElement(TXmlStringRef name) {
  static_cast<void>(name);
  // The root element has no entry, so its end tag finds the stack empty.
  if (mStack.empty()) {
    return;
  }
  TNodeInfo entry = std::move(mStack.back());
  mStack.pop_back();
  if (entry.skip) {
    return;
  }
  // Collects the models of the classes the document really uses; ParseDocument passes them on to
  // the translation.
  if (entry.model) {
    (*mModels)[entry.model->GetClass().GetName()] = entry.model;
  }
  // The text can only belong to the entry being closed, because the base types that accept it have
  // no children.
  if (mArrayText) {
    SetArrayData(*entry.node);
  }
  if (mStack.empty()) {
    mDocumentNode = entry.node;
    return;
  }
  TNodeInfo& parent = mStack.back();
  switch (parent.kind) {
  case KKindList:
    // Elements are appended in document order; an entry that had no "Id" gets an automatic one.
    return parent.node->InsertElement(entry.node.Get(), parent.node->GetCount(),
                                      entry.id == INT32_MIN ? KAutomaticListId : entry.id);
  case KKindArray:
    return parent.node->InsertElement(entry.node.Get(), parent.node->GetCount(), KAutomaticListId);
  default:
    return parent.node->AddMember(entry.node.Get(), entry.name);
  }
}

void TXmlCompoundParser::SetArrayData(AAbstractNode& node) {
  const int32_t type = node.GetClassId().GetId();
  // Saved for the length check below, then reset together with mArrayText so that the next array
  // starts afresh.
  const bool halfByte = mHalfByte >= 0;
  mHalfByte = -1;
  mArrayText = false;
  // Must come before any TakeElements call, which narrows the number of elements to 32 bits.
  if (mArrayBytes.Size() > AStream::KMaxValueBytes) {
    SFail(TString("An array of ") + TString::FromInt64(mArrayBytes.Size()) +
          " bytes is larger than any buffer");
  }
  if (type == KTypeArrayBool) {
    return node.SetBoolArray(mArrayBytes.TakeElements<bool>());
  }
  const int64_t width = type == KTypeArray16 || type == KTypeArrayU16 ? 2
                        : type == KTypeArray8 || type == KTypeArrayU8 ? 1
                                                                      : 4;
  // Catches an odd number of digits and an incomplete last element. Six bytes make three 16-bit
  // elements, but fail for a 32-bit type, as 6 % 4 is 2.
  if (halfByte || mArrayBytes.Size() % width != 0) {
    SFail(TString("Bad length of hex data"));
  }
  switch (type) {
  case KTypeArray8:
    return node.SetInt8Array(mArrayBytes.TakeElements<int8_t>());
  case KTypeArrayU8:
    return node.SetUInt8Array(mArrayBytes.TakeElements<uint8_t>());
  case KTypeArray16:
    return node.SetInt16Array(mArrayBytes.TakeElements<int16_t>());
  case KTypeArrayU16:
    return node.SetUInt16Array(mArrayBytes.TakeElements<uint16_t>());
  case KTypeArray32:
    return node.SetInt32Array(mArrayBytes.TakeElements<int32_t>());
  case KTypeArrayU32:
    return node.SetUInt32Array(mArrayBytes.TakeElements<uint32_t>());
  case KTypeArrayFloat:
    return node.SetFloatArray(mArrayBytes.TakeElements<float>());
  default:
    return;
  }
}

// Returns what follows "Kestrix", the application's name and a space in the creator text, such as
// "2.1"; a missing or different creator gives an empty text, and callers then use another wording.
TString TXmlCompoundParser::CreatorVersion() const {
  const TString prefix = TString("Kestrix ") + TString(TAppInfo::SAppName()) + " ";
  if (mCreator.IsEmpty() || !mCreator.StartsWith(prefix)) {
    return TString();
  }
  return mCreator.Substring(prefix.Length());
}

void TXmlCompoundParser::ThrowNewerDocument() {
  const TString version = CreatorVersion();
  if (version.IsEmpty()) {
    TException::SThrow(ACompoundTexts::sErrorDocumentIsFromNewerVersion,
                       DisplayPathOf(GetSource()));
  }
  TException::SThrow(sErrorDocumentIsFromSpecificNewerVersion, DisplayPathOf(GetSource()), version);
}

TPtr<AAbstractNode> TXmlCompoundParser::ParseDocument(bool translate, int32_t& translatorCount,
                                                      TCompoundModelMap& models) {
  // Must be set before Parse, as OnEndElement writes to the map.
  mModels = &models;
  Parse();
  // A parse that ended early leaves entries behind; clearing the stack lets go of their nodes.
  mStack.clear();
  // The tests for a newer document come before the one of mError, because the failures that set
  // these flags also set mError and would otherwise all be reported as corruption.
  if (mNewerMajor) {
    ThrowNewerDocument();
  }
  int32_t a = 0;
  int32_t b = 0;
  int32_t n = 0;
  if (!mRejectedMinorVersion.IsEmpty() &&
      ASchema::SParseVersionName(mRejectedMinorVersion, a, b, n)) {
    const int32_t major = TAppInfo::SMajorVersion();
    const int32_t minor = TAppInfo::SMinorVersion();
    // With application version 5.2, a document with a = 5 and b = 3 counts as newer, and so does
    // any with a = 6.
    if (a > major || (a == major && b > minor)) {
      TString version = CreatorVersion();
      if (version.IsEmpty()) {
        version = TString::FromInt(a) + "." + TString::FromInt(b);
      }
      TException::SThrow(sErrorDocumentIsFromSpecificNewerVersion, DisplayPathOf(GetSource()),
                         version);
    }
    int32_t highest = 0;
    // For a release that isn't newer by its numbers, a translator count above the highest known
    // for it also marks the document as newer.
    if (ASchema::SHighestTranslatorCount(a, b, highest) && n > highest) {
      ThrowNewerDocument();
    }
  }
  if (mNewerClass) {
    ThrowNewerDocument();
  }
  if (mError) {
    RaiseDocumentCorrupt(GetSource(), mErrorText);
  }
  // Reached when the XML parsed without an error but the root element held no document.
  if (!mDocumentNode) {
    RaiseDocumentCorrupt(GetSource(), TString("No document found"));
  }
  // mSchema is set by now, since a document node can only come from a parse that got past
  // StartRoot.
  translatorCount = mSchema->GetTranslatorCount();
  TPtr<AAbstractNode> root = std::move(mDocumentNode);
  if (translate) {
    STranslateTree(root.Get(), translatorCount, models);
  }
  return root;
}

// StartRoot stops the parse right after reading the two attributes. Stop makes no report, so
// mError here means that the root was missing, malformed or incomplete.
void TXmlCompoundParser::ReadVersion(int32_t& major, TString& minorVersion) {
  mVersionOnly = true;
  Parse();
  if (mError) {
    RaiseDocumentCorrupt(GetSource(), mErrorText);
  }
  major = mMajorVersion;
  minorVersion = mMinorVersion;
}

} // namespace kestrix
