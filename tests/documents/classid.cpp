// Class ids: the base-type table, the order of class ids and the text syntax.
#include <gtest/gtest.h>

#include <string>

#include "core/commontexts.h"
#include "core/string.h"
#include "documents/classid.h"
#include "tests/support/exceptioncheck.h"

namespace kestrix {
namespace {

TEST(TClassId, BaseTypeTableMapsIdsAndNamesBothWays) {
  // Each row is checked from maker to id and name, from name to id and from id to name. The ids
  // have gaps, for example 25 to 31 and 52, so they cannot be counted through in a loop.
  const struct {
    TClassId (*make)();
    int32_t id;
    const char* name;
  } cases[] = {
      {&TClassId::SBool, 16, "Bool"},
      {&TClassId::SInt, 17, "Int"},
      {&TClassId::SFloat, 18, "Float"},
      {&TClassId::SChar, 19, "Char"},
      {&TClassId::SString, 20, "String"},
      {&TClassId::SPoint, 21, "Point"},
      {&TClassId::SRect, 22, "Rect"},
      {&TClassId::SDouble, 23, "Double"},
      {&TClassId::SInt64, 24, "Int64"},
      {&TClassId::SClassId, 32, "ClassId"},
      {&TClassId::SArray8, 48, "Array8"},
      {&TClassId::SArrayU8, 49, "ArrayU8"},
      {&TClassId::SArray16, 50, "Array16"},
      {&TClassId::SArrayU16, 51, "ArrayU16"},
      {&TClassId::SArray32, 53, "Array32"},
      {&TClassId::SArrayU32, 54, "ArrayU32"},
      {&TClassId::SArrayFloat, 64, "ArrayFloat"},
      {&TClassId::SArrayBool, 80, "ArrayBool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TClassId made = c.make();
    EXPECT_EQ(made.GetId(), c.id);
    EXPECT_EQ(made.GetName(), c.name);
    EXPECT_TRUE(made.IsBaseType());
    EXPECT_EQ(TClassId::SBaseTypeIdFromName(TString(c.name)), c.id);
    EXPECT_EQ(TClassId::SBaseTypeName(c.id), c.name);
  }
  // The lookup respects case, and 0 is the answer for a name that is no base type.
  EXPECT_EQ(TClassId::SBaseTypeIdFromName(TString("int")), 0);
  EXPECT_EQ(TClassId::SBaseTypeIdFromName(TString("Item")), 0);
}

TEST(TClassId, RangeAndScalarTestsFollowTheId) {
  const struct {
    int32_t id;
    bool baseType;
    bool scalar;
    // The range runs from 16 to 127, with 15 and 128 just outside. Being in range does not promise
    // a type: 25, 52, 81 and 127 pass IsBaseType but have no name. Point (21) and Rect (22) are
    // named but not scalar.
    bool named;
  } cases[] = {
      {0, false, false, false},  {15, false, false, false},  {16, true, true, true},
      {20, true, true, true},    {21, true, false, true},    {22, true, false, true},
      {23, true, true, true},    {24, true, true, true},     {25, true, false, false},
      {32, true, false, true},   {52, true, false, false},   {81, true, false, false},
      {127, true, false, false}, {128, false, false, false}, {-1, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const TClassId type = TClassId::SBaseType(c.id);
    EXPECT_EQ(type.IsBaseType(), c.baseType);
    EXPECT_EQ(type.IsScalarBaseType(), c.scalar);
    EXPECT_EQ(!TClassId::SBaseTypeName(c.id).IsEmpty(), c.named);
  }
}

TEST(TClassId, NamesAreTakenAsGivenUnlessSetName) {
  TClassId type;
  EXPECT_FALSE(type.IsDefined());
  // SetName looks the name up in the base-type table, so "Int" also sets the id to 17.
  type.SetName(TString("Int"));
  EXPECT_EQ(type, TClassId::SInt());
  // A name that is not in the table puts the id back to 0, or the old 17 would remain beside the
  // new name.
  type.SetName(TString("int"));
  EXPECT_EQ(type.GetId(), 0);
  EXPECT_EQ(type.GetName(), "int");
  type.SetName(TString("Double"));
  // SetNameOnly does no lookup and keeps the id, here the 23 of Double.
  type.SetNameOnly(TString("Item"));
  EXPECT_EQ(type.GetId(), 23);
  EXPECT_EQ(type.GetName(), "Item");

  // The constructor does no lookup either, so this id differs from SInt although both are called
  // Int.
  const TClassId byName("Int");
  EXPECT_EQ(byName.GetId(), 0);
  EXPECT_NE(byName, TClassId::SInt());
  EXPECT_TRUE(byName.IsDefined());
}

TEST(TClassId, OrderIsByIdThenByUnitValues) {
  TClassId byteBag = TClassId::SString();
  // Id 20 with a name that sorts before "Int" shows that the id decides first: 17 comes before 20
  // whatever the names say.
  byteBag.SetNameOnly(TString("AByteBag"));
  const struct {
    TClassId a;
    TClassId b;
  } ordered[] = {
      {TClassId::SInt(), byteBag},
      {TClassId("B"), TClassId("a")},
      {TClassId("Item"), TClassId("Items")},
      {TClassId("Zeta"), TClassId::SBool()},
      {TClassId(TString::FromWide(u"A")), TClassId(TString::FromWide(u"\u00e9"))},
  };
  for (const auto& c : ordered) {
    SCOPED_TRACE(c.a.GetName().ToUtf8StdString() + " < " + c.b.GetName().ToUtf8StdString());
    EXPECT_TRUE(c.a < c.b);
    EXPECT_FALSE(c.b < c.a);
  }
  // An id is not less than itself, as ordered containers require of their keys.
  EXPECT_FALSE(TClassId("X") < TClassId("X"));
}

TEST(TClassId, SetFromTextReadsTheTextFormsSyntax) {
  const test::TTextScope text(TClassIdTexts::sErrorSyntax, u"bad class id <$1>");
  // After a colon an optional number is accepted and dropped, so "Item:12" reads as Item and ":7"
  // as the empty id. Anything but digits there, or a second colon, is an error.
  const struct {
    const char16_t* text;
    int32_t id;
    const char* name;
    const char* error;
  } cases[] = {
      {u"Item", 0, "Item", ""},
      {u"List<Item>", 0, "List<Item>", ""},
      {u"Int", 17, "Int", ""},
      {u"Item:12", 0, "Item", ""},
      {u"Item:", 0, "Item", ""},
      {u"", 0, "", ""},
      {u":7", 0, "", ""},
      {u"Item:x", 0, "", "bad class id <Item:x>"},
      {u"Item:1:2", 0, "", "bad class id <Item:1:2>"},
      {u"My_Item", 0, "", "bad class id <My_Item>"},
      {u"My Item", 0, "", "bad class id <My Item>"},
      {u"Caf\u00e9", 0, "", "bad class id <Caf\xc3\xa9>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TString::FromWide(c.text).ToUtf8StdString());
    // Starting from Double makes both outcomes visible: a good read has to replace it, even with
    // an empty id, and a failed one has to leave it.
    TClassId type = TClassId::SDouble();
    const std::string error =
        test::MessageThrownBy([&] { type.SetFromText(TString::FromWide(c.text)); });
    EXPECT_EQ(error, c.error);
    if (error.empty()) {
      EXPECT_EQ(type.GetId(), c.id);
      EXPECT_EQ(type.GetName(), c.name);
    } else {
      EXPECT_EQ(type, TClassId::SDouble()) << "a failed read changes nothing";
    }
  }
}

} // namespace
} // namespace kestrix
