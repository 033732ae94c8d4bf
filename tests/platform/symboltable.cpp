/*
 * Checks the lookup of function names in the full ELF symbol table, which also holds functions of
 * internal linkage. The first tests look up addresses of the running program through
 * FindTableSymbol. The SymbolTableFile tests load a copy of the program through SymbolTable::Load:
 * whole, with a damaged header, or cut short. A file that cannot be used must give an empty table.
 */
#include "platform/symboltable.h"

#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/stacktrace.h"
#include "tests/support/tempfolder.h"

namespace kestrix::platform {
namespace {

// Internal linkage: only the full symbol table names it.
__attribute__((noinline)) int HiddenFunction(int value) {
  asm volatile("" ::: "memory");
  return value * 3 + 1;
}

const void* InsideHiddenFunction() {
  // One byte past the entry, so the lookup has to match a range of addresses and still report the
  // function's start.
  return reinterpret_cast<const char*>(&HiddenFunction) + 1;
}

std::string NameOf(const std::optional<TableSymbol>& symbol) {
  return symbol ? DemangleSymbol(symbol->name.c_str()) : std::string();
}

TEST(SymbolTable, NamesAFunctionTheDynamicTableDoesNot) {
  ASSERT_EQ(HiddenFunction(1), 4);
  EXPECT_TRUE(DescribeAddress(InsideHiddenFunction()).symbol.empty());
  const std::optional<TableSymbol> symbol = FindTableSymbol(InsideHiddenFunction());
  ASSERT_TRUE(symbol);
  EXPECT_EQ(NameOf(symbol), "kestrix::platform::(anonymous namespace)::HiddenFunction(int)");
  EXPECT_EQ(symbol->start, reinterpret_cast<uintptr_t>(&HiddenFunction));
}

TEST(SymbolTable, AddressOutsideEveryModuleIsNotNamed) {
  const std::vector<char> heap(64);
  EXPECT_FALSE(FindTableSymbol(heap.data()));
  EXPECT_FALSE(FindTableSymbol(nullptr));
}

// A copy of the running test program, changed in place by the cases below.
class SymbolTableFile : public testing::Test {
protected:
  void SetUp() override {
    mPath = mFolder / "program";
    // Linux refuses writes to a program file while it runs, so the tests change a copy.
    std::filesystem::copy_file("/proc/self/exe", mPath);
    mSize = std::filesystem::file_size(mPath);
  }

  void Patch(uint64_t offset, const void* bytes, size_t size) {
    // Opening for reading as well as writing keeps the existing contents; out alone would empty
    // the file.
    std::fstream file(mPath, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }

  test::TempFolder mFolder;
  std::string mPath;
  uint64_t mSize = 0;
};

TEST_F(SymbolTableFile, CopyOfTheProgramNamesItsFunctionsAtTheirFileAddresses) {
  const SymbolTable table = SymbolTable::Load(mPath);
  EXPECT_GT(table.Size(), 100u);
  // The program is linked at fixed addresses, so file and run-time addresses agree.
  EXPECT_EQ(NameOf(table.Find(reinterpret_cast<uintptr_t>(InsideHiddenFunction()))),
            "kestrix::platform::(anonymous namespace)::HiddenFunction(int)");
  EXPECT_FALSE(table.Find(0));
}

TEST_F(SymbolTableFile, DamagedHeadersGiveAnEmptyTable) {
  // Each case spoils one field: a section table offset so near 2^64 that adding a table length
  // wraps, 65535 sections, entries of 12 bytes where Elf64_Shdr takes 64, the 32-bit class, and
  // the first magic byte.
  const struct {
    uint64_t offset;
    uint64_t value;
    size_t size;
  } cases[] = {
      {offsetof(Elf64_Ehdr, e_shoff), UINT64_MAX - 8, 8},
      {offsetof(Elf64_Ehdr, e_shnum), 0xFFFF, 2},
      {offsetof(Elf64_Ehdr, e_shentsize), 12, 2},
      {EI_CLASS, ELFCLASS32, 1},
      {0, 0, 1},
  };
  std::string original(sizeof(Elf64_Ehdr), '\0');
  std::ifstream(mPath, std::ios::binary).read(original.data(), sizeof(Elf64_Ehdr));
  for (const auto& c : cases) {
    // Writes the first c.size bytes of the 8-byte value, which are its low ones on a little-endian
    // machine. The whole header is put back afterwards so that damage does not add up.
    Patch(c.offset, &c.value, c.size);
    EXPECT_EQ(SymbolTable::Load(mPath).Size(), 0u) << c.offset;
    Patch(0, original.data(), original.size());
  }
}

TEST_F(SymbolTableFile, CutFilesAndOtherFilesGiveAnEmptyTable) {
  // The sizes fall from step to step because truncate cannot bring back bytes already cut. 64
  // bytes leave just the ELF header, 10 only a part of it.
  for (const uint64_t size : {mSize - 1, mSize / 2, uint64_t{64}, uint64_t{10}, uint64_t{0}}) {
    ASSERT_EQ(truncate(mPath.c_str(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(SymbolTable::Load(mPath).Size(), 0u) << size;
  }
  EXPECT_EQ(SymbolTable::Load(mFolder / "missing").Size(), 0u);
  EXPECT_EQ(SymbolTable::Load(mFolder.Path()).Size(), 0u);
  EXPECT_FALSE(SymbolTable().Find(0x1000));
}

} // namespace
} // namespace kestrix::platform
