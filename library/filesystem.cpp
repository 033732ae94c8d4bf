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

void LFileSystem::Shutdown() {}

} // namespace kestrix
