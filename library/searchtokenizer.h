// The full-text tokenizer "KestrixTokenizer" of the file database's search table. It splits text
// into runs of word characters (ASCII letters and digits, and every byte from 0x80 up, so UTF-8
// sequences stay inside words) and emits each run whole, in lower case, and then the pieces of
// the run cut at lower-to-upper case changes and at letter/digit boundaries:
//
//   "camelCase" -> camelcase (0-9, position 0), camel (0-5, 1), case (5-9, 2)
//   "808State"  -> 808state, 808, state
//
// A run with no cut yields one token. The module has SQLite's full-text tokenizer layout
// (version 0) and allocates through SQLite's allocator; registering it binds its address.
//
// Thread-safety: the module is a constant; each cursor belongs to the statement that tokenizes.
#pragma once

namespace kestrix {

// The tokenizer object and cursor bases of SQLite's full-text tokenizer interface.
struct TSearchTokenizer;
struct TSearchTokenizerCursor;

struct TSearchTokenizerModule {
  int version;
  int (*create)(int argc, const char* const* argv, TSearchTokenizer** out);
  int (*destroy)(TSearchTokenizer* tokenizer);
  // A negative length with an input means the input's C-string length; a null input is empty.
  int (*open)(TSearchTokenizer* tokenizer, const char* input, int length,
              TSearchTokenizerCursor** out);
  int (*close)(TSearchTokenizerCursor* cursor);
  // The next token (lower-cased, in the cursor's buffer), its byte offsets in the input and its
  // position; 101 (done) after the last one, 7 (no memory) when the buffer cannot grow.
  int (*next)(TSearchTokenizerCursor* cursor, const char** token, int* length, int* start, int* end,
              int* position);
};

// The module registered under the name "KestrixTokenizer".
const TSearchTokenizerModule& SSearchTokenizerModule();

} // namespace kestrix
