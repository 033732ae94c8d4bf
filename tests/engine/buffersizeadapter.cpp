// The buffer-size adapter driven with a recording chunk function: direct, sub-block and FIFO
// runs, the FIFO latency, size mismatches, when the FIFOs are allocated; and the chunking of
// buffers the engine calculates itself, also against a Python model of the rule.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/processing/buffersize.h"
#include "engine/processing/buffersizeadapter.h"
#include "tests/support/allocationcount.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// The tests call the adapter with a recorder as the chunk function's context, so each calculated
// chunk becomes one entry that can be compared with an expected list. Most of them choose the
// channels first, then the host size, and then pass a buffer to Process; a buffer of the announced
// size is calculated, one of another size is not. Which pointers the recorder receives shows
// whether a chunk ran on the host's buffers or on the FIFOs. The last tests need no adapter: they
// collect the chunk lengths of single buffers and compare them with fixed lists and with the
// output of a script.
struct TCall {
  bool own;
  int32_t offset;
  int32_t length;
  bool operator==(const TCall&) const = default;
};

// Records every call; with `copy` set it copies each used input channel to the output channel
// of the same number (the FIFO channels are contiguous blocks).
struct TRecorder {
  std::vector<TCall> calls;
  bool copy = false;
  int32_t channels = 0;
  // Overwritten by each call, so it holds the pointer of the latest chunk.
  float* firstInputChannel = nullptr;

  // Static, so that it can be passed as a plain function pointer; the recorder itself travels
  // through the context argument.
  static void Chunk(void* context, OHostChannels inputs, OHostChannels outputs, bool own,
                    int32_t offset, int32_t length, const OHostTimeRecord*) {
    auto* self = static_cast<TRecorder*>(context);
    self->calls.push_back({own, offset, length});
    self->firstInputChannel = inputs[0];
    if (!self->copy)
      return;
    for (int32_t c = 0; c < self->channels; ++c) {
      for (int32_t i = 0; i < length; ++i)
        outputs[c][offset + i] = inputs[c][offset + i];
    }
  }
};

// Gives each channel the same setting as input and output. A setting of 0 switches the channel
// off; in format 2 the setting is also the distance between two samples of the channel. Channels
// beyond the list stay 0 through the value initialization.
OInputBlock Block(int32_t format, std::vector<int32_t> configurations) {
  OInputBlock block{};
  block.format = format;
  for (size_t c = 0; c < configurations.size(); ++c) {
    block.inputChannels[c] = configurations[c];
    block.outputChannels[c] = configurations[c];
  }
  return block;
}

// Uses a fresh adapter, so the FIFOs hold nothing from earlier buffers. With 441 frames just one
// block of 256 fills up and 185 samples stay behind, hence a single call. Inputs and outputs are
// the same buffers, so the run is in place.
std::vector<TCall> FirstBufferCalls(int32_t hostSize) {
  OBufferSizeAdapter adapter(true);
  adapter.SetInputBlock(Block(0, {1, 1}));
  EXPECT_EQ(adapter.SetHostSize(hostSize), BufferSizeBlockOf(hostSize));
  std::vector<float> left(hostSize), right(hostSize);
  float* channels[KHostChannels] = {left.data(), right.data()};
  TRecorder recorder;
  EXPECT_TRUE(adapter.Process(channels, channels, hostSize, nullptr, &TRecorder::Chunk, &recorder));
  return recorder.calls;
}

TEST(BufferSizeAdapter, EachHostSizeRunsTheChunksOfItsMode) {
  struct TCase {
    int32_t size;
    int32_t mode;
    int32_t block;
    int32_t latency;
    std::vector<TCall> calls;
  };
  // In mode 1 the block is the largest power of two that divides the host size, up to 2048: 5120
  // is 5 times 1024, while 4096 is cut into two blocks of 2048. 441 is odd, so it goes through
  // FIFOs with blocks of 256.
  const std::vector<TCase> cases = {
      {512, 0, 512, 0, {{false, 0, 512}}},
      {384, 1, 128, 0, {{false, 0, 128}, {false, 128, 128}, {false, 256, 128}}},
      {4096, 1, 2048, 0, {{false, 0, 2048}, {false, 2048, 2048}}},
      {5120,
       1,
       1024,
       0,
       {{false, 0, 1024},
        {false, 1024, 1024},
        {false, 2048, 1024},
        {false, 3072, 1024},
        {false, 4096, 1024}}},
      {6144, 1, 2048, 0, {{false, 0, 2048}, {false, 2048, 2048}, {false, 4096, 2048}}},
      {441, 2, 256, 255, {{true, 0, 256}}},
  };
  for (const TCase& c : cases) {
    OBufferSizeAdapter adapter(true);
    adapter.SetHostSize(c.size);
    EXPECT_EQ(adapter.Mode(), c.mode) << c.size;
    EXPECT_EQ(adapter.BlockSize(), c.block) << c.size;
    EXPECT_EQ(adapter.Latency(), c.latency) << c.size;
    EXPECT_EQ(FirstBufferCalls(c.size), c.calls) << c.size;
  }

  // Without adaptation Process returns false and leaves the calculation to its caller. The
  // recorder is not called, so null channels are enough here.
  OBufferSizeAdapter off(false);
  float* none[KHostChannels] = {};
  TRecorder recorder;
  EXPECT_FALSE(off.Process(none, none, 256, nullptr, &TRecorder::Chunk, &recorder));
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_EQ(off.HostSize(), OBufferSizeAdapter::KNoHostSize);
}

TEST(BufferSizeAdapter, HostSizesAreSupportedAsTheAdaptationAllows) {
  OBufferSizeAdapter on(true);
  OBufferSizeAdapter off(false);
  // Neither setting covers the other: 441 is supported only without adaptation, 2048 only with it.
  for (const auto& [size, withAdaptation, without] :
       std::vector<std::tuple<int32_t, bool, bool>>{{0, false, false},
                                                    {64, true, true},
                                                    {441, false, true},
                                                    {1024, true, true},
                                                    {2048, true, false},
                                                    {2049, false, false}}) {
    EXPECT_EQ(on.IsHostSizeSupported(size), withAdaptation) << size;
    EXPECT_EQ(off.IsHostSizeSupported(size), without) << size;
  }
}

// At 441 frames the FIFOs calculate blocks of 256: the host hears 255 samples of silence, then
// its input again, 255 samples late, contiguous and interleaved alike.
TEST(BufferSizeAdapter, AtHostSize441TheOutputIsTheInputDelayedBy255Samples) {
  constexpr int32_t n = 441;
  constexpr int32_t buffers = 7;
  for (const int32_t format : {0, 2}) {
    const int32_t stride = format == 2 ? 2 : 1;
    OBufferSizeAdapter adapter(true);
    adapter.SetInputBlock(Block(format, {stride, stride}));
    adapter.SetHostSize(n);
    TRecorder recorder;
    recorder.copy = true;
    recorder.channels = 2;
    std::vector<float> heard[2];
    // Each output buffer starts filled with 9, a value the delayed ramp does not have in the first
    // buffer, so samples left unwritten there cannot pass for silence.
    for (int32_t b = 0; b < buffers; ++b) {
      // Channel 0 a rising ramp from 1, channel 1 the same negated.
      std::vector<float> in(2 * n), out(2 * n, 9.0f);
      float* inputs[KHostChannels] = {};
      float* outputs[KHostChannels] = {};
      for (int32_t c = 0; c < 2; ++c) {
        // Interleaved channels start one sample apart in the shared array; contiguous ones start a
        // whole buffer apart.
        inputs[c] = format == 2 ? in.data() + c : in.data() + c * n;
        outputs[c] = format == 2 ? out.data() + c : out.data() + c * n;
        for (int32_t i = 0; i < n; ++i)
          inputs[c][i * stride] = static_cast<float>((b * n + i + 1) * (c == 0 ? 1 : -1));
      }
      ASSERT_TRUE(adapter.Process(inputs, outputs, n, nullptr, &TRecorder::Chunk, &recorder));
      for (int32_t c = 0; c < 2; ++c) {
        for (int32_t i = 0; i < n; ++i)
          heard[c].push_back(outputs[c][i * stride]);
      }
    }
    for (int32_t c = 0; c < 2; ++c) {
      for (int32_t t = 0; t < buffers * n; ++t) {
        // The first input sample, 1, is due at t = 255, where t - 254 is 1. The values stay below
        // 3088, which a float holds exactly, so the comparison needs no tolerance.
        const float expected = t < 255 ? 0.0f : static_cast<float>((t - 254) * (c == 0 ? 1 : -1));
        ASSERT_EQ(heard[c][t], expected) << "format " << format << ", channel " << c << ", " << t;
      }
    }
    // Seven buffers bring 3087 samples, which is 12 full blocks of 256; the remaining 15 wait in
    // the FIFO.
    EXPECT_EQ(recorder.calls.size(), static_cast<size_t>((buffers * n) / 256));
  }
}

TEST(BufferSizeAdapter, ABufferOfAnotherSizeIsZeroedCountedAndNotCalculated) {
  OBufferSizeAdapter adapter(true);
  adapter.SetInputBlock(Block(0, {1, 0, 1}));
  adapter.SetHostSize(256);
  std::vector<float> a(300, 5.0f), b(300, 5.0f), off(300, 5.0f);
  float* outputs[KHostChannels] = {a.data(), off.data(), b.data()};
  TRecorder recorder;
  // The result is true although nothing is calculated: the adapter has dealt with the buffer by
  // silencing it.
  EXPECT_TRUE(adapter.Process(outputs, outputs, 300, nullptr, &TRecorder::Chunk, &recorder));
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_EQ(a, std::vector<float>(300, 0.0f));
  EXPECT_EQ(b, std::vector<float>(300, 0.0f));
  EXPECT_EQ(off, std::vector<float>(300, 5.0f)) << "a channel that is off is left alone";
  // Starting at -1 proves that both counters are really written.
  int32_t mismatches = -1, seen = -1;
  adapter.TakeCounters(&mismatches, &seen);
  EXPECT_EQ(mismatches, 1);
  EXPECT_EQ(seen, 1);

  EXPECT_TRUE(adapter.Process(outputs, outputs, 256, nullptr, &TRecorder::Chunk, &recorder));
  EXPECT_EQ(recorder.calls.size(), 1u);
  // Taking the counters also resets them: only the second buffer is counted now, and the earlier
  // mismatch is gone.
  adapter.TakeCounters(&mismatches, &seen);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(seen, 1);

  adapter.SetHostSize(-4);
  EXPECT_TRUE(adapter.Process(outputs, outputs, -4, nullptr, &TRecorder::Chunk, &recorder))
      << "a size below 1 moves nothing";
  EXPECT_EQ(recorder.calls.size(), 1u);
}

TEST(BufferSizeAdapter, InterleavedOutputsAreClearedEveryStrideSamples) {
  OInputBlock block = Block(2, {3, 0, 3});
  std::vector<float> frames(3 * 8, 1.0f);
  float* outputs[KHostChannels] = {frames.data(), frames.data() + 1, frames.data() + 2};
  // Clears four frames from frame 2 on. With a stride of 3 these are samples 6, 9, 12 and 15 of
  // channel 0 and the samples two places after them for channel 2.
  ClearHostOutputs(block, outputs, 2, 4);
  for (int32_t frame = 0; frame < 8; ++frame) {
    const float cleared = frame >= 2 && frame < 6 ? 0.0f : 1.0f;
    EXPECT_EQ(frames[frame * 3], cleared) << frame;
    EXPECT_EQ(frames[frame * 3 + 1], 1.0f) << frame;
    EXPECT_EQ(frames[frame * 3 + 2], cleared) << frame;
  }
  // Channel 0 is still switched on, so only the format keeps it from being written.
  block.format = 7;
  std::vector<float> untouched(8, 1.0f);
  float* unknown[KHostChannels] = {untouched.data()};
  ClearHostOutputs(block, unknown, 0, 8);
  EXPECT_EQ(untouched, std::vector<float>(8, 1.0f)) << "an unknown layout is not written";
}

// The FIFOs are allocated when the host size, the mode or the set of used channels changes, and
// never by a buffer.
TEST(BufferSizeAdapter, TheFifosAreAllocatedOnlyWhenTheSizeModeOrChannelsChange) {
  if (!test::CanCountAllocations())
    GTEST_SKIP() << "allocations can be counted only in a sanitizer build";
  OBufferSizeAdapter adapter(true);
  adapter.SetInputBlock(Block(0, {1, 1}));
  std::vector<float> samples(2 * 1024);
  float* channels[KHostChannels] = {samples.data(), samples.data() + 1024};
  TRecorder recorder;
  // Reserved up front so that the recorder's own push_back adds no allocation to the count; eight
  // buffers of 441 give 13 calls.
  recorder.calls.reserve(64);
  // Counts the allocations of the calling thread only while the step runs.
  const auto allocations = [](auto&& step) {
    const int64_t before = test::ThreadAllocationCount();
    step();
    return test::ThreadAllocationCount() - before;
  };
  EXPECT_GT(allocations([&] { adapter.SetHostSize(441); }), 0);
  EXPECT_EQ(allocations([&] {
              for (int32_t i = 0; i < 8; ++i)
                (void)adapter.Process(channels, channels, 441, nullptr, &TRecorder::Chunk,
                                      &recorder);
            }),
            0);
  EXPECT_NE(recorder.firstInputChannel, channels[0]) << "the blocks come from the FIFOs";
  EXPECT_EQ(allocations([&] { adapter.SetHostSize(400); }), 0) << "same mode and block";
  // The latency changes without new FIFOs. It is the block less the greatest common divisor of
  // host size and block: 256 - 16 for 400, and 256 - 1 for 441.
  EXPECT_EQ(adapter.Latency(), 240);
  const OInputBlock strided = Block(2, {2, 2});
  EXPECT_EQ(allocations([&] { adapter.SetInputBlock(strided); }), 0)
      << "the same channels with other strides";
  const OInputBlock three = Block(0, {1, 1, 1});
  EXPECT_GT(allocations([&] { adapter.SetInputBlock(three); }), 0);
  EXPECT_EQ(allocations([&] { adapter.SetHostSize(512); }), 0) << "mode 0 frees the FIFOs";
  recorder.calls.clear();
  ASSERT_TRUE(adapter.Process(channels, channels, 512, nullptr, &TRecorder::Chunk, &recorder));
  // In mode 0 the chunk function gets the host's own pointer again.
  EXPECT_EQ(recorder.firstInputChannel, channels[0]);
}

// Returns the chunk lengths in order and checks that each chunk starts where the one before ended,
// so there are no gaps or overlaps. The optional result receives the end of the last chunk.
std::vector<int32_t> Chunks(int32_t n, int32_t m, int32_t* offsetsAddUpTo = nullptr) {
  std::vector<int32_t> lengths;
  int32_t next = 0;
  ForEachChunk(SplitIntoChunks(n, m), [&](int32_t offset, int32_t length) {
    EXPECT_EQ(offset, next);
    next = offset + length;
    lengths.push_back(length);
  });
  if (offsetsAddUpTo)
    *offsetsAddUpTo = next;
  return lengths;
}

TEST(SplitIntoChunks, BuffersAreCutIntoNearEqualChunksOfWholeUnitsButTheLast) {
  EXPECT_EQ(Chunks(1000, 256), (std::vector<int32_t>{248, 248, 252, 252}));
  // 1001 frames need 4 chunks and 251 units of four, the last unit incomplete. Each chunk gets 62
  // units and the last three one more: 248, 252, 252 and 252, less the 3 missing frames, which
  // leaves 249.
  EXPECT_EQ(Chunks(1001, 256), (std::vector<int32_t>{248, 252, 252, 249}));
  // An empty buffer still gives one chunk, of length 0; a negative size is treated the same way.
  EXPECT_EQ(Chunks(0, 256), (std::vector<int32_t>{0}));
  EXPECT_EQ(Chunks(1030, 256), (std::vector<int32_t>{204, 204, 208, 208, 206}));
  EXPECT_EQ(Chunks(3, 256), (std::vector<int32_t>{3}));
  EXPECT_EQ(Chunks(10, 2), (std::vector<int32_t>{4, 4, 2})) << "a limit below 4 counts as 4";
  EXPECT_EQ(Chunks(-5, 256), (std::vector<int32_t>{0}));
}

TEST(SplitIntoChunks, RandomBuffersMatchTheModel) {
  // The fixed seed makes a failing case repeatable. The ranges include empty buffers and limits
  // below 4.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int32_t> frames(0, 20000);
  std::uniform_int_distribution<int32_t> limits(1, 2100);
  std::vector<std::pair<int32_t, int32_t>> cases;
  for (int32_t i = 0; i < 3000; ++i)
    cases.emplace_back(frames(random), limits(random));
  test::TempFolder folder;
  {
    // The inner scope closes the stream, so the file is complete before the script reads it.
    std::ofstream input(folder / "cases.txt");
    for (const auto& [n, m] : cases)
      input << n << ' ' << m << '\n';
  }
  std::string output;
  ASSERT_EQ(test::RunProgram({"/usr/bin/python3.11",
                              KESTRIX_SOURCE_DIR "/tests/engine/reference/chunks.py",
                              folder / "cases.txt"},
                             &output),
            0)
      << output;
  std::istringstream lines(output);
  // The script's lines are matched to the cases by position, one line per case, so the order of
  // the file must be kept.
  for (const auto& [n, m] : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "the model stopped early";
    int32_t end = 0;
    const std::vector<int32_t> lengths = Chunks(n, m, &end);
    std::ostringstream ours;
    for (size_t i = 0; i < lengths.size(); ++i)
      ours << (i ? " " : "") << lengths[i];
    ASSERT_EQ(ours.str(), line) << "n " << n << ", m " << m;
    EXPECT_EQ(end, n);
    for (size_t i = 0; i < lengths.size(); ++i) {
      // These rules are checked apart from the model, so a mistake shared by both would still
      // show.
      ASSERT_TRUE(i + 1 == lengths.size() || lengths[i] % 4 == 0) << "n " << n << ", m " << m;
      ASSERT_LE(lengths[i], std::max(m, 4)) << "n " << n << ", m " << m;
    }
  }
}

} // namespace
} // namespace kestrix
