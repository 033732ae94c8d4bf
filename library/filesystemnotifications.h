// `TFileSystemNotifications`: the notification hub of the library file system.
//
// It keeps the registered `TFileSystemObserver`s weakly (an observer that goes away simply stops
// receiving calls) and fans every library event out to them in registration order. Each event
// walks a copy of the registrations taken when it starts, so an observer may add or remove
// observers, itself included, from inside a notification. Only the outermost batch reaches the
// observers; an observer added inside a batch gets its own `OnBeginUpdate` at once. As an
// `IOsVolumeChangesObserver` it also relays volumes that appear and disappear.
//
//   TPtr<TFileSystemNotifications> hub = new TFileSystemNotifications;
//   hub->AddObserver(observer);
//   hub->NotifyChanged(fileId, false, true);
//
// Thread-safety: none; every call, the volume events included, comes from one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ptr.h"
#include "core/string.h"
#include "library/filesystemobserver.h"
#include "library/metadata.h"
#include "services/interfaceref.h"

namespace kestrix {

// Receives the operating system's volume changes.
class IOsVolumeChangesObserver {
public:
  virtual void VolumeMounted(const TString& volumePath) = 0;
  virtual void VolumeUnmounted(const TString& volumePath) = 0;

protected:
  ~IOsVolumeChangesObserver() = default;
};

// The operating system's source of volume changes (outside this library): it reports to the
// observer it is given.
class IOsVolumeChangesNotifier {
public:
  virtual void SetObserver(const TInterfaceRef<IOsVolumeChangesObserver>& observer) = 0;

protected:
  ~IOsVolumeChangesNotifier() = default;
};

class TFileSystemNotifications : public TForgetable, public IOsVolumeChangesObserver {
public:
  TFileSystemNotifications() = default;

  // Registers the observer (again when already registered: it then receives every event twice);
  // inside a batch it receives `OnBeginUpdate` at once.
  void AddObserver(TFileSystemObserver* observer);
  // Removes every registration of the observer and every registration whose observer is gone;
  // returns the number of registrations left.
  int32_t RemoveObserver(TFileSystemObserver* observer);

  // `OnFileRemoved` to the observers that pass the library filter.
  void NotifyRemoved(int32_t fileId, const TString& fullPath, bool isFolder, bool belowLibrary);
  // `OnFileAdded` to the observers that pass the library filter.
  void NotifyChanged(int32_t fileId, bool isRename, bool belowLibrary);
  // `OnMetadataChanged` to the observers that pass the library filter.
  void NotifyMetadataChanged(int32_t fileId, const TMetadataReadResult& changes, bool belowLibrary);
  // `OnLibraryChanged` to every observer.
  void NotifyRefreshAll();

  // The outermost begin sends `OnBeginUpdate` to every observer.
  void BeginBatch();
  // The end of the outermost batch sends `OnEndUpdate` to every observer. An end without a begin
  // is a programming error: it is reported and leaves the depth at 0.
  void EndBatch();
  // `OnBeginUpdate` or `OnEndUpdate` to every observer; the depth stays.
  void NotifyBatchState(bool begin);
  // The current batch depth.
  int32_t GetBatchDepth() const { return mBatchDepth; }

  void VolumeMounted(const TString& volumePath) override;
  void VolumeUnmounted(const TString& volumePath) override;

private:
  // Calls the notification on every registered observer still alive, walking a copy of the
  // registrations; with `libraryFilter`, only on those that pass the library filter.
  template <class TCall> void ForEachObserver(bool libraryFilter, bool belowLibrary, TCall call);

  std::vector<TWeakPtr<TFileSystemObserver>> mObservers;
  int32_t mBatchDepth = 0;
};

} // namespace kestrix
