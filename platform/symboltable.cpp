// The ELF reader keeps every offset and size it takes from the file inside the file's bounds; the
// module of a run-time address is found with dl_iterate_phdr, which also gives its load bias.
#include "platform/symboltable.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrix::platform {
namespace {

// Symbols looked at below the first one that starts after an address (nested or aliased
// functions start before the one that holds the address).
constexpr int kMaxBacktrack = 64;

// An open file read with pread; closed when the object goes.
class ElfFile {
public:
  explicit ElfFile(const std::string& path) : mFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat status {};
    if (mFd >= 0 && fstat(mFd, &status) == 0 && S_ISREG(status.st_mode))
      mSize = static_cast<uint64_t>(status.st_size);
  }
  ~ElfFile() {
    if (mFd >= 0)
      close(mFd);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // True when [offset, offset + size) lies inside the file.
  bool Holds(uint64_t offset, uint64_t size) const {
    return offset <= mSize && size <= mSize - offset;
  }

  // Reads exactly `size` bytes at the offset; false when they are not all inside the file.
  bool Read(uint64_t offset, void* out, uint64_t size) const {
    if (!Holds(offset, size))
      return false;
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
      const ssize_t got = pread(mFd, bytes, size, static_cast<off_t>(offset));
      if (got <= 0)
        return false;
      bytes += got;
      offset += static_cast<uint64_t>(got);
      size -= static_cast<uint64_t>(got);
    }
    return true;
  }

  // Reads a whole section's bytes.
  bool ReadSection(const Elf64_Shdr& section, std::string& out) const {
    if (!Holds(section.sh_offset, section.sh_size))
      return false;
    out.resize(section.sh_size);
    return Read(section.sh_offset, out.data(), section.sh_size);
  }

private:
  int mFd;
  uint64_t mSize = 0;
};

bool IsUsableHeader(const Elf64_Ehdr& header) {
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
         header.e_shentsize == sizeof(Elf64_Shdr) && header.e_shnum > 0;
}

bool IsFunction(const Elf64_Sym& symbol) {
  const unsigned type = ELF64_ST_TYPE(symbol.st_info);
  return (type == STT_FUNC || type == STT_GNU_IFUNC) && symbol.st_shndx != SHN_UNDEF &&
         symbol.st_value != 0 && symbol.st_size > 0;
}

// The module holding an address, as dl_iterate_phdr reports it.
struct ModuleSearch {
  uintptr_t address = 0;
  bool found = false;
  uintptr_t bias = 0;
  std::string path;
};

int MatchModule(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ModuleSearch*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type != PT_LOAD || search->address < start ||
        search->address - start >= segment.p_memsz)
      continue;
    search->found = true;
    search->bias = info->dlpi_addr;
    // The main program has no name here; its file is the one /proc/self/exe names.
    const bool isMain = !info->dlpi_name || info->dlpi_name[0] == '\0';
    search->path = isMain ? "/proc/self/exe" : info->dlpi_name;
    return 1;
  }
  return 0;
}

struct TableCache {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const SymbolTable>> tables;
};

// Never destroyed: static destructors and crash handlers may still print stack traces.
TableCache& Cache() {
  static TableCache* const cache = new TableCache;
  return *cache;
}

std::shared_ptr<const SymbolTable> TableOf(const std::string& path) {
  TableCache& cache = Cache();
  const std::lock_guard<std::mutex> guard(cache.lock);
  std::shared_ptr<const SymbolTable>& table = cache.tables[path];
  if (!table)
    table = std::make_shared<const SymbolTable>(SymbolTable::Load(path));
  return table;
}

} // namespace

SymbolTable SymbolTable::Load(const std::string& path) {
  SymbolTable table;
  const ElfFile file(path);
  Elf64_Ehdr header{};
  if (!file.Read(0, &header, sizeof header) || !IsUsableHeader(header))
    return table;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!file.Read(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
    return table;
  const auto symbols = std::find_if(sections.begin(), sections.end(), [](const Elf64_Shdr& s) {
    return s.sh_type == SHT_SYMTAB && s.sh_entsize == sizeof(Elf64_Sym);
  });
  if (symbols == sections.end() || symbols->sh_link >= sections.size() ||
      sections[symbols->sh_link].sh_type != SHT_STRTAB)
    return table;
  std::string symbolBytes;
  std::string strings;
  if (!file.ReadSection(*symbols, symbolBytes) ||
      !file.ReadSection(sections[symbols->sh_link], strings))
    return table;

  const size_t count = symbolBytes.size() / sizeof(Elf64_Sym);
  for (size_t i = 0; i < count; ++i) {
    Elf64_Sym symbol;
    std::memcpy(&symbol, symbolBytes.data() + i * sizeof symbol, sizeof symbol);
    if (!IsFunction(symbol) || symbol.st_name >= strings.size())
      continue;
    const char* name = strings.data() + symbol.st_name;
    const size_t length = strnlen(name, strings.size() - symbol.st_name);
    if (length == 0 || symbol.st_name + length == strings.size() ||
        table.mNames.size() > UINT32_MAX - length - 1)
      continue;
    table.mEntries.push_back(
        {symbol.st_value, symbol.st_size, static_cast<uint32_t>(table.mNames.size())});
    table.mNames.append(name, length + 1);
  }
  std::sort(table.mEntries.begin(), table.mEntries.end(),
            [](const Entry& a, const Entry& b) { return a.start < b.start; });
  return table;
}

std::optional<TableSymbol> SymbolTable::Find(uintptr_t fileAddress) const {
  auto after =
      std::upper_bound(mEntries.begin(), mEntries.end(), fileAddress,
                       [](uintptr_t address, const Entry& e) { return address < e.start; });
  for (int step = 0; step < kMaxBacktrack && after != mEntries.begin(); ++step) {
    const Entry& entry = *--after;
    if (fileAddress - entry.start < entry.size)
      return TableSymbol{std::string(mNames.c_str() + entry.nameOffset), entry.start};
  }
  return std::nullopt;
}

std::optional<TableSymbol> FindTableSymbol(const void* address) {
  ModuleSearch search;
  search.address = reinterpret_cast<uintptr_t>(address);
  dl_iterate_phdr(&MatchModule, &search);
  if (!search.found)
    return std::nullopt;
  std::optional<TableSymbol> symbol = TableOf(search.path)->Find(search.address - search.bias);
  if (symbol)
    symbol->start += search.bias;
  return symbol;
}

} // namespace kestrix::platform
