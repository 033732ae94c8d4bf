// Round trips between two processes through the shared-memory channel, each owner polling,
// against a Unix socketpair ping-pong of the same message size: 100 bytes, 20,000 bytes, 100 KB
// and 1 MB (the larger ones stream through the ring in pieces; the time should grow with the
// size, no faster). Two socketpair rows: one moves the raw bytes; the other carries what the
// channel carries, a TString encoded as UTF-8 before each write and decoded into a TString after
// each read on both sides, with the project's converters and a buffer reused for the encoding.
// Then the throughput of 20,000-byte
// messages sent one way, the receiving owner polling, against the same stream over a socketpair;
// in both the receiver confirms every 64th message and the sender waits for that before it sends
// the next 64, so that the sender never runs ahead without bound.
// An owner that has nothing to do until a message comes waits in WaitForMessage (a short watch of
// the ring, then a sleep), then polls. Every round trip runs on a quiet machine and beside a
// companion load of eight busy threads in the benchmark's process (second argument), the busy
// machine on which a waiting owner that spins without bound or yields would fall behind. The
// paired rows also run beside eight busy processes on the two processors that the benchmark and its
// children are held to (fourth argument), where every processor a waiter keeps is taken from the
// peer it waits for; where on the two the processes run is left to the scheduler, as on a user's
// machine. A row starts its load once, before its first timed round trip, and keeps it over its
// runs and repetitions.
// BM_ChannelAgainstSocketpair runs the channel's round trip and two socketpairs' in turns, the
// figure that stays meaningful where the rows apart swing with the machine's load (the busy
// socketpair's 1 MB round trip alone ranges over a factor of five from run to run), with ASCII
// text and with a million characters of mixed scripts (60% ASCII, 20% accented Latin, 20% CJK):
// one socketpair carries the TString as the channel does (encoded to UTF-8 and decoded on both
// sides), the other echoes the same UTF-8 bytes raw. Every echo, of the channel and of the
// socketpairs, is compared with what was sent; a row whose echo differs fails. There each
// child waits while the other pairs make their round trips, so the channel's child has gone to
// sleep and costs a wake in every round trip, which a stream of round trips alone does not. The
// row gives the median, the 90th and 99th percentiles and the worst round trip of each side
// (channel_*, socketpair_*, raw_socketpair_*, in microseconds) and judges by the medians:
// speed_vs_socketpair is the socketpair's median over the channel's (1 or more: the channel no
// slower at the median); the ratios of the 90th percentiles (*_p90) and of the total times, which a
// few slow round trips of one side decide (*_total), are given beside. Beside the busy processes
// the row runs 20 KB, 100 KB, 300 KB and 1 MB as well. The first round trip of each side, on peers
// that are connected and have carried nothing yet, is reported apart (*_first_us,
// speed_vs_*_first): it is what a user's first long message meets (the children's heaps grow for
// its texts, and each new page costs a fault and a first touch), and the rows of long messages
// time a fixed number of round trips after it, enough for the median and percentiles to be those
// of many. owners_apart says whether the two owners of the channel were last on different
// processors.
// BM_WakeRoundTrip measures what the channel's kind of wake costs against a byte's beside the same
// load (see there).
// Each benchmark makes one untimed exchange before it measures, so that the child's start, the
// client's connection and the first touch of a freshly forked child's memory stay out of the
// figures: a 1 MB run makes few iterations, and that first exchange (some 100 ms on a loaded
// machine) would otherwise weigh on its mean many times more than on a 100-byte run's. The paired
// rows make theirs with an empty text and time their first round trip apart.

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/startasprogram.h"
#include "bench/support/inturns.h"
#include "bench/support/samples.h"
#include "ipc/shm/format.h"
#include "ipc/shmipcchannel.h"
#include "platform/event.h"
#include "platform/ostext.h"
#include "platform/thread.h"

using namespace kestrix;

namespace {

// Counts the messages that arrived and keeps the payload of the last; remembers "bye".
struct TInbox {
  int arrived = 0;
  bool bye = false;
  TString last;
  static void SReceive(void* context, const TString& type, const TString& payload) {
    TInbox* const self = static_cast<TInbox*>(context);
    if (type == TString(u"bye")) {
      self->bye = true;
      return;
    }
    ++self->arrived;
    self->last = payload;
  }
};

constexpr int KConfirmEvery = 64;
// The longest an owner sleeps in one wait for a message.
constexpr uint32_t KWaitMs = 1000;
// The busy threads of the companion load.
constexpr int64_t KLoadThreads = 8;
// Where the companion load runs: threads of the benchmark's process on any processor, or
// processes of their own on the two processors that the benchmark and both children of the pair
// are held to (the first two it may use, so that `taskset` chooses them), so that each busy
// process competes with the channel's threads and the socketpair's peer for the same processors.
// Which of the two each process runs on is the scheduler's choice, as on a user's machine: a
// socketpair's peer follows the process that wakes it onto its processor (a socket's wake says
// that the waker goes to sleep), while the channel's echo child stays where it ran.
constexpr int64_t KLoadAnywhere = 0;
constexpr int64_t KLoadOnOwnProcessors = 1;

// The first two processors of `allowed` (all of it when it holds fewer).
uint64_t FirstTwoProcessors(uint64_t allowed) {
  const uint64_t first = allowed & (~allowed + 1);
  const uint64_t rest = allowed & ~first;
  const uint64_t two = first | (rest & (~rest + 1));
  return two != 0 ? two : allowed;
}

// Threads that keep a processor busy each until the object goes.
class TCompanionLoad {
public:
  explicit TCompanionLoad(int64_t threads) {
    for (int64_t i = 0; i < threads; ++i) {
      mThreads.emplace_back([this] {
        uint64_t x = 1;
        while (!mStop.load(std::memory_order_relaxed)) {
          x = x * 6364136223846793005ull + 1442695040888963407ull;
          benchmark::DoNotOptimize(x);
        }
      });
    }
  }
  ~TCompanionLoad() {
    mStop.store(true);
    for (std::thread& thread : mThreads) {
      thread.join();
    }
  }

private:
  std::atomic<bool> mStop{false};
  std::vector<std::thread> mThreads;
};

// Holds the calling thread (and what it starts or forks from now on) to `processors`; 0 keeps
// those it has.
void HoldTo(uint64_t processors) {
  if (processors != 0) {
    (void)platform::SetCurrentThreadAffinity(processors);
  }
}

// Busy processes, each until the object goes, on `processors` (0: those of the thread that makes
// them).
class TBusyProcesses {
public:
  TBusyProcesses(int64_t count, uint64_t processors) {
    for (int64_t i = 0; i < count; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        // The load outlives the row's sockets: a copy of their ends here would keep each peer
        // from seeing its stream end.
        close_range(3, ~0U, 0);
        HoldTo(processors);
        uint64_t x = 1;
        for (;;) {
          x = x * 6364136223846793005ull + 1442695040888963407ull;
          benchmark::DoNotOptimize(x);
        }
      }
      if (child > 0) {
        mChildren.push_back(child);
      }
    }
  }
  ~TBusyProcesses() {
    for (const pid_t child : mChildren) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  TBusyProcesses(const TBusyProcesses&) = delete;
  TBusyProcesses& operator=(const TBusyProcesses&) = delete;

private:
  std::vector<pid_t> mChildren;
};

// Holds the calling thread (and what it starts or forks from now on) to the processors of
// `placement` until the object goes: all it may use for KLoadAnywhere, the first two of them
// for KLoadOnOwnProcessors.
class TPlacement {
public:
  explicit TPlacement(int64_t placement)
      : mAllowed(platform::GetCurrentThreadAffinity()),
        mTwo(placement == KLoadAnywhere ? 0 : FirstTwoProcessors(mAllowed)) {
    HoldTo(mTwo);
  }
  ~TPlacement() { (void)platform::SetCurrentThreadAffinity(mAllowed); }
  TPlacement(const TPlacement&) = delete;
  TPlacement& operator=(const TPlacement&) = delete;

  // The processors of the busy processes (0: this thread's).
  uint64_t LoadProcessors() const { return mTwo; }

private:
  uint64_t mAllowed;
  uint64_t mTwo;
};

// The companion load of `busy` threads or processes as `placement` says.
struct TLoad {
  TLoad(int64_t busy, int64_t placement, uint64_t processors)
      : threads(placement == KLoadAnywhere ? busy : 0),
        processes(placement == KLoadAnywhere ? 0 : busy, processors) {}
  TCompanionLoad threads;
  TBusyProcesses processes;
};

// Starts the companion load of a row once for the whole row, not at each of the runs that find
// its iteration count and each repetition: a load started anew each time meets every run in its
// first moments, before the scheduler spread it, and made the busy rows swing by a factor of
// twenty. The load of the previous row stops when a row with another load starts.
void KeepLoad(int64_t busy, int64_t placement, uint64_t processors = 0) {
  static std::unique_ptr<TLoad> load;
  static int64_t loadBusy = -1;
  static int64_t loadPlacement = -1;
  if (load && busy == loadBusy && placement == loadPlacement) {
    return;
  }
  load.reset();
  load = std::make_unique<TLoad>(busy, placement, processors);
  loadBusy = busy;
  loadPlacement = placement;
}

// The processor that the thread `id` last ran on; -1 when it cannot be read.
int LastProcessorOf(pid_t id) {
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name, second, is in parentheses and may hold spaces and parentheses of its own.
  const size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) {
    return -1;
  }
  std::istringstream fields(text.substr(nameEnd + 1));
  std::string field;
  // The fields after the name start at the third; the processor is the 39th.
  for (int at = 3; at < 39 && fields >> field; ++at) {
  }
  int processor = -1;
  fields >> processor;
  return processor;
}

// Opens the channel as client once the server is there.
TPtr<TShmIPCChannelImpl> OpenClient(const TString& name) {
  for (;;) {
    TPtr<TShmIPCChannelImpl> client(CreateIPCChannel());
    try {
      client->Open(name, KIPCRoleClient);
      return client;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// The child: sends every message back as it received it.
[[noreturn]] void EchoChild(const TString& name) {
  const TPtr<TShmIPCChannelImpl> client = OpenClient(name);
  TInbox inbox;
  client->RegisterEventTypeListener(TString(u"ping"), {&inbox, &TInbox::SReceive});
  client->RegisterEventTypeListener(TString(u"bye"), {&inbox, &TInbox::SReceive});
  int answered = 0;
  while (!inbox.bye) {
    (void)client->WaitForMessage(KWaitMs);
    client->Poll();
    for (; answered < inbox.arrived; ++answered) {
      client->Send(TString(u"pong"), inbox.last);
    }
    // The echo keeps no text of its own once sent, as the socketpair's echo keeps none.
    inbox.last = TString();
  }
  _exit(0);
}

// The message of `size` ASCII characters as a TString.
TString TextOfSize(size_t size) {
  return TString::FromUtf8StdString(std::string(size, 'p'));
}

// The payloads of the paired rows: ASCII text, or text of mixed scripts.
enum TPayloadKind : int64_t { KAsciiText = 0, KMixedScripts = 1 };

// Text of `count` characters in the proportions of mixed-script prose: of every ten, six ASCII
// letters, two accented Latin letters (two UTF-8 bytes each) and two CJK ideographs (three
// bytes each), the letters varying along the text.
TString MixedScriptText(size_t count) {
  std::u16string units(count, u' ');
  for (size_t i = 0; i < count; ++i) {
    const size_t place = i % 10;
    const size_t round = i / 10;
    units[i] = place < 6   ? static_cast<char16_t>(u'a' + (round * 7 + place) % 26)
               : place < 8 ? static_cast<char16_t>(0x00E0 + (round * 3 + place) % 0x1F)
                           : static_cast<char16_t>(0x4E00 + (round * 31 + place) % 0x5000);
  }
  return TString::FromStdWString(units);
}

TString PayloadOf(size_t characters, int64_t kind) {
  return kind == KMixedScripts ? MixedScriptText(characters) : TextOfSize(characters);
}

// A child process that echoes every message of the channel it serves, and the server's side of
// the channel, which makes round trips with it and compares each echo with what it sent.
class TChannelEcho {
public:
  explicit TChannelEcho(int64_t size, int64_t kind = KAsciiText) {
    const TString payload = PayloadOf(static_cast<size_t>(size), kind);
    const TString name = TString::FromUtf8StdString("kxbench-" + std::to_string(getpid()) + "-" +
                                                    std::to_string(size));
    mChild = fork();
    if (mChild < 0) {
      throw std::runtime_error("the echo child could not be started");
    }
    if (mChild == 0) {
      EchoChild(name);
    }
    mPayload = payload;
    mServer = TPtr<TShmIPCChannelImpl>(CreateIPCChannel());
    mServer->Open(name, KIPCRoleServer);
    mServer->RegisterEventTypeListener(TString(u"pong"), {&mInbox, &TInbox::SReceive});
  }
  ~TChannelEcho() {
    mServer->Send(TString(u"bye"), TString());
    waitpid(mChild, nullptr, 0);
  }
  TChannelEcho(const TChannelEcho&) = delete;
  TChannelEcho& operator=(const TChannelEcho&) = delete;

  // One round trip; false when the echo differs from what was sent.
  bool RoundTrip() { return RoundTripOf(mPayload); }
  // A round trip of an empty text, which makes sure that the child has connected.
  bool Greet() { return RoundTripOf(TString()); }
  const TString& Payload() const { return mPayload; }
  pid_t Child() const { return mChild; }

private:
  bool RoundTripOf(const TString& payload) {
    const int expected = mInbox.arrived + 1;
    mServer->Send(TString(u"ping"), payload);
    while (mInbox.arrived < expected) {
      (void)mServer->WaitForMessage(KWaitMs);
      mServer->Poll();
    }
    const bool equal = mInbox.last == payload;
    mInbox.last = TString();
    return equal;
  }

  pid_t mChild = 0;
  TString mPayload;
  TPtr<TShmIPCChannelImpl> mServer;
  TInbox mInbox;
};

void BM_ChannelRoundTrip(benchmark::State& state) {
  bench::StartAsProgram();
  TChannelEcho echo(state.range(0));
  bool equal = echo.RoundTrip();
  KeepLoad(state.range(1), KLoadAnywhere);
  for (auto _ : state) {
    equal = echo.RoundTrip() && equal;
  }
  if (!equal) {
    state.SkipWithError("an echo differs from what was sent");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_ChannelRoundTrip)
    ->ArgsProduct({{100, 20000, 100000, 1000000}, {0, KLoadThreads}})
    ->UseRealTime();

// Reads exactly `size` bytes; false at the end of the stream.
bool ReadAll(int fd, char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t got = read(fd, bytes, size);
    if (got <= 0) {
      return false;
    }
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

void WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, bytes, size);
    if (put <= 0) {
      return;
    }
    bytes += put;
    size -= static_cast<size_t>(put);
  }
}

// A child that runs `peer` on its end of a new socketpair, and this process's end (-1 when no
// socketpair or child could be made, the benchmark skipped). When the object goes, the end closes,
// which ends the peer's stream, and the child is waited for.
class TSocketPeer {
public:
  // `size`: the bytes of each message; the row's first argument unless given.
  TSocketPeer(benchmark::State& state, void (*peer)(int fd, size_t size), size_t size = 0) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    mChild = fork();
    if (mChild < 0) {
      close(fds[0]);
      close(fds[1]);
      state.SkipWithError("fork");
      return;
    }
    if (mChild == 0) {
      close(fds[0]);
      peer(fds[1], size > 0 ? size : static_cast<size_t>(state.range(0)));
      _exit(0);
    }
    close(fds[1]);
    mFd = fds[0];
  }
  ~TSocketPeer() {
    if (mFd >= 0) {
      close(mFd);
      waitpid(mChild, nullptr, 0);
    }
  }
  TSocketPeer(const TSocketPeer&) = delete;
  TSocketPeer& operator=(const TSocketPeer&) = delete;

  int Fd() const { return mFd; }

private:
  pid_t mChild = 0;
  int mFd = -1;
};

void EchoPeer(int fd, size_t size) {
  std::vector<char> message(size);
  while (ReadAll(fd, message.data(), size)) {
    WriteAll(fd, message.data(), size);
  }
}

// Times round trips with a socket peer: one untimed, then the measured ones beside the companion
// load. `roundTrip` (fd, size) makes one.
template <class TRoundTrip>
void RunSocketRoundTrips(benchmark::State& state, void (*peer)(int fd, size_t size),
                         TRoundTrip roundTrip) {
  const size_t size = static_cast<size_t>(state.range(0));
  const TSocketPeer socket(state, peer);
  if (socket.Fd() < 0) {
    return;
  }
  roundTrip(socket.Fd(), size);
  KeepLoad(state.range(1), KLoadAnywhere);
  for (auto _ : state) {
    roundTrip(socket.Fd(), size);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void BM_SocketpairRoundTrip(benchmark::State& state) {
  bench::StartAsProgram();
  std::vector<char> message(static_cast<size_t>(state.range(0)), 'p');
  RunSocketRoundTrips(state, &EchoPeer, [&](int fd, size_t size) {
    WriteAll(fd, message.data(), size);
    ReadAll(fd, message.data(), size);
  });
}
BENCHMARK(BM_SocketpairRoundTrip)
    ->ArgsProduct({{100, 20000, 100000, 1000000}, {0, KLoadThreads}})
    ->UseRealTime();

// The UTF-8 form of the text in `bytes` (reused, with room for three bytes per unit); its length.
size_t EncodeText(const TString& text, std::vector<char>& bytes) {
  const std::u16string_view units = text.View();
  bytes.resize(std::max(bytes.size(), 3 * units.size()));
  return platform::EncodeUtf8(units.data(), units.size(), bytes.data());
}

// Decodes each message into a TString, as a listener gets it, and answers with that TString
// encoded again into a reused buffer, as the channel's echo child does.
void TextEchoPeer(int fd, size_t size) {
  std::vector<char> received(size);
  std::vector<char> encoded;
  while (ReadAll(fd, received.data(), size)) {
    const TString text = TString::FromUtf8N(received.data(), static_cast<int32_t>(size));
    WriteAll(fd, encoded.data(), EncodeText(text, encoded));
  }
}

// A round trip of a TString through a socket peer that echoes its text (TextEchoPeer): the text
// encoded into a reused buffer, written, the echo read and decoded into a TString; whether that
// equals the text sent.
bool TextRoundTrip(int fd, const TString& text, size_t size, std::vector<char>& encoded,
                   std::vector<char>& received) {
  WriteAll(fd, encoded.data(), EncodeText(text, encoded));
  received.resize(size);
  if (!ReadAll(fd, received.data(), size)) {
    return false;
  }
  return TString::FromUtf8N(received.data(), static_cast<int32_t>(size)) == text;
}

// Makes room in this process's heap for the texts of `units` units that a side's first round trip
// decodes, and gives it back: the first round trips then meet the heap as those of a program that
// ran a while do, whichever side goes first (the first to grow the heap for a text would pay for
// memory that the other then reuses). The children's first round trips grow their own heaps.
void MakeRoomForTexts(size_t units) {
  std::vector<TString> texts;
  // The channel's listener keeps its last text while the socketpair's decodes its own.
  for (int i = 0; i < 2; ++i) {
    texts.push_back(TString::Repeat(static_cast<int32_t>(units), u'x'));
  }
}

// The `share` percentile of the own side's round trips and of each peer's, and
// speed_vs_<peer>_p<share>, the peer's over the own side's (1 or more: the own side no slower).
void ReportPercentileAgainst(
    benchmark::State& state, double share, const std::string& ownName, const bench::TSamples& own,
    const std::vector<std::pair<std::string, const bench::TSamples*>>& peers) {
  const std::string suffix = "_p" + std::to_string(static_cast<int>(share * 100));
  const double ownValue = own.Percentile(share);
  state.counters[ownName + suffix + "_us"] = ownValue * 1e6;
  for (const auto& [peerName, peer] : peers) {
    const double peerValue = peer->Percentile(share);
    state.counters[peerName + suffix + "_us"] = peerValue * 1e6;
    state.counters["speed_vs_" + peerName + suffix] = ownValue > 0 ? peerValue / ownValue : 0;
  }
}

// The first round trip of the own side and of each peer, in seconds, and speed_vs_<peer>_first,
// the peer's over the own side's.
void ReportFirstAgainst(benchmark::State& state, const std::string& ownName, double own,
                        const std::vector<std::pair<std::string, double>>& peers) {
  state.counters[ownName + "_first_us"] = own * 1e6;
  for (const auto& [peerName, peer] : peers) {
    state.counters[peerName + "_first_us"] = peer * 1e6;
    state.counters["speed_vs_" + peerName + "_first"] = own > 0 ? peer / own : 0;
  }
}

// The channel's round trip and two socketpair round trips in turns, each with a child of its
// own, the order changing every iteration (of the channel and the socketpairs, and of the two
// socketpairs), so that the machine's load slows all alike. The iteration time is the channel's.
// speed_vs_socketpair is the median round trip of the socketpair that carries what the channel
// carries over the channel's median (1 or more: the channel no slower at the median): the TString
// encoded as UTF-8 into a reused buffer and written, the peer decoding it into a TString and
// writing that encoded again, the echo decoded into a TString (four conversions, like the
// channel's). speed_vs_raw_socketpair is that of a socketpair that echoes the same UTF-8 bytes and
// converts nothing. The 90th percentiles are set against each other as well (*_p90).
// The first round trip of each side, on peers that are connected and have carried nothing yet, is
// timed beside the same load and reported apart (*_first_us, speed_vs_*_first): the children's
// first messages of the row's size, which a user's first long message meets; the order of the
// sides in it changes with every run. Arguments: characters, busy load, payload kind, placement.
// Every side compares every echo with what it sent.
void BM_ChannelAgainstSocketpair(benchmark::State& state) {
  bench::StartAsProgram();
  const TPlacement placement(state.range(3));
  const TString text = PayloadOf(static_cast<size_t>(state.range(0)), state.range(2));
  const std::string bytes = text.ToUtf8StdString();
  const size_t size = bytes.size();
  // The sockets' children first, while this process has no thread of the channel that they could
  // fork in the middle of its work.
  const TSocketPeer raw(state, &EchoPeer, size);
  const TSocketPeer textPeer(state, &TextEchoPeer, size);
  if (raw.Fd() < 0 || textPeer.Fd() < 0) {
    return;
  }
  std::vector<char> echoed(size);
  // The socketpairs' buffers are reused from trip to trip, so they are made once, before.
  std::vector<char> encoded(3 * static_cast<size_t>(text.Length()));
  std::vector<char> received(size);
  bool equal = true;
  const auto rawRoundTrip = [&] {
    WriteAll(raw.Fd(), bytes.data(), size);
    equal = ReadAll(raw.Fd(), echoed.data(), size) &&
            std::memcmp(echoed.data(), bytes.data(), size) == 0 && equal;
  };
  const auto textRoundTrip = [&] {
    equal = TextRoundTrip(textPeer.Fd(), text, size, encoded, received) && equal;
  };
  {
    // The channel's child holds copies of the sockets' ends: it ends before they close.
    TChannelEcho echo(state.range(0), state.range(2));
    const auto channelRoundTrip = [&] { equal = echo.RoundTrip() && equal; };
    // One round trip of each side in this turn's order: the channel's seconds, then the
    // socketpairs' (text, raw).
    const auto roundTrips = [&](bench::TTurns& turns, bench::TTurns& socketTurns) {
      return turns.Run([&] { return bench::SecondsOf(channelRoundTrip); },
                       [&] {
                         return socketTurns.Run([&] { return bench::SecondsOf(textRoundTrip); },
                                                [&] { return bench::SecondsOf(rawRoundTrip); });
                       });
    };
    KeepLoad(state.range(1), state.range(3), placement.LoadProcessors());
    equal = echo.Greet() && equal;
    MakeRoomForTexts(static_cast<size_t>(text.Length()));
    static bench::TTurns firstTurns;
    static bench::TTurns firstSocketTurns;
    const auto [channelFirst, socketFirst] = roundTrips(firstTurns, firstSocketTurns);
    bench::TSamples channelTrips;
    bench::TSamples textTrips;
    bench::TSamples rawTrips;
    bench::TTurns turns;
    bench::TTurns socketTurns;
    for (auto _ : state) {
      const auto [channelSeconds, socketSeconds] = roundTrips(turns, socketTurns);
      channelTrips.Add(channelSeconds);
      textTrips.Add(socketSeconds.first);
      rawTrips.Add(socketSeconds.second);
      state.SetIterationTime(channelSeconds);
    }
    bench::ReportAgainst(state, "channel", channelTrips, "socketpair", textTrips);
    bench::ReportAgainst(state, "channel", channelTrips, "raw_socketpair", rawTrips);
    ReportPercentileAgainst(state, 0.9, "channel", channelTrips,
                            {{"socketpair", &textTrips}, {"raw_socketpair", &rawTrips}});
    ReportFirstAgainst(state, "channel", channelFirst,
                       {{"socketpair", socketFirst.first}, {"raw_socketpair", socketFirst.second}});
    // Whether the two owners, this thread and the echo child's, were last on different
    // processors: beside the busy processes a round trip takes some 50 us with the owners apart,
    // where each wake waits for the other processor to take it up, and under 10 us with them
    // together.
    const int childProcessor = LastProcessorOf(echo.Child());
    state.counters["owners_apart"] = childProcessor >= 0 && childProcessor != sched_getcpu();
  }
  if (!equal) {
    state.SkipWithError("an echo differs from what was sent");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * 2);
}
// Round trips of a long message are timed a fixed number of times in each run, enough for a
// median and for a 99th percentile below the worst, however slow a busy machine makes the first:
// Google Benchmark's own count, from the time of one iteration, left a row of 1 MB beside busy
// processes one round trip per run, whose figures were all that of its first.
constexpr int64_t KLongMessageTrips = 200;
BENCHMARK(BM_ChannelAgainstSocketpair)
    ->ArgsProduct({{100}, {0, KLoadThreads}, {KAsciiText}, {KLoadAnywhere}})
    ->ArgsProduct({{100}, {KLoadThreads}, {KAsciiText}, {KLoadOnOwnProcessors}})
    ->UseManualTime();
BENCHMARK(BM_ChannelAgainstSocketpair)
    ->ArgsProduct({{1000000}, {0, KLoadThreads}, {KAsciiText}, {KLoadAnywhere}})
    ->ArgsProduct(
        {{20000, 100000, 300000, 1000000}, {KLoadThreads}, {KAsciiText}, {KLoadOnOwnProcessors}})
    ->ArgsProduct({{1000000}, {0, KLoadThreads}, {KMixedScripts}, {KLoadAnywhere}})
    ->Iterations(KLongMessageTrips)
    ->UseManualTime();

// What a sleeping peer costs a round trip in wakes alone, beside the same load as the busy paired
// rows: two processes take turns, each sleeping until the other wakes it, so that a round trip is
// two wakes and nothing else. One pair wakes through the channel's kind of wake, a futex word in
// shared memory (the project's named AutoResetEvent, on which the channel's threads and
// WaitForMessage sleep); the other through a byte on a pipe, a wake that the scheduler treats as a
// hand-over (the waker is about to sleep, so the woken process may take its processor), as it
// treats a socket's. Both pairs run in turns in every iteration, each with a child of its own, and
// every process of both asks for the channel's short slice (KShmWakeSliceUs) as the channel's
// threads do. The row gives the median, the 99th percentile and the worst round trip of each
// (futex_*, pipe_*, in microseconds) and speed_vs_pipe, the pipe's median over the futex's (1 or
// more: the futex no slower at the median), with the ratio of the total times beside, and whether
// each pair's processes were last on different processors (futex_apart, pipe_apart). Every wake is
// checked: each wait ends signalled, each byte read is the one written. Argument: the busy
// processes beside (none, or eight on the two processors that the row is held to).

// The calling thread's scheduler slice set to the channel's for as long as the object lives.
class TWakeSlice {
public:
  TWakeSlice() : mOwn(platform::GetThreadSlice()) {
    (void)platform::SetCurrentThreadSlice(KShmWakeSliceUs);
  }
  ~TWakeSlice() {
    if (mOwn != 0) {
      (void)platform::SetCurrentThreadSlice(mOwn);
    }
  }
  TWakeSlice(const TWakeSlice&) = delete;
  TWakeSlice& operator=(const TWakeSlice&) = delete;

private:
  uint32_t mOwn;
};

// A child woken through a pair of named events: "ping" wakes it, and it wakes this process with
// "pong".
class TFutexEcho {
public:
  TFutexEcho()
      : mName("kxbench-" + std::to_string(getpid()) + "-wake"),
        mPing(platform::SyncKind::CreateOrTakeOver, mName + ".ping"),
        mPong(platform::SyncKind::CreateOrTakeOver, mName + ".pong") {
    if (!mPing.IsValid() || !mPong.IsValid()) {
      return;
    }
    mChild = fork();
    if (mChild == 0) {
      (void)platform::SetCurrentThreadSlice(KShmWakeSliceUs);
      while (mPing.Wait() == platform::WaitResult::Signaled) {
        mPong.Signal();
      }
      _exit(1);
    }
  }
  ~TFutexEcho() {
    if (mChild > 0) {
      kill(mChild, SIGKILL);
      waitpid(mChild, nullptr, 0);
    }
  }
  TFutexEcho(const TFutexEcho&) = delete;
  TFutexEcho& operator=(const TFutexEcho&) = delete;

  bool IsValid() const { return mChild > 0; }
  pid_t Child() const { return mChild; }
  // One round trip; false when a wait did not end signalled.
  bool RoundTrip() {
    mPing.Signal();
    return mPong.Wait() == platform::WaitResult::Signaled;
  }

private:
  std::string mName;
  platform::AutoResetEvent mPing;
  platform::AutoResetEvent mPong;
  pid_t mChild = -1;
};

// A child woken through a pipe: a byte to it wakes it, and it wakes this process by sending the
// byte back on a second pipe.
class TPipeEcho {
public:
  TPipeEcho() {
    int toChild[2];
    int toParent[2];
    if (pipe(toChild) != 0) {
      return;
    }
    if (pipe(toParent) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return;
    }
    mChild = fork();
    if (mChild == 0) {
      close(toChild[1]);
      close(toParent[0]);
      (void)platform::SetCurrentThreadSlice(KShmWakeSliceUs);
      char byte = 0;
      while (read(toChild[0], &byte, 1) == 1 && write(toParent[1], &byte, 1) == 1) {
      }
      _exit(0);
    }
    close(toChild[0]);
    close(toParent[1]);
    mTo = toChild[1];
    mFrom = toParent[0];
  }
  ~TPipeEcho() {
    close(mTo);
    close(mFrom);
    if (mChild > 0) {
      waitpid(mChild, nullptr, 0);
    }
  }
  TPipeEcho(const TPipeEcho&) = delete;
  TPipeEcho& operator=(const TPipeEcho&) = delete;

  bool IsValid() const { return mChild > 0; }
  pid_t Child() const { return mChild; }
  // One round trip; false when the byte that came back is not the one sent.
  bool RoundTrip() {
    const char sent = ++mByte;
    char echoed = 0;
    return write(mTo, &sent, 1) == 1 && read(mFrom, &echoed, 1) == 1 && echoed == sent;
  }

private:
  pid_t mChild = -1;
  int mTo = -1;
  int mFrom = -1;
  char mByte = 0;
};

void BM_WakeRoundTrip(benchmark::State& state) {
  bench::StartAsProgram();
  const TPlacement placement(KLoadOnOwnProcessors);
  TFutexEcho futexEcho;
  TPipeEcho pipeEcho;
  if (!futexEcho.IsValid() || !pipeEcho.IsValid()) {
    state.SkipWithError("the children could not be started");
    return;
  }
  const TWakeSlice slice;
  bool woken = futexEcho.RoundTrip() && pipeEcho.RoundTrip();
  KeepLoad(state.range(0), KLoadOnOwnProcessors, placement.LoadProcessors());
  bench::TSamples futexTrips;
  bench::TSamples pipeTrips;
  bench::TTurns turns;
  for (auto _ : state) {
    const auto [futexSeconds, pipeSeconds] =
        turns.Run([&] { return bench::SecondsOf([&] { woken = futexEcho.RoundTrip() && woken; }); },
                  [&] { return bench::SecondsOf([&] { woken = pipeEcho.RoundTrip() && woken; }); });
    futexTrips.Add(futexSeconds);
    pipeTrips.Add(pipeSeconds);
    state.SetIterationTime(futexSeconds);
  }
  if (!woken) {
    state.SkipWithError("a wake was lost or a byte differs");
    return;
  }
  bench::ReportAgainst(state, "futex", futexTrips, "pipe", pipeTrips);
  // Whether each pair's two processes were last on different processors: apart, a futex wake
  // waits for the other processor to take the woken process up, while a pipe's hand-over may move
  // it onto the waker's.
  const int here = sched_getcpu();
  for (const auto& [counter, child] :
       {std::pair{"futex_apart", futexEcho.Child()}, std::pair{"pipe_apart", pipeEcho.Child()}}) {
    const int processor = LastProcessorOf(child);
    state.counters[counter] = processor >= 0 && processor != here;
  }
}
BENCHMARK(BM_WakeRoundTrip)->Arg(0)->Arg(KLoadThreads)->UseManualTime();

void BM_SocketpairTextRoundTrip(benchmark::State& state) {
  bench::StartAsProgram();
  const TString payload = TextOfSize(static_cast<size_t>(state.range(0)));
  std::vector<char> encoded;
  std::vector<char> received;
  bool equal = true;
  RunSocketRoundTrips(state, &TextEchoPeer, [&](int fd, size_t size) {
    equal = TextRoundTrip(fd, payload, size, encoded, received) && equal;
  });
  if (!equal) {
    state.SkipWithError("an echo differs from what was sent");
  }
}
BENCHMARK(BM_SocketpairTextRoundTrip)
    ->ArgsProduct({{100, 20000, 100000, 1000000}, {0, KLoadThreads}})
    ->UseRealTime();

// The child: receives messages and answers every KConfirmEvery-th with "ack".
[[noreturn]] void SinkChild(const TString& name) {
  const TPtr<TShmIPCChannelImpl> client = OpenClient(name);
  TInbox inbox;
  client->RegisterEventTypeListener(TString(u"data"), {&inbox, &TInbox::SReceive});
  client->RegisterEventTypeListener(TString(u"bye"), {&inbox, &TInbox::SReceive});
  int confirmed = 0;
  while (!inbox.bye) {
    (void)client->WaitForMessage(KWaitMs);
    client->Poll();
    for (; confirmed + KConfirmEvery <= inbox.arrived; confirmed += KConfirmEvery) {
      client->Send(TString(u"ack"), TString());
    }
  }
  _exit(0);
}

void BM_ChannelOneWay(benchmark::State& state) {
  bench::StartAsProgram();
  const TString payload = TString::FromUtf8StdString(std::string(state.range(0), 'p'));
  const TString name = TString::FromUtf8StdString("kxbench-oneway-" + std::to_string(getpid()));
  const pid_t child = fork();
  if (child == 0) {
    SinkChild(name);
  }
  TPtr<TShmIPCChannelImpl> server(CreateIPCChannel());
  server->Open(name, KIPCRoleServer);
  TInbox acks;
  server->RegisterEventTypeListener(TString(u"ack"), {&acks, &TInbox::SReceive});
  const auto batch = [&] {
    for (int i = 0; i < KConfirmEvery; ++i) {
      server->Send(TString(u"data"), payload);
    }
    const int expected = acks.arrived + 1;
    while (acks.arrived < expected) {
      (void)server->WaitForMessage(KWaitMs);
      server->Poll();
    }
  };
  batch();
  for (auto _ : state) {
    batch();
  }
  server->Send(TString(u"bye"), TString());
  waitpid(child, nullptr, 0);
  state.SetBytesProcessed(state.iterations() * state.range(0) * KConfirmEvery);
}
BENCHMARK(BM_ChannelOneWay)->Arg(20000)->UseRealTime();

// Reads messages; writes one byte for every KConfirmEvery-th.
void SinkPeer(int fd, size_t size) {
  std::vector<char> message(size);
  for (int received = 1; ReadAll(fd, message.data(), size); ++received) {
    if (received % KConfirmEvery == 0) {
      WriteAll(fd, "a", 1);
    }
  }
}

void BM_SocketpairOneWay(benchmark::State& state) {
  bench::StartAsProgram();
  const size_t size = static_cast<size_t>(state.range(0));
  const TSocketPeer socket(state, &SinkPeer);
  const int fd = socket.Fd();
  if (fd < 0) {
    return;
  }
  std::vector<char> message(size, 'p');
  char ack = 0;
  const auto batch = [&] {
    for (int i = 0; i < KConfirmEvery; ++i) {
      WriteAll(fd, message.data(), size);
    }
    ReadAll(fd, &ack, 1);
  };
  batch();
  for (auto _ : state) {
    batch();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * KConfirmEvery);
}
BENCHMARK(BM_SocketpairOneWay)->Arg(20000)->UseRealTime();

} // namespace
