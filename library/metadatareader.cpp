// The metadata reader registry: one ordered map from path kind to reader.
#include "library/metadatareader.h"

#include <map>

#include "library/folderinfo.h"

namespace kestrix {

namespace {

class TMetadataReaderRegistry final : public TForgetable, public IMetadataReaderRegistry {
public:
  TMetadataReader* FindReader(int32_t kind) override {
    const auto found = mReaders.find(kind);
    return found == mReaders.end() ? nullptr : found->second.Get();
  }

  int32_t GetReaderVersion(int32_t kind) override {
    TMetadataReader* const reader = FindReader(kind);
    return reader == nullptr ? 0 : reader->GetVersion();
  }

  void Register(TMetadataReader* reader, int32_t kind) { mReaders[kind] = reader; }

  void Clear() {
    // Released one by one, so a reader's destructor never sees the map half torn down.
    std::map<int32_t, TPtr<TMetadataReader>> readers;
    readers.swap(mReaders);
  }

private:
  std::map<int32_t, TPtr<TMetadataReader>> mReaders;
};

TMetadataReaderRegistry& Registry() {
  static const TPtr<TMetadataReaderRegistry> registry = new TMetadataReaderRegistry;
  return *registry;
}

} // namespace

IMetadataReaderRegistry& SGetMetadataReaderRegistry() {
  return Registry();
}

void SGetMetadataReaderRegistryInterface(TInterfaceRef<IMetadataReaderRegistry>& registry) {
  registry = TInterfaceRef<IMetadataReaderRegistry>(&Registry());
}

void RegisterMetadataReader(TMetadataReader* reader, int32_t kind) {
  Registry().Register(reader, kind);
}

TMetadataReader* FindMetadataReader(int32_t kind) {
  return Registry().FindReader(kind);
}

int32_t GetMetadataReaderVersion(int32_t kind) {
  return Registry().GetReaderVersion(kind);
}

void ClearMetadataReaderRegistry() {
  Registry().Clear();
}

void ReadMetadataForPath(TMetadataReadResult& result, const TFileDesc& path) {
  const int32_t kind = path.IsFolderForm() ? GetFolderKind(path) : path.GetFileType();
  // Held while it reads, so a reader that changes the registry stays alive until it returns.
  const TPtr<TMetadataReader> reader = FindMetadataReader(kind);
  if (!reader) {
    result.Clear();
    return;
  }
  reader->Read(result, path);
}

} // namespace kestrix
