// LSubProcess: children through posix_spawn with an argument vector, watched and reaped through
// waitpid, priorities as nice values.
#include "environment/subprocess.h"

#include <cerrno>

#include "core/log.h"
#include "platform/process.h"
#include "platform/subprocess.h"

namespace kestrix {
namespace {

// The nice value of each priority index: normal, three times below normal, idle.
constexpr int kNiceOfPriority[] = {0, 10, 10, 10, 19};
constexpr int32_t kPriorityCount = sizeof(kNiceOfPriority) / sizeof(kNiceOfPriority[0]);

} // namespace

TSubProcess* TSubProcess::SCreate(const TFileDesc& executable, int32_t showMode) {
  return new LSubProcess(executable, showMode);
}

LSubProcess::LSubProcess(const TFileDesc& executable, int32_t showMode)
    : mExecutable(OsPathFromText(executable.GetFullPath())), mShowMode(showMode) {}

LSubProcess::~LSubProcess() {
  ReleaseChild();
}

void LSubProcess::ReleaseChild() {
  if (mPid != 0 && !mReaped) {
    platform::ReapChildInBackground(mPid);
  }
  mPid = 0;
  mReaped = false;
}

void LSubProcess::SetArguments(const TBaseTypeList<TString>& arguments) {
  mArguments.clear();
  for (const TBaseTypeListNode<TString>* argument : arguments) {
    mArguments.push_back(OsPathFromText(argument->Value()));
  }
}

void LSubProcess::Start(bool) {
  ReleaseChild();
  int32_t pid = 0;
  if (platform::SpawnChild(mExecutable, mArguments, false, &pid) == 0) {
    mPid = pid;
  }
}

void LSubProcess::Terminate() {
  if (mPid != 0 && !mReaped && platform::KillChild(mPid) == 0) {
    int status = 0;
    // The killed child's status is of no interest; a wait that fails has no child left to reap.
    static_cast<void>(platform::WaitForChild(mPid, &status));
    mReaped = true;
  }
  // A child that refused the signal (it changed its user) is still reaped once it ends.
  ReleaseChild();
}

bool LSubProcess::IsRunning() {
  if (mPid == 0 || mReaped) {
    return false;
  }
  bool ended = false;
  int status = 0;
  if (platform::PollChild(mPid, &ended, &status) != 0) {
    // Not our child any more (reaped elsewhere): its id must not be used again.
    mReaped = true;
    return false;
  }
  mReaped = ended;
  return !ended;
}

void LSubProcess::SetPriority(int32_t priorityIndex) {
  int error = ESRCH;
  if (priorityIndex < 0 || priorityIndex >= kPriorityCount) {
    error = EINVAL;
  } else if (mPid != 0 && !mReaped) {
    error = platform::SetProcessNice(mPid, kNiceOfPriority[priorityIndex]);
  }
  if (error == 0) {
    TLogBase::LogF(ALogBase::SCurrentLog(), "Kivo", "Set process priority %d for pid %d",
                   priorityIndex, mPid);
    return;
  }
  TLogBase::LogF(ALogBase::SCurrentLog(), "Kivo",
                 "Failed to set process priority %d for pid %d (errno: %d)", priorityIndex, mPid,
                 error);
}

} // namespace kestrix
