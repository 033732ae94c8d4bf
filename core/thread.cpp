// Threads: the start with a copy of the settings, the priority and name applied on the new
// thread, and the join with its errors.
#include "core/thread.h"

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include "core/errorcommon.h"
#include "core/exception.h"
#include "core/log.h"
#include "core/options.h"

namespace kestrix {
namespace {

// What the new thread needs, copied before Start returns.
struct TRunData {
  int32_t priorityKind;
  TThreadParameter parameter;
  TThreadCallback callback;
  std::string name;
  bool named;
};

// The text of the exception being handled.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const TException& exception) {
    return exception.GetMessage().ToUtf8StdString();
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown exception";
  }
}

// An exception that leaves a thread's callback is a programming error, as one that leaves main:
// it is logged with the thread's name and stops the process, rather than ending it through
// std::terminate with nothing in the log.
[[noreturn]] void StopOnUncaughtException(const std::string& threadName) {
  const std::string text = "Uncaught exception in thread '" +
                           (threadName.empty() ? platform::GetCurrentThreadName() : threadName) +
                           "': " + CurrentExceptionText();
  ALogBase::SCurrentLog().Log("Exception", text.c_str());
  FatalError(TString::FromUtf8StdString(text));
}

void Run(const TRunData& data) {
  ApplyThreadPriority(data.priorityKind);
  if (data.named)
    platform::SetCurrentThreadName(data.name);
  try {
    data.callback(data.parameter);
  } catch (...) {
    StopOnUncaughtException(data.name);
  }
}

} // namespace

platform::PriorityOutcome ApplyThreadPriority(int32_t priorityKind) {
  switch (priorityKind) {
  case KThreadPriorityHigh:
    return platform::SetCurrentThreadPriority(platform::ThreadPriority::High);
  case KThreadPriorityAudio:
    return platform::SetCurrentThreadPriority(
        TOptionRegistry::SGetOption("Pre9.6AudioThreadPriority").found
            ? platform::ThreadPriority::TimeCritical
            : platform::ThreadPriority::Audio);
  default:
    return {};
  }
}

std::unique_ptr<TThread> TThread::SCreate() {
  return std::make_unique<TThread>();
}

void TThread::Init(int32_t priorityKind, TThreadParameter parameter, TThreadCallback callback,
                   const char* name) {
  mPriorityKind = priorityKind;
  mParameter = parameter;
  mCallback = callback;
  mName = name;
}

bool TThread::Start() {
  try {
    TRunData data{mPriorityKind, mParameter, mCallback, mName != nullptr ? mName : "",
                  mName != nullptr};
    return mThread.Start([data = std::move(data)] { Run(data); }) == 0;
  } catch (...) {
    return false;
  }
}

bool TThread::Join() {
  const int error = mThread.Join();
  if (error == 0)
    return true;
  if (error == EINVAL)
    return false;
  if (error == EDEADLK)
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  throw std::system_error(std::make_error_code(std::errc::no_such_process));
}

} // namespace kestrix
