#include "environment/jsonpath.h"

#include <gtest/gtest.h>
#include <list>
#include <string>

#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

using namespace NJson;

TEST(JsonPath, PathMembersHoldTheFullPathOrTheEmptyText) {
  test::TempFolder folder;
  const TFileDesc file = TFileDesc::SFromPath(TString::FromUtf8StdString(folder / "a.txt"));
  TObject object;
  AddPathMember(object, "empty", TFileDesc());
  AddPathMember(object, "file", file);
  AddPathArrayMember(object, "list", {file, TFileDesc()});
  EXPECT_EQ(ToText(object, 0).ToUtf8StdString(), "{\"empty\":\"\",\"file\":\"" + folder / "a.txt" +
                                                     "\",\"list\":[\"" + folder / "a.txt" +
                                                     "\",\"\"]}");
  TFileDesc back;
  ASSERT_TRUE(TryGetPath(GetMember(object, "file"), back));
  EXPECT_EQ(back, file);
  EXPECT_FALSE(TryGetPath(TValue(int32_t{1}), back));
  EXPECT_EQ(back, file);
}

TEST(JsonPath, PathArraysAppendOnlyStringsWithAValidFolder) {
  test::TempFolder folder;
  const TFileDesc file = TFileDesc::SFromPath(TString::FromUtf8StdString(folder / "b"));
  TObject object;
  ASSERT_TRUE(ParseObject(
      TString::FromUtf8StdString("{\"l\":[\"\",1,\"no-folder\",\"" + folder / "b" + "\"]}"),
      object));
  std::list<TFileDesc> files{TFileDesc()};
  ASSERT_TRUE(TryGetPathArray(GetMember(object, "l"), files));
  EXPECT_EQ(files, (std::list<TFileDesc>{TFileDesc(), file}));
  EXPECT_FALSE(TryGetPathArray(TValue(u"text"), files));
  EXPECT_EQ(files.size(), 2u);
}

} // namespace
} // namespace kestrix
