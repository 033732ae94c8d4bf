// `TExternalSubProcess`: starts one helper executable with an argument list, after ending every
// abandoned copy of that executable. A copy is abandoned (orphaned) when its parent has gone; only
// copies of our own user that run the very file (links resolved) are ended, so a program that
// merely shares the file name, or another user's process, is never hit.
//
//   TPtr<TExternalSubProcess> process(new TExternalSubProcess(executable, arguments));
//   process->Start();                       // logs on channel "ExternalSubProcess"
//   int32_t pid = process->GetPid();
//
// The child gets the arguments as its argument vector, each exactly as given. It runs on
// independently of this object: releasing the object neither ends nor waits for it, but the
// child is still reaped when it ends (by a wait for its own id), so no zombie stays.
// Lifetime: a `TForgetable` held by counted references. Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "environment/directory.h"
#include "environment/subprocess.h"

namespace kestrix {

class TExternalSubProcess : public TForgetable {
public:
  TExternalSubProcess(const TFileDesc& executable, const TBaseTypeList<TString>& arguments);
  TExternalSubProcess(const TExternalSubProcess&) = delete;
  TExternalSubProcess& operator=(const TExternalSubProcess&) = delete;

  // Ends the orphaned copies, then starts the executable when it exists as a file; otherwise
  // logs "binary not found:" and keeps the previous sub-process.
  void Start();
  // The id of the started child; 0 without one.
  int32_t GetPid();
  // Forwards to the sub-process's `SetPriority`; nothing without one.
  void SetPriority(int32_t priority);
  // Logs and ends (SIGKILL) each orphaned copy of the executable, pausing 1 ms after each.
  void KillRunningInstances();
  // The orphaned copies of the executable: processes of our own user running the file at its
  // full path (links resolved), whose parent has gone; in ascending process id.
  std::vector<int32_t> GetRunningPids();

  const TFileDesc& GetExecutable() const { return mExecutable; }

private:
  TFileDesc mExecutable;
  TBaseTypeList<TString> mArguments;
  TPtr<TSubProcess> mProcess;
};

} // namespace kestrix
