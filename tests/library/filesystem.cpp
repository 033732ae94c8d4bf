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

} // namespace
} // namespace kestrix
