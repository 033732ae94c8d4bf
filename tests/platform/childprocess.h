// The child-process runner lives in tests/support/childprocess.h; this header remains for the
// tests that still include it by its old name.
#pragma once

#include "tests/support/childprocess.h"
