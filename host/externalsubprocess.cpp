// The external sub-process: orphaned copies ended first, then one start, each step logged on
// channel "ExternalSubProcess".

#include "host/externalsubprocess.h"

#include "core/log.h"
#include "core/processes.h"
#include "core/systeminfo.h"

namespace kestrix {

namespace {

// Starts a helper executable and passes on calls to the sub-process that Start creates. Start
// first ends the orphaned copies, then checks the file, and only then replaces mProcess, which the
// id and priority methods read. Until a start gets that far, those two have no process to ask and
// fall back to 0 or to doing nothing.
void LogLine(const TString& message) {
  ALogBase::SCurrentLog().Log(TString(u"ExternalSubProcess"), message);
}

} // namespace

TExternalSubProcess::TExternalSubProcess(const TFileDesc& executable,
                                         const TBaseTypeList<TString>& arguments)
    : mExecutable(executable), mArguments(arguments) {}

void TExternalSubProcess::Start() {
  KillRunningInstances();
  LogLine(TString(u"Going to start:") + mExecutable.GetDisplayName());
  bool isFolder = false;
  // EntryExists is evaluated first, so isFolder is read only for an entry that exists.
  if (!mExecutable.Folder().EntryExists(mExecutable.GetName(), &isFolder) || isFolder) {
    LogLine(TString(u"binary not found:") + mExecutable.GetFullPath());
    return;
  }
  mProcess = TSubProcess::SCreate(mExecutable, 0);
  if (!mArguments.IsEmpty()) {
    mProcess->SetArguments(mArguments);
  }
  mProcess->Start(false);
  LogLine(TString(u"Started with pid: ") + TString::SFromInt(GetPid()));
}

int32_t TExternalSubProcess::GetPid() {
  return mProcess ? mProcess->GetPid() : 0;
}

void TExternalSubProcess::SetPriority(int32_t priority) {
  if (mProcess) {
    mProcess->SetPriority(priority);
  }
}

void TExternalSubProcess::KillRunningInstances() {
  const TString path = mExecutable.GetFullPath();
  // The ids are collected once, before the first copy is ended, so a copy orphaned during the loop
  // is left alone.
  for (const int32_t pid : GetRunningPids()) {
    LogLine(TString(u"Detected running instance of:") + mExecutable.GetDisplayName() +
            TString(u". Going to kill pid:") + TString::SFromInt(pid));
    TerminateProcessById(pid, path);
    Sleep(1);
  }
}

std::vector<int32_t> TExternalSubProcess::GetRunningPids() {
  return FindOwnOrphanedProcessesByExePath(mExecutable.GetFullPath());
}

} // namespace kestrix
