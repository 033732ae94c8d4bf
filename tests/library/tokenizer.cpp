// The search tokenizer, read through SQLite's own tokenizer driver (the fts3tokenize table), which
// checks the module as the search table uses it, and through the module's functions where the
// driver cannot reach (a negative length, a null input).
#include "library/searchtokenizer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/library/filedatabasetest.h"

namespace kestrix::test {
namespace {

// The offsets count bytes of the input, and end is one past the last byte. Positions number the
// tokens from 0, and a whole run and each of its pieces take one apiece.
struct TToken {
  std::string text;
  int32_t start;
  int32_t end;
  int32_t position;
};

class Tokenizer : public FileDbTest {
protected:
  Tokenizer() : mDb(OpenInMemory()) {
    mDb->Execute("CREATE VIRTUAL TABLE temp.ours USING fts3tokenize(KestrixTokenizer)");
    mDb->Execute("CREATE VIRTUAL TABLE temp.simple USING fts3tokenize(simple)");
  }

  // The tokens of the input's bytes from the named tokenizer table.
  std::vector<TToken> Tokens(const std::string& input, const char* table = "ours") {
    // END is an SQL keyword, so the column name needs quotes. The driver tokenizes the text that
    // the WHERE clause compares with its input column.
    const std::string sql =
        std::string("SELECT token, start, \"end\", position FROM ") + table + " WHERE input = :in";
    TFinalizingDbStatement query(*mDb->GetDatabase(), sql.c_str());
    // Binding as a blob with an explicit size passes on bytes that are not valid UTF-8 as they
    // are.
    query->BindBlob(":in", TDbBlob{input.data(), static_cast<int32_t>(input.size())});
    std::vector<TToken> tokens;
    while (query->Step()) {
      TByteString bytes;
      TToken token;
      query->GetBlob(0, bytes);
      query->GetInt(1, token.start);
      query->GetInt(2, token.end);
      query->GetInt(3, token.position);
      // The null check keeps assign from being handed a null pointer.
      token.text.assign(bytes.Data() == nullptr ? "" : bytes.Data(), bytes.ByteLength());
      tokens.push_back(token);
    }
    return tokens;
  }
  // "text start-end@position" for each token, blank-separated.
  std::string Describe(const std::string& input) {
    std::string out;
    for (const TToken& token : Tokens(input)) {
      out += (out.empty() ? "" : " ") + token.text + " " + std::to_string(token.start) + "-" +
             std::to_string(token.end) + "@" + std::to_string(token.position);
    }
    return out;
  }

  TPtr<TFileDatabase> mDb;
};

TEST_F(Tokenizer, RunsComeWholeThenInPieces) {
  // A run is cut where a capital follows a small letter or a digit, and before or after a group of
  // two or more digits. A single digit does not cut, so abc1 and a1b stay whole, and a run without
  // cuts is not repeated as a piece. Kick01 gives kick01 at 0-6, kick at 0-4 and 01 at 4-6.
  const struct {
    const char* input;
    const char* tokens;
  } cases[] = {
      {"camelCase", "camelcase 0-9@0 camel 0-5@1 case 5-9@2"},
      {"MyDrumKit", "mydrumkit 0-9@0 my 0-2@1 drum 2-6@2 kit 6-9@3"},
      {"808State", "808state 0-8@0 808 0-3@1 state 3-8@2"},
      {"Kick01", "kick01 0-6@0 kick 0-4@1 01 4-6@2"},
      {"abc1", "abc1 0-4@0"},
      {"a1b", "a1b 0-3@0"},
      {"ABCDef", "abcdef 0-6@0"},
      {"  Snare_02.wav", "snare 2-7@0 02 8-10@1 wav 11-14@2"},
      {"x, y", "x 0-1@0 y 3-4@1"},
      {"--  ..!", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Describe(c.input), c.tokens) << c.input;
}

TEST_F(Tokenizer, HighBytesStayInsideWordsUnchanged) {
  // The literal is split because C and d are hex digits and would otherwise join the \xff escape.
  // The capital after a high byte starts no piece, but it is still made small.
  EXPECT_EQ(Describe("ab\x80\xff"
                     "Cd"),
            "ab\x80\xff"
            "cd 0-6@0");
  EXPECT_EQ(Describe("Caf\xc3\xa9 Bar"), "caf\xc3\xa9 0-5@0 bar 6-9@1");
}

TEST_F(Tokenizer, WholeRunsEqualTheSimpleTokenizerOnRandomText) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(31);
  const std::string alphabet = "abcXYZ0189 _-.,/\t";
  const char* const utf8[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xb5", "\xc3\x9f"};
  for (int32_t round = 0; round < 300; ++round) {
    std::string input;
    const int32_t length = static_cast<int32_t>(random() % 60);
    for (int32_t i = 0; i < length; ++i) {
      if (random() % 8 == 0)
        input += utf8[random() % 4];
      else
        input += alphabet[random() % alphabet.size()];
    }
    std::vector<TToken> wholeRuns;
    for (const TToken& token : Tokens(input)) {
      // A whole run comes before its pieces, and these lie inside its range. A token that starts
      // at or after the end of the last whole run therefore opens the next one: for camelCase,
      // camel at 0 and case at 5 are skipped because the run ends at 9.
      if (wholeRuns.empty() || token.start >= wholeRuns.back().end)
        wholeRuns.push_back(token);
    }
    const std::vector<TToken> simple = Tokens(input, "simple");
    // This must stop the test on a mismatch, since the loop below indexes both lists by one size.
    // Positions are not compared because the pieces use up numbers too.
    ASSERT_EQ(wholeRuns.size(), simple.size()) << input;
    for (size_t i = 0; i < simple.size(); ++i) {
      EXPECT_EQ(wholeRuns[i].text, simple[i].text) << input;
      EXPECT_EQ(wholeRuns[i].start, simple[i].start) << input;
      EXPECT_EQ(wholeRuns[i].end, simple[i].end) << input;
    }
  }
}

TEST_F(Tokenizer, OneMegabyteRunIsCutThroughout) {
  std::string input;
  for (int32_t i = 0; i < (1 << 18); ++i)
    input += "abCd";
  const std::vector<TToken> tokens = Tokens(input);
  // Each of the 2^18 capitals cuts once, which makes 2^18 + 1 pieces, and the whole run adds one
  // more token. The pieces are ab, then cdab again and again, and a final cd.
  ASSERT_EQ(tokens.size(), (1u << 18) + 2);
  EXPECT_EQ(tokens[0].end, 1 << 20);
  EXPECT_EQ(tokens[1].text, "ab");
  EXPECT_EQ(tokens[2].text, "cdab");
  EXPECT_EQ(tokens.back().text, "cd");
  EXPECT_EQ(tokens.back().position, (1 << 18) + 1);
}

// The module called directly, as SQLite calls it.
class TokenizerModule : public testing::Test {
protected:
  TokenizerModule() { EXPECT_EQ(mModule.create(0, nullptr, &mTokenizer), 0); }
  ~TokenizerModule() override { mModule.destroy(mTokenizer); }

  // The token texts of one cursor, and the last result code.
  std::vector<std::string> Run(const char* input, int length, int* last) {
    TSearchTokenizerCursor* cursor = nullptr;
    EXPECT_EQ(mModule.open(mTokenizer, input, length, &cursor), 0);
    std::vector<std::string> texts;
    const char* token = nullptr;
    int bytes = 0, start = 0, end = 0, position = 0;
    // The loop ends at the first result other than 0, which stays in *last for the caller. Each
    // text is copied by its byte count before the next call changes the pointer.
    while ((*last = mModule.next(cursor, &token, &bytes, &start, &end, &position)) == 0)
      texts.emplace_back(token, bytes);
    mModule.close(cursor);
    return texts;
  }

  const TSearchTokenizerModule& mModule = SSearchTokenizerModule();
  TSearchTokenizer* mTokenizer = nullptr;
};

TEST_F(TokenizerModule, NegativeLengthReadsToTheTerminatorAndNullIsEmpty) {
  int last = 0;
  EXPECT_EQ(Run("HiThere", -1, &last), (std::vector<std::string>{"hithere", "hi", "there"}));
  // 101 is SQLITE_DONE, the regular end of the tokens.
  EXPECT_EQ(last, 101);
  // A null input yields no tokens even with a positive length.
  EXPECT_TRUE(Run(nullptr, 5, &last).empty());
  EXPECT_EQ(last, 101);
  EXPECT_TRUE(Run(" ,; ", 4, &last).empty());
  EXPECT_EQ(last, 101);
  // The length wins over the terminator: reading stops after two bytes, so cd is never seen.
  EXPECT_EQ(Run("ab cd", 2, &last), (std::vector<std::string>{"ab"}));
}

} // namespace
} // namespace kestrix::test
