// Transaction objects handed to callers of an application database: `ADatabaseTransaction`
// commits only when asked and rolls back when released otherwise; `ANoopDatabaseTransaction`
// stands in where there is no database and does nothing.
//
//   TPtr<IDatabaseTransaction> transaction = new ADatabaseTransaction(control);
//   ... change rows ...
//   transaction->Commit();      // released without this line: rolled back
//
// Thread-safety: the thread of the control. Counted; the last reference ends the transaction.
#pragma once

#include "core/object.h"
#include "database/databasecontrol.h"

namespace kestrix {

class IDatabaseTransaction : public TForgetable {
public:
  virtual void Commit() = 0;
};

// An exclusive transaction of a control; throws from construction when it cannot begin.
class ADatabaseTransaction : public IDatabaseTransaction {
public:
  explicit ADatabaseTransaction(TDatabaseControl* control) : mScope(control) {}
  // Commits; a second call throws misuse.
  void Commit() override { mScope.Commit(); }

private:
  TDbTransactionScope mScope;
};

class ANoopDatabaseTransaction : public IDatabaseTransaction {
public:
  void Commit() override {}
};

} // namespace kestrix
