// The key-order count: each entry's values are compared with the previous entry's, kept in a copy
// of their own (the values SQLite hands a step live only for that step), by the rules SQLite's
// record comparison follows.
#include "database/keyorder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kestrix {
namespace {

// How texts of one key column compare: the collation and the bytes it reads. BINARY reads the
// file's own encoding; NOCASE and RTRIM exist for UTF-8 alone, so SQLite hands them UTF-8.
enum class ECollation { KBinary, KNoCase, KRightTrim };
// The database's text encoding, named by the first argument of the aggregate. It affects only
// BINARY columns.
enum class EEncoding { KUtf8, KUtf16Le, KUtf16Be };

// How one column of the key sorts, decoded from one letter of the description.
struct TKeyColumn {
  ECollation collation = ECollation::KBinary;
  bool descending = false;
};

// A copy of one value of an entry.
struct TKeyValue {
  // Says which of the fields below is valid. The objects are reused from entry to entry, so the
  // other fields may still hold an older value.
  int kind = SQLITE_NULL;
  int64_t integer = 0;
  double real = 0;
  // Holds texts and blobs alike, with their zero bytes.
  std::string bytes;
};

// Lives from the first step of a group to its finish. Both value vectors have one element per
// column once `parsed` is set.
struct TKeyOrderState {
  bool parsed = false;
  // When set, an entry equal to the one before it counts as out of order too.
  bool strict = false;
  EEncoding encoding = EEncoding::KUtf8;
  std::vector<TKeyColumn> columns;
  bool hasPrevious = false;
  std::vector<TKeyValue> previous;
  std::vector<TKeyValue> current;
  int64_t outOfOrder = 0;
};

int Sign(int64_t difference) {
  return difference < 0 ? -1 : difference > 0 ? 1 : 0;
}

// An integer against a real, exactly (a double cannot hold every 64-bit integer).
int CompareIntegerWithReal(int64_t integer, double real) {
  // Both limits are exact doubles. -2^63 still fits a 64-bit integer but 2^63 does not, hence `<`
  // here and `>=` below; past these tests the cast is well defined.
  if (real < -9223372036854775808.0)
    return 1;
  if (real >= 9223372036854775808.0)
    return -1;
  const auto truncated = static_cast<int64_t>(real);
  // Differing whole parts decide. 9007199254740993 against 9007199254740992.0 gives 1 here, while
  // converting the integer to double would round it and make them equal.
  if (integer != truncated)
    return integer < truncated ? -1 : 1;
  // Only the fraction is left to decide, and the widening is exact because the value came from a
  // double. 3 against 3.5 gives -1; -3 against -3.5 gives 1, as the cast drops the fraction toward
  // zero.
  const auto widened = static_cast<double>(integer);
  return widened < real ? -1 : widened > real ? 1 : 0;
}

int CompareNumbers(const TKeyValue& a, const TKeyValue& b) {
  if (a.kind == SQLITE_INTEGER && b.kind == SQLITE_INTEGER)
    return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
  if (a.kind == SQLITE_FLOAT && b.kind == SQLITE_FLOAT)
    return a.real < b.real ? -1 : a.real > b.real ? 1 : 0;
  if (a.kind == SQLITE_INTEGER)
    return CompareIntegerWithReal(a.integer, b.real);
  // The integer is on the right here, so the operands are swapped and the sign is turned back.
  return -CompareIntegerWithReal(b.integer, a.real);
}

// Compares bytes as unsigned values; when one string begins with the other, the shorter sorts
// first, so "ab" comes before "abc".
int CompareBytes(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0)
    return order < 0 ? -1 : 1;
  return Sign(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

// Independent of the locale, and leaves bytes above 127 alone. The parsing of the column letters
// uses it too.
unsigned char FoldAscii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// NOCASE: ASCII letters folded, byte by byte up to the shorter length or a zero byte in both;
// then the longer text last.
int CompareNoCase(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const auto left = FoldAscii(static_cast<unsigned char>(a[i]));
    const auto right = FoldAscii(static_cast<unsigned char>(b[i]));
    // Folding to lower case matters for the characters between 'Z' and 'a': '_' (95) sorts before
    // 'Z', which counts as 'z' (122).
    if (left != right)
      return Sign(static_cast<int64_t>(left) - right);
    if (left == 0)
      break;
  }
  return Sign(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

std::string WithoutTrailingSpaces(const std::string& text) {
  // For an empty text or one of spaces only, the search returns npos, and adding 1 wraps it to 0,
  // which gives an empty string.
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

int CompareTexts(const TKeyValue& a, const TKeyValue& b, ECollation collation) {
  switch (collation) {
  case ECollation::KNoCase:
    return CompareNoCase(a.bytes, b.bytes);
  case ECollation::KRightTrim:
    return CompareBytes(WithoutTrailingSpaces(a.bytes), WithoutTrailingSpaces(b.bytes));
  case ECollation::KBinary:
    break;
  }
  return CompareBytes(a.bytes, b.bytes);
}

// NULL first, then numbers, texts, blobs.
int KindRank(int kind) {
  switch (kind) {
  case SQLITE_NULL:
    return 0;
  case SQLITE_INTEGER:
  case SQLITE_FLOAT:
    return 1;
  case SQLITE_TEXT:
    return 2;
  default:
    return 3;
  }
}

int CompareValues(const TKeyValue& a, const TKeyValue& b, ECollation collation) {
  const int rankA = KindRank(a.kind);
  const int rankB = KindRank(b.kind);
  // Values of different rank never get compared by content: the text "10" sorts after the number
  // 99. Integers and reals share a rank, so 1 and 1.0 are equal.
  if (rankA != rankB)
    return rankA < rankB ? -1 : 1;
  switch (rankA) {
  case 0:
    return 0;
  case 1:
    return CompareNumbers(a, b);
  case 2:
    return CompareTexts(a, b, collation);
  default:
    return CompareBytes(a.bytes, b.bytes);
  }
}

// Whether `current` sorts after `previous` (or, for a prefix, not before it).
bool ComesAfter(const TKeyOrderState& state) {
  for (size_t i = 0; i < state.columns.size(); ++i) {
    const int order =
        CompareValues(state.previous[i], state.current[i], state.columns[i].collation);
    // The first column that differs decides. If the second column is descending, (1, 5) followed
    // by (1, 3) compares as 1 there and is in order.
    if (order != 0)
      return state.columns[i].descending ? order > 0 : order < 0;
  }
  return !state.strict;
}

const std::string& TextBytes(sqlite3_value* value, ECollation collation, EEncoding encoding,
                             std::string& into) {
  // The text has to be fetched before its length is asked, since the fetch may convert the value
  // and the length must belong to the converted form. The explicit length keeps zero bytes inside
  // the text.
  if (collation != ECollation::KBinary || encoding == EEncoding::KUtf8) {
    const auto* const text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    into.assign(text != nullptr ? text : "", static_cast<size_t>(sqlite3_value_bytes(value)));
    return into;
  }
  const void* const text = encoding == EEncoding::KUtf16Le ? sqlite3_value_text16le(value)
                                                           : sqlite3_value_text16be(value);
  // The length is in bytes, not in UTF-16 units, which suits the byte-wise comparison.
  into.assign(text != nullptr ? static_cast<const char*>(text) : "",
              static_cast<size_t>(sqlite3_value_bytes16(value)));
  return into;
}

void CopyValue(sqlite3_value* value, const TKeyColumn& column, EEncoding encoding,
               TKeyValue& into) {
  // The type is read before any accessor that could convert the value. For NULL this is all that
  // is copied.
  into.kind = sqlite3_value_type(value);
  if (into.kind == SQLITE_INTEGER) {
    into.integer = sqlite3_value_int64(value);
  } else if (into.kind == SQLITE_FLOAT) {
    into.real = sqlite3_value_double(value);
  } else if (into.kind == SQLITE_TEXT) {
    TextBytes(value, column.collation, encoding, into.bytes);
  } else if (into.kind == SQLITE_BLOB) {
    const auto* const blob = static_cast<const char*>(sqlite3_value_blob(value));
    // SQLite returns a null pointer for a blob of length zero, which becomes an empty string here.
    into.bytes.assign(blob != nullptr ? blob : "", static_cast<size_t>(sqlite3_value_bytes(value)));
  }
}

// Reads the constant arguments of the first step; false when they do not describe `count` values.
bool ParseDescription(sqlite3_value** arguments, int count, TKeyOrderState& state) {
  const auto* const encoding = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
  const auto* const letters = reinterpret_cast<const char*>(sqlite3_value_text(arguments[1]));
  // `count` is the number of key values after the constant arguments, and each needs exactly one
  // letter.
  if (encoding == nullptr || letters == nullptr || std::strlen(letters) != size_t(count))
    return false;
  const std::string name = encoding;
  if (name == "UTF-16le")
    state.encoding = EEncoding::KUtf16Le;
  else if (name == "UTF-16be")
    state.encoding = EEncoding::KUtf16Be;
  else if (name != "UTF-8")
    return false;
  for (const char* letter = letters; *letter != 0; ++letter) {
    TKeyColumn column;
    // The letter's case gives the direction: "bN" describes an ascending BINARY column followed by
    // a descending NOCASE one.
    column.descending = *letter >= 'A' && *letter <= 'Z';
    switch (static_cast<char>(FoldAscii(static_cast<unsigned char>(*letter)))) {
    case 'b':
      break;
    case 'n':
      column.collation = ECollation::KNoCase;
      break;
    case 'r':
      column.collation = ECollation::KRightTrim;
      break;
    default:
      return false;
    }
    state.columns.push_back(column);
  }
  state.strict = sqlite3_value_int(arguments[2]) != 0;
  state.previous.resize(state.columns.size());
  state.current.resize(state.columns.size());
  // Set last, so the description is read once and later steps rely on the columns and sizes made
  // here.
  state.parsed = true;
  return true;
}

constexpr int kDescriptionArguments = 3;

// SQLite keeps a zeroed slot per group, and only a pointer is stored in it because SQLite frees
// the slot without running destructors. With size 0 it allocates nothing, so a group that never
// had a step yields null.
TKeyOrderState* StateOf(sqlite3_context* context, bool create) {
  auto** const slot = static_cast<TKeyOrderState**>(
      sqlite3_aggregate_context(context, create ? sizeof(TKeyOrderState*) : 0));
  if (slot == nullptr)
    return nullptr;
  if (*slot == nullptr && create)
    *slot = new TKeyOrderState;
  return *slot;
}

// Handles one entry: copies its values, compares them with the previous entry and then makes it
// the previous one.
void StepKeyOrder(sqlite3_context* context, int count, sqlite3_value** arguments) {
  TKeyOrderState* const state = StateOf(context, true);
  if (state == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  if (!state->parsed && (count < kDescriptionArguments ||
                         !ParseDescription(arguments, count - kDescriptionArguments, *state))) {
    sqlite3_result_error(context, "the key order's description does not fit its values", -1);
    return;
  }
  for (size_t i = 0; i < state->columns.size(); ++i)
    CopyValue(arguments[kDescriptionArguments + i], state->columns[i], state->encoding,
              state->current[i]);
  // The first entry has nothing to compare with. An entry out of order still becomes the next
  // reference, so 1, 5, 3, 4 counts one: 3 comes before 5, but 4 follows 3.
  if (state->hasPrevious && !ComesAfter(*state))
    ++state->outOfOrder;
  // Swapping hands the old buffers to the next step, which overwrites them, so nothing is copied
  // twice.
  state->previous.swap(state->current);
  state->hasPrevious = true;
}

// Releases the state that the steps allocated. Without any entry there is no state: the result is
// 0 and the delete does nothing.
void FinishKeyOrder(sqlite3_context* context) {
  TKeyOrderState* const state = StateOf(context, false);
  sqlite3_result_int64(context, state != nullptr ? state->outOfOrder : 0);
  delete state;
}

} // namespace

void RegisterKeyOrderCount(sqlite3* connection, const char* name) {
  // -1 accepts any number of arguments, as keys differ in their column count. Passing a step and a
  // finish function instead of a plain one makes this an aggregate, which sees the entries in the
  // order the query delivers them.
  sqlite3_create_function(connection, name, -1, SQLITE_UTF8, nullptr, nullptr, &StepKeyOrder,
                          &FinishKeyOrder);
}

} // namespace kestrix
