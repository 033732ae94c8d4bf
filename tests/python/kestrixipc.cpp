// The KestrixIPC module as python3.11 imports it from the extension module built from the same
// sources, talking to a C++ peer process over real shared memory.

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/childprocess.h"
#include "tests/support/sharedobjects.h"
#include "tests/support/tempfolder.h"

namespace kestrix::test {
namespace {

// Shared by every script: argv is (module folder, peer program, channel name).
constexpr const char* KPreamble = R"py(
import gc, os, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import KestrixIPC
PEER, NAME = sys.argv[2], sys.argv[3]

def shm_names():
    return [n for n in os.listdir('/dev/shm') if ('com.kestrix.' + NAME + '.') in n]

def poll_until(done, poll, seconds=10):
    end = time.monotonic() + seconds
    while not done() and time.monotonic() < end:
        poll()
        time.sleep(0.001)
    assert done(), 'timed out'

def start_peer(count):
    peer = subprocess.Popen([PEER, 'echo', NAME, str(count)], stdout=subprocess.PIPE, text=True)
    assert peer.stdout.readline().strip() == 'ready'
    return peer

def finish_peer(server, peer):
    server.Send('bye', '')
    assert peer.wait(10) == 0, 'the peer did not receive every message'
)py";

// One run of the Python program. The preamble comes before the body, so a body uses its imports,
// PEER, NAME and helpers without defining them.
struct TScenario {
  // Becomes part of the googletest name and of the channel name, so it has to be unique and made
  // of letters, digits or underscores.
  const char* name;
  const char* body;
};

// The number given to start_peer is the count of messages sent before finish_peer's 'bye': two
// 'grüß' and two 'data' make 4. The 0.3 second sleeps let echoes gather, so a listener that raises
// or unregisters itself does so with more messages waiting. With payloads of 1 MiB, the full queue
// has to show after 30 to 33 sends. A switch interval of 100 seconds rules out timed thread
// switches, so the worker can only run during `del servers` if closing a channel releases the
// interpreter lock.
const TScenario KScenarios[] = {
    {"TextTravelsBothWaysAsStr", R"py(
server = KestrixIPC.create_ipc_channel(NAME, True)
peer = start_peer(3)
got = []
server.RegisterEventTypeListener('data', lambda t, p: got.append((t, p)))
server.RegisterEventTypeListener(b'gr\xc3\xbc\xc3\x9f', lambda t, p: got.append((t, p)))
server.Send('grüß', 'Grüße, 世界 😀')
server.Send(b'data', 'café'.encode())
server.Send('data', 'lone \ud800 surrogate')
poll_until(lambda: len(got) == 3, server.Poll)
assert got == [('grüß', 'Grüße, 世界 😀'), ('data', 'café'), ('data', 'lone \ud800 surrogate')], got
assert all(type(t) is str and type(p) is str for t, p in got)
finish_peer(server, peer)
)py"},
    {"FirstCallableStaysAndACallableMayUnregisterItself", R"py(
server = KestrixIPC.create_ipc_channel(NAME, True)
peer = start_peer(4)
first, second, once = [], [], []
server.RegisterEventTypeListener('data', lambda t, p: first.append(p))
server.RegisterEventTypeListener('data', lambda t, p: second.append(p))
server.RegisterEventTypeListener('grüß', lambda t, p: (once.append(p), server.UnregisterEventTypeListener(t)))
server.UnregisterEventTypeListener('never registered')
for payload in ('1', '2'):
    server.Send('grüß', payload)
for payload in ('a', 'b'):
    server.Send('data', payload)
time.sleep(0.3)
poll_until(lambda: len(first) == 2, server.Poll)
assert (first, second, once) == (['a', 'b'], [], ['1']), (first, second, once)
finish_peer(server, peer)
)py"},
    {"RaisingOrUncallableListenerLeavesPollAndLaterMessagesFollow", R"py(
server = KestrixIPC.create_ipc_channel(NAME, True)
peer = start_peer(5)
got, errors = [], []
def raising_once(t, p):
    if not errors:
        errors.append('raised')
        raise ValueError('listener failed on ' + p)
    got.append(p)
def poll():
    try:
        server.Poll()
    except (ValueError, TypeError) as error:
        errors.append(type(error).__name__ + ': ' + str(error))
server.RegisterEventTypeListener('data', raising_once)
for payload in 'abc':
    server.Send('data', payload)
time.sleep(0.3)
poll_until(lambda: len(got) == 2, poll)
assert errors == ['raised', 'ValueError: listener failed on a'] and got == ['b', 'c'], (errors, got)
server.RegisterEventTypeListener('grüß', 42)
server.Send('grüß', 'x')
server.Send('data', 'd')
time.sleep(0.3)
poll_until(lambda: len(got) == 3, poll)
assert len(errors) == 3 and errors[2].startswith('TypeError'), errors
assert got == ['b', 'c', 'd'], got
finish_peer(server, peer)
)py"},
    {"ClientWithoutServerRaisesAndLeavesNothing", R"py(
try:
    KestrixIPC.create_ipc_channel(NAME, False)
except RuntimeError as error:
    assert str(error) == "Can't open out IPC Channel as client", error
else:
    raise AssertionError('a client opened without a server')
assert shm_names() == [], shm_names()
)py"},
    {"DeletingTheServerClosesTheChannel", R"py(
server = KestrixIPC.create_ipc_channel(NAME, True)
assert len(shm_names()) >= 2, shm_names()
del server
gc.collect()
assert shm_names() == [], shm_names()
again = KestrixIPC.create_ipc_channel(NAME, True)
peer = start_peer(0)
finish_peer(again, peer)
)py"},
    {"SendRaisesOnceTheQueueForAnAbsentPeerIsFull", R"py(
server = KestrixIPC.create_ipc_channel(NAME, True)
megabyte = 'x' * (1 << 20)
sent = 0
try:
    while sent < 1000:
        server.Send('data', megabyte)
        sent += 1
except RuntimeError as error:
    assert 'queue is full' in str(error), error
assert 30 <= sent <= 33, sent
)py"},
    {"DeletingChannelsLetsOtherPythonThreadsRun", R"py(
import threading
# Threads switch only where one lets the interpreter lock go.
sys.setswitchinterval(100)
servers = [KestrixIPC.create_ipc_channel(NAME + '-' + str(i), True) for i in range(50)]
inside, ran, stop = [False], [], [False]
def other():
    while not stop[0]:
        if inside[0]:
            ran.append(1)
        time.sleep(0.0002)
worker = threading.Thread(target=other)
worker.start()
time.sleep(0.05)
inside[0] = True
start = time.monotonic()
del servers
elapsed = time.monotonic() - start
inside[0] = False
stop[0] = True
worker.join()
assert ran, 'no other thread ran while the channels closed'
assert elapsed < 5, elapsed
)py"},
    {"ChannelLessObjectAndBadArgumentsRaise", R"py(
empty = KestrixIPC.IPCChannel()
for call in (lambda: empty.Send('a', 'b'), lambda: empty.RegisterEventTypeListener('a', print),
             lambda: empty.UnregisterEventTypeListener('a'), empty.Poll):
    try:
        call()
    except RuntimeError:
        pass
    else:
        raise AssertionError('a method worked without a channel')
server = KestrixIPC.create_ipc_channel(NAME, True)
for call, kind in ((lambda: server.Send(1, 'x'), TypeError), (lambda: server.Send('a\0b', 'x'), ValueError),
                   (lambda: KestrixIPC.create_ipc_channel(3, True), TypeError),
                   (lambda: server.RegisterEventTypeListener(None, print), TypeError)):
    try:
        call()
    except kind:
        pass
    else:
        raise AssertionError('bad arguments were taken')
)py"},
};

// Carries no state of its own: each scenario gets a new interpreter process, script folder and
// channel name, so a failed one leaves nothing in memory for the next.
class KestrixIpc : public testing::TestWithParam<TScenario> {};

TEST_P(KestrixIpc, Python311TalksToACppPeer) {
  // Has to stay in scope until the interpreter has ended, since the script is read from it.
  TempFolder folder;
  const std::string script = folder / "scenario.py";
  // The closing print is reached only when no assertion or other exception ended the script
  // earlier, which makes "ok" the sign that the whole body ran.
  ASSERT_TRUE(WriteFile(script, std::string(KPreamble) + GetParam().body + "print('ok')\n"));
  // The tag and the unique part keep runs at the same time from opening each other's channels, and
  // let the check at the end look for this scenario's objects alone in the shared /dev/shm.
  const std::string name =
      std::string(KESTRIX_TEST_SHM_TAG) + "-" + UniqueName("py." + std::string(GetParam().name));
  std::string output;
  // The order of the last three arguments is what the preamble reads as sys.argv[1] to
  // sys.argv[3]; the script itself is sys.argv[0]. With -I Python ignores PYTHON* variables and
  // the user's site folder and leaves the script's folder off sys.path, so the module can only
  // come from the folder the preamble inserts.
  const int status = RunProgram(
      {"/usr/bin/python3.11", "-I", script, KESTRIX_IPC_MODULE_DIR, HelperPath("ipc_peer"), name},
      &output);
  EXPECT_EQ(status, 0) << output;
  // An exact match: any further text in the captured output fails the scenario even when the exit
  // status is 0.
  EXPECT_EQ(output, "ok\n");
  // Channels the script left open were closed when the interpreter ended.
  std::string listing;
  // Stops here on failure, because an empty listing would let the search below pass without having
  // looked at anything.
  ASSERT_EQ(RunProgram({"/bin/ls", "/dev/shm"}, &listing), 0);
  // Unlike shm_names() in the preamble, this search has no dot after the name, so it also finds
  // channels whose names add a suffix, such as the fifty from "-0" to "-49".
  EXPECT_EQ(listing.find("com.kestrix." + name), std::string::npos) << listing;
}

// Without the name function googletest would number the scenarios from 0, and adding one in the
// middle would shift the names of those after it.
INSTANTIATE_TEST_SUITE_P(Scenarios, KestrixIpc, testing::ValuesIn(KScenarios),
                         [](const testing::TestParamInfo<TScenario>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace kestrix::test
