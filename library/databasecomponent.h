// `TNoopDatabaseComponent`: the base of every component of the library's file database. It
// answers all seven hooks of `IDatabaseComponent` with nothing, so a component overrides only the
// hooks it needs. Components are members of the file database, never allocated alone.
//
// Thread-safety: the thread of the owning database. Lifetime: that of the owning database.
#pragma once

#include "core/object.h"
#include "database/databasecontrol.h"

namespace kestrix {

class TNoopDatabaseComponent : public IDatabaseComponent, public TNonAllocatable {
public:
  void LoadState() override {}
  void LoadAndCompleteState() override {}
  void RegisterStatements() override {}
  void ResetCounters() override {}
  void CreateCounters() override {}
  void PopulateNewDatabase() override {}
  void ClearCachedState() override {}

protected:
  ~TNoopDatabaseComponent() = default;
};

} // namespace kestrix
