// The `KestrixIPC` module (see kestrixipc.h). The Boost.Python headers come first: they include
// Python.h, which sets feature macros that the system headers read.
#include <boost/python.hpp>

#include "python/kestrixipc.h"

#include <set>
#include <utility>
#include <vector>

#include "ipc/shmipcchannel.h"
#include "python/pythonmodule.h"

namespace kestrix {

namespace bp = boost::python;

namespace {

// A text for the channel. TString ends at a null character, so one inside is refused rather than
// sent cut short.
TString ChannelText(const bp::object& value, const char* what) {
  const std::string bytes = TextFromPython(value, what);
  if (bytes.find('\0') != std::string::npos) {
    PyErr_Format(PyExc_ValueError, "%s contains a null character", what);
    bp::throw_error_already_set();
  }
  return TString::FromUtf8StdString(bytes);
}

// The wrappers that hold a channel; read and changed only with the interpreter lock held.
std::set<NAppToolsCpp::IPCChannelWrapper*>& LiveWrappers() {
  static std::set<NAppToolsCpp::IPCChannelWrapper*> wrappers;
  return wrappers;
}

// Releases the channels with the interpreter lock let go while their threads stop, so that other
// Python threads run meanwhile. The channels never call Python while they close.
void ReleaseChannels(std::vector<TPtr<TIPCChannel>> channels) {
  if (!PyGILState_Check()) {
    channels.clear();
    return;
  }
  PyThreadState* const state = PyEval_SaveThread();
  channels.clear();
  PyEval_RestoreThread(state);
}

} // namespace

namespace NAppToolsCpp {

IPCChannelWrapper::IPCChannelWrapper(TPtr<TIPCChannel> channel) : mChannel(std::move(channel)) {
  LiveWrappers().insert(this);
}

IPCChannelWrapper::~IPCChannelWrapper() {
  LiveWrappers().erase(this);
  // The channel goes first: its threads stop before the callables are let go.
  std::vector<TPtr<TIPCChannel>> channel;
  channel.push_back(std::move(mChannel));
  ReleaseChannels(std::move(channel));
  mListeners.clear();
}

void IPCChannelWrapper::CloseRemaining() {
  std::vector<TPtr<TIPCChannel>> channels;
  for (IPCChannelWrapper* const wrapper : LiveWrappers()) {
    channels.push_back(std::move(wrapper->mChannel));
  }
  LiveWrappers().clear();
  ReleaseChannels(std::move(channels));
}

TPtr<TIPCChannel> IPCChannelWrapper::Channel() const {
  if (!mChannel) {
    PyErr_SetString(PyExc_RuntimeError, "IPCChannel has no channel: use create_ipc_channel");
    bp::throw_error_already_set();
  }
  return mChannel;
}

void IPCChannelWrapper::Send(const bp::object& eventType, const bp::object& payload) {
  const TPtr<TIPCChannel> channel = Channel();
  channel->Send(ChannelText(eventType, "the event type"), ChannelText(payload, "the payload"));
}

void IPCChannelWrapper::RegisterEventTypeListener(const bp::object& eventType,
                                                  const bp::object& callable) {
  const TPtr<TIPCChannel> channel = Channel();
  const TString type = ChannelText(eventType, "the event type");
  const auto [entry, inserted] = mListeners.try_emplace(
      type, TRegistration{callable, TIPCEventListener{this, &IPCChannelWrapper::SOnEvent}});
  channel->RegisterEventTypeListener(type, entry->second.listener);
}

void IPCChannelWrapper::UnregisterEventTypeListener(const bp::object& eventType) {
  const TPtr<TIPCChannel> channel = Channel();
  const auto entry = mListeners.find(ChannelText(eventType, "the event type"));
  if (entry == mListeners.end()) {
    return;
  }
  channel->UnregisterEventTypeListener(entry->first, entry->second.listener);
  // Letting the callable go may run Python code; the map is settled before.
  const bp::object callable = std::move(entry->second.callable);
  mListeners.erase(entry);
}

void IPCChannelWrapper::Poll() {
  Channel()->Poll();
}

void IPCChannelWrapper::SOnEvent(void* context, const TString& eventType, const TString& payload) {
  IPCChannelWrapper* const self = static_cast<IPCChannelWrapper*>(context);
  const auto entry = self->mListeners.find(eventType);
  if (entry == self->mListeners.end()) {
    return;
  }
  // The call holds its own reference: the callable may unregister itself.
  const bp::object callable = entry->second.callable;
  callable(TextToPython(eventType.ToUtf8StdString()), TextToPython(payload.ToUtf8StdString()));
}

IPCChannelWrapper* CreateIpcChannel(const bp::object& name, bool server) {
  TPtr<TIPCChannel> channel(CreateIPCChannel());
  channel->Open(ChannelText(name, "the channel name"), server ? KIPCRoleServer : KIPCRoleClient);
  return new IPCChannelWrapper(std::move(channel));
}

} // namespace NAppToolsCpp

void InitKestrixIpcModule() {
  using NAppToolsCpp::IPCChannelWrapper;
  const bp::docstring_options noDocstrings(false, false, false);
  bp::class_<IPCChannelWrapper, boost::noncopyable>("IPCChannel")
      .def("Send", &IPCChannelWrapper::Send)
      .def("RegisterEventTypeListener", &IPCChannelWrapper::RegisterEventTypeListener)
      .def("UnregisterEventTypeListener", &IPCChannelWrapper::UnregisterEventTypeListener)
      .def("Poll", &IPCChannelWrapper::Poll);
  bp::def("create_ipc_channel", &NAppToolsCpp::CreateIpcChannel,
          bp::return_value_policy<bp::manage_new_object>());
  // A script that ends with channels open: they close before the interpreter goes, so that
  // their threads stop and their names leave /dev/shm.
  bp::import("atexit").attr("register")(bp::make_function(&IPCChannelWrapper::CloseRemaining));
}

void RegisterKestrixIpcModule() {
  if (!AddModuleToInterpreter("KestrixIPC", &PyInit_KestrixIPC)) {
    bp::throw_error_already_set();
  }
  bp::handle<> module(PyImport_ImportModule("KestrixIPC"));
}

} // namespace kestrix

BOOST_PYTHON_MODULE(KestrixIPC) {
  kestrix::InitKestrixIpcModule();
}
