// The buffer processors in private mode: two host channels through the from processor, a
// domain's per-sample chain and the to processor, driven by a test host thread, in every format;
// the register records through which they are wired; the choice of calc functions; channels
// handled alone or as pairs and the buffers their readers get; and an empty float pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/threadkind.h"
#include "engine/bufferprocessors.h"
#include "engine/engine.h"
#include "engine/enginemessages.h"
#include "engine/memory/handlememory.h"
#include "engine/messages/audio/audiobuffers.h"
#include "engine/messages/queues/message.h"
#include "engine/processing/calcchain.h"
#include "engine/processors/processorholder.h"
#include "engine/processors/processorregister.h"
#include "tests/engine/domaintest.h"
#include "tests/engine/enginetest.h"
#include "tests/support/threads.h"

namespace kestrix {
namespace {

// Longer than KAllocatorFrames, so one host cycle of 300 frames cannot fit into a single audio
// buffer and the engine has to run it in more than one chunk.
constexpr int32_t KFrames = 300;
constexpr int32_t KAllocatorFrames = 256;
constexpr float KNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float KInfinity = std::numeric_limits<float>::infinity();

// The template argument selects the message type, while both instantiations share one signature,
// so Bind can choose between them at run time through a function pointer.
template <bool AudioBuffer> void DeliverBind(OHandle* processor, int32_t offset, OHandle* record) {
  test::DeliverMessage(OProcessorPostBindChangeAudioFuncData<AudioBuffer>{
      .processor = processor, .offset = offset, .record = record, .isNewProcessor = true});
}

// A processor of the per-sample chain: each sample it copies the current sample of the buffers on
// its two in-ports to its two out samples; its buffer function lets the buffers go.
struct TCopyProcessor : OProcessor {
  TAudioBufferInPort in[2] = {};
  float out[2] = {};
  // Buffers taken at the first sample of a chunk. Each pointer stands for the one reference this
  // reader must give back, and it is null outside a chunk or when nothing was published.
  TAudioBuffer* held[2] = {};
  // Position within the current chunk, not within the host's cycle. Step advances it and End puts
  // it back to zero.
  int32_t index = 0;

  // Runs once per sample. The published buffer is looked up only at sample 0, because the from
  // processor publishes for a whole chunk; later samples read through the held pointer.
  static void Step(void* processor) noexcept {
    auto* const self = static_cast<TCopyProcessor*>(static_cast<OProcessor*>(processor));
    for (int32_t c = 0; c < 2; ++c) {
      // The source pointer is followed only when the in-port has exactly one source, so an unwired
      // port leaves the held pointer null.
      if (self->index == 0 && self->in[c].count == 1)
        self->held[c] = static_cast<TAudioBuffer*>(
            static_cast<const TAudioBufferOutPort*>(self->in[c].source)->buffer);
      // A null buffer gives silence, so the to processor still gets a defined sample when nothing
      // was published.
      self->out[c] = self->held[c] ? self->held[c]->samples[self->index] : 0.0f;
    }
    // There is no bound check here: without End between two chunks the index would run on past the
    // chunk's samples.
    ++self->index;
  }
  // Has to run after the last Step of a chunk and before the next one. It gives back one reference
  // per held buffer and clears the pointer in the same step, so a released buffer cannot be read
  // in the next chunk.
  static void End(void* processor, int32_t) noexcept {
    auto* const self = static_cast<TCopyProcessor*>(static_cast<OProcessor*>(processor));
    for (TAudioBuffer*& buffer : self->held)
      ReleaseAudioBuffer(std::exchange(buffer, nullptr));
    // Zero is also what makes the next Step fetch the newly published buffer.
    self->index = 0;
  }
};

// Compares bits instead of values: 0.0f and -0.0f count as different although == calls them equal,
// and a NaN equals a NaN with the same bits although == denies it.
bool SameSample(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// What the to processor makes of a sample in a format.
float Expected(float x, int32_t format) {
  // Has to come before the clamp. fmax ignores a NaN operand, so fmax(NaN, -1) is -1 and the
  // clamped formats would otherwise expect -1 instead of 0.
  if (std::isnan(x))
    return 0.0f;
  // Infinities, overshoots such as 1.5 and the sign of zero pass through unchanged; only NaN is
  // replaced in this format.
  if (format == KHostFormatUnclamped)
    return x;
  // Serves the clamped and the interleaved format alike: 1.5 becomes 1, minus infinity becomes -1,
  // and -0.0 keeps its sign.
  return std::fmin(std::fmax(x, -1.0f), 1.0f);
}

// Host buffers of two channels: one buffer per channel, or one interleaved buffer with stride 2.
struct THostSide {
  // Both layouts need the same 2 * frames floats. With 300 frames, channel 1 starts at index 300
  // when the channels are separate and at index 1 when they are interleaved. The channel pointers
  // refer to this object's own vectors, so a copy would still point into the original.
  THostSide(int32_t format, int32_t frames) : interleaved(format == KHostFormatInterleaved) {
    // -7 lies outside everything the tests expect as output, so a frame that was not written shows
    // up in the comparison.
    for (std::vector<float>* samples : {&input, &output})
      samples->assign(static_cast<size_t>(2 * frames), -7.0f);
    for (int32_t c = 0; c < 2; ++c) {
      inputs[c] = input.data() + (interleaved ? c : c * frames);
      outputs[c] = output.data() + (interleaved ? c : c * frames);
    }
  }
  // Frame i of an interleaved channel lies 2 * i floats after the channel's own start, so the
  // start already accounts for the channel number.
  float& In(int32_t c, int32_t i) { return inputs[c][interleaved ? 2 * i : i]; }
  float Out(int32_t c, int32_t i) const { return outputs[c][interleaved ? 2 * i : i]; }

  bool interleaved;
  std::vector<float> input;
  std::vector<float> output;
  float* inputs[KHostChannels] = {};
  float* outputs[KHostChannels] = {};
};

// Runs on the thread that owns this process's handle memory.
void OnMemoryOwnerThread(void (*function)()) {
  // The function is called directly when the calling thread is the owner already; only otherwise
  // is it handed to a thread of the audio idle kind.
  if (OHandleMemory::SIsMemoryOwnerThread())
    function();
  else
    test::RunOnThreadOfKind(KAudioIdle, function);
}

// Fixture with two ways of use: BuildPipeline sets up the whole chain and fills the pointers
// below, while tests of the to processor alone call NewProcessor and leave those pointers null.
// Objects handed to Keep live until TearDown.
class BufferProcessors : public test::PrivateEngineTest {
protected:
  // The buffer processors are registered first and the engine is created last; TearDown takes
  // these steps back in the opposite order.
  void SetUp() override {
    test::PrivateEngineTest::SetUp();
    RegisterBufferProcessors();
    OnMemoryOwnerThread(&OEngine::SRegisterModules);
    mEngine = OEngine::SCreate(false);
    ASSERT_NE(mEngine, nullptr);
  }
  // The order matters: whatever still refers to an object is detached before that object is
  // released, and the engine goes before the registrations it was created with.
  void TearDown() override {
    // Some tests make the engine's allocator the current one themselves, so it is unset while the
    // engine still exists.
    OAudioBufferAllocator::SSetCurrent(nullptr);
    // Takes the plan away from the engine before the domains and chains it leads to are released.
    mEngine->DomainManager().SetCalcPlan(nullptr, 0);
    mObjects.Release();
    for (OHandleObject* object : mObjectsToRelease)
      object->Release();
    mObjectsToRelease.clear();
    OEngine::SRelease();
    OnMemoryOwnerThread(&OEngine::SUnregisterModules);
    OEngine::SRemoveRegistration(KFromBufferProcessorName);
    OEngine::SRemoveRegistration(KToBufferProcessorName);
    test::PrivateEngineTest::TearDown();
  }

  // Takes over the caller's reference and hands the pointer back, so that creation and
  // registration fit in one expression. The caller must not release the object as well.
  template <class T> T* Keep(T* object) {
    mObjectsToRelease.push_back(object);
    return object;
  }

  // A processor placed in a holder of the engine object pool.
  template <class T> T* NewProcessor(OHandle** cell) {
    // The holder is sized for T and is the object that gets released; the processor lives inside
    // it and must not be deleted on its own. Messages address the processor through the holder's
    // cell, which the caller receives.
    auto* const holder =
        Keep(new OProcessorHolder(OHandleObject::SNewCell(), static_cast<int32_t>(sizeof(T)), 1));
    *cell = holder->Cell();
    return holder->Place<T>();
  }

  // The byte offset of a registered member, or of the changeable function's record (null name).
  static int32_t MemberOffset(const char* processorClass, const char* member) {
    // Failures are recorded without ending the test and answered with -1, since gtest's fatal
    // assertions can only be used in functions that return void.
    const TProcessorRegisterRecord* const record = OProcessorRegister::SFind(processorClass);
    EXPECT_NE(record, nullptr) << processorClass;
    if (!record)
      return -1;
    if (!member)
      return record->functionMemberOffset;
    // Matches by the text of the name, so a port is found through its registered record and not
    // through the class layout. The tests thereby wire the ports by the same data that the
    // register test verifies.
    for (int32_t i = 0; i < record->memberCount; ++i) {
      if (std::strcmp(record->members[i].name, member) == 0)
        return record->members[i].first;
    }
    ADD_FAILURE() << member;
    return -1;
  }

  // A changeable-function record for the chain's entry, bound to the processor by its message.
  OChangeAudioFuncRecord* Bind(OHandle* processor, const char* processorClass, OHandleObject* chain,
                               int32_t index, void* function, bool audioBuffer) {
    // The index must be the position the processor got from AddEntry in that chain: 0 for the from
    // processor, 1 for the to processor behind the copy. The function passed should be the one the
    // entry was added with.
    auto* const record =
        Keep(new OChangeAudioFuncRecord(OHandleObject::SNewCell(), chain, index, function));
    (audioBuffer ? &DeliverBind<true> : &DeliverBind<false>)(processor,
                                                             MemberOffset(processorClass, nullptr),
                                                             record->Cell());
    return record;
  }

  // The engine's audio buffers: `floatCount` float buffers of 256 frames, made at once.
  OAudioBufferAllocator* InstallAllocator(int32_t floatCount) {
    // The local reference is dropped once the engine has the allocator, so the returned pointer is
    // only borrowed and is good for as long as the engine keeps this allocator. A second call
    // replaces the first allocator.
    auto* const allocator =
        new OAudioBufferAllocator(OHandleObject::SNewCell(), KAllocatorFrames, floatCount, 0);
    // Without growth an exhausted pool stays exhausted, which the tests of an empty and a nearly
    // empty pool depend on.
    allocator->FloatPool().SetGrowthEnabled(false);
    mEngine->AudioBuffers().Set(allocator);
    allocator->Release();
    return allocator;
  }

  // from -> copy -> to: the from processor in the first domain's buffer chain, the copy and the
  // to processor in the second domain's per-sample chain, the ports wired by their messages; the
  // engine takes both buffer processors with a structure update.
  void BuildPipeline(const OInputBlock& block) {
    // A fatal assertion in this function leaves only the function itself, which is why each caller
    // follows it with a check of HasFailure.
    InstallAllocator(64);
    OHandle *fromCell = nullptr, *copyCell = nullptr, *toCell = nullptr;
    mFrom = NewProcessor<OFromBufferProcessor>(&fromCell);
    mCopy = NewProcessor<TCopyProcessor>(&copyCell);
    mTo = NewProcessor<OToBufferProcessor>(&toCell);
    ASSERT_TRUE(mFrom && mCopy && mTo);

    auto* const fromChain = Keep(new OAudioBufferChain(OHandleObject::SNewCell(), 1));
    // The entry starts with the empty function; the real copy function arrives later through the
    // bound record, once a block with active channels is configured.
    ASSERT_TRUE(fromChain->AddEntry(static_cast<OProcessor*>(mFrom), &OEmptyAudioBufferFunc));
    fromChain->EndCreate();
    // The copy is entered before the to processor, so within one sample the out samples are fresh
    // when the to processor reads them. Swapped, the output would lag by one sample.
    auto* const sampleChain = Keep(new OAudioChain(OHandleObject::SNewCell(), 2));
    ASSERT_TRUE(sampleChain->AddEntry(mCopy, &TCopyProcessor::Step));
    ASSERT_TRUE(sampleChain->AddEntry(static_cast<OProcessor*>(mTo), &OEmptyAudioFunc));
    sampleChain->EndCreate();
    sampleChain->Commit();
    // The copy processor is entered a second time, in a buffer chain, so that End is called per
    // chunk while Step is called per sample.
    auto* const endChain = Keep(new OAudioBufferChain(OHandleObject::SNewCell(), 1));
    ASSERT_TRUE(endChain->AddEntry(mCopy, &TCopyProcessor::End));
    endChain->EndCreate();
    // The records are kept because the chosen calc functions are later read from them; the indices
    // 0 and 1 match the order of the AddEntry calls above.
    mFromRecord = Bind(fromCell, KFromBufferProcessorName, fromChain, 0,
                       reinterpret_cast<void*>(&OEmptyAudioBufferFunc), true);
    mToRecord = Bind(toCell, KToBufferProcessorName, sampleChain, 1,
                     reinterpret_cast<void*>(&OEmptyAudioFunc), false);

    // Channel 0 is wired through Out0BufferL and In0L, channel 1 through Out0BufferR and In0R; the
    // stereo port of the pair gets no reader here.
    for (int32_t c = 0; c < 2; ++c) {
      const char* const side = c == 0 ? "L" : "R";
      // A count of one matches the single reader of this port, the copy processor, which releases
      // exactly one reference per chunk.
      test::DeliverMessage(OProcessorPostInitAudioBufferOutPort{
          .processor = fromCell,
          .offset =
              MemberOffset(KFromBufferProcessorName, (std::string("Out0Buffer") + side).c_str()),
          .count = 1,
          .isPortNew = true});
      // Set by hand, because the copy processor has no register record in which a message's offset
      // could be looked up.
      mCopy->in[c] = {&mFrom->MonoPort(c), 1};
      // Points the in-port of the to processor at the copy's out sample. The member offset is a
      // byte distance from the start of the copy processor, so the one for channel 1 is
      // sizeof(float) larger than the one for channel 0.
      test::DeliverMessage(OProcessorPostBendAudioPort{
          .referencing = toCell,
          .pointerOffset =
              MemberOffset(KToBufferProcessorName, (std::string("In0") + side).c_str()),
          .containing = copyCell,
          .memberOffset = static_cast<int32_t>(reinterpret_cast<char*>(&mCopy->out[c]) -
                                               reinterpret_cast<char*>(mCopy)),
          .isReferencingNew = true,
          .force = false});
    }

    OEngineDomain* const first = mObjects.NewDomain(true);
    OEngineDomain* const second = mObjects.NewDomain(false);
    first->Chains().Set(fromChain, nullptr, nullptr, nullptr);
    second->Chains().Set(endChain, sampleChain, nullptr, nullptr);
    // The first domain publishes the buffers that the second one reads, so it is listed first in
    // the plan.
    mEngine->DomainManager().SetCalcPlan(mObjects.NewPlan({first, second}), 1);
    mEngine->SetInputBlock(block);
    test::DeliverMessage(
        OUpdateStructureBegin{.engine = mEngine, .inputProcessor = mFrom, .outputProcessor = mTo});
  }

  // Reads the function currently stored in the record, so a test sees what a configuration has
  // just selected, and can also call it directly.
  void* FromFunction() const { return mFromRecord->Data()->function; }
  void* ToFunction() const { return mToRecord->Data()->function; }

  OEngine* mEngine = nullptr;
  test::TDomainObjects mObjects;
  // One reference per entry, released in the order of the Keep calls.
  std::vector<OHandleObject*> mObjectsToRelease;
  OFromBufferProcessor* mFrom = nullptr;
  TCopyProcessor* mCopy = nullptr;
  OToBufferProcessor* mTo = nullptr;
  OChangeAudioFuncRecord* mFromRecord = nullptr;
  OChangeAudioFuncRecord* mToRecord = nullptr;
};

// Two channels, a ramp and a sine that both overshoot -1..1, with a few special samples.
void FillInputs(THostSide& host, int32_t cycle) {
  // The cycle number shifts both signals, by one frame for the ramp and seven for the sine, so
  // output left over from the previous cycle would not match. In cycle 0 the ramp runs from -1.25
  // to about 1.24 and is below -1 for its first 30 frames.
  for (int32_t i = 0; i < KFrames; ++i) {
    host.In(0, i) = -1.25f + 2.5f * static_cast<float>(i + cycle) / KFrames;
    host.In(1, i) = 1.2f * std::sin(0.05f * static_cast<float>(i + 7 * cycle));
  }
  // Written after the loop, since they replace samples of the two signals.
  host.In(0, 7) = 1.5f;
  host.In(0, 11) = KNaN;
  host.In(1, 13) = KInfinity;
  host.In(1, 17) = -KInfinity;
  // Frame 290 lies beyond the first 256 frames, so a special value is also met in a later chunk;
  // the negated NaN has to come out as plain 0.0 too.
  host.In(1, 290) = -KNaN;
}

// Runs all formats one after the other on one engine, so changing the format of a wired pipeline
// is exercised along with the sample values.
TEST_F(BufferProcessors, TwoChannelsComeOutSampleForSampleInEachFormat) {
  BuildPipeline(OInputBlock{});
  ASSERT_FALSE(HasFailure());
  for (const int32_t format : {KHostFormatClamped, KHostFormatUnclamped, KHostFormatInterleaved}) {
    SCOPED_TRACE(format);
    OInputBlock block{};
    block.format = format;
    const int32_t stride = format == KHostFormatInterleaved ? 2 : 1;
    // The channel entries are strides: 0 leaves a channel inactive, 1 means contiguous samples and
    // 2 means every second float of the shared buffer.
    block.inputChannels[0] = block.inputChannels[1] = stride;
    block.outputChannels[0] = block.outputChannels[1] = stride;
    mEngine->SetInputBlock(block);
    EXPECT_EQ(mFrom->ActiveCount(), 2);

    THostSide host(format, KFrames);
    for (int32_t cycle = 0; cycle < 3; ++cycle) {
      FillInputs(host, cycle);
      // Only the processing runs on the audio thread; the results are compared on the test's own
      // thread after the cycle.
      test::RunOnThreadOfKind(
          KAudio, [&] { mEngine->ProcessAudio(host.inputs, host.outputs, KFrames, nullptr); });
      for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < KFrames; ++i)
          ASSERT_TRUE(SameSample(host.Out(c, i), Expected(host.In(c, i), format)))
              << "cycle " << cycle << " channel " << c << " frame " << i << ": " << host.In(c, i)
              << " became " << host.Out(c, i);
    }
    // Two results are spelled out as numbers, so that the test does not rest on Expected alone.
    EXPECT_EQ(host.Out(0, 7), format == KHostFormatUnclamped ? 1.5f : 1.0f);
    EXPECT_EQ(host.Out(1, 13), format == KHostFormatUnclamped ? KInfinity : 1.0f);
    EXPECT_EQ(mTo->Position(), KFrames) << "the last chunk ends at the buffer's end";
    EXPECT_EQ(mEngine->AudioBuffers().Allocator()->FloatPool().InUse(), 0)
        << "every published buffer went back with its readers";
  }
}

// The from processor has three ports for each of 128 pairs, left, right and stereo, which makes
// 384 members; the to processor has two, which makes 256.
TEST_F(BufferProcessors, RegisterRecordsNameEveryPortAtItsOffset) {
  const TProcessorRegisterRecord* const from = OProcessorRegister::SFind(KFromBufferProcessorName);
  const TProcessorRegisterRecord* const to = OProcessorRegister::SFind(KToBufferProcessorName);
  ASSERT_NE(from, nullptr);
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(from->calcKind, 2);
  EXPECT_EQ(to->calcKind, 3);
  EXPECT_EQ(from->defaultFunction, reinterpret_cast<void*>(&OEmptyAudioBufferFunc));
  EXPECT_EQ(to->defaultFunction, reinterpret_cast<void*>(&OEmptyAudioFunc));
  ASSERT_EQ(from->memberCount, 384);
  ASSERT_EQ(to->memberCount, 256);

  // One cell variable serves both processors, as no message is sent to either of them here.
  OHandle* cell = nullptr;
  OFromBufferProcessor* const processor = NewProcessor<OFromBufferProcessor>(&cell);
  OToBufferProcessor* const output = NewProcessor<OToBufferProcessor>(&cell);
  const auto offset = [](const void* processor, const void* member) {
    return static_cast<int32_t>(static_cast<const char*>(member) -
                                static_cast<const char*>(processor));
  };
  // Offsets are counted from the OProcessor base, so the base pointers are taken explicitly and
  // not assumed to equal the derived ones.
  const OProcessor* const base = processor;
  const OProcessor* const outputBase = output;
  // Member m belongs to pair m / 3. Pair 127 therefore starts at 381 with its left port, which is
  // mono port 2 * 127 = 254, and ends at 383 with its stereo port.
  const struct {
    int32_t member;
    const char* name;
    int32_t kind;
    int32_t second;
    int32_t offset;
  } cases[] = {
      {0, "Out0BufferL", 6, -1, offset(base, &processor->MonoPort(0))},
      {1, "Out0BufferR", 6, -1, offset(base, &processor->MonoPort(1))},
      {2, "Out0BufferS", 6, -1, offset(base, &processor->StereoPort(0))},
      {383, "Out127BufferS", 6, -1, offset(base, &processor->StereoPort(127))},
      {381, "Out127BufferL", 6, -1, offset(base, &processor->MonoPort(254))},
  };
  for (const auto& c : cases) {
    const TProcessorRegisterMember& member = from->members[c.member];
    EXPECT_STREQ(member.name, c.name);
    EXPECT_EQ(member.kind, c.kind);
    EXPECT_EQ(member.second, c.second);
    EXPECT_EQ(member.first, c.offset) << c.name;
  }
  // The to processor counts two members per pair, so the right in-port of pair 127 is member 2 *
  // 127 + 1 = 255.
  EXPECT_STREQ(to->members[255].name, "In127R");
  EXPECT_EQ(to->members[255].kind, 1);
  EXPECT_EQ(to->members[255].first, offset(outputBase, &output->InPort(255)));
  EXPECT_EQ(*output->InPort(3), 0.0f) << "an unconnected in-port reads the empty out-port";
}

// The rows build on each other: an unknown format, 7 or -1, must leave the functions of the row
// before it in place. Moving or inserting a row next to one of these changes what it has to
// expect.
TEST_F(BufferProcessors, FormatsChooseTheCalcFunctionsAndUnknownOnesKeepThem) {
  OInputBlock block{};
  block.inputChannels[0] = block.outputChannels[0] = 1;
  BuildPipeline(block);
  ASSERT_FALSE(HasFailure());
  // The typed parameter makes the compiler reject a function whose signature does not fit its
  // processor, which the cast to void* alone would let through.
  const auto from = [](TAudioBufferFunc function) { return reinterpret_cast<void*>(function); };
  const auto to = [](TAudioFunc function) { return reinterpret_cast<void*>(function); };
  // The to processor has functions of its own for one and two active channels.
  const struct {
    // The row with -1 has two active channels yet expects the write for one, because the row
    // before it had one: the channel count does not change the choice either when the format is
    // unknown.
    int32_t format;
    int32_t active;
    void* from;
    void* to;
  } cases[] = {
      {KHostFormatInterleaved, 1, from(&OFromBufferProcessor::SCopyStrided),
       to(&OToBufferProcessor::SWriteFew<KHostFormatInterleaved, 1>)},
      {7, 1, from(&OFromBufferProcessor::SCopyStrided),
       to(&OToBufferProcessor::SWriteFew<KHostFormatInterleaved, 1>)},
      {KHostFormatInterleaved, 2, from(&OFromBufferProcessor::SCopyStrided),
       to(&OToBufferProcessor::SWriteFew<KHostFormatInterleaved, 2>)},
      {KHostFormatInterleaved, 3, from(&OFromBufferProcessor::SCopyStrided),
       to(&OToBufferProcessor::SWriteClampedStrided)},
      {KHostFormatUnclamped, 1, from(&OFromBufferProcessor::SCopyContiguous),
       to(&OToBufferProcessor::SWriteFew<KHostFormatUnclamped, 1>)},
      {-1, 2, from(&OFromBufferProcessor::SCopyContiguous),
       to(&OToBufferProcessor::SWriteFew<KHostFormatUnclamped, 1>)},
      {KHostFormatUnclamped, 2, from(&OFromBufferProcessor::SCopyContiguous),
       to(&OToBufferProcessor::SWriteFew<KHostFormatUnclamped, 2>)},
      {KHostFormatUnclamped, 3, from(&OFromBufferProcessor::SCopyContiguous),
       to(&OToBufferProcessor::SWriteUnclamped)},
      {KHostFormatClamped, 1, from(&OFromBufferProcessor::SCopyContiguous),
       to(&OToBufferProcessor::SWriteFew<KHostFormatClamped, 1>)},
      {KHostFormatClamped, 2, from(&OFromBufferProcessor::SCopyContiguous),
       to(&OToBufferProcessor::SWriteFew<KHostFormatClamped, 2>)},
      {KHostFormatClamped, 3, from(&OFromBufferProcessor::SCopyContiguous),
       to(&OToBufferProcessor::SWriteClamped)},
      {KHostFormatClamped, 0, from(&OEmptyAudioBufferFunc), to(&OEmptyAudioFunc)},
      {7, 0, from(&OEmptyAudioBufferFunc), to(&OEmptyAudioFunc)},
  };
  for (const auto& c : cases) {
    block.format = c.format;
    // The first three channels are set anew in each row, so channels of the previous row do not
    // stay active. Stride 1 will do for the interleaved format too, as no audio is processed here.
    for (int32_t channel = 0; channel < 3; ++channel)
      block.inputChannels[channel] = block.outputChannels[channel] = channel < c.active ? 1 : 0;
    mEngine->SetInputBlock(block);
    EXPECT_EQ(FromFunction(), c.from) << c.format << " active " << c.active;
    EXPECT_EQ(ToFunction(), c.to) << c.format << " active " << c.active;
  }
}

// Calls the from processor's chosen function directly and inspects the published buffers. The test
// plays the readers itself, so it has to give back each reference it asked for.
TEST_F(BufferProcessors, ChannelsAloneAndInPairsFillTheBuffersTheirReadersAskFor) {
  // Readers: {mono channel, or stereo pair + 1000; count}.
  struct TReader {
    // A value from 1000 on selects a stereo port: 1002 is pair 2, which holds channels 4 and 5.
    int32_t port;
    int32_t count;
  };
  const struct {
    std::vector<int32_t> active;
    std::vector<TReader> readers;
    // Pool elements in use after one run: one for a mono buffer and two for a stereo one, no
    // matter how many readers share it. In the last row that is 2 + 1 + 1 = 4.
    int32_t elements;
  } cases[] = {
      {{1, 2}, {{1, 1}, {2, 1}}, 2},                   // odd 1 then 2: both alone, mono only
      {{1, 2}, {{1000, 1}, {1001, 2}}, 4},             // alone with stereo readers: 2-ch each
      {{4, 5}, {{1002, 1}}, 2},                        // a pair: one 2-channel buffer
      {{4, 5}, {{1002, 3}, {5, 1}}, 3},                // the pair's buffer and channel 5's own
      {{4, 5}, {}, 0},                                 // no reader: nothing allocated
      {{0, 3, 200}, {{1000, 1}, {3, 2}, {200, 1}}, 4}, // each alone
  };
  OInputBlock block{};
  BuildPipeline(block);
  ASSERT_FALSE(HasFailure());
  OAudioBufferAllocator* const allocator = mEngine->AudioBuffers().Allocator();
  // The calc function is called without going through ProcessAudio, so the test names the current
  // allocator itself.
  OAudioBufferAllocator::SSetCurrent(allocator);
  std::vector<float> samples[KHostChannels];
  float* inputs[KHostChannels] = {};
  // The value encodes its origin: 3011 can only be channel 3, frame 11. The largest value, 200063,
  // is still exact in a float.
  for (int32_t k : {0, 1, 2, 3, 4, 5, 200}) {
    samples[k].resize(64);
    for (int32_t i = 0; i < 64; ++i)
      samples[k][i] = static_cast<float>(1000 * k + i);
    inputs[k] = samples[k].data();
  }
  inputs[2] = nullptr; // an active channel the host gave no samples for reads as silence

  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.active));
    // Clears the reader counts of the previous case and those that BuildPipeline left on the first
    // two mono ports.
    for (int32_t k = 0; k < KHostChannels; ++k) {
      mFrom->MonoPort(k).connectedInPorts = 0;
      if (k < KStereoPairs)
        mFrom->StereoPort(k).connectedInPorts = 0;
    }
    block = {};
    for (int32_t k : c.active)
      block.inputChannels[k] = 1;
    mFrom->Configure(block);
    for (const TReader& reader : c.readers) {
      (reader.port >= 1000 ? mFrom->StereoPort(reader.port - 1000) : mFrom->MonoPort(reader.port))
          .connectedInPorts = reader.count;
    }
    // Copying starts at host frame 8, so frame 0 of channel 3's buffer must hold 3008. The 30
    // frames end at 38, within the 64 available.
    mFrom->SetHostBuffers(inputs, 8, false);
    reinterpret_cast<TAudioBufferFunc>(FromFunction())(static_cast<OProcessor*>(mFrom), 30);
    EXPECT_EQ(allocator->FloatPool().InUse(), c.elements);

    // Every port with readers holds a buffer with one reference per reader; channel k's samples
    // lie in the mono buffer and in channel k mod 2 of its pair's buffer, the other one zero.
    const auto source = [&](int32_t k, int32_t i) { return inputs[k] ? samples[k][8 + i] : 0.0f; };
    for (const TReader& reader : c.readers) {
      const bool stereo = reader.port >= 1000;
      const int32_t index = stereo ? reader.port - 1000 : reader.port;
      auto* const buffer = static_cast<TAudioBuffer*>(
          (stereo ? mFrom->StereoPort(index) : mFrom->MonoPort(index)).buffer);
      ASSERT_NE(buffer, nullptr) << reader.port;
      EXPECT_EQ(buffer->referenceCount, reader.count);
      EXPECT_EQ(buffer->frameCount, 30);
      ASSERT_EQ(buffer->channelCount, stereo ? 2 : 1);
      // A stereo buffer is a list of two: the buffer itself carries the even channel of the pair,
      // and next leads to the odd one.
      const TAudioBuffer* channel = buffer;
      for (int32_t k = stereo ? 2 * index : index; k <= (stereo ? 2 * index + 1 : index); ++k) {
        const bool active = std::find(c.active.begin(), c.active.end(), k) != c.active.end();
        // Looks two frames past the 30 that were copied; these have to be zero, as does the whole
        // half of a pair whose channel is inactive.
        for (int32_t i = 0; i < 32; ++i)
          ASSERT_EQ(channel->samples[i], active && i < 30 ? source(k, i) : 0.0f)
              << "channel " << k << " frame " << i;
        channel = channel->next;
      }
      // One release per reader brings the count to zero, and only then do the elements return to
      // the pool, as the check below requires.
      for (int32_t r = 0; r < reader.count; ++r)
        ReleaseAudioBuffer(buffer);
    }
    EXPECT_EQ(allocator->FloatPool().InUse(), 0);
    for (int32_t k = 0; k < KHostChannels; ++k) {
      // Ports with readers are left out: their pointers still show the buffers that were just
      // released.
      if (mFrom->MonoPort(k).connectedInPorts == 0) {
        EXPECT_EQ(mFrom->MonoPort(k).buffer, nullptr) << "a port without readers holds none";
      }
    }
  }
}

// Varies how channels lie next to each other in a host buffer: groups of six, two, three and four,
// reversed order, differing strides and a missing buffer. The result must not depend on any
// grouping, so each channel is compared with its own samples alone.
TEST_F(BufferProcessors, InterleavedChannelsAreReadAtTheirStridesWhateverTheirNeighbours) {
  // A channel: {number, stride, host buffer (-1: none), first sample in it}.
  struct TChannel {
    int32_t k;
    int32_t stride;
    int32_t buffer;
    int32_t lane;
  };
  const struct {
    std::vector<TChannel> channels;
    // Pair numbers, not channels. The 1 in the third case is the pair of channels 2 and 3, where
    // channel 3 has no host buffer and its half must be silent.
    std::vector<int32_t> stereoReaders;
  } cases[] = {
      // Six neighbours of one buffer.
      {{{0, 6, 0, 0}, {1, 6, 0, 1}, {2, 6, 0, 2}, {3, 6, 0, 3}, {4, 6, 0, 4}, {5, 6, 0, 5}}, {}},
      // A stereo pair alone in its buffer, into its mono buffers and its pair's buffer.
      {{{0, 2, 0, 0}, {1, 2, 0, 1}}, {0}},
      // Three neighbours, a channel without samples and one of stride 1.
      {{{0, 3, 0, 0}, {1, 3, 0, 1}, {2, 3, 0, 2}, {3, 3, -1, 0}, {4, 1, 1, 0}}, {1}},
      // Four neighbours, four of one stride in reverse order, and one of another stride.
      {{{2, 4, 1, 0},
        {3, 4, 1, 1},
        {4, 4, 1, 2},
        {5, 4, 1, 3},
        {7, 4, 0, 3},
        {8, 4, 0, 2},
        {9, 4, 0, 1},
        {10, 4, 0, 0},
        {11, 5, 0, 0}},
       {}},
  };
  // Counted in frames, so it is multiplied by the stride: frame 2 of a channel with stride 6 and
  // lane 3 is float 3 + (5 + 2) * 6 = 45 of its buffer.
  constexpr int32_t KOffset = 5;
  constexpr int32_t KCopied = 30;
  BuildPipeline(OInputBlock{});
  ASSERT_FALSE(HasFailure());
  OAudioBufferAllocator* const allocator = mEngine->AudioBuffers().Allocator();
  OAudioBufferAllocator::SSetCurrent(allocator);
  std::vector<float> buffers[2];
  for (int32_t b = 0; b < 2; ++b) {
    // The value names the buffer and the position in it: stride 4 and lane 2 in buffer 1 start
    // with 10000 + 2 + 5 * 4 = 10022.
    for (int32_t i = 0; i < 512; ++i)
      buffers[b].push_back(static_cast<float>(10000 * b + i));
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.channels.size()));
    OInputBlock block{};
    block.format = KHostFormatInterleaved;
    float* inputs[KHostChannels] = {};
    for (const TChannel& channel : c.channels) {
      block.inputChannels[channel.k] = channel.stride;
      // The lane is already part of the pointer, so two channels of one buffer differ only in
      // where they start.
      inputs[channel.k] =
          channel.buffer < 0 ? nullptr : buffers[channel.buffer].data() + channel.lane;
    }
    mFrom->Configure(block);
    for (int32_t k = 0; k < KHostChannels; ++k) {
      // Each active channel gets one mono reader, including the one without host samples, which
      // must still publish a silent buffer.
      mFrom->MonoPort(k).connectedInPorts = block.inputChannels[k] > 0 ? 1 : 0;
      if (k < KStereoPairs)
        mFrom->StereoPort(k).connectedInPorts = 0;
    }
    for (const int32_t pair : c.stereoReaders)
      mFrom->StereoPort(pair).connectedInPorts = 1;
    mFrom->SetHostBuffers(inputs, KOffset, false);
    reinterpret_cast<TAudioBufferFunc>(FromFunction())(static_cast<OProcessor*>(mFrom), KCopied);

    const auto expect = [&](const TAudioBuffer* buffer, const TChannel& channel) {
      // Frames 30 and 31 lie behind the copied part and must be zero, as must all frames of a
      // channel without a host buffer.
      for (int32_t i = 0; i < 32; ++i) {
        const float* const host = inputs[channel.k];
        const float sample =
            host && i < KCopied ? host[int64_t{KOffset + i} * channel.stride] : 0.0f;
        ASSERT_EQ(buffer->samples[i], sample) << "channel " << channel.k << " frame " << i;
      }
    };
    for (const TChannel& channel : c.channels) {
      auto* const mono = static_cast<TAudioBuffer*>(mFrom->MonoPort(channel.k).buffer);
      ASSERT_NE(mono, nullptr) << channel.k;
      expect(mono, channel);
      ReleaseAudioBuffer(mono);
    }
    for (const int32_t pair : c.stereoReaders) {
      auto* const stereo = static_cast<TAudioBuffer*>(mFrom->StereoPort(pair).buffer);
      ASSERT_NE(stereo, nullptr) << pair;
      for (const TChannel& channel : c.channels) {
        // Even channels are looked for in the first buffer of the pair and odd ones in the next,
        // whatever their order in the case.
        if (channel.k / 2 == pair)
          expect(channel.k % 2 == 0 ? stereo : stereo->next, channel);
      }
      ReleaseAudioBuffer(stereo);
    }
    EXPECT_EQ(allocator->FloatPool().InUse(), 0);
  }
}

// Uses the to processor alone, without record or pipeline, and calls the general clamped write
// directly.
TEST_F(BufferProcessors, ChannelsConfiguredWithinACycleAreWrittenFromTheNextSample) {
  OHandle* cell = nullptr;
  OToBufferProcessor* const to = NewProcessor<OToBufferProcessor>(&cell);
  std::vector<float> samples(8 * 4, -7.0f);
  // Channel 3 gets its host pointer although it is not active yet; the processor has to remember
  // it for the later configuration.
  float* outputs[KHostChannels] = {samples.data(), nullptr, nullptr, samples.data() + 8};
  const float source[2] = {0.25f, -0.5f};
  to->InPort(0) = &source[0];
  to->InPort(3) = &source[1];
  OInputBlock block{};
  block.outputChannels[0] = 1;
  to->Configure(block);
  // Writing begins at frame 2, so frames 0 and 1 must keep their marker in both channels.
  to->SetHostBuffers(outputs, 2, false);
  OToBufferProcessor::SWriteClamped(static_cast<OProcessor*>(to));
  // Channel 3 joins after one sample, without the host buffers being set again. It must start at
  // frame 3, the current position, and neither at frame 2 nor at the beginning.
  block.outputChannels[3] = 1;
  to->Configure(block);
  OToBufferProcessor::SWriteClamped(static_cast<OProcessor*>(to));
  EXPECT_EQ(to->Position(), 4);
  const float expected[2][4] = {{-7.0f, -7.0f, 0.25f, 0.25f}, {-7.0f, -7.0f, -7.0f, -0.5f}};
  for (int32_t c = 0; c < 2; ++c) {
    for (int32_t i = 0; i < 4; ++i)
      EXPECT_EQ(samples[static_cast<size_t>(8 * c + i)], expected[c][i]) << c << " " << i;
  }
}

// Three channels are the smallest number for which the formats use the general writes instead of
// SWriteFew.
TEST_F(BufferProcessors, MoreThanTwoChannelsComeOutSampleForSampleInEachFormat) {
  OHandle* cell = nullptr;
  OToBufferProcessor* const to = NewProcessor<OToBufferProcessor>(&cell);
  constexpr int32_t KChannels = 3;
  constexpr int32_t KSamples = 5;
  // The special values fall on different channels at the same sample, so a replaced NaN must not
  // disturb its neighbours. The -0.0 entries must keep their sign bit, since the comparison is
  // bitwise.
  const float values[KChannels][KSamples] = {{0.5f, KNaN, 1.5f, -KInfinity, -0.0f},
                                             {-KNaN, -2.0f, 0.25f, KInfinity, 1.0f},
                                             {-0.0f, 1.0f, -1.0f, KNaN, -1.25f}};
  float sources[KChannels] = {};
  // The in-ports keep pointing at these three floats; the loop below refills them before each
  // write.
  for (int32_t c = 0; c < KChannels; ++c)
    to->InPort(c) = &sources[c];
  const std::pair<int32_t, TAudioFunc> cases[] = {
      {KHostFormatClamped, &OToBufferProcessor::SWriteClamped},
      {KHostFormatUnclamped, &OToBufferProcessor::SWriteUnclamped},
      {KHostFormatInterleaved, &OToBufferProcessor::SWriteClampedStrided}};
  for (const auto& [format, write] : cases) {
    SCOPED_TRACE(format);
    const bool interleaved = format == KHostFormatInterleaved;
    std::vector<float> samples(KChannels * KSamples, -7.0f);
    float* outputs[KHostChannels] = {};
    OInputBlock block{};
    block.format = format;
    for (int32_t c = 0; c < KChannels; ++c) {
      outputs[c] = samples.data() + (interleaved ? c : c * KSamples);
      block.outputChannels[c] = interleaved ? KChannels : 1;
    }
    to->Configure(block);
    to->SetHostBuffers(outputs, 0, !interleaved);
    for (int32_t i = 0; i < KSamples; ++i) {
      for (int32_t c = 0; c < KChannels; ++c)
        sources[c] = values[c][i];
      // Each call writes one sample for each active channel and moves the position on by one.
      write(static_cast<OProcessor*>(to));
    }
    for (int32_t c = 0; c < KChannels; ++c) {
      for (int32_t i = 0; i < KSamples; ++i) {
        // Frame 1 of channel 2 is float 1 * 3 + 2 = 5 when interleaved and 2 * 5 + 1 = 11
        // otherwise.
        const float out =
            samples[static_cast<size_t>(interleaved ? i * KChannels + c : c * KSamples + i)];
        EXPECT_TRUE(SameSample(out, Expected(values[c][i], format)))
            << "channel " << c << " frame " << i << ": " << values[c][i] << " became " << out;
      }
    }
  }
}

// Here the write is taken from the bound record and not named, so the choice made by Configure and
// the samples written are tested together, also when the choice changes in mid-cycle.
TEST_F(BufferProcessors, TheWritesChosenForOneOrTwoChannelsWriteWhatTheHostGaveAndConfigured) {
  OHandle* cell = nullptr;
  OToBufferProcessor* const to = NewProcessor<OToBufferProcessor>(&cell);
  auto* const chain = Keep(new OAudioChain(OHandleObject::SNewCell(), 1));
  ASSERT_TRUE(chain->AddEntry(static_cast<OProcessor*>(to), &OEmptyAudioFunc));
  chain->EndCreate();
  // Without a bound record the test would have no place from which to read the function that
  // Configure selects.
  OChangeAudioFuncRecord* const record = Bind(cell, KToBufferProcessorName, chain, 0,
                                              reinterpret_cast<void*>(&OEmptyAudioFunc), false);
  constexpr int32_t KChannels = 3;
  constexpr int32_t KSamples = 4;
  const float values[KChannels][KSamples] = {{0.5f, KNaN, 1.5f, -KInfinity},
                                             {-2.0f, 0.25f, -KNaN, KInfinity},
                                             {1.25f, -0.0f, -1.0f, KNaN}};
  float sources[KChannels] = {};
  for (int32_t c = 0; c < KChannels; ++c)
    to->InPort(c) = &sources[c];
  // Active channels, then from the third sample on (within the cycle) the channels configured
  // anew; `missing`: a channel the host gave no buffer.
  const struct {
    int32_t format;
    std::vector<int32_t> active;
    std::vector<int32_t> later;
    // -1 matches no channel. Otherwise the channel stays configured as active but has a null host
    // pointer, and the other channels must still be written.
    int32_t missing;
  } cases[] = {
      {KHostFormatClamped, {1}, {}, -1},
      {KHostFormatInterleaved, {0, 2}, {}, -1},
      {KHostFormatUnclamped, {0, 1}, {}, 0},
      {KHostFormatClamped, {0}, {0, 2}, -1},
      {KHostFormatInterleaved, {0, 1}, {0, 1, 2}, -1},
      {KHostFormatUnclamped, {0, 1, 2}, {1}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    SCOPED_TRACE(c.missing);
    const bool interleaved = c.format == KHostFormatInterleaved;
    std::vector<float> samples(KChannels * KSamples, -7.0f);
    float* outputs[KHostChannels] = {};
    for (int32_t channel = 0; channel < KChannels; ++channel) {
      if (channel != c.missing)
        outputs[channel] = samples.data() + (interleaved ? channel : channel * KSamples);
    }
    // Starts from an empty block each time, so channels that are not listed become inactive and do
    // not carry over.
    const auto configure = [&](const std::vector<int32_t>& active) {
      OInputBlock block{};
      block.format = c.format;
      for (const int32_t channel : active)
        block.outputChannels[channel] = interleaved ? KChannels : 1;
      to->Configure(block);
    };
    configure(c.active);
    to->SetHostBuffers(outputs, 0, !interleaved);
    for (int32_t i = 0; i < KSamples; ++i) {
      // The host buffers are not set again, so writing goes on at sample 2 with the position kept.
      if (i == 2 && !c.later.empty())
        configure(c.later);
      for (int32_t channel = 0; channel < KChannels; ++channel)
        sources[channel] = values[channel][i];
      // The function is read from the record for each sample, because the configuration at sample
      // 2 can replace it: going from channels {0, 1} to {0, 1, 2} moves from the two-channel write
      // to the general one.
      reinterpret_cast<TAudioFunc>(record->Data()->function)(static_cast<OProcessor*>(to));
    }
    for (int32_t channel = 0; channel < KChannels; ++channel) {
      for (int32_t i = 0; i < KSamples; ++i) {
        // Samples 0 and 1 follow the first configuration, later ones the second, so a channel that
        // was dropped or added is checked on both sides of the change.
        const std::vector<int32_t>& active = i >= 2 && !c.later.empty() ? c.later : c.active;
        const bool written = channel != c.missing &&
                             std::find(active.begin(), active.end(), channel) != active.end();
        // Where nothing may be written the marker has to survive, which also catches a write into
        // a neighbouring channel.
        const float expected = written ? Expected(values[channel][i], c.format) : -7.0f;
        const float out = samples[static_cast<size_t>(interleaved ? i * KChannels + channel
                                                                  : channel * KSamples + i)];
        EXPECT_TRUE(SameSample(out, expected))
            << "channel " << channel << " frame " << i << ": " << out << " for " << expected;
      }
    }
  }
}

TEST_F(BufferProcessors, AnEmptyFloatPoolPublishesNothingAndSilenceStaysSilent) {
  OInputBlock block{};
  block.inputChannels[0] = block.inputChannels[1] = block.inputChannels[3] = 1;
  BuildPipeline(block);
  ASSERT_FALSE(HasFailure());
  // Replaces the pipeline's pool of 64 elements with one that has none and cannot grow, so each
  // request for a buffer fails.
  OAudioBufferAllocator* const allocator = InstallAllocator(0);
  OAudioBufferAllocator::SSetCurrent(allocator);
  std::vector<float> samples(64, 0.5f);
  float* inputs[KHostChannels] = {samples.data(), samples.data(), nullptr, samples.data()};
  mFrom->MonoPort(0).connectedInPorts = 1;
  mFrom->StereoPort(0).connectedInPorts = 2;
  mFrom->StereoPort(1).connectedInPorts = 1;
  // The ports start out pointing at the shared silent buffer. The function must replace that with
  // null and must not copy the host's 0.5 samples into it, which the loop over the silent buffer
  // verifies.
  for (int32_t port : {0, 1})
    mFrom->StereoPort(port).buffer = SilentAudioBuffer();
  mFrom->SetHostBuffers(inputs, 0, false);
  reinterpret_cast<TAudioBufferFunc>(FromFunction())(static_cast<OProcessor*>(mFrom), 64);

  EXPECT_EQ(mFrom->MonoPort(0).buffer, nullptr);
  EXPECT_EQ(mFrom->StereoPort(0).buffer, nullptr);
  EXPECT_EQ(mFrom->StereoPort(1).buffer, nullptr);
  const TAudioBuffer* const silent = SilentAudioBuffer();
  for (int32_t i = 0; i < 64; ++i)
    ASSERT_EQ(silent->samples[i], 0.0f) << i;
  const TAudioBuffer* const mix = MixAudioBuffers(nullptr, 0, 64);
  for (int32_t i = 0; i < 64; ++i)
    ASSERT_EQ(mix->samples[i], 0.0f) << "an empty mix is all zeros";
}

TEST_F(BufferProcessors, APoolRunningDryFillsTheBuffersInTheirOrderAndCopiesIntoThoseAlone) {
  OInputBlock block{};
  block.inputChannels[0] = block.inputChannels[1] = 1;
  BuildPipeline(block);
  ASSERT_FALSE(HasFailure());
  OAudioBufferAllocator* const allocator = mEngine->AudioBuffers().Allocator();
  OAudioBufferAllocator::SSetCurrent(allocator);
  OAudioTimeAllocatorBase& pool = allocator->FloatPool();
  std::vector<float> samples[2];
  float* inputs[KHostChannels] = {};
  for (int32_t k = 0; k < 2; ++k) {
    // Starting at 1000 keeps all samples different from zero, so a cleared buffer cannot pass for
    // a copied one.
    for (int32_t i = 0; i < 32; ++i)
      samples[k].push_back(static_cast<float>(1000 * (k + 1) + i));
    inputs[k] = samples[k].data();
  }
  // The pair asks for its left, its right and its stereo buffer, in that order.
  const struct {
    // Counted in single-channel elements: the left and right buffers take one each, the stereo
    // buffer two, so four are needed for all three.
    int32_t free;
    bool left, right, stereo;
  } cases[] = {{0, false, false, false},
               {1, true, false, false},
               {3, true, true, false}, // one channel short of the stereo buffer: it goes back
               {4, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    std::vector<void*> taken;
    // Drains the pool first, then frees the wanted number. The loop ends because the pool is not
    // allowed to grow.
    while (void* element = pool.AllocateWithoutPing())
      taken.push_back(element);
    for (int32_t i = 0; i < c.free; ++i) {
      pool.Free(taken.back());
      taken.pop_back();
    }
    mFrom->MonoPort(0).connectedInPorts = mFrom->MonoPort(1).connectedInPorts = 1;
    mFrom->StereoPort(0).connectedInPorts = 1;
    mFrom->SetHostBuffers(inputs, 0, false);
    reinterpret_cast<TAudioBufferFunc>(FromFunction())(static_cast<OProcessor*>(mFrom), 32);

    // With 3 free elements this gives 1 + 1 + 0 = 2: the third one, taken for the incomplete
    // stereo buffer, must be back in the pool.
    const int32_t used = c.left + c.right + 2 * c.stereo;
    EXPECT_EQ(pool.InUse(), static_cast<int32_t>(taken.size()) + used);
    const std::pair<TAudioBufferOutPort*, bool> ports[] = {{&mFrom->MonoPort(0), c.left},
                                                           {&mFrom->MonoPort(1), c.right},
                                                           {&mFrom->StereoPort(0), c.stereo}};
    for (int32_t p = 0; p < 3; ++p) {
      auto* const buffer = static_cast<TAudioBuffer*>(ports[p].first->buffer);
      ASSERT_EQ(buffer != nullptr, ports[p].second) << "port " << p;
      const TAudioBuffer* channel = buffer;
      // Port 0 is compared with channel 0, port 1 with channel 1, and port 2 with both in turn; a
      // port without a buffer skips the loop.
      for (int32_t k = p == 1 ? 1 : 0; buffer && k <= (p == 0 ? 0 : 1); ++k) {
        for (int32_t i = 0; i < 32; ++i)
          ASSERT_EQ(channel->samples[i], samples[k][i]) << "port " << p << " channel " << k;
        channel = channel->next;
      }
      ReleaseAudioBuffer(buffer);
    }
    // Returns the drained elements, so the next case starts from a full pool and the count can
    // reach zero.
    for (void* element : taken)
      pool.Free(element);
    EXPECT_EQ(pool.InUse(), 0);
  }
}

} // namespace
} // namespace kestrix
