// Random bytes into the search tokenizer. Besides the sanitizers' checks, it stops on a broken
// invariant: every token is non-empty, lies inside the input, equals the input's bytes at its
// offsets with ASCII capitals lowered, and positions count up from 0 without a gap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "library/searchtokenizer.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

char Lowered(char byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  const TSearchTokenizerModule& module = SSearchTokenizerModule();
  const char* const input = reinterpret_cast<const char*>(data);
  const int length = static_cast<int>(size);
  TSearchTokenizer* tokenizer = nullptr;
  Check(module.create(0, nullptr, &tokenizer) == 0);
  TSearchTokenizerCursor* cursor = nullptr;
  Check(module.open(tokenizer, input, length, &cursor) == 0);
  const char* token = nullptr;
  int bytes = 0, start = 0, end = 0, position = 0;
  int expectedPosition = 0;
  int result = 0;
  while ((result = module.next(cursor, &token, &bytes, &start, &end, &position)) == 0) {
    Check(bytes > 0 && start >= 0 && end <= length && end - start == bytes);
    Check(position == expectedPosition++);
    for (int i = 0; i < bytes; ++i)
      Check(token[i] == Lowered(input[start + i]));
  }
  Check(result == 101);
  module.close(cursor);
  module.destroy(tokenizer);
  return 0;
}
