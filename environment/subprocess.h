// `TSubProcess`: one program started as our child, which the caller can watch, end and lower in
// priority. `LSubProcess` is the implementation, made by `TSubProcess::SCreate`.
//
//   TPtr<TSubProcess> helper = TSubProcess::SCreate(program, 0);
//   helper->SetArguments(arguments);
//   helper->Start(false);
//   LogF(..., "started %d", helper->GetPid());
//
// The program gets the arguments as an argument vector: no shell and no quoting, so an argument
// that holds quotes or blanks stays one argument. There are no windows, so the show mode is kept
// but changes nothing.
// The child stays ours until it is reaped: `IsRunning` reaps it once it has ended, `Terminate`
// kills and reaps it, and an object released while its child runs leaves the child running and
// hands it to a background waiter. A reaped child's id is never signalled again, so no other
// process that receives the id later can be hit.
// Lifetime: a `TForgetable` held by counted references. Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/list.h"
#include "core/ptr.h"
#include "core/string.h"
#include "environment/directory.h"

namespace kestrix {

class TSubProcess : public TForgetable {
public:
  // Replaces the arguments that follow the program.
  virtual void SetArguments(const TBaseTypeList<TString>& arguments) = 0;
  // Starts the program; a child still held is handed to the background waiter first. A failed
  // start leaves no process: `GetPid` answers 0. `waitForStart` is kept for callers: the start
  // has always finished when this returns.
  virtual void Start(bool waitForStart) = 0;
  // Kills the child when one is held and still ours, reaps it and forgets it.
  virtual void Terminate() = 0;
  // Whether the child still runs; a child that has ended is reaped here.
  virtual bool IsRunning() = 0;
  // The child's process id; 0 when none is held.
  virtual int32_t GetPid() = 0;
  // Lowers the child's priority: index 0 normal, 1 to 3 below normal, 4 idle. Logs the outcome on
  // channel "Kivo".
  virtual void SetPriority(int32_t priorityIndex) = 0;

  // A new sub-process for the program; the caller takes a counted reference.
  static TSubProcess* SCreate(const TFileDesc& executable, int32_t showMode);
};

class LSubProcess : public TSubProcess {
public:
  LSubProcess(const TFileDesc& executable, int32_t showMode);
  LSubProcess(const LSubProcess&) = delete;
  LSubProcess& operator=(const LSubProcess&) = delete;
  // Leaves a running child running; it is reaped in the background when it ends.
  ~LSubProcess() override;

  void SetArguments(const TBaseTypeList<TString>& arguments) override;
  void Start(bool waitForStart) override;
  void Terminate() override;
  bool IsRunning() override;
  int32_t GetPid() override { return mPid; }
  void SetPriority(int32_t priorityIndex) override;

  // The arguments as the program receives them (after its own path).
  const std::vector<std::string>& GetArguments() const { return mArguments; }
  // The show mode given at creation.
  int32_t GetShowMode() const { return mShowMode; }

private:
  // Hands a child still unreaped to the background waiter and forgets it.
  void ReleaseChild();

  std::string mExecutable;
  std::vector<std::string> mArguments;
  int32_t mShowMode;
  int32_t mPid = 0;
  // Whether the held child has been reaped (its id may then belong to another process).
  bool mReaped = false;
};

} // namespace kestrix
