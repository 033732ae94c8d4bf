// `TFileDbMaskScope`: keeps the file database's two file-type masks (the current mask and the
// browser default mask, read by the SQL mask functions) for the length of a label query. It saves
// both on construction, optionally stores the query's set as the current mask, and puts both back
// when it ends, also when a statement inside it throws.
//
//   TFileDbMaskScope masks(*db, KPresetFileTypes);
//   TScopedDbStatement query(db->FindStatement(KSomeLabelQuery));
//   return SQueryToFileDataVector(*query);
//
// Thread-safety: the thread of the database. Lifetime: a local variable, shorter than the database.
#pragma once

#include "environment/filetype.h"
#include "library/filedatabase.h"

namespace kestrix {

class TFileDbMaskScope {
public:
  // Saves both masks and leaves them as they are.
  explicit TFileDbMaskScope(TFileDatabase& db)
      : mDb(db), mCurrentMask(db.GetCurrentMask()),
        mBrowserDefaultMask(db.GetBrowserDefaultMask()) {}
  // Saves both masks and makes `currentMask` the current one.
  TFileDbMaskScope(TFileDatabase& db, TFileTypeSet currentMask) : TFileDbMaskScope(db) {
    db.GetCurrentMask() = currentMask;
  }
  ~TFileDbMaskScope() {
    mDb.GetCurrentMask() = mCurrentMask;
    mDb.GetBrowserDefaultMask() = mBrowserDefaultMask;
  }
  TFileDbMaskScope(const TFileDbMaskScope&) = delete;
  TFileDbMaskScope& operator=(const TFileDbMaskScope&) = delete;

private:
  TFileDatabase& mDb;
  const TFileTypeSet mCurrentMask;
  const TFileTypeSet mBrowserDefaultMask;
};

} // namespace kestrix
