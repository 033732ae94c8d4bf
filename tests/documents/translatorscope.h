// A scope in which the process-wide translator registry starts empty and is left empty, so that
// tests which register translators can run one after another in one process. Made by a test
// fixture on the test's thread.
#pragma once

#include "documents/translator.h"

namespace kestrix::test {

class TTranslatorRegistryScope {
public:
  TTranslatorRegistryScope() { SResetTranslators(); }
  ~TTranslatorRegistryScope() { SResetTranslators(); }
  TTranslatorRegistryScope(const TTranslatorRegistryScope&) = delete;
  TTranslatorRegistryScope& operator=(const TTranslatorRegistryScope&) = delete;
};

} // namespace kestrix::test
