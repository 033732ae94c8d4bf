// The search tokenizer: whole runs of word characters first, then their pieces. The cursor keeps
// where the current run ends and where the next piece starts; a search for the next cut moves
// over the run once, so a whole input is tokenized in linear time.
#include "library/searchtokenizer.h"

#include <cstdint>
#include <cstring>
#include <sqlite3.h>

namespace kestrix {

// SQLite's own base records: the tokenizer holds the module, the cursor its tokenizer. SQLite
// fills both after create and open.
struct TSearchTokenizer {
  const TSearchTokenizerModule* module;
};
static_assert(sizeof(TSearchTokenizer) == 8, "the tokenizer object is one pointer");

struct TSearchTokenizerCursor {
  TSearchTokenizer* tokenizer;
};

namespace {

struct TCursor {
  TSearchTokenizerCursor base;
  const unsigned char* input;
  int32_t inputLength;
  int32_t runEnd;
  int32_t runLength;
  int32_t pieceStart;
  int32_t position;
  char* buffer;
  int32_t bufferSize;
};

bool IsSmall(unsigned char byte) {
  return byte >= 'a' && byte <= 'z';
}
bool IsCapital(unsigned char byte) {
  return byte >= 'A' && byte <= 'Z';
}
bool IsDigit(unsigned char byte) {
  return byte >= '0' && byte <= '9';
}
bool IsWordByte(unsigned char byte) {
  return IsSmall(byte) || IsCapital(byte) || IsDigit(byte) || byte >= 0x80;
}

// Whether a run that ends at `runEnd` is cut before byte i.
bool IsCut(const unsigned char* text, int32_t i, int32_t runEnd) {
  const bool beforeLast = i + 1 < runEnd;
  if (beforeLast && IsCapital(text[i]) && IsSmall(text[i - 1]) && IsSmall(text[i + 1]))
    return true;
  if (i > 1 && IsDigit(text[i - 2]) && IsDigit(text[i - 1]) && !IsDigit(text[i]))
    return true;
  return beforeLast && !IsDigit(text[i - 1]) && IsDigit(text[i]) && IsDigit(text[i + 1]);
}

int Create(int, const char* const*, TSearchTokenizer** out) {
  auto* tokenizer = static_cast<TSearchTokenizer*>(sqlite3_malloc(sizeof(TSearchTokenizer)));
  if (tokenizer == nullptr)
    return SQLITE_NOMEM;
  std::memset(tokenizer, 0, sizeof(TSearchTokenizer));
  *out = tokenizer;
  return SQLITE_OK;
}

int Destroy(TSearchTokenizer* tokenizer) {
  sqlite3_free(tokenizer);
  return SQLITE_OK;
}

int Open(TSearchTokenizer*, const char* input, int length, TSearchTokenizerCursor** out) {
  auto* cursor = static_cast<TCursor*>(sqlite3_malloc(sizeof(TCursor)));
  if (cursor == nullptr)
    return SQLITE_NOMEM;
  std::memset(cursor, 0, sizeof(TCursor));
  cursor->input = reinterpret_cast<const unsigned char*>(input);
  if (input == nullptr)
    cursor->inputLength = 0;
  else
    cursor->inputLength = length < 0 ? static_cast<int32_t>(std::strlen(input)) : length;
  *out = &cursor->base;
  return SQLITE_OK;
}

int Close(TSearchTokenizerCursor* base) {
  auto* cursor = reinterpret_cast<TCursor*>(base);
  sqlite3_free(cursor->buffer);
  sqlite3_free(cursor);
  return SQLITE_OK;
}

// The first cut after the piece start, or the run end.
int32_t NextCut(const TCursor& cursor) {
  int32_t i = cursor.pieceStart < cursor.runEnd ? cursor.pieceStart + 1 : cursor.pieceStart;
  while (i < cursor.runEnd && !IsCut(cursor.input, i, cursor.runEnd))
    ++i;
  return i < cursor.runEnd ? i : cursor.runEnd;
}

// Moves to the next run; false when the input holds none.
bool NextRun(TCursor& cursor) {
  int32_t start = cursor.runEnd;
  while (start < cursor.inputLength && !IsWordByte(cursor.input[start]))
    ++start;
  int32_t end = start;
  while (end < cursor.inputLength && IsWordByte(cursor.input[end]))
    ++end;
  cursor.runEnd = end;
  if (end == start)
    return false;
  cursor.runLength = end - start;
  cursor.pieceStart = start;
  return true;
}

int Next(TSearchTokenizerCursor* base, const char** token, int* length, int* start, int* end,
         int* position) {
  auto& cursor = *reinterpret_cast<TCursor*>(base);
  const int32_t pieceStart = cursor.pieceStart;
  const int32_t cut = NextCut(cursor);
  int32_t n = cut - pieceStart;
  cursor.pieceStart = cut;
  int32_t tokenStart = pieceStart;
  if (n == 0 || n == cursor.runLength) {
    if (!NextRun(cursor))
      return SQLITE_DONE;
    n = cursor.runLength;
    tokenStart = cursor.pieceStart;
  }
  if (cursor.bufferSize < n) {
    auto* grown = static_cast<char*>(sqlite3_realloc(cursor.buffer, n + 20));
    if (grown == nullptr)
      return SQLITE_NOMEM;
    cursor.buffer = grown;
    cursor.bufferSize = n + 20;
  }
  for (int32_t k = 0; k < n; ++k) {
    const unsigned char byte = cursor.input[tokenStart + k];
    cursor.buffer[k] = static_cast<char>(IsCapital(byte) ? byte - 'A' + 'a' : byte);
  }
  *token = cursor.buffer;
  *length = n;
  *start = tokenStart;
  *end = tokenStart + n;
  *position = cursor.position++;
  return SQLITE_OK;
}

constexpr TSearchTokenizerModule KModule = {0, &Create, &Destroy, &Open, &Close, &Next};

} // namespace

const TSearchTokenizerModule& SSearchTokenizerModule() {
  return KModule;
}

} // namespace kestrix
