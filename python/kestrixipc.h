// The Python module `KestrixIPC`: inter-process channels over shared memory for Python code, the
// class "IPCChannel" and the function "create_ipc_channel". Channels still open when the
// interpreter ends are closed then.
//
//   import KestrixIPC
//   channel = KestrixIPC.create_ipc_channel('updates', True)     # server; False: client
//   channel.RegisterEventTypeListener('progress', lambda type, payload: print(payload))
//   channel.Send('start', '{}')
//   channel.Poll()                                               # callables run here
//
// Thread-safety: on the Python thread that calls, with the interpreter lock held; the channel's
// own threads never call Python. Types, errors and registration: python/design.md.
#pragma once

#include <boost/python/object.hpp>

#include <map>
#include <string>

#include "core/ptr.h"
#include "core/string.h"
#include "ipc/ipcchannel.h"

namespace kestrix::NAppToolsCpp {

// One Python-side channel: its callables per event type and a counted reference to the channel.
// Deleted with its Python object; the channel goes with it, closed with the interpreter lock let
// go (closing waits for the channel's threads, at most a fraction of a second).
class IPCChannelWrapper {
public:
  // A wrapper without channel.
  IPCChannelWrapper() = default;
  explicit IPCChannelWrapper(TPtr<TIPCChannel> channel);
  virtual ~IPCChannelWrapper();
  IPCChannelWrapper(const IPCChannelWrapper&) = delete;
  IPCChannelWrapper& operator=(const IPCChannelWrapper&) = delete;

  void Send(const boost::python::object& eventType, const boost::python::object& payload);
  // Hands messages of the event type to the callable; a type registered before keeps its callable.
  void RegisterEventTypeListener(const boost::python::object& eventType,
                                 const boost::python::object& callable);
  // Stops handing the event type to its callable; nothing for a type not registered.
  void UnregisterEventTypeListener(const boost::python::object& eventType);
  // Dispatches every message received so far to the callables, oldest first.
  void Poll();

  // The channel's listener: calls the callable registered for the event type, if any.
  static void SOnEvent(void* context, const TString& eventType, const TString& payload);
  // Closes the channel of every wrapper still alive (the module runs it when the interpreter
  // ends); their Python objects stay, without channel.
  static void CloseRemaining();

private:
  struct TRegistration {
    boost::python::object callable;
    TIPCEventListener listener;
  };

  // The channel; raises RuntimeError (thrown as error_already_set) when there is none.
  TPtr<TIPCChannel> Channel() const;

  std::map<TString, TRegistration> mListeners;
  TPtr<TIPCChannel> mChannel;
};

// A new wrapper of a shared-memory channel opened under the name as server or client. Throws
// std::runtime_error ("Can't open out IPC Channel as server"/"... as client") when it cannot be
// opened; nothing of the channel stays then.
IPCChannelWrapper* CreateIpcChannel(const boost::python::object& name, bool server);

} // namespace kestrix::NAppToolsCpp

namespace kestrix {

// Defines the module's class and function in the current Boost.Python scope.
void InitKestrixIpcModule();

// Makes the module, enters it in `sys.modules` and imports it; a failure throws
// boost::python::error_already_set with the Python error pending. The interpreter must run.
void RegisterKestrixIpcModule();

} // namespace kestrix

// The initialisation function of `KestrixIPC`, exported by the program and the extension module.
extern "C" PyObject* PyInit_KestrixIPC();
