/*
 * Checks generated UUID strings in two ways: a Python child process judges the format of 20 of
 * them, and a loop over 1000 checks their length, their dashes and that none repeats.
 */
#include "core/uuid.h"

#include "tests/support/childprocess.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>

namespace kestrix {
namespace {

TEST(Uuid, PythonReadsEveryOneAsACanonicalVersionFourUuid) {
  std::string lines;
  for (int i = 0; i < 20; ++i)
    lines += CreateUuidString().ToUtf8StdString() + "\n";
  // Each line must parse, be version 4 of the RFC 4122 variant and already be in canonical form.
  const char* script = "import sys, uuid\n"
                       "for line in sys.argv[1].split():\n"
                       "    u = uuid.UUID(line)\n"
                       "    assert u.version == 4 and u.variant == uuid.RFC_4122, line\n"
                       "    assert str(u) == line, line\n";
  // A failed parse or assert ends Python with a nonzero status, so 0 covers all 20 lines; they are
  // printed on failure to show the strings of that run.
  EXPECT_EQ(test::RunProgram({"/usr/bin/python3.11", "-c", script, lines}), 0) << lines;
}

TEST(Uuid, GivesThirtySixCharactersWithDashesAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const TString id = CreateUuidString();
    ASSERT_EQ(id.Length(), 36);
    for (const int32_t dash : {8, 13, 18, 23})
      EXPECT_EQ(id.At(dash), u'-');
    seen.insert(id.ToUtf8StdString());
  }
  EXPECT_EQ(seen.size(), 1000u);
}

} // namespace
} // namespace kestrix
