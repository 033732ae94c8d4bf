// `TFileSystemObserver`: the base of everything that listens to library changes.
//
// The notification hub (library/filesystemnotifications.h) holds observers weakly and calls them
// synchronously, in registration order, on the thread that raised the event. Every notification
// does nothing by default; an observer overrides the ones it wants. An observer that answers true
// to `WantsLibraryFilesOnly` receives the three file notifications only for entries below the
// library roots.
//
//   class TCounter : public TFileSystemObserver {
//     void OnFileAdded(int32_t, bool) override { ++mAdded; }
//   };
//
// Thread-safety: one thread at a time, the thread that works on the library.
#pragma once

#include <cstdint>

#include "core/ptr.h"
#include "core/string.h"
#include "library/metadata.h"

namespace kestrix {

class TFileSystemObserver : public TForgetable {
public:
  // Whether only entries below the library roots interest this observer.
  virtual bool WantsLibraryFilesOnly() { return false; }
  // An entry left the library; `isFolder` when the path names a folder.
  virtual void OnFileRemoved(int32_t /*fileId*/, const TString& /*fullPath*/, bool /*isFolder*/) {}
  // An entry was added; `isRename` only for the added event of a rename.
  virtual void OnFileAdded(int32_t /*fileId*/, bool /*isRename*/) {}
  // The metadata of an entry changed by the change set.
  virtual void OnMetadataChanged(int32_t /*fileId*/, const TMetadataReadResult& /*changes*/) {}
  // Everything may have changed.
  virtual void OnLibraryChanged() {}
  // The outermost batch of changes begins.
  virtual void OnBeginUpdate() {}
  // The outermost batch of changes ends.
  virtual void OnEndUpdate() {}
  // A volume appeared.
  virtual void OnVolumeMounted(const TString& /*volumePath*/) {}
  // A volume went away.
  virtual void OnVolumeUnmounted(const TString& /*volumePath*/) {}
};

} // namespace kestrix
