// The engine module list.
#include "engine/enginemodules.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace kestrix {
namespace {

struct TModule {
  TEngineModules::TFunction attach;
  TEngineModules::TFunction registerFunction;
  TEngineModules::TFunction detach;
  TEngineModules::TFunction unregister;
};

struct TModuleList {
  std::mutex lock;
  std::vector<TModule> modules;
  // Atomic, so SIsRegistering can read it without taking the lock.
  std::atomic<bool> registering{false};
};

// The list is built on first use, so SAdd works from another file's static initialiser whatever
// order those run in.
TModuleList& List() {
  static TModuleList list;
  return list;
}

// Calls one function of every module, in the order they were added.
void CallEach(TEngineModules::TFunction TModule::*function) {
  std::vector<TModule> modules;
  {
    TModuleList& list = List();
    const std::lock_guard guard(list.lock);
    // The copy lets the calls below run unlocked: a module function that calls SAdd neither
    // deadlocks on the non-recursive mutex nor invalidates the loop. If the first of two modules
    // adds a third, this pass still calls two.
    modules = list.modules;
  }
  for (const TModule& module : modules) {
    if (module.*function)
      (module.*function)();
  }
}

void CallIfSet(TEngineModules::TFunction function) {
  if (function)
    function();
}

// Puts the registering flag back as it was when the scope ends.
class TRegisteringScope {
public:
  // The exchange sets the flag and fetches its old value in one step. In a nested SRegister the
  // inner scope saves true and puts true back; the outer one saved false and clears the flag.
  TRegisteringScope() : mPrevious(List().registering.exchange(true)) {}
  ~TRegisteringScope() { List().registering.store(mPrevious); }
  TRegisteringScope(const TRegisteringScope&) = delete;
  TRegisteringScope& operator=(const TRegisteringScope&) = delete;

private:
  bool mPrevious;
};

} // namespace

void TEngineModules::SAdd(TFunction attach, TFunction registerFunction, TFunction detach,
                          TFunction unregister) {
  TModuleList& list = List();
  const std::lock_guard guard(list.lock);
  list.modules.push_back({attach, registerFunction, detach, unregister});
}

void TEngineModules::SAttach(TFunction makeTableCurrent) {
  CallEach(&TModule::attach);
  CallIfSet(makeTableCurrent);
}

void TEngineModules::SRegister(TFunction buildTable) {
  // Lives until the function returns, so buildTable also runs with the flag set.
  const TRegisteringScope scope;
  CallEach(&TModule::registerFunction);
  CallIfSet(buildTable);
}

void TEngineModules::SDetach(TFunction forgetTable) {
  CallEach(&TModule::detach);
  CallIfSet(forgetTable);
}

void TEngineModules::SUnregister(TFunction freeTable) {
  CallEach(&TModule::unregister);
  CallIfSet(freeTable);
}

bool TEngineModules::SIsRegistering() {
  return List().registering.load();
}

int TEngineModules::SCount() {
  TModuleList& list = List();
  const std::lock_guard guard(list.lock);
  return static_cast<int>(list.modules.size());
}

} // namespace kestrix
