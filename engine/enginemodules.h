// `TEngineModules`: the process-wide list of engine modules, each four functions (attach,
// register, detach, unregister) called in the order the modules were added. The engine root runs
// them around its processor register table, which the caller's step function builds, makes
// current, forgets or frees.
//
//   TEngineModules::SAdd(&Attach, &Register, &Detach, &Unregister);   // static initialisation
//   TEngineModules::SRegister(&BuildRegisterTable);                   // before the engine runs
//
// Thread-safety: any thread, before the engine runs; the module functions are called without the
// list's lock held, so they may add modules (those run from the next call on). Lifetime: process.
#pragma once

namespace kestrix {

class TEngineModules {
public:
  using TFunction = void (*)();

  // Appends a module; any of its functions may be null.
  static void SAdd(TFunction attach, TFunction registerFunction, TFunction detach,
                   TFunction unregister);
  // Every attach function, then `makeTableCurrent`.
  static void SAttach(TFunction makeTableCurrent = nullptr);
  // Sets the registering flag, calls every register function, then `buildTable`, and puts the
  // flag back as it was, also when an exception passes.
  static void SRegister(TFunction buildTable = nullptr);
  // Every detach function, then `forgetTable`.
  static void SDetach(TFunction forgetTable = nullptr);
  // Every unregister function, then `freeTable`.
  static void SUnregister(TFunction freeTable = nullptr);
  // Whether the modules are registering.
  static bool SIsRegistering();
  // The number of modules added.
  static int SCount();
};

} // namespace kestrix
