// SQL texts made at compile time, and the key by which a registered statement is fetched.
//
// `TSqlText<N>` holds a text of N - 1 characters and its closing 0 by value. `SqlText(parts...)`
// joins string literals, other texts and numbers (`SqlNumber<V>()`) into one, so a condition or a
// column list that many statements share is written once as a named piece, and each statement is
// still one whole text that reads and EXPLAINs as written. `TSqlStatement<N>` is the text of a
// registered statement. The statement registry keys statements on the address of their text, so
// a statement is fetched through its own constant: the key `TStatementText` is made only from a
// named `TSqlStatement` (a literal, a piece or a temporary does not compile).
//
//   inline constexpr auto KVisible = SqlText("f.flags & 1 = ", SqlNumber<1>());
//   inline constexpr TSqlStatement KVisibleFilesQuery =
//       SqlStatement("SELECT f.name FROM files AS f WHERE ", KVisible);
//   inline constexpr TSqlStatement KCountFilesQuery = "SELECT count(*) FROM files";
//   TScopedDbStatement query(db->FindStatement(KVisibleFilesQuery));
//
// A statement constant is an inline variable, so the program holds one copy at one address.
// Thread-safety: constants; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kestrix {

template <size_t N> struct TSqlText {
  static_assert(N > 0, "a text keeps its closing 0");

  constexpr TSqlText() = default;
  constexpr TSqlText(const char (&literal)[N]) {
    for (size_t i = 0; i < N; ++i)
      text[i] = literal[i];
  }

  // The number of characters before the closing 0.
  static constexpr size_t SLength() { return N - 1; }

  char text[N] = {};
};
template <size_t N> TSqlText(const char (&)[N]) -> TSqlText<N>;

// The text of a registered statement.
template <size_t N> struct TSqlStatement : TSqlText<N> {
  constexpr TSqlStatement(const char (&literal)[N]) : TSqlText<N>(literal) {}
  constexpr explicit TSqlStatement(const TSqlText<N>& text) : TSqlText<N>(text) {}
};
template <size_t N> TSqlStatement(const char (&)[N]) -> TSqlStatement<N>;
template <size_t N> TSqlStatement(const TSqlText<N>&) -> TSqlStatement<N>;

namespace sqltext {

// The length and the characters of a part of a joined text: a string literal or a piece.
template <typename T> struct TPart;
template <size_t N> struct TPart<char[N]> {
  static constexpr size_t KLength = N - 1;
  static constexpr const char* SData(const char (&text)[N]) { return text; }
};
template <size_t N> struct TPart<TSqlText<N>> {
  static constexpr size_t KLength = N - 1;
  static constexpr const char* SData(const TSqlText<N>& text) { return text.text; }
};

constexpr size_t DecimalDigits(int64_t value) {
  size_t digits = value < 0 ? 2 : 1;
  for (; value <= -10 || value >= 10; value /= 10)
    ++digits;
  return digits;
}

} // namespace sqltext

// The parts, one after the other, as one text. A statement is not a part: pieces are joined into
// statements, never statements into statements.
template <typename... Parts> constexpr auto SqlText(const Parts&... parts) {
  TSqlText<(sqltext::TPart<std::remove_cv_t<Parts>>::KLength + ... + 0) + 1> joined;
  size_t at = 0;
  const auto append = [&](const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i)
      joined.text[at++] = data[i];
  };
  (append(sqltext::TPart<std::remove_cv_t<Parts>>::SData(parts),
          sqltext::TPart<std::remove_cv_t<Parts>>::KLength),
   ...);
  return joined;
}

// The parts joined into the text of a registered statement.
template <typename... Parts> constexpr auto SqlStatement(const Parts&... parts) {
  return TSqlStatement(SqlText(parts...));
}

// The decimal text of a number.
template <int64_t V> constexpr auto SqlNumber() {
  TSqlText<sqltext::DecimalDigits(V) + 1> number;
  int64_t rest = V;
  for (size_t at = sqltext::DecimalDigits(V); at-- > 0; rest /= 10)
    number.text[at] = static_cast<char>('0' + (rest < 0 ? -(rest % 10) : rest % 10));
  if (V < 0)
    number.text[0] = '-';
  return number;
}

// The key of a registered statement: the address of its text constant, or null for none. Made
// only from a named statement constant.
class TStatementText {
public:
  constexpr TStatementText() = default;
  template <size_t N>
  constexpr TStatementText(const TSqlStatement<N>& statement) : mText(statement.text) {}
  // A temporary has an address of its own that no registered statement has.
  template <size_t N> TStatementText(const TSqlStatement<N>&&) = delete;

  constexpr const char* Text() const { return mText; }
  constexpr explicit operator bool() const { return mText != nullptr; }
  friend constexpr bool operator==(TStatementText, TStatementText) = default;

private:
  const char* mText = nullptr;
};

} // namespace kestrix
