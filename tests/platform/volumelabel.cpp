// Volume labels: the escapes of the label links, and file systems without a label.
#include "platform/volumelabel.h"

#include <gtest/gtest.h>

namespace kestrix::platform {
namespace {

TEST(VolumeLabel, DecodesLinkNamesAndAnswersEmptyWithoutALabel) {
  const struct {
    std::string name, label;
  } cases[] = {
      {"STICK", "STICK"},     {"My\\x20Disk", "My Disk"}, {"a\\x2fb", "a/b"}, {"\\x5cx41", "\\x41"},
      {"end\\x2", "end\\x2"}, {"bad\\xZZ", "bad\\xZZ"},   {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeLabelLinkName(c.name), c.label) << c.name;
  }
  EXPECT_EQ(VolumeLabel("/proc"), "");
  EXPECT_EQ(VolumeLabel("/no/such/path"), "");
}

} // namespace
} // namespace kestrix::platform
