// The notification hub: weak registrations, the library filter and batch nesting.
#include "library/filesystemnotifications.h"

#include <algorithm>

#include "core/assert.h"

namespace kestrix {

// Fans library events out to weakly held observers and folds nested batches into one begin and one
// end. Each event hands ForEachObserver a lambda that names the callback, so the skipping of dead
// entries and the library filter sit in one place. File events turn the filter on; refresh, batch
// and volume events turn it off and reach every live observer. The batch depth is shared too:
// AddObserver reads it to bring a late observer into the open batch.
template <class TCall>
void TFileSystemNotifications::ForEachObserver(bool libraryFilter, bool belowLibrary, TCall call) {
  // A copy: a notification may add or remove registrations, which would move the live vector.
  const std::vector<TWeakPtr<TFileSystemObserver>> observers = mObservers;
  for (const TWeakPtr<TFileSystemObserver>& entry : observers) {
    TFileSystemObserver* const observer = entry.Get();
    if (observer == nullptr) {
      continue;
    }
    // An observer is skipped only when the event is filtered, the entry lies outside the library
    // roots and the observer wants library files only. It is asked anew for each such event, so
    // its answer may change over time.
    if (libraryFilter && !belowLibrary && observer->WantsLibraryFilesOnly()) {
      continue;
    }
    call(*observer);
  }
}

void TFileSystemNotifications::AddObserver(TFileSystemObserver* observer) {
  if (observer == nullptr) {
    return;
  }
  mObservers.emplace_back(observer);
  if (mBatchDepth > 0) {
    observer->OnBeginUpdate();
  }
}

int32_t TFileSystemNotifications::RemoveObserver(TFileSystemObserver* observer) {
  // Dead entries match whatever the argument is, so passing null removes just those. With A, A, a
  // dead entry and B registered, removing A leaves 1.
  std::erase_if(mObservers, [observer](const TWeakPtr<TFileSystemObserver>& entry) {
    return entry.Get() == nullptr || entry.Get() == observer;
  });
  return static_cast<int32_t>(mObservers.size());
}

void TFileSystemNotifications::NotifyRemoved(int32_t fileId, const TString& fullPath, bool isFolder,
                                             bool belowLibrary) {
  ForEachObserver(true, belowLibrary, [&](TFileSystemObserver& observer) {
    observer.OnFileRemoved(fileId, fullPath, isFolder);
  });
}

void TFileSystemNotifications::NotifyChanged(int32_t fileId, bool isRename, bool belowLibrary) {
  ForEachObserver(true, belowLibrary,
                  [&](TFileSystemObserver& observer) { observer.OnFileAdded(fileId, isRename); });
}

void TFileSystemNotifications::NotifyMetadataChanged(int32_t fileId,
                                                     const TMetadataReadResult& changes,
                                                     bool belowLibrary) {
  // Copied once before the walk, so later observers see the same change set even if an earlier
  // callback alters the caller's object.
  const TMetadataReadResult copy(changes);
  ForEachObserver(true, belowLibrary,
                  [&](TFileSystemObserver& observer) { observer.OnMetadataChanged(fileId, copy); });
}

void TFileSystemNotifications::NotifyRefreshAll() {
  ForEachObserver(false, false, [](TFileSystemObserver& observer) { observer.OnLibraryChanged(); });
}

void TFileSystemNotifications::BeginBatch() {
  if (mBatchDepth == 0) {
    NotifyBatchState(true);
  }
  ++mBatchDepth;
}

void TFileSystemNotifications::EndBatch() {
  // Below 0, no batch would ever reach the observers again.
  KESTRIX_ASSERT(mBatchDepth > 0, "EndBatch without BeginBatch");
  if (mBatchDepth <= 0) {
    return;
  }
  --mBatchDepth;
  // With two nested batches the first end takes the depth from 2 to 1 and stays silent; the second
  // reaches 0 and notifies. The depth is already 0 by then, so an observer added from
  // `OnEndUpdate` gets no begin for a batch that is over.
  if (mBatchDepth == 0) {
    NotifyBatchState(false);
  }
}

void TFileSystemNotifications::NotifyBatchState(bool begin) {
  ForEachObserver(false, false, [begin](TFileSystemObserver& observer) {
    if (begin) {
      observer.OnBeginUpdate();
    } else {
      observer.OnEndUpdate();
    }
  });
}

void TFileSystemNotifications::VolumeMounted(const TString& volumePath) {
  ForEachObserver(false, false,
                  [&](TFileSystemObserver& observer) { observer.OnVolumeMounted(volumePath); });
}

void TFileSystemNotifications::VolumeUnmounted(const TString& volumePath) {
  ForEachObserver(false, false,
                  [&](TFileSystemObserver& observer) { observer.OnVolumeUnmounted(volumePath); });
}

} // namespace kestrix
