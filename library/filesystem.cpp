// The process-wide library file system.
#include "library/filesystem.h"

namespace kestrix {

namespace {

TPtr<TFileSystem>& Instance() {
  static TPtr<TFileSystem> instance;
  return instance;
}

} // namespace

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
