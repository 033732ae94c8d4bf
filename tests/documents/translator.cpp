// Document translators: the registry, the levels of written documents and the translation of a
// tree. Each test starts with an empty registry and leaves it empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/documenttexts.h"
#include "documents/model.h"
#include "documents/node.h"
#include "documents/translator.h"
#include "tests/documents/translatorscope.h"
#include "tests/support/exceptioncheck.h"

namespace kestrix {
namespace {

// What the translators of a test did, in order: "<entry>:<class>".
std::vector<std::string>& Calls() {
  static std::vector<std::string> calls;
  return calls;
}

void Record(const char* entry, AAbstractNode* node) {
  Calls().push_back(std::string(entry) + ":" + node->GetClassId().GetName().ToUtf8StdString());
}

// Entry for A: records, and brings a member of class B into the A node.
void TranslateA(AAbstractNode* node, AAbstractNode*) {
  Record("A", node);
  if (!node->HasMember(TString("Added"))) {
    node->AddNewCompoundMember(TString("B"), TString("Added"));
  }
}

// Entry for B and C: records.
void TranslateBC(AAbstractNode* node, AAbstractNode*) {
  Record("BC", node);
}

// A translator for A (level 1), an empty one (level 2), one for B and C (level 3).
void RegisterThree() {
  SRegisterTranslator(&TranslateA, "A");
  SRegisterEmptyTranslator();
  SRegisterTranslator(&TranslateBC, "B,C");
}

TCompoundModelMap ModelsOf(const std::vector<const char*>& names) {
  TCompoundModelMap models;
  for (const char* name : names) {
    models[TString(name)] = new ACompoundModel(TClassId(name), TString(), 0);
  }
  return models;
}

class Translator : public testing::Test {
protected:
  test::TTranslatorRegistryScope mRegistry;
};

TEST_F(Translator, WithoutTranslatorsEveryDocumentIsLevelZero) {
  EXPECT_EQ(SGetTranslatorCount(), 0);
  EXPECT_EQ(SGetLevelForWriting(ModelsOf({"A", "B"})), 0);
  EXPECT_TRUE(SCanReadLevel(0));
  EXPECT_FALSE(SCanReadLevel(1));
  EXPECT_FALSE(SIsClassTranslated(TClassId("A")));
}

TEST_F(Translator, DocumentsAreWrittenWithTheLowestLevelThatCoversTheirClasses) {
  RegisterThree();
  EXPECT_EQ(SGetTranslatorCount(), 3);
  EXPECT_TRUE(SCanReadLevel(3));
  EXPECT_FALSE(SCanReadLevel(4));
  const struct {
    std::vector<const char*> classes;
    int32_t level;
  } cases[] = {{{"A"}, 1}, {{"C"}, 3}, {{"A", "C"}, 3}, {{"D"}, 0}, {{}, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(SGetLevelForWriting(ModelsOf(c.classes)), c.level);
  }
  EXPECT_TRUE(SIsClassTranslated(TClassId("B")));
  EXPECT_FALSE(SIsClassTranslated(TClassId("D")));
  // The name and the id both count: the base type "Int" is not the class named "Int".
  EXPECT_FALSE(SIsClassTranslated(TClassId::SInt()));
}

TEST_F(Translator, ReadingAppliesTheLaterEntriesThatConcernTheDocument) {
  RegisterThree();
  const struct {
    int32_t level;
    std::vector<const char*> classes;
    std::vector<std::string> calls;
    int32_t applied;
  } cases[] = {
      // From level 0 the A entry runs; the B it adds makes the B,C entry run, which then meets
      // every B and C node of the tree.
      {0, {"A"}, {"A:A", "BC:C", "BC:B"}, 2},
      // From level 1 only the B,C entry is considered; nothing in the document names B or C.
      {1, {"A"}, {}, 0},
      {1, {"A", "C"}, {"BC:C"}, 1},
      {3, {"A", "C"}, {}, 0},
  };
  for (const auto& c : cases) {
    TDocumentReadingScope reading(nullptr, nullptr, false);
    TPtr<AAbstractNode> root = LAbstractNode::SCreateNodeByName(TString("A"), KCompoundNode);
    root->AddNewCompoundMember(TString("C"), TString("Part"));
    Calls().clear();
    int32_t applied = -1;
    STranslateTree(root.Get(), SGetTranslatorCount(), c.level, ModelsOf(c.classes), &applied);
    EXPECT_EQ(Calls(), c.calls) << c.level;
    EXPECT_EQ(applied, c.applied) << c.level;
  }
}

TEST_F(Translator, TranslationStopsAtTheTargetCount) {
  RegisterThree();
  TDocumentReadingScope reading(nullptr, nullptr, false);
  TPtr<AAbstractNode> root = LAbstractNode::SCreateNodeByName(TString("A"), KCompoundNode);
  Calls().clear();
  int32_t applied = -1;
  STranslateTree(root.Get(), 1, 0, ModelsOf({"A", "B"}), &applied);
  EXPECT_EQ(Calls(), std::vector<std::string>{"A:A"});
  EXPECT_EQ(applied, 1);
}

TEST_F(Translator, ClassListsAreCutAtEveryComma) {
  SRegisterTranslator(&TranslateBC, "B,,C");
  SRegisterTranslator(&TranslateBC, nullptr);
  const TDocumentTranslatorInfo* const entry = SGetTranslators().First();
  ASSERT_EQ(entry->GetClasses().size(), 3u);
  EXPECT_EQ(entry->GetClasses()[0], TClassId("B"));
  EXPECT_EQ(entry->GetClasses()[1], TClassId());
  EXPECT_EQ(entry->GetClasses()[2], TClassId("C"));
  EXPECT_TRUE(SGetTranslators().Last()->GetClasses().empty());
  // A base-type name gives the base type's id.
  SRegisterTranslator(&TranslateBC, "Int");
  EXPECT_TRUE(SIsClassTranslated(TClassId::SInt()));
}

TEST_F(Translator, TranslatorErrorsEndTheTranslation) {
  SRegisterTranslator([](AAbstractNode* node, AAbstractNode*) { node->RemoveMember("Missing"); },
                      "A");
  const test::TTextScope text(ACompoundTexts::sErrorDocumentCorrupt, u"$2");
  TDocumentReadingScope reading(nullptr, nullptr, false);
  TPtr<AAbstractNode> root = LAbstractNode::SCreateNodeByName(TString("A"), KCompoundNode);
  EXPECT_EQ(test::MessageThrownBy([&] { STranslateTree(root.Get(), 0, ModelsOf({"A"})); }),
            "Member \"Missing\" of Class A is missing");
}

} // namespace
} // namespace kestrix
