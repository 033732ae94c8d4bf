// The recording logs live in tests/support/recordinglog.h; this header remains for the tests that
// still include them by their old name.
#pragma once

#include "tests/support/recordinglog.h"
