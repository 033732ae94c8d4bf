/*
 * Checks that ShowErrorMessageBox passes a caption and a text of limited length to the message-box
 * callback, where gShownBox records the last box and a running count, or writes both to the error
 * stream when no callback is set.
 */
#include "core/errorbox.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include "core/error.h"

namespace kestrix {
namespace {

struct TShownBox {
  TString caption;
  TString text;
  int32_t count = 0;
};
TShownBox gShownBox;

int32_t RecordBox(int32_t, const TString& title, const TString& text, const char*, int32_t, bool) {
  gShownBox = {title, text, gShownBox.count + 1};
  return 0;
}

TEST(ErrorBox, ErrorBoxShowsAtMost1023UnitsUpToTheFirstZero) {
  const std::u16string longText(2000, u'x');
  const std::u16string withZero(u"before\0after", 12);
  // The given length is only an upper bound: a zero unit ends the text earlier, as in
  // before\0after with 6 units, and a null pointer counts as empty.
  const struct {
    TWideText text;
    int32_t length;
  } cases[] = {
      {{longText.c_str(), 2000}, 1023},
      {{longText.c_str(), 5}, 5},
      {{withZero.c_str(), 12}, 6},
      {{nullptr, 10}, 0},
  };
  SetMessageBoxCallback(&RecordBox);
  for (const auto& c : cases) {
    ShowErrorMessageBox(c.text, u"Kestrix Updater");
    EXPECT_EQ(gShownBox.caption, TString(u"Kestrix Updater"));
    EXPECT_EQ(gShownBox.text.Length(), c.length);
  }
  EXPECT_EQ(gShownBox.count, 4);
  SetMessageBoxCallback(nullptr);
}

TEST(ErrorBox, ErrorBoxWithoutACallbackGoesToTheErrorStream) {
  EXPECT_EXIT(
      {
        ShowErrorMessageBox({u"Disk full", 100}, u"Kestrix Updater");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^Kestrix Updater: Disk full\n$");
}

} // namespace
} // namespace kestrix
