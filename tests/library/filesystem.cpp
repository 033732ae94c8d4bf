// The process-wide library file system.
#include "library/filesystem.h"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(TFileSystem, FirstGetCreatesTheInstanceLaterGetsReturnIt) {
  EXPECT_EQ(TFileSystem::SPeek(), nullptr);
  TFileSystem* const fileSystem = TFileSystem::SGet();
  ASSERT_NE(fileSystem, nullptr);
  EXPECT_EQ(TFileSystem::SGet(), fileSystem);
  EXPECT_EQ(TFileSystem::SPeek(), fileSystem);
  EXPECT_EQ(fileSystem->ReferenceCount(), 1);
  EXPECT_NE(dynamic_cast<LFileSystem*>(fileSystem), nullptr);
}

TEST(TFileSystem, SetReplacesTheInstance) {
  TPtr<TFileSystem> replacement = new LFileSystem;
  TFileSystem::SSet(replacement.Get());
  EXPECT_EQ(TFileSystem::SGet(), replacement.Get());
  EXPECT_EQ(replacement->ReferenceCount(), 2);
  TFileSystem::SSet(nullptr);
  EXPECT_EQ(TFileSystem::SPeek(), nullptr);
  EXPECT_EQ(replacement->ReferenceCount(), 1);
}

TEST(LFileSystem, ShutdownWithoutADatabaseDoesNothing) {
  auto* fileSystem = dynamic_cast<LFileSystem*>(TFileSystem::SGet());
  ASSERT_NE(fileSystem, nullptr);
  EXPECT_NO_THROW(fileSystem->Shutdown());
  EXPECT_NO_THROW(fileSystem->Shutdown());
  EXPECT_EQ(TFileSystem::SGet(), fileSystem);
}

class TCountingObserver final : public TFileSystemObserver {
public:
  void OnLibraryChanged() override { ++changes; }
  void OnBeginUpdate() override { ++begins; }
  void OnEndUpdate() override { ++ends; }
  void OnVolumeMounted(const TString&) override { ++volumes; }

  int changes = 0;
  int begins = 0;
  int ends = 0;
  int volumes = 0;
};

class TVolumeSource final : public TForgetable, public IOsVolumeChangesNotifier {
public:
  void SetObserver(const TInterfaceRef<IOsVolumeChangesObserver>& target) override {
    observer = target;
  }

  TInterfaceRef<IOsVolumeChangesObserver> observer;
};

TEST(LFileSystem, ObserversHearThroughTheFileSystemsHub) {
  TPtr<LFileSystem> fileSystem = new LFileSystem;
  TPtr<TCountingObserver> observer = new TCountingObserver;
  TPtr<TVolumeSource> source = new TVolumeSource;
  fileSystem->AddObserver(observer.Get());
  fileSystem->SetOsVolumeChangesNotifier(TInterfaceRef<IOsVolumeChangesNotifier>(source.Get()));
  ASSERT_TRUE(source->observer);
  fileSystem->NotifyRefreshAll();
  fileSystem->BeginBatch();
  fileSystem->BeginBatch();
  fileSystem->EndBatch();
  fileSystem->EndBatch();
  source->observer->VolumeMounted(TString("/media/usb"));
  fileSystem->RemoveObserver(observer.Get());
  fileSystem->NotifyRefreshAll();
  EXPECT_EQ(observer->changes, 1);
  EXPECT_EQ(observer->begins, 1);
  EXPECT_EQ(observer->ends, 1);
  EXPECT_EQ(observer->volumes, 1);
  source->observer.Release();
}

} // namespace
} // namespace kestrix
