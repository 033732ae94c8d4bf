// The class registry of the framework's own classes: the built-in records, the schema when no
// class is marked, and the registrations that are refused because their documents could not be
// read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/array.h"
#include "core/errorcommon.h"
#include "core/log.h"
#include "core/string.h"
#include "core/threadkind.h"
#include "documents/bytebag.h"
#include "documents/classdata.h"
#include "documents/compound.h"
#include "documents/list.h"
#include "documents/schema.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

using testing::HasSubstr;

TEST(ClassRegistry, FrameworkClassesAreRegisteredUnderTheirNamesWithoutPrefix) {
  // Each test initialises the classes itself, so it can also run alone or in another order.
  TClassData::SInitAllClasses();
  const struct {
    const TClassData* record;
    const char* name;
    int32_t kind;
  } cases[] = {
      {&ACompound::sClassData, "Compound", 0},
      {&AListBase::sClassData, "ListBase", -1},
      {&AByteBag::sClassData, "ByteBag", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record->GetClassId(), TClassId(c.name));
    EXPECT_EQ(TClassData::SFind(TClassId(c.name)), c.record);
    EXPECT_EQ(c.record->GetKind(), c.kind);
    // The root names itself as its parent. A walk up the parents has to stop at a record that is
    // its own parent, not at null.
    EXPECT_EQ(c.record->GetParent(), &ACompound::sClassData);
    // This holds for Compound too, although the other two derive from it: the root does not
    // collect its descendants.
    EXPECT_TRUE(c.record->GetDescendants().IsEmpty());
    ASSERT_TRUE(c.record->HasModel());
    EXPECT_EQ(c.record->GetModel()->GetKind(), c.kind);
    EXPECT_TRUE(c.record->GetModel()->GetMembers().IsEmpty());
  }
  EXPECT_EQ(TClassData::SFind(TClassId("AByteBag")), nullptr);
  EXPECT_TRUE(TClassData::SIsKindOf(TClassId("ListBase"), TClassId("Compound")));
  EXPECT_FALSE(TClassData::SIsKindOf(TClassId("Compound"), TClassId("ListBase")));
}

TEST(ClassRegistry, SchemaIsEmptyWhenNoClassIsMarked) {
  TClassData::SInitAllClasses();
  // A schema object exists even when it has no classes, so callers see an empty list and an
  // unknown change count instead of a null pointer.
  ASSERT_NE(ASchema::SCurrent(), nullptr);
  EXPECT_TRUE(ASchema::SCurrent()->GetClasses().empty());
  EXPECT_EQ(ASchema::SCurrent()->GetChangeCount(), KSchemaCountUnknown);
}

// Registers a bad record inside the dying child and initialises the classes there.
void InitialiseWith(TClassData& record) {
  static test::TStderrLog log;
  SetInstalledLogSink(&log);
  // The child has to end with exit code 1 by itself; a message box would wait for somebody to
  // close it.
  SetFatalErrorWithoutMessageBox(true);
  SetCurrentThreadKind(KGui);
  // The record entered the registry when it was constructed, so nothing is done with it here. The
  // parameter ties the call to the static object that must exist first.
  static_cast<void>(record);
  TClassData::SInitAllClasses();
}

// Only lends its member offsets to the bad records below; it is not registered itself.
struct TRefused : ACompound {
  int32_t mNumber = 0;
  TString mText;
  TArray<uint8_t> mBytes;
};

TEST(ClassRegistryDeathTest, ClassNamesOutsideTheStoredCharactersAreRefused) {
  // The first letter is a prefix and not part of the stored name. An underscore is not a stored
  // character, "T" alone leaves an empty name, and the last one has a letter outside ASCII.
  const char* const names[] = {"TBad_Name", "T", "TCaf\xc3\xa9"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // The statement runs in a child process, so the bad record never reaches the registry that the
    // other tests use.
    EXPECT_EXIT(
        {
          static TClassData bad(name, &ACompound::sClassData, nullptr, nullptr);
          InitialiseWith(bad);
        },
        testing::ExitedWithCode(1), HasSubstr("a class name is 1 to 255 characters"));
  }
  // Without its prefix the name has 256 characters, one more than allowed.
  EXPECT_EXIT(
      {
        static const std::string longName = "T" + std::string(256, 'x');
        static TClassData bad(longName.c_str(), &ACompound::sClassData, nullptr, nullptr);
        InitialiseWith(bad);
      },
      testing::ExitedWithCode(1), HasSubstr("a class name is 1 to 255 characters"));
}

TEST(ClassRegistryDeathTest, AnXmlAttributeOfANonScalarTypeIsRefused) {
  EXPECT_EXIT(
      {
        static TClassData bad("TAttributes", &ACompound::sClassData, nullptr, [] {
          // The newest record stands first in the list, which is how the callback reaches the
          // record being tested.
          TClassData* const record = TClassData::SFirst();
          // A String is scalar and may be an attribute, so the error has to name the next member,
          // Bytes, and not this one.
          record->AddMember(-1, 0, MemberOffsetOf(&TRefused::mText), TString("mText"), TString(),
                            TClassId::SString(), KTypeCodeRegistered, KMemberXmlAttribute);
          record->AddMember(-1, 0, MemberOffsetOf(&TRefused::mBytes), TString("mBytes"), TString(),
                            TClassId::SArrayU8(), KTypeCodeRegistered, KMemberXmlAttribute);
        });
        InitialiseWith(bad);
      },
      testing::ExitedWithCode(1),
      HasSubstr("Document class \"Attributes\", member \"Bytes\": an XML attribute must have a "
                "scalar base type"));
}

TEST(ClassRegistryDeathTest, AliasesAndMemberNamesOutsideAsciiAreRefused) {
  EXPECT_EXIT(
      {
        static TClassData bad("TAliased", &ACompound::sClassData, nullptr, nullptr);
        bad.SetAlias(TString::FromWide(u"\u00c9l\u00e9ment"));
        InitialiseWith(bad);
      },
      testing::ExitedWithCode(1), HasSubstr("\"Aliased\": the alias is not ASCII"));
  EXPECT_EXIT(
      {
        static TClassData bad("TNamed", &ACompound::sClassData, nullptr, [] {
          // The member name is ASCII apart from two letters inside it, so a check of the first
          // character alone would not find it.
          TClassData::SFirst()->AddMember(-1, 0, MemberOffsetOf(&TRefused::mNumber),
                                          TString::FromWide(u"mGr\u00f6\u00dfe"), TString(),
                                          TClassId::SInt(), KTypeCodeRegistered, 0);
        });
        InitialiseWith(bad);
      },
      testing::ExitedWithCode(1), HasSubstr("\"Named\", member"));
}

} // namespace
} // namespace kestrix
