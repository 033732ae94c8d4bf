// Calc chains: the native chain's code as written and as disassembled, runs that call exactly the
// entries switched on, the near call form, the capacity, the list chain and both chains built by
// their messages and run by a domain.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/messages/queues/entrypoints.h"
#include "engine/messages/queues/message.h"
#include "engine/processing/calcchain.h"
#include "engine/processing/chain.h"
#include "engine/processing/enginedomain.h"
#include "tests/engine/domaintest.h"
#include "tests/engine/enginetest.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// What the calc functions were called with, in order.
struct TCall {
  uintptr_t processor;
  int32_t function;
  // Stays -1 for calc functions that take no frame count, so a per-sample call cannot be mistaken
  // for a buffer call.
  int32_t frames;
  bool operator==(const TCall&) const = default;
};
// Global because the calc functions are plain functions that get nothing but the processor, and so
// have no other way to reach a recorder.
std::vector<TCall> gCalls;

// N tells apart functions with the same signature, so the record shows which one an entry called.
template <int32_t N> void Calc(void* processor) noexcept {
  gCalls.push_back({reinterpret_cast<uintptr_t>(processor), N, -1});
}
template <int32_t N> void CalcBuffer(void* processor, int32_t frames) noexcept {
  gCalls.push_back({reinterpret_cast<uintptr_t>(processor), N, frames});
}

// Made-up addresses 0x5000, 0x5100 and so on, which the calc functions record but never
// dereference. They differ by index, so a call made with the wrong argument or out of order shows.
void* Argument(int32_t index) {
  return reinterpret_cast<void*>(uintptr_t{0x5000} + 0x100 * static_cast<uintptr_t>(index));
}

// Returns a copy, so the bytes taken before a switch can be compared with those after it.
std::vector<uint8_t> EntryBytes(const OChain& chain, int32_t index) {
  const uint8_t* const entry = chain.Code() + OChain::KPrologueBytes + OChain::KEntryBytes * index;
  return {entry, entry + OChain::KEntryBytes};
}

// Entries have a fixed size of 22 bytes: two moves of 10 and a call of 2. For an index equal to
// the entry count this is the offset of the epilogue.
int32_t EntryStart(int32_t index) {
  return OChain::KPrologueBytes + OChain::KEntryBytes * index;
}

// The calls a chain must make: {argument, 1} for every entry that is on.
std::vector<TCall> ExpectedCalls(const std::vector<bool>& on) {
  std::vector<TCall> calls;
  for (size_t i = 0; i < on.size(); ++i) {
    if (on[i])
      calls.push_back({reinterpret_cast<uintptr_t>(Argument(static_cast<int32_t>(i))), 1, -1});
  }
  return calls;
}

std::vector<TCall> RunAndTakeCalls(const OChain& chain) {
  gCalls.clear();
  chain.Run();
  // Leaves the record empty, so that one run's calls do not turn up in the next comparison.
  return std::exchange(gCalls, {});
}

// A native chain of `count` entries calling Calc<1> with Argument(i), finished and committed.
OChain* NewChain(int32_t count) {
  // The caller owns the chain and has to release it.
  auto* chain = new OChain(count, OChain::ECallForm::KFar);
  for (int32_t i = 0; i < count; ++i)
    EXPECT_EQ(chain->AddEntry(Argument(i), &Calc<1>), i);
  chain->Finish();
  chain->Commit();
  return chain;
}

// Disassembles the code that a run can reach and checks it: every entry that is on is
// "movabs rdi, argument", "movabs rax, function", "call rax"; every jump lands on the start of
// the entry after its run. Bytes that no run reaches (behind a jump) are listed as no-ops, so that
// the listing stays aligned on entry starts.
// The instruction text of each line of an objdump listing ("  1a:\t48 83 ec 28 \tsub rsp,0x28"),
// by its offset; lines without an offset, bytes and instruction are passed over.
std::map<int32_t, std::string> ListingInstructions(const std::string& listing) {
  std::map<int32_t, std::string> instructions;
  std::istringstream stream(listing);
  for (std::string text; std::getline(stream, text);) {
    const size_t colon = text.find(":\t");
    // Without a colon, colon + 2 wraps round to 1. The search is still valid, and the test below
    // passes over the line.
    const size_t tab = text.find('\t', colon + 2);
    if (colon == std::string::npos || tab == std::string::npos)
      continue;
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(" \t");
    const std::string offset = text.substr(first, colon - first);
    // The offset must be pure hexadecimal, or std::stoi could throw or read just a part of it. A
    // line whose text ends at the tab holds no instruction.
    if (offset.empty() || offset.find_first_not_of("0123456789abcdef") != std::string::npos ||
        last <= tab)
      continue;
    // Offsets are listed in hexadecimal, so "1a" becomes key 26.
    instructions[std::stoi(offset, nullptr, 16)] = text.substr(tab + 1, last - tab);
  }
  return instructions;
}

void ExpectDisassemblyMatches(const OChain& chain, const std::vector<bool>& on,
                              const test::TempFolder& folder) {
  // Works on a copy, because the no-ops written below must not reach the chain's own code.
  std::vector<uint8_t> code(chain.Code(), chain.Code() + chain.CodeBytes());
  // Filled in only for the first entry of each run that is off. The others in the run keep -1 and
  // are not compared, since no run of the chain reaches them.
  std::vector<int32_t> expectedJumps(on.size(), -1);
  for (size_t i = 0; i < on.size();) {
    if (on[i]) {
      ++i;
      continue;
    }
    // Finds the first entry behind the run that is on, or the entry count if the run reaches the
    // end; the jump then lands on the epilogue.
    size_t end = i;
    while (end < on.size() && !on[end])
      ++end;
    const int32_t start = EntryStart(static_cast<int32_t>(i));
    // A short jump holds a signed 8-bit distance, so it reaches 127 bytes at most. Over five
    // entries it needs 5 * 22 - 2 = 108; over six it would need 130, so the five-byte form takes
    // over.
    const int32_t jumpBytes = end - i <= 5 ? 2 : 5;
    // No-ops are one byte long, so the disassembler is back in step at the next entry. Left as
    // they are, the remains of the old instructions could swallow the first bytes of that entry.
    std::memset(&code[start + jumpBytes], 0x90,
                EntryStart(static_cast<int32_t>(end)) - start - jumpBytes);
    expectedJumps[i] = EntryStart(static_cast<int32_t>(end));
    i = end;
  }
  const std::string path = folder / "chain.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
  std::string listing;
  ASSERT_EQ(test::RunProgram({"/usr/bin/objdump", "-D", "-b", "binary", "-m", "i386:x86-64", "-M",
                              "intel", path},
                             &listing),
            0);
  // Not const, because operator[] is used for the lookups: a missing offset yields an empty text
  // and fails its comparison instead of throwing.
  std::map<int32_t, std::string> instructions = ListingInstructions(listing);
  char expected[64];
  for (size_t i = 0; i < on.size(); ++i) {
    const int32_t start = EntryStart(static_cast<int32_t>(i));
    if (on[i]) {
      std::snprintf(expected, sizeof expected, "movabs rdi,0x%lx",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(Argument(i))));
      EXPECT_EQ(instructions[start], expected) << "entry " << i;
      std::snprintf(expected, sizeof expected, "movabs rax,0x%lx",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&Calc<1>)));
      // The first move takes 10 bytes, two of opcode and eight of value, and the second as many;
      // hence the offsets 10 and 20.
      EXPECT_EQ(instructions[start + 10], expected) << "entry " << i;
      EXPECT_EQ(instructions[start + 20], "call   rax") << "entry " << i;
    } else if (expectedJumps[i] >= 0) {
      // The disassembler prints the target of a jump and not its distance. The listing starts at
      // address 0, so the target equals the offset in the code.
      std::snprintf(expected, sizeof expected, "jmp    0x%x", expectedJumps[i]);
      EXPECT_EQ(instructions[start], expected) << "entry " << i;
    }
  }
  // The 0x28 bytes and the 8-byte return address make 48, a multiple of 16, which keeps the stack
  // aligned for the calls as the x86-64 calling convention requires.
  EXPECT_EQ(instructions[0], "sub    rsp,0x28");
  // Holds only if the list has one element for each entry in the chain, since the epilogue follows
  // the last entry directly.
  EXPECT_EQ(instructions[EntryStart(static_cast<int32_t>(on.size()))], "add    rsp,0x28");
}

class Chains : public test::PrivateEngineTest {
protected:
  test::TempFolder mFolder;
};

// The mappings of this process that are writable and executable at once, as /proc/self/maps
// lists them.
std::vector<std::string> WritableAndExecutableMappings() {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    // Permissions read like "rwxp", so the letters at 1 and 2 stand for writing and executing.
    if (permissions.size() >= 3 && permissions[1] == 'w' && permissions[2] == 'x')
      found.push_back(line);
  }
  return found;
}

TEST_F(Chains, ChainCodeIsWrittenThroughOneViewAndRunThroughAnotherNeverBothAtOnce) {
  OChain* const chain = NewChain(3);
  EXPECT_EQ(RunAndTakeCalls(*chain), ExpectedCalls({true, true, true}));
  chain->SetEntryFunction(1, nullptr, true);
  EXPECT_EQ(RunAndTakeCalls(*chain), ExpectedCalls({true, false, true}));
  // Looked at after the code has been built, run, changed and run again, so a mapping left with
  // both rights by one of these steps would still be listed.
  EXPECT_EQ(WritableAndExecutableMappings(), std::vector<std::string>{});
  chain->Release();
}

TEST_F(Chains, AnEntrySwitchedOffBeginsWithAShortJumpAndTheOthersKeepTheirCalls) {
  OChain* const chain = NewChain(3);
  const std::vector<uint8_t> first = EntryBytes(*chain, 0);
  const std::vector<uint8_t> last = EntryBytes(*chain, 2);
  EXPECT_EQ(first[0], 0x48);
  EXPECT_EQ(first[1], OChain::KArgumentOpcode);
  EXPECT_EQ(first[10], 0x48);
  // 48 B8 moves a 64-bit value into rax, and FF D0 at the end calls through it, so an entry can
  // reach a function at any address.
  EXPECT_EQ(first[11], 0xB8);
  EXPECT_EQ(first[20], 0xFF);
  EXPECT_EQ(first[21], 0xD0);

  chain->SetEntryFunction(1, nullptr, true);
  const std::vector<uint8_t> middle = EntryBytes(*chain, 1);
  EXPECT_EQ(middle[0], 0xEB);
  // The distance counts from behind the two-byte jump: 2 + 0x14 = 22, the start of the next entry.
  EXPECT_EQ(middle[1], 0x14);
  void* copy = nullptr;
  // An entry that is off keeps its argument in bytes 12 to 19, where the function address was. A
  // five-byte jump would cover part of the argument's usual place, bytes 2 to 9.
  std::memcpy(&copy, &middle[12], sizeof copy);
  EXPECT_EQ(copy, Argument(1));
  EXPECT_EQ(EntryBytes(*chain, 0), first);
  EXPECT_EQ(EntryBytes(*chain, 2), last);
  EXPECT_EQ(RunAndTakeCalls(*chain), ExpectedCalls({true, false, true}));
  ExpectDisassemblyMatches(*chain, {true, false, true}, mFolder);

  // The empty function counts as off just as null does, so the chain spends no call on it.
  chain->SetEntryFunction(1, &OEmptyAudioFunc, true);
  EXPECT_FALSE(chain->IsEntryOn(1));
  // Only the function is passed here; the argument 0x5100 expected in the next run has to come
  // from the copy that the entry kept while off.
  chain->SetEntryFunction(1, &Calc<2>, true);
  EXPECT_EQ(RunAndTakeCalls(*chain),
            (std::vector<TCall>{{0x5000, 1, -1}, {0x5100, 2, -1}, {0x5200, 1, -1}}));
  chain->Release();
}

TEST_F(Chains, RunsOfEntriesSwitchedOffArePassedWithOneJump) {
  OChain* const chain = NewChain(10);
  std::vector<bool> on(10, true);
  // The run grows by one entry at a time from entry 2, so its head is checked at each length from
  // one to six, across the change from the short to the long jump.
  for (int32_t i = 2; i <= 7; ++i) {
    chain->SetEntryFunction(i, nullptr, true);
    on[i] = false;
    EXPECT_EQ(RunAndTakeCalls(*chain), ExpectedCalls(on)) << "entries 2.." << i << " off";
    ExpectDisassemblyMatches(*chain, on, mFolder);
  }
  const std::vector<uint8_t> head = EntryBytes(*chain, 2);
  EXPECT_EQ(head[0], 0xE9);
  int32_t distance = 0;
  std::memcpy(&distance, &head[1], sizeof distance);
  // Six entries are 132 bytes, less the 5 of the jump itself. The distance would fit 8 bits in
  // this form, but measured from a two-byte jump it is 130 and does not.
  EXPECT_EQ(distance, 127);
  // Entries inside the run each keep a jump over just themselves; only the head carries the jump
  // over the whole run.
  for (int32_t i = 3; i <= 7; ++i) {
    const std::vector<uint8_t> entry = EntryBytes(*chain, i);
    EXPECT_EQ(entry[0], 0xEB) << i;
    EXPECT_EQ(entry[1], 0x14) << i;
  }
  const std::vector<uint8_t> before = EntryBytes(*chain, 3);

  // Switching on an entry in the middle splits the run in two. Entry 2 now passes two entries, 2 *
  // 22 - 2 = 42, and entry 5 becomes the head of three, 3 * 22 - 2 = 64.
  chain->SetEntryFunction(4, &Calc<1>, true);
  on[4] = true;
  EXPECT_EQ(EntryBytes(*chain, 2)[0], 0xEB);
  EXPECT_EQ(EntryBytes(*chain, 2)[1], 42);
  EXPECT_EQ(EntryBytes(*chain, 5)[0], 0xEB);
  EXPECT_EQ(EntryBytes(*chain, 5)[1], 64);
  // Entry 3 lies inside the shortened run and not at its head, so its bytes need no change.
  EXPECT_EQ(EntryBytes(*chain, 3), before);
  EXPECT_EQ(RunAndTakeCalls(*chain), ExpectedCalls(on));
  ExpectDisassemblyMatches(*chain, on, mFolder);
  chain->Release();
}

TEST_F(Chains, RandomSwitchesAlwaysCallExactlyTheEntriesOnInOrder) {
  constexpr int32_t KEntries = 50;
  OChain* const chain = NewChain(KEntries);
  std::vector<bool> on(KEntries, true);
  // A fixed seed gives the same sequence on each run, so the step number in a failure message is
  // enough to find it again.
  std::mt19937 random(58);
  for (int32_t step = 0; step < 10000; ++step) {
    const auto index = static_cast<int32_t>(random() % KEntries);
    const bool switchOn = random() % 2 == 0;
    // The new state is drawn without regard to the old one, so entries are also switched to the
    // state they already have, which must change nothing.
    chain->SetEntryFunction(index, switchOn ? &Calc<1> : nullptr, true);
    on[index] = switchOn;
    ASSERT_EQ(RunAndTakeCalls(*chain), ExpectedCalls(on)) << "step " << step;
    for (int32_t i = 0; i < KEntries; ++i)
      ASSERT_EQ(chain->IsEntryOn(i), on[i]) << "step " << step << " entry " << i;
  }
  // Done once at the end and not at each step, because it starts a separate program.
  ExpectDisassemblyMatches(*chain, on, mFolder);
  chain->Release();
}

TEST_F(Chains, EntriesAddedOffJoinTheRunBeforeThemAndTheChainStaysRunnableWhileBuilt) {
  auto* const chain = new OChain(8, OChain::ECallForm::KFar);
  const std::vector<bool> on = {true, false, false, true, false, false, false, false};
  for (size_t i = 0; i < on.size(); ++i) {
    ASSERT_EQ(chain->AddEntry(Argument(static_cast<int32_t>(i)), on[i] ? &Calc<1> : nullptr),
              static_cast<int32_t>(i));
    // Runs the chain before Finish and Commit: after each added entry the code must already end
    // properly behind it.
    EXPECT_EQ(RunAndTakeCalls(*chain),
              ExpectedCalls(std::vector<bool>(on.begin(), on.begin() + i + 1)));
  }
  chain->Finish();
  EXPECT_EQ(EntryBytes(*chain, 1)[1], 42);
  EXPECT_EQ(EntryBytes(*chain, 4)[0], 0xEB);
  // Four entries at the end are passed with 4 * 22 - 2 = 86, which lands on the epilogue. AddEntry
  // has to lengthen the head's jump with each further entry that is off.
  EXPECT_EQ(EntryBytes(*chain, 4)[1], 86);
  ExpectDisassemblyMatches(*chain, on, mFolder);

  // Switching the last entry on and off again restores the jump over the whole trailing run.
  chain->SetEntryFunction(7, &Calc<1>, false);
  chain->SetEntryFunction(7, nullptr, false);
  EXPECT_EQ(EntryBytes(*chain, 4)[1], 86);
  chain->Clear();
  EXPECT_EQ(chain->EntryCount(), 0);
  // Cleared, the chain can still be run and just returns.
  EXPECT_TRUE(RunAndTakeCalls(*chain).empty());
  chain->Release();
}

TEST_F(Chains, AnEntryBeyondTheCapacityChangesNothing) {
  OChain* const chain = NewChain(2);
  // Takes eight bytes beyond the code as well, so an entry written behind the end before being
  // refused would show.
  const std::vector<uint8_t> code(chain->Code(), chain->Code() + chain->CodeBytes() + 8);
  EXPECT_EQ(chain->AddEntry(Argument(2), &Calc<1>), -1);
  EXPECT_EQ(chain->EntryCount(), 2);
  EXPECT_EQ(std::vector<uint8_t>(chain->Code(), chain->Code() + code.size()), code);
  // Index 2 is the first one past the end. Indices outside the entries are ignored, on either
  // side.
  chain->SetEntryFunction(2, nullptr, true);
  chain->SetEntryFunction(-1, nullptr, true);
  EXPECT_EQ(RunAndTakeCalls(*chain), ExpectedCalls({true, true}));
  chain->Release();

  // The two capacities lie just outside the permitted range of 0 to KMaxEntries. A refused chain
  // is still an object that takes no entries and has to be released.
  for (const int32_t capacity : {-1, OChain::KMaxEntries + 1}) {
    auto* const refused = new OChain(capacity);
    EXPECT_FALSE(refused->IsValid()) << capacity;
    EXPECT_EQ(refused->AddEntry(Argument(0), &Calc<1>), -1);
    refused->Release();
  }
}

TEST_F(Chains, TheNearFormCallsRelativelyOnlyWhenTheTargetIsInReach) {
  // An empty chain is a function that does nothing, in the same pool and so in reach.
  auto* const target = new OChain(0, OChain::ECallForm::KFar);
  // The empty chain is called with an argument, as a calc function is, and ignores it. It records
  // nothing, which is why the run below shows entry 1 alone.
  const auto nearby = reinterpret_cast<TAudioFunc>(const_cast<uint8_t*>(target->Code()));
  auto* const chain = new OChain(3, OChain::ECallForm::KNearWhenInReach);
  ASSERT_EQ(chain->AddEntry(Argument(0), nearby), 0);
  ASSERT_EQ(chain->AddEntry(Argument(1), &Calc<1>), 1);
  ASSERT_EQ(chain->AddEntry(Argument(2), nearby), 2);
  chain->Finish();

  const std::vector<uint8_t> entry = EntryBytes(*chain, 0);
  // The near form keeps the 10-byte move of the argument, then has a no-op, the call opcode at 11
  // and the distance at 12 to 15. Six no-ops fill the entry up to 22 bytes, so the entry offsets
  // are the same in both forms.
  EXPECT_EQ(entry[10], 0x90);
  EXPECT_EQ(entry[11], 0xE8);
  int32_t distance = 0;
  std::memcpy(&distance, &entry[12], sizeof distance);
  // The distance of a relative call counts from the end of the call instruction, which is byte 16
  // of the entry.
  EXPECT_EQ(chain->Code() + EntryStart(0) + 16 + distance, target->Code());
  EXPECT_EQ(std::vector<uint8_t>(entry.begin() + 16, entry.end()), std::vector<uint8_t>(6, 0x90));
  // Where the program and the chain's memory are loaded decides whether Calc<1> is in reach, so
  // the test works it out and accepts either form. The 64 bytes of margin allow for the call lying
  // a little behind the start of the code.
  const bool calcInReach =
      std::llabs(reinterpret_cast<intptr_t>(&Calc<1>) - reinterpret_cast<intptr_t>(chain->Code())) <
      (intptr_t{1} << 31) - 64;
  EXPECT_EQ(EntryBytes(*chain, 1)[11], calcInReach ? 0xE8 : 0xB8);
  EXPECT_EQ(RunAndTakeCalls(*chain), (std::vector<TCall>{{0x5100, 1, -1}}));

  chain->SetEntryFunction(0, nullptr, true);
  // Switching off and on again must bring back the near call with the same distance and padding,
  // byte for byte.
  chain->SetEntryFunction(0, nearby, true);
  EXPECT_EQ(EntryBytes(*chain, 0), entry);
  chain->Release();
  target->Release();
}

// The processor a test handle names: the handle object itself stands for its processor.
void* ProcessorOfTestHandle(OHandleObject* object) {
  return object;
}

// A handle object in a cell of its own, needed because messages name a processor by its cell.
class TProcessorHandle final : public OHandleObject {
public:
  TProcessorHandle() : OHandleObject(OHandleObject::SNewCell()) {}
};

class CalcChainTest : public Chains {
protected:
  void SetUp() override {
    Chains::SetUp();
    // With this lookup the processor is the handle object itself, so the recorded calls can be
    // compared with the handle's address.
    SetChainProcessorLookup(&ProcessorOfTestHandle);
  }
  void TearDown() override {
    SetChainProcessorLookup(nullptr);
    for (OHandleObject* object : mObjects)
      object->Release();
    Chains::TearDown();
  }

  // A chain of the class made in a fresh cell by its messages, with the entries given.
  template <class Chain>
  Chain* BuildByMessages(int32_t capacity,
                         const std::vector<std::pair<OHandleObject*, const void*>>& entries) {
    // The cell is empty until the begin message puts a chain into it; the add and end messages
    // then find the chain through the same cell.
    OHandle* const cell = OHandleObject::SNewCell();
    test::DeliverMessage(OChainBeginCreate<Chain>{.chain = cell, .entries = capacity});
    for (const auto& [processor, id] : entries)
      test::DeliverMessage(
          OChainAddEntry<Chain>{.chain = cell,
                                .processor = processor ? processor->Cell() : nullptr,
                                .calcFunctionId = id});
    test::DeliverMessage(OChainEndCreate<Chain>{.chain = cell});
    // Null if the begin message was refused or the cell holds an object of another class. Tests
    // therefore assert on the result before they use it.
    auto* const chain = dynamic_cast<Chain*>(OHandleObject::SReadLive(cell));
    EXPECT_NE(chain, nullptr);
    if (chain)
      mObjects.push_back(chain);
    return chain;
  }

  TProcessorHandle* NewProcessor() {
    auto* const processor = new TProcessorHandle;
    mObjects.push_back(processor);
    return processor;
  }

  // Holds one reference to each processor and chain made by the helpers. TearDown releases them,
  // so tests must not release these objects themselves.
  std::vector<OHandleObject*> mObjects;
};

// The calc functions the messages may name.
const OEntryPoint<TAudioBufferFunc> gCalcBufferEntry(&CalcBuffer<1>);
const OEntryPoint<TAudioFunc> gCalcEntry(&Calc<1>);

// Function ids: the addresses the messages point at.
const TAudioBufferFunc gBufferCalcId = &CalcBuffer<1>;
const TAudioBufferFunc gEmptyBufferId = &OEmptyAudioBufferFunc;
const TAudioFunc gCalcId = &Calc<1>;
// An id is the address of a variable that holds a function pointer. This variable holds the
// address of a vector instead, so reading through it leads to data and not to a function.
const void* const gNotCodeId = &gCalls;
// A calc function of this program that was never registered.
const TAudioFunc gUnregisteredId = &Calc<2>;

TEST_F(CalcChainTest, AListChainMadeForFourWithTwoEntriesRunsFourTheLastTwoWithoutAProcessor) {
  TProcessorHandle* const a = NewProcessor();
  TProcessorHandle* const b = NewProcessor();
  auto* const chain =
      BuildByMessages<OAudioBufferChain>(4, {{a, &gBufferCalcId}, {b, &gEmptyBufferId}});
  ASSERT_NE(chain, nullptr);
  // Two entries came by message; the two that the end message filled in are not counted as added.
  // One is active, since the empty function does not count.
  EXPECT_EQ(chain->AddedCount(), 2);
  EXPECT_EQ(chain->ActiveCount(), 1);
  EXPECT_EQ(chain->WorkingChain().EntryCount(), 4);
  for (int32_t i = 0; i < 4; ++i)
    EXPECT_EQ(chain->Entry(i).workingIndex, i);
  EXPECT_EQ(chain->WorkingChain().Entry(1).function, &OEmptyAudioBufferFunc);
  for (int32_t i = 2; i < 4; ++i) {
    EXPECT_EQ(chain->WorkingChain().Entry(i).processor, nullptr);
    EXPECT_EQ(chain->WorkingChain().Entry(i).function, &OEmptyAudioBufferFunc);
  }
  gCalls.clear();
  chain->Run(64);
  EXPECT_EQ(gCalls, (std::vector<TCall>{{reinterpret_cast<uintptr_t>(a), 1, 64}}));

  // Function changes keep the count of entries with a function.
  struct {
    int32_t index;
    TAudioBufferFunc function;
    int32_t active;
  } const changes[] = {
      {1, &CalcBuffer<2>, 2}, {1, &CalcBuffer<3>, 2},  {0, &OEmptyAudioBufferFunc, 1},
      {0, nullptr, 1},        {3, &CalcBuffer<4>, 2},  {1, nullptr, 1},
      {7, &CalcBuffer<5>, 1}, {-1, &CalcBuffer<5>, 1},
  };
  // The count starts at 1 and rises only when an empty entry gets a function. Replacing one
  // function by another leaves it at 2, clearing entry 0 twice lowers it just once, and the
  // indices 7 and -1 change nothing.
  for (const auto& change : changes) {
    chain->SetEntryFunction(change.index, change.function);
    EXPECT_EQ(chain->ActiveCount(), change.active) << change.index;
  }
  gCalls.clear();
  chain->Render(32);
  // Only entry 3 still has a function. It was filled in without a processor, so its function is
  // called with null.
  EXPECT_EQ(gCalls, (std::vector<TCall>{{0, 4, 32}}));
}

TEST_F(CalcChainTest, ChainMessagesRefuseBadCellsCountsAndFunctionIds) {
  TProcessorHandle* const a = NewProcessor();
  // The first three ids are refused for different reasons: data instead of a function, an address
  // that cannot be read, and a function that is not registered. The fourth is good but comes after
  // the capacity of 3 is used up.
  auto* const chain =
      BuildByMessages<OAudioChain>(3, {{a, &gNotCodeId},
                                       {a, reinterpret_cast<const void*>(uintptr_t{16})},
                                       {a, &gUnregisteredId},
                                       {a, &gCalcId}});
  ASSERT_NE(chain, nullptr);
  // A refused id still takes up its entry, as one that is off, so later entries keep their
  // positions.
  EXPECT_EQ(chain->AddedCount(), 3);
  EXPECT_EQ(chain->ActiveCount(), 0);
  EXPECT_FALSE(chain->HasActiveMember());

  // A begin message for a cell that is already in use must leave the chain living there in place.
  OHandle* const taken = chain->Cell();
  test::DeliverMessage(OChainBeginCreate<OAudioChain>{.chain = taken, .entries = 1});
  EXPECT_EQ(OHandleObject::SReadLive(taken), chain);
  for (const int32_t count : {-1, OChain::KMaxEntries + 1}) {
    OHandle* const cell = OHandleObject::SNewCell();
    test::DeliverMessage(OChainBeginCreate<OAudioChain>{.chain = cell, .entries = count});
    EXPECT_EQ(OHandleObject::SReadLive(cell), nullptr) << count;
    // No chain was made, so no object took over the cell, and the test has to free it.
    OHandleObject::SFreeCell(cell);
  }
}

TEST_F(CalcChainTest, ADomainRunsItsNativeChainOncePerSampleAndSkipsItWhenAllEntriesAreOff) {
  TProcessorHandle* const a = NewProcessor();
  auto* const chain = BuildByMessages<OAudioChain>(3, {{a, &gCalcId}, {a, &gCalcId}});
  auto* const bufferChain = BuildByMessages<OAudioBufferChain>(1, {{a, &gBufferCalcId}});
  ASSERT_NE(chain, nullptr);
  ASSERT_NE(bufferChain, nullptr);
  EXPECT_EQ(chain->WorkingChain().EntryCount(), 3);
  chain->Commit();
  EXPECT_TRUE(chain->WorkingChain().IsCommitted());

  test::TDomainObjects objects;
  OEngineDomain* const domain = objects.NewDomain(false);
  domain->Chains().Set(bufferChain, chain, nullptr, nullptr);
  gCalls.clear();
  domain->Process(16);
  const auto processor = reinterpret_cast<uintptr_t>(a);
  // The native chain runs for each of the 16 samples and calls two entries, the third being off:
  // 32 calls. The buffer chain adds one call for the whole block.
  ASSERT_EQ(gCalls.size(), 33u);
  EXPECT_EQ(gCalls.front(), (TCall{processor, 1, -1}));
  // The buffer chain's call comes last, after the native chain has gone through the block, and
  // carries its length of 16 frames.
  EXPECT_EQ(gCalls.back(), (TCall{processor, 1, 16}));

  // Uses both ways of switching an entry off, null and the empty function, since either must count
  // as inactive for the domain to skip the chain.
  chain->SetEntryFunction(0, nullptr);
  chain->SetEntryFunction(1, &OEmptyAudioFunc);
  EXPECT_FALSE(chain->HasActiveMember());
  gCalls.clear();
  domain->Process(16);
  EXPECT_EQ(gCalls, (std::vector<TCall>{{processor, 1, 16}}));
  // The domain lets go of the chains before it is released; the chains themselves are released
  // later, in TearDown.
  domain->Chains().Set(nullptr, nullptr, nullptr, nullptr);
  objects.Release();
}

} // namespace
} // namespace kestrix
