// Round trips of generated documents through every form: each document, made from a fixed seed,
// is saved over an old file in the binary form (both byte orders), the text forms (UTF-8 with
// both byte-order letters, UTF-8 without list ids, UTF-16 in both byte orders) and the XML form
// (plain and gzip). A save either is refused with "sErrorValueNotStorable", leaving the old file
// whole and nothing else in the folder, or the document reads back equal, value for value
// (floats and doubles bit for bit, list ids and next ids where the form keeps them). Nesting is
// checked at the readers' limit: the deepest chain they take is saved and read back in every
// form, one level more is refused in every form.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/appinfo.h"
#include "documents/bytebag.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/document.h"
#include "documents/documenttexts.h"
#include "documents/list.h"
#include "documents/schema.h"
#include "documents/stream.h"
#include "environment/file.h"
#include "environment/memorydevice.h"
#include "environment/resourcemanager.h"
#include "tests/documents/streamtest.h"
#include "tests/documents/testclasses.h"
#include "tests/support/exceptioncheck.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

using test::AddMember;

// A byte bag keeping its chunks.
class TBag : public test::TChunkKeepingBag {
public:
  KESTRIX_COMPOUND_CLASS(TBag)
};

// The list of items: kept ids in "Kept", renumbered in "Plain".
class TItems : public AListBase {
public:
  KESTRIX_COMPOUND_CLASS(TItems)
  bool AcceptsClass(const TClassId& type) const override { return type == TClassId("Item"); }
};

// A list whose entries are lists: lists of items and lists like itself.
class TItemLists : public AListBase {
public:
  KESTRIX_COMPOUND_CLASS(TItemLists)
  bool AcceptsClass(const TClassId& type) const override {
    return type == TClassId("Items") || type == TClassId("ItemLists");
  }
};

// A member of every base type, a byte bag, two lists of items and a list of lists.
class TItem : public ACompound, public test::TEveryBaseTypeFields {
public:
  KESTRIX_COMPOUND_CLASS(TItem)
  static void SInitClass();
  TItem() {
    BindMemberDescriptors();
    mpBag.Attach(SMakeCompound<TBag>().Get());
    mpKept.Attach(SMakeCompound<TItems>().Get());
    mpPlain.Attach(SMakeCompound<TItems>().Get());
    mpLists.Attach(SMakeCompound<TItemLists>().Get());
  }
  TBag& Bag() const { return static_cast<TBag&>(*mpBag.GetObject()); }
  TItems& Kept() const { return static_cast<TItems&>(*mpKept.GetObject()); }
  TItems& Plain() const { return static_cast<TItems&>(*mpPlain.GetObject()); }
  TItemLists& Lists() const { return static_cast<TItemLists&>(*mpLists.GetObject()); }

  AMemberBase mpBag;
  AMemberBase mpKept;
  AMemberBase mpPlain;
  AMemberBase mpLists;
};

// The list of the links below a link.
class TLinks : public AListBase {
public:
  KESTRIX_COMPOUND_CLASS(TLinks)
  bool AcceptsClass(const TClassId& type) const override { return type == TClassId("Link"); }
};

// A link of a chain: a number and a list, keeping its ids, of the links below.
class TLink : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TLink)
  static void SInitClass();
  TLink() {
    BindMemberDescriptors();
    mpBelow.Attach(SMakeCompound<TLinks>().Get());
  }
  AListBase& Below() const { return static_cast<AListBase&>(*mpBelow.GetObject()); }

  int32_t mNumber = 0;
  AMemberBase mpBelow;
};

TClassData TLinks::sClassData("TLinks", &AListBase::sClassData, &SMakeCompound<TLinks>, nullptr,
                              KKindList, false);
TClassData TLink::sClassData("TLink", &ACompound::sClassData, &SMakeCompound<TLink>,
                             &TLink::SInitClass);

void TLink::SInitClass() {
  AddMember(&TLink::mNumber, "mNumber", TClassId::SInt());
  AddMember(&TLink::mpBelow, "mpBelow", TClassId("Links"), KMemberKeepsListIds, KKindList);
  sClassData.SetSecondInitCallback([] { TLink::sClassData.MarkInSchema(); });
}

// A node holding a chain of links as a member, so that its links lie one level deeper than in a
// chain at the root.
class TNode : public ACompound {
public:
  KESTRIX_COMPOUND_CLASS(TNode)
  static void SInitClass();
  TNode() { BindMemberDescriptors(); }
  TLink* Chain() const { return static_cast<TLink*>(mpChain.GetObject()); }

  AMemberBase mpChain;
};

TClassData TNode::sClassData("TNode", &ACompound::sClassData, &SMakeCompound<TNode>,
                             &TNode::SInitClass);

void TNode::SInitClass() {
  AddMember(&TNode::mpChain, "mpChain", TClassId("Link"));
  sClassData.SetSecondInitCallback([] { TNode::sClassData.MarkInSchema(); });
}

TClassData TBag::sClassData("TBag", &AByteBag::sClassData, &SMakeCompound<TBag>, nullptr,
                            KKindByteBag, false);
TClassData TItems::sClassData("TItems", &AListBase::sClassData, &SMakeCompound<TItems>, nullptr,
                              KKindList, false);
TClassData TItemLists::sClassData("TItemLists", &AListBase::sClassData, &SMakeCompound<TItemLists>,
                                  nullptr, KKindList, false);
TClassData TItem::sClassData("TItem", &ACompound::sClassData, &SMakeCompound<TItem>,
                             &TItem::SInitClass);

void TItem::SInitClass() {
  test::AddEveryBaseTypeMember<TItem>();
  AddMember(&TItem::mpBag, "mpBag", TClassId("Bag"), 0, KKindByteBag);
  AddMember(&TItem::mpKept, "mpKept", TClassId("Items"), KMemberKeepsListIds, KKindList);
  AddMember(&TItem::mpPlain, "mpPlain", TClassId("Items"), 0, KKindList);
  AddMember(&TItem::mpLists, "mpLists", TClassId("ItemLists"), KMemberKeepsListIds, KKindList);
  sClassData.SetSecondInitCallback([] { TItem::sClassData.MarkInSchema(); });
}

// --- The forms --------------------------------------------------------------------------------

struct TForm {
  const char* name;
  int32_t streamType;
  int32_t byteOrder;
  int32_t gzipLevel;
};

constexpr TForm KForms[] = {
    {"binary", KStreamTypeBinary, 0, -1},
    {"binary swapped", KStreamTypeBinary, 1, -1},
    {"text", KStreamTypeText, 0, -1},
    {"text M", KStreamTypeText, 1, -1},
    {"text without ids", KStreamTypeTextWithoutIds, 0, -1},
    {"text UTF-16 LE", KStreamTypeTextUtf16, 0, -1},
    {"text UTF-16 BE", KStreamTypeTextUtf16, 1, -1},
    {"XML", KStreamTypeXml, 0, 0},
    {"XML gzip", KStreamTypeXml, 0, 6},
};

// --- Generated values ---------------------------------------------------------------------------

float FloatOfBits(uint32_t bits) {
  return std::bit_cast<float>(bits);
}
double DoubleOfBits(uint64_t bits) {
  return std::bit_cast<double>(bits);
}

class TGenerator {
public:
  explicit TGenerator(uint32_t seed) : mRandom(seed) {}

  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(mRandom() % bound); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  uint32_t Bits32() { return static_cast<uint32_t>(mRandom()); }
  uint64_t Bits64() { return uint64_t{Bits32()} << 32 | Bits32(); }

  float Float() {
    const float special[] = {0.0f,
                             -0.0f,
                             1.5f,
                             FLT_MAX,
                             -FLT_MAX,
                             FLT_MIN,
                             FloatOfBits(1),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             FloatOfBits(0x7FC00000),
                             FloatOfBits(0x7F800001),
                             FloatOfBits(0xFFC12345),
                             0.1f,
                             1073741824.0f,
                             -3.0f};
    return Chance(60) ? special[Below(std::size(special))] : FloatOfBits(Bits32());
  }
  double Double() {
    const double special[] = {0.0,
                              -0.0,
                              1234.5678901234,
                              3.141592653589793,
                              DBL_MAX,
                              -DBL_MAX,
                              DBL_MIN,
                              DoubleOfBits(1),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              DoubleOfBits(0x7FF8000000000000ull),
                              DoubleOfBits(0x7FF0000000000001ull),
                              DoubleOfBits(0xFFF8DEADBEEF0001ull),
                              double(FLT_MAX),
                              1073741823.0,
                              -1073741825.0,
                              1e300};
    return Chance(60) ? special[Below(std::size(special))] : DoubleOfBits(Bits64());
  }
  int32_t Int() {
    const int32_t special[] = {0, -1, INT32_MIN, INT32_MAX, 7};
    return Chance(50) ? special[Below(std::size(special))] : static_cast<int32_t>(Bits32());
  }
  int64_t Int64() {
    const int64_t special[] = {0, INT64_MIN, INT64_MAX, -1, int64_t{1} << 40};
    return Chance(50) ? special[Below(std::size(special))] : static_cast<int64_t>(Bits64());
  }
  char16_t Unit() {
    // U+0000 is rare: a text holding it is refused in every form.
    const char16_t units[] = {u'a',   u'"',   u'\\', u'\n', u'\r', 0x2028, 0x2029, 0xD800, 0xDC00,
                              0xFFFE, 0xFFFF, u'%',  u'<',  u'&',  u'\t',  0x0001, 0x00E9, u'{',
                              u'}',   u';',   u'=',  u' ',  u'#',  u'x',   0x20AC, 0x0080};
    if (Chance(1)) {
      return 0;
    }
    return units[Below(std::size(units))];
  }
  TString String() {
    std::u16string text;
    const uint32_t length = Chance(20) ? 0 : Below(12);
    for (uint32_t i = 0; i < length; ++i) {
      if (Chance(10)) {
        text += u"\U0001F600";
      } else if (Chance(5)) {
        text += u"%#x";
      } else {
        text += Unit();
      }
    }
    return TString::FromStdWString(text);
  }
  template <class T> TArray<T> Array(bool large) {
    const int32_t count = large ? (1 << 20) / static_cast<int32_t>(sizeof(T))
                                : static_cast<int32_t>(Chance(40) ? 0 : Below(6));
    TArray<T> array;
    if (count == 0) {
      return array;
    }
    T* const values = array.PrepareElements(count);
    for (int32_t i = 0; i < count; ++i) {
      if constexpr (std::is_same_v<T, bool>) {
        values[i] = Chance(50);
      } else if constexpr (std::is_same_v<T, float>) {
        values[i] = Float();
      } else {
        values[i] = static_cast<T>(Bits32());
      }
    }
    return array;
  }
  TClassId ClassId() {
    const TClassId ids[] = {TClassId(), TClassId("Item"), TClassId::SInt(), TClassId::SArrayU8()};
    return ids[Below(std::size(ids))];
  }

  // An item with random values; `budget` items at most below it.
  TPtr<TItem> Item(int32_t& budget, bool largeArrays) {
    TPtr<TItem> item(static_cast<TItem*>(SMakeCompound<TItem>().Get()));
    item->mBool = Chance(50);
    item->mInt = Int();
    item->mFloat = Float();
    item->mChar = Unit();
    item->mString = String();
    item->mPoint = {Int(), Int()};
    item->mRect = {Int(), Int(), Int(), Int()};
    item->mDouble = Double();
    item->mInt64 = Int64();
    item->mClassId = ClassId();
    item->mArray8 = Array<int8_t>(false);
    item->mArrayU8 = Array<uint8_t>(false);
    item->mArray16 = Array<int16_t>(false);
    item->mArrayU16 = Array<uint16_t>(false);
    // The 1 MB array has the widest elements: the text form writes a line per element.
    item->mArray32 = Array<int32_t>(largeArrays);
    item->mArrayU32 = Array<uint32_t>(false);
    item->mArrayFloat = Array<float>(false);
    item->mArrayBool = Array<bool>(false);
    if (Chance(15)) {
      item->Bag().mChunks = {{1, 2, 3}, {0}};
    }
    FillKept(item->Kept(), budget, [&] { return TPtr<ACompound>(Item(budget, false).Get()); });
    for (uint32_t n = Below(3); n > 0 && budget > 0; --n) {
      --budget;
      item->Plain().AddLast(Item(budget, false).Get());
    }
    if (Chance(30)) {
      FillLists(item->Lists(), budget);
    }
    return item;
  }

  // Lists of items and lists of lists, under requested ids, as the entries of the list.
  void FillLists(TItemLists& lists, int32_t& budget) {
    FillKept(lists, budget, [&] {
      if (Chance(25)) {
        TPtr<ACompound> inner = SMakeCompound<TItemLists>();
        FillLists(static_cast<TItemLists&>(*inner), budget);
        return inner;
      }
      TPtr<ACompound> items = SMakeCompound<TItems>();
      FillKept(static_cast<TItems&>(*items), budget,
               [&] { return TPtr<ACompound>(Item(budget, false).Get()); });
      return items;
    });
  }

private:
  // Entries made by make(), under requested ids with gaps; some are removed again, so that the
  // next id lies past the highest id kept (an emptied list keeps its next id).
  template <class F> void FillKept(AListBase& list, int32_t& budget, F make) {
    for (uint32_t n = Below(4); n > 0 && budget > 0; --n) {
      --budget;
      if (Chance(50)) {
        list.RequestId(static_cast<int32_t>(Below(500)));
      }
      list.AddLast(make().Get());
    }
    while (!list.IsEmpty() && Chance(30)) {
      list.Remove(list.GetEntries().Last());
    }
  }

  std::mt19937 mRandom;
};

// --- Comparison
// -----------------------------------------------------------------------------------

template <class T> bool SameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T> bool SameArray(const TArray<T>& a, const TArray<T>& b) {
  if (a.Count() != b.Count()) {
    return false;
  }
  for (int32_t i = 0; i < a.Count(); ++i) {
    if (!SameBits(a[i], b[i])) {
      return false;
    }
  }
  return true;
}

// The list ids a form keeps: those of a list member that keeps its ids, and those of a list
// without a member (the root, an entry of a list).
struct TKeptIds {
  bool members;
  bool unowned;
};

std::string ListDifference(const AListBase& a, const AListBase& b, bool idsKept,
                           const TKeptIds& kept, const std::string& at);

// The units of a text in hex, for the messages.
std::string Units(const TString& text) {
  std::string units;
  for (const char16_t unit : text.View()) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X ", static_cast<unsigned>(unit));
    units += hex;
  }
  return units;
}

// The first difference of two items ("" when equal).
std::string Difference(const TItem& a, const TItem& b, const TKeptIds& kept,
                       const std::string& at) {
  const struct {
    const char* name;
    bool same;
  } checks[] = {
      {"Bool", a.mBool == b.mBool},
      {"Int", a.mInt == b.mInt},
      {"Float", SameBits(a.mFloat, b.mFloat)},
      {"Char", a.mChar == b.mChar},
      {"String", a.mString.View() == b.mString.View()},
      {"Point", a.mPoint.x == b.mPoint.x && a.mPoint.y == b.mPoint.y},
      {"Rect", a.mRect.top == b.mRect.top && a.mRect.left == b.mRect.left &&
                   a.mRect.bottom == b.mRect.bottom && a.mRect.right == b.mRect.right},
      {"Double", SameBits(a.mDouble, b.mDouble)},
      {"Int64", a.mInt64 == b.mInt64},
      {"ClassId",
       a.mClassId.GetId() == b.mClassId.GetId() && a.mClassId.GetName() == b.mClassId.GetName()},
      {"Array8", SameArray(a.mArray8, b.mArray8)},
      {"ArrayU8", SameArray(a.mArrayU8, b.mArrayU8)},
      {"Array16", SameArray(a.mArray16, b.mArray16)},
      {"ArrayU16", SameArray(a.mArrayU16, b.mArrayU16)},
      {"Array32", SameArray(a.mArray32, b.mArray32)},
      {"ArrayU32", SameArray(a.mArrayU32, b.mArrayU32)},
      {"ArrayFloat", SameArray(a.mArrayFloat, b.mArrayFloat)},
      {"ArrayBool", SameArray(a.mArrayBool, b.mArrayBool)},
      {"Bag", a.Bag().mChunks == b.Bag().mChunks},
  };
  for (const auto& check : checks) {
    if (!check.same) {
      return at + "." + check.name + ": " + Units(a.mString) + " / " + Units(b.mString);
    }
  }
  const struct {
    const AListBase& a;
    const AListBase& b;
    bool idsKept;
    const char* name;
  } lists[] = {{a.Kept(), b.Kept(), kept.members, ".Kept"},
               {a.Plain(), b.Plain(), false, ".Plain"},
               {a.Lists(), b.Lists(), kept.members, ".Lists"}};
  for (const auto& list : lists) {
    const std::string difference =
        ListDifference(list.a, list.b, list.idsKept, kept, at + list.name);
    if (!difference.empty()) {
      return difference;
    }
  }
  return "";
}

// The first difference of two entries of a list: items, or lists without a member.
std::string EntryDifference(const ACompound& a, const ACompound& b, const TKeptIds& kept,
                            const std::string& at) {
  if (a.GetClassId() != b.GetClassId()) {
    return at + " class " + b.GetClassId().GetName().ToUtf8StdString();
  }
  if (a.GetKind() == KKindList) {
    return ListDifference(static_cast<const AListBase&>(a), static_cast<const AListBase&>(b),
                          kept.unowned, kept, at);
  }
  return Difference(static_cast<const TItem&>(a), static_cast<const TItem&>(b), kept, at);
}

std::string ListDifference(const AListBase& a, const AListBase& b, bool idsKept,
                           const TKeptIds& kept, const std::string& at) {
  if (a.GetCount() != b.GetCount()) {
    return at + " count";
  }
  // A list whose ids are not kept is numbered from 0 when it is read.
  const uint32_t nextId = idsKept ? a.GetNextId() : static_cast<uint32_t>(a.GetCount());
  if (b.GetNextId() != nextId) {
    return at + " next id " + std::to_string(b.GetNextId()) + ", expected " +
           std::to_string(nextId);
  }
  int32_t index = 0;
  auto entry = b.GetEntries().begin();
  for (const AListMember* original : a.GetEntries()) {
    const int32_t id = idsKept ? original->GetId() : index;
    if ((*entry)->GetId() != id) {
      return at + " id " + std::to_string((*entry)->GetId()) + ", expected " + std::to_string(id);
    }
    const std::string inner = EntryDifference(*original->GetObject(), *(*entry)->GetObject(), kept,
                                              at + "[" + std::to_string(index) + "]");
    if (!inner.empty()) {
      return inner;
    }
    ++entry;
    ++index;
  }
  return "";
}

// --- The saves
// ------------------------------------------------------------------------------------

class RoundTripTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
    TClassData::SInitAllClasses();
    sResources = new test::TempFolder;
    std::filesystem::create_directory(*sResources / "Schema");
    AResourceManager::SSetDefault(new AFileBasedResourceManager(test::FolderOf(*sResources)));
    ASchema* const schema = ASchema::SCurrent();
    schema->SetTranslatorCount(0);
    schema->SetChangeCount(0);
    schema->WriteFile(TFileDesc::SFromPath(TString::FromUtf8StdString(
        *sResources / ("Schema/" + ASchema::SCurrentVersionName().ToUtf8StdString() + ".txt"))));
  }
  static void TearDownTestSuite() {
    delete sResources;
    sResources = nullptr;
  }

  // Saves the item over the old file: "" when it reads back equal; "refused" when the save was
  // refused with the old file whole and nothing left beside it; otherwise what went wrong.
  std::string RoundTrip(ACompound& root, const TForm& form) {
    const TKeptIds kept = KeptIdsOf(form);
    return RoundTrip(root, form, root.GetClassId(), [&](const ACompound& read) {
      const std::string difference =
          root.GetKind() == KKindList
              ? ListDifference(static_cast<const AListBase&>(root),
                               static_cast<const AListBase&>(read), kept.unowned, kept, "root")
              : EntryDifference(root, read, kept, "Item");
      return difference.empty() ? "" : "read back different at " + difference;
    });
  }
  // The text form keeps every list's ids unless told not to; the binary and XML forms only
  // those of a list member that keeps its ids.
  static TKeptIds KeptIdsOf(const TForm& form) {
    const bool text = form.streamType == KStreamTypeText || form.streamType == KStreamTypeTextUtf16;
    return {form.streamType != KStreamTypeTextWithoutIds, text};
  }

  // The same for any compound, with the comparison of what was read back. The save goes to
  // memory first (a gzip document to a file: only a file can be read through the gzip layer); a
  // refused save is made again over an old file, which must stay whole with nothing beside it.
  template <class F>
  std::string RoundTrip(ACompound& root, const TForm& form, const TClassId& type, F compare) {
    const bool onFile = form.gzipLevel > 0;
    if (onFile) {
      const std::string refusal = SaveOverOldFile(root, form);
      if (refusal != "saved") {
        return Refusal(refusal);
      }
    }
    TPtr<AStreamDevice> device = onFile ? FileDevice() : MemoryDevice(AStreamDevice::KWrite);
    if (!onFile) {
      const std::string refusal = Save(root, form, *device, false);
      if (!refusal.empty()) {
        return Refusal(SaveOverOldFile(root, form));
      }
    }
    const int64_t used = onFile ? 0 : device->GetPosition();
    TPtr<ACompound> read;
    const std::string failure = test::MessageThrownBy([&] {
      device = onFile ? FileDevice() : MemoryDevice(AStreamDevice::KRead, used);
      if (onFile) {
        device->Open(AStreamDevice::KRead);
      }
      read = SReadDocument(device.Get(), type, false, nullptr);
      device->Close();
    });
    if (!read) {
      return "saved, but not read back: " + failure;
    }
    return compare(*read);
  }

  // The file device of the document, not open.
  TPtr<AStreamDevice> FileDevice() {
    TPtr<AFile> file(AFile::SCreate());
    file->SetFileDesc(test::FileIn(mFolder, "document"));
    return TPtr<AStreamDevice>(file.Get());
  }
  // A memory device on the block, open for writing, or for reading its first `used` bytes.
  TPtr<AStreamDevice> MemoryDevice(int32_t mode, int64_t used = 0) {
    TPtr<ARawMemory> memory(ARawMemory::SCreate());
    if (mode == AStreamDevice::KWrite) {
      memory->SetWritableBlock(mBlock.data(), static_cast<int64_t>(mBlock.size()));
    } else {
      memory->SetReadOnlyBlock(mBlock.data(), used);
    }
    memory->Open(mode);
    return TPtr<AStreamDevice>(memory.Get());
  }
  // Writes the document to the device (a file device is opened and closed); the key and message
  // of the exception when the save fails, else "".
  static std::string Save(ACompound& root, const TForm& form, AStreamDevice& device, bool file) {
    TExceptionModeScope quiet(KExceptionLogNothing);
    try {
      if (file) {
        device.Open(AStreamDevice::KWrite);
      }
      root.Write(&device, form.streamType, form.gzipLevel, form.byteOrder, false);
      if (file) {
        device.Close();
      }
    } catch (const TException& error) {
      return error.GetKey().ToUtf8StdString() + ": " + error.GetMessage().ToUtf8StdString();
    }
    return "";
  }
  // The save over an old file: its refusal, or "saved" when it was not refused there.
  std::string SaveOverOldFile(ACompound& root, const TForm& form) {
    EXPECT_TRUE(test::WriteFile(mFolder / "document", KOld));
    const std::string refusal = Save(root, form, *FileDevice(), true);
    return refusal.empty() ? "saved" : refusal;
  }
  // "refused" when the refusal is the can't-be-stored error and the old file is whole with
  // nothing beside it; otherwise what went wrong.
  std::string Refusal(const std::string& refusal) {
    if (refusal.rfind("sErrorValueNotStorable", 0) != 0) {
      return "save failed: " + refusal;
    }
    if (test::ReadFile(mFolder / "document") != KOld) {
      return "a refused save changed the old file";
    }
    const auto entries = std::distance(std::filesystem::directory_iterator(mFolder.Path()),
                                       std::filesystem::directory_iterator());
    return entries == 1 ? "refused" : "a refused save left files behind";
  }

  // A chain of `length` links, each in the list of the one above; the top one numbered
  // `length`, the deepest 1.
  static TPtr<TLink> Chain(int32_t length) {
    TPtr<TLink> top;
    for (int32_t i = 0; i < length; ++i) {
      TPtr<TLink> link(static_cast<TLink*>(SMakeCompound<TLink>().Get()));
      link->mNumber = i + 1;
      if (top) {
        link->Below().AddLast(top.Get());
      }
      top = link;
    }
    return top;
  }

  // Saves the chain in the form: "" when it reads back whole, else as RoundTrip says.
  std::string ChainRoundTrip(TLink& chain, const TForm& form) {
    return RoundTrip(chain, form, TClassId("Link"), [&](const ACompound& read) {
      return ChainDifference(chain, static_cast<const TLink&>(read));
    });
  }
  // "" when the chain read back holds the links of the chain saved, else where it differs.
  static std::string ChainDifference(const TLink& chain, const TLink& read) {
    const auto* link = &read;
    for (int32_t number = chain.mNumber; number > 0; --number) {
      if (link == nullptr || link->mNumber != number) {
        return "the chain breaks at link " + std::to_string(number);
      }
      link = static_cast<const TLink*>(link->Below().GetAt(0));
    }
    return link == nullptr ? "" : "the chain is too long";
  }

  static constexpr char KOld[] = "the old document";
  test::TempFolder mFolder;
  // The memory a document is saved into: the largest, with a 1 MB array in the text form, takes
  // a few MB.
  std::string mBlock = std::string(16 << 20, '\0');
  test::TTextScope mNotStorable{AStreamTexts::sErrorValueNotStorable, u"$1: $2"};
  static test::TempFolder* sResources;
};
test::TempFolder* RoundTripTest::sResources = nullptr;

// The generated documents in blocks of seeds, each block a test of its own.
class GeneratedDocuments : public RoundTripTest, public testing::WithParamInterface<uint32_t> {
public:
  static constexpr uint32_t KBlocks = 5;
  static constexpr uint32_t KDocumentsPerBlock = 50;
};

TEST_P(GeneratedDocuments, AreRefusedOrReadBackEqualInEveryForm) {
  const uint32_t first = GetParam() * KDocumentsPerBlock + 1;
  int32_t readBack = 0;
  int32_t refused = 0;
  for (uint32_t seed = first; seed < first + KDocumentsPerBlock; ++seed) {
    TGenerator generator(seed);
    int32_t budget = static_cast<int32_t>(generator.Below(12));
    // One document holds a 1 MB array.
    const TPtr<TItem> item = generator.Item(budget, seed == KDocumentsPerBlock / 2);
    for (const TForm& form : KForms) {
      const std::string result = RoundTrip(*item, form);
      if (result == "refused") {
        ++refused;
        continue;
      }
      EXPECT_EQ(result, "") << "seed " << seed << ", " << form.name;
      ++readBack;
    }
  }
  // The generator makes both outcomes often.
  EXPECT_GT(readBack, 50);
  EXPECT_GT(refused, 50);
}

INSTANTIATE_TEST_SUITE_P(Seeds, GeneratedDocuments,
                         testing::Range(uint32_t{0}, uint32_t{GeneratedDocuments::KBlocks}));

// The readers count a compound, a list and a value inside them as one level each and stop at
// AStream::KMaxNesting: a chain of 256 links (the deepest link's number at level 512) is the
// deepest they read.
TEST_F(RoundTripTest, TheDeepestChainTheReadersTakeIsSavedAndOneMoreIsRefused) {
  const int32_t deepest = AStream::KMaxNesting / 2;
  const TPtr<TLink> readable = Chain(deepest);
  const TPtr<TLink> tooDeep = Chain(deepest + 1);
  for (const TForm& form : KForms) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(ChainRoundTrip(*readable, form), "");
    EXPECT_EQ(ChainRoundTrip(*tooDeep, form), "refused");
  }
  const std::string message = test::MessageThrownBy([&] {
    TPtr<AFile> device(AFile::SCreate());
    device->SetFileDesc(test::FileIn(mFolder, "document"));
    device->Open(AStreamDevice::KWrite);
    tooDeep->Write(device.Get(), KStreamTypeBinary, -1, 0, false);
  });
  EXPECT_NE(message.find("a value nested more than 512 levels deep"), std::string::npos) << message;
}

// Every reader counts a base-type value one level below its compound, as the writers do: a text
// document that holds a chain under a node at the root, whose deepest link holds its number alone
// one level past the limit, is refused on reading; one link less reads and saves in every form.
TEST_F(RoundTripTest, WhatTheTextReaderTakesUnderANodeEveryFormSaves) {
  const int32_t deepest = AStream::KMaxNesting / 2;
  for (const int32_t length : {deepest, deepest - 1}) {
    SCOPED_TRACE(length);
    // The text of the chain at the root, made a member of a node, without the deepest link's
    // empty list.
    TPtr<AStreamDevice> written = MemoryDevice(AStreamDevice::KWrite);
    ASSERT_EQ(Save(*Chain(length), KForms[2], *written, false), "");
    std::string text = mBlock.substr(0, static_cast<size_t>(written->GetPosition()));
    const size_t root = text.find("\nLink\n");
    ASSERT_NE(root, std::string::npos);
    text.replace(root, 6, "\nNode\n{\nLink Chain =\n");
    text += ";\n}";
    const size_t lastList = text.rfind('\n', text.find("Links Below = 0")) + 1;
    text.erase(lastList, text.find("};\n", lastList) + 3 - lastList);
    mBlock.replace(0, text.size(), text);
    TPtr<ACompound> read;
    const std::string message = test::MessageThrownBy([&] {
      read =
          SReadDocument(MemoryDevice(AStreamDevice::KRead, static_cast<int64_t>(text.size())).Get(),
                        TClassId("Node"), false, nullptr);
    });
    if (length == deepest) {
      EXPECT_FALSE(read);
      EXPECT_NE(message.find("Values are nested too deeply"), std::string::npos) << message;
      continue;
    }
    ASSERT_TRUE(read) << message;
    TLink* const chain = static_cast<TNode&>(*read).Chain();
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(chain->mNumber, length);
    for (const TForm& form : KForms) {
      SCOPED_TRACE(form.name);
      EXPECT_EQ(RoundTrip(*read, form, TClassId("Node"),
                          [&](const ACompound& back) {
                            const TLink* const again = static_cast<const TNode&>(back).Chain();
                            return again == nullptr ? std::string("no chain")
                                                    : ChainDifference(*chain, *again);
                          }),
                "");
    }
  }
}

// A list at the root, a list of lists at the root and lists of lists of lists read back in every
// form, entries, ids and next ids as the form keeps them.
TEST_F(RoundTripTest, ListsAtTheRootAndListsOfListsReadBackInEveryForm) {
  const auto item = [](int32_t number) {
    TPtr<ACompound> made = SMakeCompound<TItem>();
    static_cast<TItem&>(*made).mInt = number;
    static_cast<TItem&>(*made).mString = TString("item");
    return made;
  };
  const auto list = [](TPtr<ACompound> made, int32_t requestedId,
                       std::initializer_list<TPtr<ACompound>> entries) {
    auto& base = static_cast<AListBase&>(*made);
    for (const TPtr<ACompound>& entry : entries) {
      base.RequestId(requestedId++);
      base.AddLast(entry.Get());
    }
    return made;
  };
  const TPtr<ACompound> items = list(SMakeCompound<TItems>(), 4, {item(1), item(2)});
  const TPtr<ACompound> lists = list(
      SMakeCompound<TItemLists>(), 7,
      {list(SMakeCompound<TItems>(), 2, {item(3)}), SMakeCompound<TItems>(),
       list(SMakeCompound<TItemLists>(), 0,
            {list(SMakeCompound<TItems>(), 5, {item(4), item(5)}), SMakeCompound<TItemLists>()})});
  for (const TForm& form : KForms) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(RoundTrip(*items, form), "");
    EXPECT_EQ(RoundTrip(*lists, form), "");
  }
}

// Every form reads a gzip document that expands to exactly its bound and refuses one that
// expands a byte past it, naming the limit that set the bound: the floor, the factor of the
// compressed size or the ceiling (small limits stand in for the real ones). A counted array lies
// in the document's last bytes, which the text reader has taken from the device before it reads
// the array's count.
TEST_F(RoundTripTest, AGzipDocumentIsReadToExactlyItsBoundAndRefusedOneBytePastIt) {
  const TPtr<ACompound> item = SMakeCompound<TItem>();
  static_cast<TItem&>(*item).mString = TString::Repeat(40000, u'q');
  const std::vector<uint32_t> counted(1000, 7);
  static_cast<TItem&>(*item).mArrayU32 = TArray<uint32_t>::SFromElements(counted.data(), 1000);
  for (const TForm& form : KForms) {
    if (form.gzipLevel > 0) {
      continue;
    }
    SCOPED_TRACE(form.name);
    TPtr<AStreamDevice> written = MemoryDevice(AStreamDevice::KWrite);
    ASSERT_EQ(Save(*item, form, *written, false), "");
    const auto size = static_cast<int64_t>(written->GetPosition());
    test::TDocumentRoom room(test::EStorage::Gzip);
    room.SetBytes(mBlock.substr(0, static_cast<size_t>(size)));
    const auto compressed = static_cast<int64_t>(room.Bytes().size());
    ASSERT_LT(compressed * 4, size);
    const int64_t factor = (size - 1) / compressed;
    const std::string past = " bytes (";
    const std::string floorText = std::to_string(size - 1) + " bytes that any gzip document";
    const std::string ceilingText = std::to_string(size - 1) + " bytes that no gzip document";
    const std::string factorText = std::to_string(factor) + " times its compressed size of " +
                                   std::to_string(compressed) + " bytes)";
    const struct {
      AStream::TGzipLimits limits;
      int64_t bound;
      std::string refusal;
    } cases[] = {
        {{size, 1, int64_t{1} << 30}, size, ""},
        {{size - 1, 1, int64_t{1} << 30}, size - 1, floorText},
        {{0, size, size}, size, ""},
        {{0, size, size - 1}, size - 1, ceilingText},
        {{0, factor, int64_t{1} << 30}, factor * compressed, factorText},
    };
    for (const auto& c : cases) {
      const AStream::TGzipLimitsScope limits(c.limits);
      TPtr<ACompound> read;
      const std::string message = test::MessageThrownBy([&] {
        read = SReadDocument(room.OpenForReading().Get(), TClassId("Item"), false, nullptr);
      });
      if (c.refusal.empty()) {
        EXPECT_EQ(message, "");
        EXPECT_TRUE(read && static_cast<TItem&>(*read).mString.Length() == 40000 &&
                    static_cast<TItem&>(*read).mArrayU32.Count() == 1000);
        continue;
      }
      const std::string bound = "past its bound of " + std::to_string(c.bound) + past;
      EXPECT_NE(message.find(bound + (c.refusal == factorText ? "" : "the ") + c.refusal),
                std::string::npos)
          << message;
    }
  }
}

} // namespace
} // namespace kestrix
