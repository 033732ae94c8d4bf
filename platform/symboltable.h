// Function names from the full symbol tables (.symtab) of the executable and its shared
// libraries, for code addresses that the dynamic symbol tables do not name.
//
// dladdr only knows exported symbols: the executable's own functions (it is linked without
// -rdynamic) and every function with internal linkage stay unnamed. The linker's full symbol
// table names them as long as the file is not stripped, so stack traces and crash dumps read it
// as a second source:
//
//   if (std::optional<platform::TableSymbol> symbol = platform::FindTableSymbol(address))
//     Print(platform::DemangleSymbol(symbol->name.c_str()), address - symbol->start);
//
// A table is read from the module's file on the first look-up in that module (only the ELF and
// section headers, the symbol table and its string table are read) and kept for the rest of the
// process. A file that is not a well-formed 64-bit ELF file, or has no symbol table, gives an empty
// table; nothing read from the file is trusted beyond its own bounds.
//
// Thread-safety: any thread; the cache of tables is guarded by a lock. Not for signal handlers
// (it reads files and allocates).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::platform {

// One function of a symbol table.
struct TableSymbol {
  // The symbol's name as stored (mangled for C++).
  std::string name;
  // The function's first address: the file's address in a SymbolTable, the run-time address from
  // FindTableSymbol.
  uintptr_t start = 0;
};

// The functions of one ELF file's full symbol table, sorted by address. A value; copyable.
class SymbolTable {
public:
  // The table of the file at the path; empty when the file cannot be read or holds none.
  static SymbolTable Load(const std::string& path);

  // The function whose range holds the file address; nothing when none does.
  std::optional<TableSymbol> Find(uintptr_t fileAddress) const;
  // The number of functions.
  size_t Size() const { return mEntries.size(); }

private:
  struct Entry {
    uintptr_t start;
    uint64_t size;
    uint32_t nameOffset;
  };

  std::vector<Entry> mEntries;
  std::string mNames;
};

// The function holding the run-time code address, from the full symbol table of the loaded module
// that holds the address; nothing when no module holds it or its table does not name it.
std::optional<TableSymbol> FindTableSymbol(const void* address);

} // namespace kestrix::platform
