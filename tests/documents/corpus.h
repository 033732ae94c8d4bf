// `RunCorpusScript`: writes the stored-document corpus of tests/documents/corpus.py into a folder.
//
//   ASSERT_EQ(RunCorpusScript(folder.Path()), 0);
#pragma once

#include <string>

#include "tests/support/childprocess.h"

namespace kestrix::test {

// The script's exit status (0 when every file was written).
inline int RunCorpusScript(const std::string& folder) {
  return RunProgram({"/usr/bin/python3.11",
                     std::string(KESTRIX_SOURCE_DIR) + "/tests/documents/corpus.py", folder});
}

} // namespace kestrix::test
