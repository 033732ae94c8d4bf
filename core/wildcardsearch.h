// The wildcard matcher's search, for patterns with sets: it walks the items without recursion,
// backtracking over the runs and remembering the positions where a run failed.
#pragma once

#include "core/wildcard.h"
#include "core/wildcarditems.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace kestrix::wildcard {

// Matches a text that has the pattern's literal head and tail, with its bookkeeping on the stack;
// kept apart so that a text rejected by those checks sets none of it up.
[[gnu::noinline]] bool MatchItems(std::u16string_view text, const std::vector<TItem>& items,
                                  const char16_t* units, size_t runCount, size_t head, size_t tail,
                                  TWildcardPart* parts);

} // namespace kestrix::wildcard
