// The engine utilities: buffer size rules, text conversions, element chains, callback pair lists
// and the calculation-mode chooser.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/memory/elementchain.h"
#include "engine/messages/heap/enginestring.h"
#include "engine/messages/heap/object.h"
#include "engine/messages/heap/utilities.h"
#include "engine/processing/buffersize.h"
#include "engine/processing/calculationmode.h"
#include "tests/engine/enginetest.h"

namespace kestrix {
namespace {

// The mode 1 sizes listed are multiples of 64 that are not themselves a block size, and their
// block is the largest power of two up to 2048 that divides them: 384 = 3 * 128 gives 128, and
// 8192 stops at 2048. In mode 2 the latency is the block less the greatest common divisor of size
// and block: 1000 with block 512 shares 8, so 512 - 8 = 504.
TEST(BufferSizes, ModesBlocksAndLatencies) {
  const struct {
    int32_t size;
    int32_t mode;
    int32_t block;
    int32_t latency;
  } cases[] = {
      {64, 0, 64, 0},        {512, 0, 512, 0},   {2048, 0, 2048, 0}, {192, 1, 64, 0},
      {384, 1, 128, 0},      {3072, 1, 1024, 0}, {4096, 1, 2048, 0}, {5120, 1, 1024, 0},
      {6144, 1, 2048, 0},    {7168, 1, 1024, 0}, {9216, 1, 1024, 0}, {8192, 1, 2048, 0},
      {100, 2, 64, 60},      {441, 2, 256, 255}, {300, 2, 128, 124}, {1000, 2, 512, 504},
      {4095, 2, 1024, 1023}, {1, 2, 64, 63},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BufferSizeMode(c.size), c.mode) << c.size;
    EXPECT_EQ(BufferSizeBlockOf(c.size), c.block) << c.size;
    EXPECT_EQ(BufferSizeLatencyOf(c.size), c.latency) << c.size;
    EXPECT_EQ(IsBufferSizeMode0(c.size), c.mode == 0) << c.size;
    EXPECT_EQ(IsBufferSizeMode1(c.size), c.mode == 1) << c.size;
  }
  // In mode 2 the same size and block give 60, so the zero comes from the mode argument alone.
  EXPECT_EQ(BufferSizeLatency(100, 1, 64), 0) << "only mode 2 has a latency";
}

// Checks the latency against a count by hand. The multiples of the size are taken modulo the block
// until one lands on 0: for 100 and 64 the remainders run 36, 8, 44, 16, 52, 24, 60 and on to 0 at
// k = 16, and the largest is 60. Mode 2 is passed for every size, so a multiple of its block has
// to give 0 here too, as the loop then ends at once.
TEST(BufferSizes, LatencyIsTheLargestRemainderBeforeTheCycleCloses) {
  for (int32_t size = 1; size <= 3000; ++size) {
    const int32_t block = BufferSizeBlockOf(size);
    int32_t largest = 0;
    for (int64_t k = 1; (k * size) % block != 0; ++k)
      largest = std::max<int32_t>(largest, static_cast<int32_t>((k * size) % block));
    ASSERT_EQ(BufferSizeLatency(size, 2, block), largest) << size;
  }
}

TEST(EngineText, ConversionsCutWholeCharactersOnly) {
  // One unit more than the capacity of 16 passed below: this capacity counts text units, and the
  // closing 0 goes behind them.
  char16_t units[17];
  EXPECT_EQ(NarrowTextToUnits("a narrow text longer than sixteen", units, 16), 16);
  EXPECT_EQ(std::u16string(units), u"a narrow text lo");

  // Capacities are in UTF-16 units without the closing 0. The note needs two units, so after "ab"
  // it is dropped whole at capacity 3 and kept at 4. Where a literal is split after \xFF, the
  // split keeps the following b from being read as another hex digit of the escape.
  const struct {
    const char* narrow;
    int32_t capacity;
    std::u16string expected;
  } toUnits[] = {
      {"", 16, u""},
      {"abc", 2, u"ab"},
      {"\xC3\xA4\xC3\xB6", 16, u"\u00E4\u00F6"},
      {"ab\xF0\x9F\x8E\xB5", 3, u"ab"}, // a pair does not fit in the last unit
      {"ab\xF0\x9F\x8E\xB5", 4, u"ab\U0001F3B5"},
      {"a\xFF"
       "b",
       16,
       u"a\xDCFF"
       "b"}, // a stray byte maps to its escape
  };
  for (const auto& c : toUnits) {
    EXPECT_EQ(NarrowTextToUnits(c.narrow, units, c.capacity),
              static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(std::u16string(units), c.expected) << c.narrow;
  }
  EXPECT_EQ(NarrowTextToUnits("abcdef", 3, units, 16), 3) << "n bytes, not up to the 0";
  // A null text counts as an empty one. The buffer still held "abc" from the call before, so the 0
  // found in its first unit was written by this call.
  EXPECT_EQ(NarrowTextToUnits(nullptr, units, 16), 0);
  EXPECT_EQ(units[0], 0);

  // Here the size is in bytes and includes the closing 0, unlike the capacity above: "abc" in 3
  // bytes leaves "ab". Conversion stops at the first character that does not fit, so the x behind
  // the note is not put in its place. The last row turns the escape unit DCFF back into the byte
  // FF it came from.
  const struct {
    std::u16string units;
    int32_t bytes;
    std::string expected;
  } toNarrow[] = {
      {u"abc", 16, "abc"},
      {u"abc", 3, "ab"},
      {u"a\u00E4", 3, "a"}, // the 2-byte sequence does not fit in 2 bytes
      {u"a\u00E4", 4, "a\xC3\xA4"},
      {u"\U0001F3B5x", 4, ""}, // 4 bytes need room for 5
      {u"\U0001F3B5x", 6, "\xF0\x9F\x8E\xB5x"},
      {u"a\xDCFF", 16, "a\xFF"},
  };
  char narrow[16];
  for (const auto& c : toNarrow) {
    // Filling the buffer first keeps zeros left by an earlier case from passing for the terminator
    // of this one.
    std::memset(narrow, 'X', sizeof narrow);
    EXPECT_EQ(UnitsToNarrowText(c.units.c_str(), narrow, c.bytes),
              static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(std::string(narrow), c.expected);
  }

  char16_t copy[4];
  // The size counts the closing 0, so 4 units hold three characters.
  CopyUnits(u"abcdef", copy, 4);
  EXPECT_EQ(std::u16string(copy), u"abc");

  // The engine-string forms: at most the string's capacity goes in.
  OString16 name;
  EXPECT_EQ(NarrowTextToString("a narrow text longer than sixteen", name), 16);
  EXPECT_EQ(std::u16string(name.Units()), u"a narrow text lo");
  // The shorter text replaces the sixteen units already in the string; nothing of the old text
  // shows behind it.
  EXPECT_EQ(NarrowTextToString("abcdef", 2, name), 2);
  EXPECT_EQ(std::u16string(name.Units()), u"ab");
  OString16 accented;
  NarrowTextToString("\xC3\xA4"
                     "b",
                     accented);
  EXPECT_EQ(StringToNarrowText(accented, narrow, 3), 2) << "the b does not fit";
  EXPECT_EQ(std::string(narrow), "\xC3\xA4");
  // Room for 2 units means one character and the 0, so "ab" is cut to "a".
  CopyString(name, copy, 2);
  EXPECT_EQ(std::u16string(copy), u"a");
}

// The nodes stay in a local array while the chains link them through `next`, so taking one out
// hands back the same address.
TEST(ElementChains, LinkTakeAndAppend) {
  TLockFreeNode nodes[5];
  TElementChain chain;
  EXPECT_TRUE(chain.IsEmpty());
  EXPECT_EQ(chain.RemoveFirst(), nullptr);
  chain.Append(&nodes[1]);
  chain.Append(&nodes[2]);
  chain.Prepend(&nodes[0]);
  EXPECT_EQ(chain.count, 3);
  EXPECT_EQ(chain.first, &nodes[0]);
  EXPECT_EQ(chain.last, &nodes[2]);
  EXPECT_EQ(nodes[0].next, &nodes[1]);
  EXPECT_EQ(nodes[2].next, nullptr);

  TElementChain other;
  other.Append(&nodes[3]);
  other.Append(&nodes[4]);
  // The second chain is hooked on behind the old last node and left empty, so a node is not
  // reachable from two chains. That is why the same call can be repeated below without counting
  // nodes twice.
  chain.AppendChain(other);
  EXPECT_TRUE(other.IsEmpty());
  EXPECT_EQ(chain.count, 5);
  EXPECT_EQ(nodes[2].next, &nodes[3]);
  chain.AppendChain(other);
  EXPECT_EQ(chain.count, 5) << "an empty chain adds nothing";

  EXPECT_EQ(chain.RemoveFirst(), &nodes[0]);
  // Take moves the whole list out, and Swap then puts it back, so both must carry first, last and
  // count together.
  TElementChain taken = chain.Take();
  EXPECT_TRUE(chain.IsEmpty());
  EXPECT_EQ(taken.count, 4);
  taken.Swap(chain);
  EXPECT_EQ(chain.first, &nodes[1]);
  EXPECT_TRUE(taken.IsEmpty());
  for (int i = 1; i < 5; ++i)
    EXPECT_EQ(chain.RemoveFirst(), &nodes[i]);
  // Removing the final node clears `last` as well, so no pointer to a node that has left stays
  // behind.
  EXPECT_EQ(chain.last, nullptr);
  EXPECT_EQ(chain.count, 0);
}

// An object reached through a handle cell; its fourth word is `target`.
struct TCallbackHolder : OHandleObject {
  TCallbackHolder() : OHandleObject(OHandleObject::SNewCell()) {}
  // RunCallbackPairList hands this value to the function as its first argument. It is found by its
  // place in the object, so a member declared before it would break the lookup.
  void* target = nullptr;
};

using CallbackPairLists = test::PrivateEngineTest;

// A pair joins an object's cell with a function. The run looks up the object through the cell,
// passes its `target` word and the two arguments of the run, and goes through the pairs in the
// order they were appended.
TEST_F(CallbackPairLists, RunCallsEveryPairWithItsObjectsWord) {
  std::vector<std::string> calls;
  auto* first = new TCallbackHolder;
  auto* second = new TCallbackHolder;
  first->target = &calls;
  second->target = &calls;
  // The functions capture nothing and reach `calls` through the target word alone, so a wrong word
  // could not yield the expected texts.
  const TCallbackPairFunction note = [](void* target, void* a, void* b) {
    static_cast<std::vector<std::string>*>(target)->push_back(
        std::string(static_cast<const char*>(a)) + static_cast<const char*>(b));
  };
  const TCallbackPairFunction noteTwice = [](void* target, void* a, void*) {
    static_cast<std::vector<std::string>*>(target)->push_back(
        std::string(2, *static_cast<const char*>(a)));
  };

  void* const list = MakeCallbackPairList(3);
  EXPECT_EQ(OBuffer::SReferenceCount(list), 1);
  // The cell is stored, not the object's address, and the result is the number of pairs after the
  // append.
  EXPECT_EQ(AppendCallbackPair(list, first->Cell(), note), 1);
  EXPECT_EQ(AppendCallbackPair(list, second->Cell(), noteTwice), 2);
  // Comes after the last append and before the run. The end it sets is not counted as a pair: the
  // count below is still 2.
  TerminateCallbackPairList(list);
  RunCallbackPairList(list, const_cast<char*>("x"), const_cast<char*>("y"));
  EXPECT_EQ(calls, (std::vector<std::string>{"xy", "xx"}));
  EXPECT_EQ(CallbackPairCount(list), 2);
  // The list goes before the objects whose cells it holds.
  ReleaseCallbackPairList(list);
  first->Release();
  second->Release();

  int runs = 0;
  RunCallbacks({{&runs, [](void* user) { ++*static_cast<int*>(user); }},
                {},
                {&runs, [](void* user) { *static_cast<int*>(user) += 10; }}});
  EXPECT_EQ(runs, 11) << "an empty callback does nothing";
}

TEST(Utilities, ANullEnginePointerPrintsAsInvalid) {
  std::ostringstream stream;
  PrintEnginePointer(stream, nullptr);
  EXPECT_EQ(stream.str(), "KInvalid");
  // Empties the text of the stream, so the second print is compared without the first.
  stream.str("");
  int value = 0;
  PrintEnginePointer(stream, &value);
  std::ostringstream expected;
  // The address differs from run to run and its format between libraries, so the expected text is
  // made by the stream itself.
  expected << static_cast<const void*>(&value);
  EXPECT_EQ(stream.str(), expected.str());
}

TEST(CalculationModeChooser, MeasuresBothChoicesAndKeepsTheCheaper) {
  // Starts with choice 0, measures a choice over an amount of 2 and then uses the winner for an
  // amount of 3.
  TCalculationModeChooser chooser(0, 2, 3);
  EXPECT_FALSE(chooser.IsChoice1());
  chooser.Add(10, 1);
  chooser.Add(10, 1); // choice 0 measured: mean 10
  EXPECT_TRUE(chooser.IsChoice1());
  EXPECT_EQ(chooser.Phase(), TCalculationModeChooser::KMeasuringOther);
  chooser.Add(8, 1);
  chooser.Add(12, 1); // choice 1 measured: mean 10, equal
  EXPECT_EQ(chooser.Phase(), TCalculationModeChooser::KUsingWinner);
  EXPECT_TRUE(chooser.IsChoice1()) << "choice 1 wins a tie";
  chooser.Add(1, 3); // used for the use length, then measured again, winner first
  EXPECT_EQ(chooser.Phase(), TCalculationModeChooser::KMeasuringCurrent);
  EXPECT_TRUE(chooser.IsChoice1());
  // Add takes the cost of the whole amount, so 30 for 2 is a mean of 15. The winner is measured
  // again first, which makes this the new cost of choice 1; choice 0 then comes to 20 / 2 = 10 and
  // takes over.
  chooser.Add(30, 2); // choice 1 now costs 15
  chooser.Add(20, 2); // choice 0 costs 10
  EXPECT_FALSE(chooser.IsChoice1());

  TCalculationModeChooser plain;
  plain.Add(5, 1);
  EXPECT_TRUE(plain.IsChoice1()) << "trial length 1 switches after one amount";
  // New lengths start the measuring over, though one choice had already been measured.
  plain.SetLengths(4, 4);
  EXPECT_EQ(plain.Phase(), TCalculationModeChooser::KMeasuringCurrent);

  TMeanAccumulator mean;
  // Nothing added yet gives 0 instead of a division by zero.
  EXPECT_EQ(mean.Mean(), 0);
  // Costs and amounts are summed apart: (3 + 6) / (2 + 1) = 3. Weighting each cost by its amount
  // would give 4.
  mean.Add(3, 2);
  mean.Add(6, 1);
  EXPECT_EQ(mean.Mean(), 3);
}

} // namespace
} // namespace kestrix
