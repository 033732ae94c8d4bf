// The process-wide library file system.
#include "library/filesystem.h"

#include "database/databaseerror.h"

namespace kestrix {

namespace {

TPtr<TFileSystem>& Instance() {
  static TPtr<TFileSystem> instance;
  return instance;
}

} // namespace

std::vector<TString> GetFileDatabaseFileSetNames() {
  static const std::vector<TString> names = [] {
    const TString name = GetFileDatabaseFileName();
    return std::vector<TString>{name, name + "-shm", name + "-wal", name + "-journal"};
  }();
  return names;
}

TFileSystem* TFileSystem::SGet() {
  TPtr<TFileSystem>& instance = Instance();
  if (!instance) {
    instance = new LFileSystem;
  }
  return instance.Get();
}

TFileSystem* TFileSystem::SPeek() {
  return Instance().Get();
}

void TFileSystem::SSet(TFileSystem* fileSystem) {
  Instance() = fileSystem;
}

LFileSystem::LFileSystem() : mNotifications(new TFileSystemNotifications) {}

void LFileSystem::SetOsVolumeChangesNotifier(
    const TInterfaceRef<IOsVolumeChangesNotifier>& notifier) {
  mVolumeChangesNotifier = notifier;
  if (mVolumeChangesNotifier) {
    mVolumeChangesNotifier->SetObserver(
        TInterfaceRef<IOsVolumeChangesObserver>(mNotifications.Get()));
  }
}

void LFileSystem::AddObserver(TFileSystemObserver* observer) {
  mNotifications->AddObserver(observer);
}

void LFileSystem::RemoveObserver(TFileSystemObserver* observer) {
  mNotifications->RemoveObserver(observer);
}

void LFileSystem::NotifyRefreshAll() {
  mNotifications->NotifyRefreshAll();
}

void LFileSystem::BeginBatch() {
  mNotifications->BeginBatch();
}

void LFileSystem::EndBatch() {
  mNotifications->EndBatch();
}

void LFileSystem::Shutdown() {}

} // namespace kestrix
