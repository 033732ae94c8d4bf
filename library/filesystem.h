// The library file system: the process-wide object through which the framework reaches the
// content library index.
//
// `TFileSystem` is the abstract class, `LFileSystem` its one implementation. The first
// `TFileSystem::SGet` creates an `LFileSystem` and keeps it in a process-wide counted reference
// until the static destructors release it; the framework shut-down calls `LFileSystem::Shutdown`
// on it.
//
//   if (auto* fileSystem = dynamic_cast<LFileSystem*>(TFileSystem::SGet())) {
//     fileSystem->Shutdown();
//   }
//
// Thread-safety: none; the file system is used from one thread at a time.
#pragma once

#include <vector>

#include "core/ptr.h"
#include "core/string.h"
#include "library/filesystemnotifications.h"
#include "services/interfaceref.h"

namespace kestrix {

// The file database's file set: "files.db", then its companions "-shm", "-wal" and "-journal".
std::vector<TString> GetFileDatabaseFileSetNames();

class TFileSystem : public TForgetable {
public:
  // The process-wide instance, created (an `LFileSystem`) on the first call; never null. The
  // caller takes no reference.
  static TFileSystem* SGet();
  // The stored instance, or null; creates nothing.
  static TFileSystem* SPeek();
  // Replaces the stored instance (null allowed): the new one is referenced before the old one is
  // released.
  static void SSet(TFileSystem* fileSystem);

  // Stores the operating system's source of volume changes and hands it the notification hub.
  virtual void
  SetOsVolumeChangesNotifier(const TInterfaceRef<IOsVolumeChangesNotifier>& notifier) = 0;
  // Registers an observer of library changes (held weakly).
  virtual void AddObserver(TFileSystemObserver* observer) = 0;
  // Removes every registration of the observer.
  virtual void RemoveObserver(TFileSystemObserver* observer) = 0;
  // Tells every observer that everything may have changed.
  virtual void NotifyRefreshAll() = 0;
};

class LFileSystem : public TFileSystem {
public:
  LFileSystem();

  void SetOsVolumeChangesNotifier(const TInterfaceRef<IOsVolumeChangesNotifier>& notifier) override;
  void AddObserver(TFileSystemObserver* observer) override;
  void RemoveObserver(TFileSystemObserver* observer) override;
  void NotifyRefreshAll() override;

  // The batch bracket of the notification hub: only the outermost pair reaches the observers.
  void BeginBatch();
  void EndBatch();

  // The close-time work: stops the statistics trigger and, with a database attached, runs its
  // clean-up and analysis. May throw `TException`.
  void Shutdown();

private:
  // Released in reverse order: the volume source before the hub it reports to.
  TPtr<TFileSystemNotifications> mNotifications;
  TInterfaceRef<IOsVolumeChangesNotifier> mVolumeChangesNotifier;
};

} // namespace kestrix
