// The file-backed registry store and the machine keys.
//
// Invariants of a store folder: every key is a folder whose name is the encoded key name (never
// starting with '.'); a key's values are its ".values.json", a JSON object of
// name -> {type, data}; the store-wide ".lock" file serialises every change; a key file is only
// ever replaced whole by rename; a change that answers 0 has flushed what it made to disk (the key
// file, its folder, the folder above each folder it made); a key file temporary lives only while
// its writer holds the lock; a key folder holds its values file or a key below it, and one that
// holds neither (a change cut short before its values file) is no key and goes with the next
// change.
#include "platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/filesync.h"
#include "platform/knownfolders.h"
#include "platform/openfile.h"
#include "platform/system.h"

namespace kestrix::platform {
namespace {

constexpr const char* kValuesFile = ".values.json";
constexpr const char* kCorruptFile = ".values.corrupt";
constexpr const char* kLockFile = ".lock";
constexpr size_t kKeyFileLimit = 64 << 20;

using Document = rapidjson::Document;
using JsonValue = rapidjson::Value;

struct TypeName {
  RegistryType type;
  const char* name;
};

constexpr TypeName kTypeNames[] = {
    {RegistryType::String, "string"},
    {RegistryType::ExpandString, "expandString"},
    {RegistryType::MultiString, "multiString"},
    {RegistryType::Dword, "dword"},
    {RegistryType::Qword, "qword"},
    {RegistryType::Binary, "binary"},
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b, RegistryNameFold fold) {
  return a == b || fold(a) == fold(b);
}

// The names of a key path; false for a malformed path (an empty name, a NUL byte).
bool SplitKeyPath(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  if (path.empty())
    return true;
  if (path.find('\0') != std::string::npos)
    return false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('\\', start);
    names.push_back(path.substr(start, end == std::string::npos ? end : end - start));
    if (names.back().empty())
      return false;
    if (end == std::string::npos)
      return true;
    start = end + 1;
  }
}

std::string EncodeName(const std::string& name) {
  std::string encoded;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%')
      encoded += "%25";
    else if (c == '/')
      encoded += "%2F";
    else if (c == '.' && i == 0)
      encoded += "%2E";
    else
      encoded += c;
  }
  return encoded;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::optional<std::string> DecodeName(std::string_view encoded) {
  std::string name;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      name += encoded[i];
      continue;
    }
    if (i + 2 >= encoded.size())
      return std::nullopt;
    const int high = HexDigit(encoded[i + 1]);
    const int low = HexDigit(encoded[i + 2]);
    if (high < 0 || low < 0)
      return std::nullopt;
    name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return name;
}

std::string JoinPath(const std::string& folder, const std::string& entry) {
  return folder + "/" + entry;
}

// True for a folder itself, not a link to one (key folders are never followed out of the store).
bool IsFolder(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// True for a folder or a link to one (the store's own folder and those above it, such as a
// configuration folder that is a link).
bool IsFolderOrLinkToOne(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A subkey folder: its name on disk and its key name.
struct KeyFolder {
  std::string diskName;
  std::string name;
};

// The subkey folders of a key folder, sorted by key name; `error` gets the errno of a folder
// that cannot be listed (no keys are then given).
std::vector<KeyFolder> ListKeyFolders(const std::string& folder, int& error) {
  std::vector<KeyFolder> keys;
  DIR* listing = opendir(folder.c_str());
  error = listing ? 0 : errno;
  if (!listing)
    return keys;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.')
      continue;
    const bool folderType = entry->d_type == DT_DIR || (entry->d_type == DT_UNKNOWN &&
                                                        IsFolder(JoinPath(folder, entry->d_name)));
    if (!folderType)
      continue;
    if (std::optional<std::string> name = DecodeName(entry->d_name))
      keys.push_back({entry->d_name, std::move(*name)});
  }
  closedir(listing);
  std::sort(keys.begin(), keys.end(),
            [](const KeyFolder& a, const KeyFolder& b) { return a.name < b.name; });
  return keys;
}

// Whether the key folder is a key: it holds its values (".values.json", or the damaged one a
// change moved aside) or a key below it. A folder that holds neither is what a change cut short
// by a power cut or a kill left of the folders it made before the values file: no key. A folder
// that cannot be looked into counts as a key, since nothing is known to be missing from it.
bool IsKey(const std::string& folder) {
  for (const char* file : {kValuesFile, kCorruptFile}) {
    struct stat status {};
    if (lstat(JoinPath(folder, file).c_str(), &status) == 0 || errno != ENOENT)
      return true;
  }
  int error = 0;
  const std::vector<KeyFolder> below = ListKeyFolders(folder, error);
  return error != 0 || std::any_of(below.begin(), below.end(), [&folder](const KeyFolder& key) {
           return IsKey(JoinPath(folder, key.diskName));
         });
}

// The subkeys of a key folder, sorted by key name: its key folders that are keys.
std::vector<KeyFolder> ListKeys(const std::string& folder, int& error) {
  std::vector<KeyFolder> keys = ListKeyFolders(folder, error);
  std::erase_if(keys,
                [&folder](const KeyFolder& key) { return !IsKey(JoinPath(folder, key.diskName)); });
  return keys;
}

// The subkey folder for the name: the exact name if present, else the first that differs only in
// case. A folder that cannot be listed finds nothing and gives its errno in `error`.
std::optional<KeyFolder> FindKeyFolder(const std::string& folder, const std::string& name,
                                       RegistryNameFold fold, int& error) {
  const std::vector<KeyFolder> keys = ListKeys(folder, error);
  for (const KeyFolder& key : keys) {
    if (key.name == name)
      return key;
  }
  for (const KeyFolder& key : keys) {
    if (EqualsIgnoringCase(key.name, name, fold))
      return key;
  }
  return std::nullopt;
}

// The folder of an existing key; nothing when the key or the store is missing, or when a key
// folder on the way cannot be listed (its errno then in `error`).
std::optional<std::string> FindKey(const std::string& root, const std::string& keyPath,
                                   RegistryNameFold fold, int& error) {
  error = 0;
  std::vector<std::string> names;
  if (!SplitKeyPath(keyPath, names) || !IsFolderOrLinkToOne(root))
    return std::nullopt;
  std::string folder = root;
  for (const std::string& name : names) {
    const std::optional<KeyFolder> key = FindKeyFolder(folder, name, fold, error);
    if (!key)
      return std::nullopt;
    folder = JoinPath(folder, key->diskName);
  }
  return folder;
}

// The same for readers, which answer a key that cannot be reached as missing.
std::optional<std::string> FindKey(const std::string& root, const std::string& keyPath,
                                   RegistryNameFold fold) {
  int error = 0;
  return FindKey(root, keyPath, fold, error);
}

// Creates a folder with mode 0700 and flushes the folder above it, so that the new folder is
// there after a power cut (`made` tells whether it made one); 0 also when a folder is already
// there (its mode unchanged), or, with `followLink`, a link to one.
int MakePrivateFolder(const std::string& path, bool followLink, bool* made = nullptr) {
  if (mkdir(path.c_str(), 0700) == 0) {
    if (made)
      *made = true;
    if (chmod(path.c_str(), 0700) != 0)
      return errno;
    return SyncFolderOf(path);
  }
  if (errno != EEXIST)
    return errno;
  return (followLink ? IsFolderOrLinkToOne(path) : IsFolder(path)) ? 0 : ENOTDIR;
}

// Creates the store's folder and every missing folder above it, each with mode 0700.
int MakeStoreFolder(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (const int error = MakePrivateFolder(path.substr(0, slash), true); error != 0)
      return error;
  }
  return MakePrivateFolder(path, true);
}

// The key folders a change made, removed again (deepest first) when the change fails, so that a
// failed change leaves no empty key behind.
class MadeFolders {
public:
  MadeFolders() = default;
  ~MadeFolders() {
    for (auto folder = mFolders.rbegin(); folder != mFolders.rend(); ++folder)
      rmdir(folder->c_str());
  }
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;

  void Add(const std::string& folder) { mFolders.push_back(folder); }
  // The change succeeded: the folders stay.
  void Keep() { mFolders.clear(); }
  // Keeps the folders when `error` is 0; passes the error on.
  int KeepUnless(int error) {
    if (error == 0)
      Keep();
    return error;
  }

private:
  std::vector<std::string> mFolders;
};

// The folder of the key, created with every missing key above it (those made are added to
// `made`); 0 or an errno.
int FindOrCreateKey(const std::string& root, const std::string& keyPath, RegistryNameFold fold,
                    std::string& folder, MadeFolders& made) {
  std::vector<std::string> names;
  if (!SplitKeyPath(keyPath, names))
    return EINVAL;
  folder = root;
  for (const std::string& name : names) {
    int error = 0;
    if (const std::optional<KeyFolder> key = FindKeyFolder(folder, name, fold, error)) {
      folder = JoinPath(folder, key->diskName);
      continue;
    }
    // A key folder that cannot be listed may hold the key under another casing: making one
    // beside it would hide it.
    if (error != 0)
      return error;
    const std::string diskName = EncodeName(name);
    if (diskName.size() > NAME_MAX)
      return ENAMETOOLONG;
    folder = JoinPath(folder, diskName);
    bool madeHere = false;
    error = MakePrivateFolder(folder, false, &madeHere);
    // A folder of that name that is no key is what a change cut short left: this change makes
    // it a key, or removes it when it fails.
    if (madeHere || (error == 0 && !IsKey(folder)))
      made.Add(folder);
    if (error != 0)
      return error;
  }
  return 0;
}

// True for the name of a key file's temporary: ".values.json." and the six characters mkostemp
// chose.
bool IsTemporaryName(const std::string& name) {
  const std::string prefix = std::string(kValuesFile) + ".";
  return name.size() == prefix.size() + 6 && name.starts_with(prefix);
}

// Removes the key file temporaries of the key folder. Called under the store's lock, which every
// writer holds while its temporary lives: each one found is what a killed writer left.
void RemoveTemporaries(const std::string& folder) {
  std::vector<std::string> names;
  if (ListFolder(folder, names) != 0)
    return;
  for (const std::string& name : names) {
    if (IsTemporaryName(name))
      unlink(JoinPath(folder, name).c_str());
  }
}

// Removes below the key folder what changes cut short left: the temporaries of killed writers,
// and the folders that are no keys (IsKey), deepest first. Under the store's lock.
void RemoveLeftovers(const std::string& folder) {
  RemoveTemporaries(folder);
  int error = 0;
  for (const KeyFolder& key : ListKeyFolders(folder, error)) {
    const std::string below = JoinPath(folder, key.diskName);
    RemoveLeftovers(below);
    if (!IsKey(below))
      rmdir(below.c_str());
  }
}

// Removes what changes cut short left in the whole store at a process's first change of it, so
// that what a power cut or writers killed before left goes at the next start; later ones go with
// the next change of their key.
void RemoveStoreLeftoversOnce(const std::string& root) {
  static std::mutex lock;
  static std::set<std::string> cleaned;
  {
    const std::lock_guard<std::mutex> guard(lock);
    if (!cleaned.insert(root).second)
      return;
  }
  RemoveLeftovers(root);
}

// Holds the store's exclusive lock while it lives.
class StoreLock {
public:
  StoreLock(const std::string& root, const RegistryLockWait& wait) {
    if (const int error = MakeStoreFolder(root); error != 0) {
      mError = error;
      return;
    }
    mFd = open(JoinPath(root, kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    mError = mFd < 0 ? errno : Take(wait);
    if (mError == 0)
      RemoveStoreLeftoversOnce(root);
  }
  ~StoreLock() {
    if (mFd >= 0)
      close(mFd);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // 0 when the lock is held, else the errno that prevented it (ETIMEDOUT: another held it for
  // the whole wait).
  int Error() const { return mError; }

private:
  // Tries the lock without blocking until it is taken or the wait is over; 0 or an errno.
  int Take(const RegistryLockWait& wait) const {
    const auto now = [&wait] { return wait.clock ? wait.clock() : MonotonicMilliseconds(); };
    const int64_t start = now();
    for (int tries = 1;; ++tries) {
      if (flock(mFd, LOCK_EX | LOCK_NB) == 0)
        return 0;
      if (errno != EWOULDBLOCK && errno != EINTR)
        return errno;
      const int64_t pause = RegistryLockPause(tries, now() - start, wait.timeoutMs);
      if (pause < 0)
        return ETIMEDOUT;
      if (wait.sleep)
        wait.sleep(pause);
      else
        SleepMilliseconds(pause);
    }
  }

  int mFd = -1;
  int mError = 0;
};

// Unreadable: the file is there but could not be read (no permission, no descriptor, an input or
// output error, a folder in its place): that is no damage, and a change fails with the error.
enum class KeyFileState { Missing, Loaded, Corrupt, Unreadable };

// Deeper than any value the store writes (3 levels) and shallow enough for the writer, which
// recurses once per level.
constexpr int kMaxKeyFileDepth = 64;

// True when no array or object inside the value is nested deeper than `depth` more levels.
bool NestsWithin(const JsonValue& value, int depth) {
  if (!value.IsArray() && !value.IsObject())
    return true;
  if (depth == 0)
    return false;
  if (value.IsArray())
    return std::all_of(value.Begin(), value.End(),
                       [depth](const JsonValue& item) { return NestsWithin(item, depth - 1); });
  for (const auto& member : value.GetObject()) {
    if (!NestsWithin(member.value, depth - 1))
      return false;
  }
  return true;
}

// JSON holds no surrogate units in raw form, but a text may: a unit U+D800..U+DFFF of a text is
// the three bytes ED A0..BF 80..BF, which other readers refuse as UTF-8. Such a unit is written as
// its \uXXXX escape (these bytes only occur inside strings of the written document).
std::string EscapeSurrogates(std::string_view json) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(json[at]); };
    if (byte(i) != 0xED || i + 2 >= json.size() || (byte(i + 1) & 0xE0) != 0xA0 ||
        (byte(i + 2) & 0xC0) != 0x80) {
      escaped += json[i];
      continue;
    }
    const uint32_t unit = 0xD000 | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    escaped += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      escaped += kDigits[(unit >> shift) & 0xF];
    i += 2;
  }
  return escaped;
}

// The surrogate unit of a \uXXXX escape at `at` (the backslash); 0 when there is none.
uint32_t SurrogateEscapeAt(std::string_view json, size_t at) {
  if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u')
    return 0;
  uint32_t unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexDigit(json[i]);
    if (digit < 0)
      return 0;
    unit = unit * 16 + static_cast<uint32_t>(digit);
  }
  return unit >= 0xD800 && unit <= 0xDFFF ? unit : 0;
}

// The parser refuses the escape of a lone surrogate: it becomes the unit's three bytes again, as
// the text held it. A high surrogate escape followed by a low one is a pair the parser reads as
// one character; every other escape is copied as it is.
std::string UnescapeLoneSurrogates(std::string_view json) {
  std::string text;
  text.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\') {
      text += json[i];
      continue;
    }
    const uint32_t unit = SurrogateEscapeAt(json, i);
    const uint32_t next = unit != 0 ? SurrogateEscapeAt(json, i + 6) : 0;
    if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00) {
      text.append(json.substr(i, 12));
      i += 11;
    } else if (unit != 0) {
      text += static_cast<char>(0xE0 | (unit >> 12));
      text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (unit & 0x3F));
      i += 5;
    } else {
      text.append(json.substr(i, 2));
      i += 1;
    }
  }
  return text;
}

// Reads the key's values file into `document` (an empty object unless it loaded); `error` gets
// the errno of an unreadable file.
KeyFileState LoadKeyFile(const std::string& folder, Document& document, int& error) {
  document.SetObject();
  std::string text;
  error = ReadRegularFile(JoinPath(folder, kValuesFile), text, kKeyFileLimit);
  if (error == ENOENT)
    return KeyFileState::Missing;
  // A file past the read limit is one the store never writes: damaged, like one that fails to
  // parse, and kept aside by a change so that the key stays writable.
  if (error == EFBIG)
    return KeyFileState::Corrupt;
  if (error != 0)
    return KeyFileState::Unreadable;
  text = UnescapeLoneSurrogates(text);
  Document parsed;
  // The iterative parser keeps a deeply nested file from overflowing the stack.
  if (parsed.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size()).HasParseError() ||
      !parsed.IsObject() || !NestsWithin(parsed, kMaxKeyFileDepth))
    return KeyFileState::Corrupt;
  document.Swap(parsed);
  return KeyFileState::Loaded;
}

std::string StringOf(const JsonValue& value) {
  return std::string(value.GetString(), value.GetStringLength());
}

bool DecodeHex(const JsonValue& data, std::string& bytes) {
  if (!data.IsString() || data.GetStringLength() % 2 != 0)
    return false;
  const std::string hex = StringOf(data);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0)
      return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

std::optional<RegistryType> TypeOfName(const JsonValue& name) {
  if (!name.IsString())
    return std::nullopt;
  for (const TypeName& entry : kTypeNames) {
    if (StringOf(name) == entry.name)
      return entry.type;
  }
  return std::nullopt;
}

const char* NameOfType(RegistryType type) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.type == type)
      return entry.name;
  }
  return "";
}

// The value an entry holds; nothing when the entry is malformed.
std::optional<RegistryValue> ParseEntry(const JsonValue& entry) {
  if (!entry.IsObject() || !entry.HasMember("type") || !entry.HasMember("data"))
    return std::nullopt;
  const std::optional<RegistryType> type = TypeOfName(entry["type"]);
  const JsonValue& data = entry["data"];
  if (!type)
    return std::nullopt;
  RegistryValue value;
  value.type = *type;
  switch (*type) {
  case RegistryType::String:
  case RegistryType::ExpandString:
    if (!data.IsString())
      return std::nullopt;
    value.data = StringOf(data);
    return value;
  case RegistryType::MultiString:
    if (!data.IsArray())
      return std::nullopt;
    for (const JsonValue& text : data.GetArray()) {
      if (!text.IsString())
        return std::nullopt;
      value.strings.push_back(StringOf(text));
    }
    return value;
  case RegistryType::Dword:
    if (!data.IsUint())
      return std::nullopt;
    value.number = data.GetUint();
    return value;
  case RegistryType::Qword:
    if (!data.IsUint64())
      return std::nullopt;
    value.number = data.GetUint64();
    return value;
  case RegistryType::Binary:
    if (!DecodeHex(data, value.data))
      return std::nullopt;
    return value;
  }
  return std::nullopt;
}

JsonValue MakeString(const std::string& text, Document::AllocatorType& allocator) {
  return JsonValue(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

JsonValue MakeEntry(const RegistryValue& value, Document::AllocatorType& allocator) {
  JsonValue data;
  switch (value.type) {
  case RegistryType::String:
  case RegistryType::ExpandString:
    data = MakeString(value.data, allocator);
    break;
  case RegistryType::MultiString:
    data.SetArray();
    for (const std::string& text : value.strings)
      data.PushBack(MakeString(text, allocator), allocator);
    break;
  case RegistryType::Dword:
    data.SetUint(static_cast<uint32_t>(value.number));
    break;
  case RegistryType::Qword:
    data.SetUint64(value.number);
    break;
  case RegistryType::Binary: {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char byte : value.data) {
      hex += kDigits[static_cast<uint8_t>(byte) >> 4];
      hex += kDigits[static_cast<uint8_t>(byte) & 0x0F];
    }
    data = MakeString(hex, allocator);
    break;
  }
  }
  JsonValue entry(rapidjson::kObjectType);
  entry.AddMember("type", JsonValue(rapidjson::StringRef(NameOfType(value.type))), allocator);
  entry.AddMember("data", data, allocator);
  return entry;
}

// The index of the first member at or after `from` whose name equals the name ignoring case.
// Indexes rather than iterators: rapidjson's member iterators compare ambiguously in C++20.
std::optional<rapidjson::SizeType> FindMember(const Document& document, const std::string& name,
                                              RegistryNameFold fold, rapidjson::SizeType from = 0) {
  for (rapidjson::SizeType index = from; index < document.MemberCount(); ++index) {
    if (EqualsIgnoringCase(StringOf(document.MemberBegin()[index].name), name, fold))
      return index;
  }
  return std::nullopt;
}

// Replaces the key's values file by the document: a temporary file, flushed, renamed over it,
// then the key's folder flushed, so that after a power cut the key holds the old values or the
// new ones, and the new ones once the change has answered 0.
int SaveKeyFile(const std::string& folder, const Document& document) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  const std::string json = EscapeSurrogates(std::string_view(buffer.GetString(), buffer.GetSize()));
  // A key file past what a read takes could not be read back: the key stays as it was.
  if (json.size() > kKeyFileLimit)
    return EFBIG;
  RemoveTemporaries(folder);
  std::string temporary = JoinPath(folder, std::string(kValuesFile) + ".XXXXXX");
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    return errno;
  int error = fchmod(fd, 0600) == 0 ? 0 : errno;
  if (error == 0)
    error = WriteAll(fd, json.data(), json.size());
  if (error == 0)
    error = SyncFile(fd);
  if (close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && rename(temporary.c_str(), JoinPath(folder, kValuesFile).c_str()) != 0)
    error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return error;
  }
  return SyncFolder(folder);
}

// Loads the key's values for a change; a corrupt file is moved aside first, an unreadable one
// fails the change with its error and stays as it is.
int LoadForChange(const std::string& folder, Document& document) {
  int error = 0;
  const KeyFileState state = LoadKeyFile(folder, document, error);
  if (state == KeyFileState::Unreadable)
    return error;
  if (state != KeyFileState::Corrupt)
    return 0;
  if (rename(JoinPath(folder, kValuesFile).c_str(), JoinPath(folder, kCorruptFile).c_str()) != 0)
    return errno;
  return 0;
}

// True for the files a key folder may hold besides its subkeys.
bool IsKeyFile(const std::string& name) {
  return name == kValuesFile || name == kCorruptFile || IsTemporaryName(name);
}

// Removes a key folder that has no subkeys (the leftovers of changes cut short in it go first);
// ENOTEMPTY when it has.
int RemoveKeyFolder(const std::string& folder) {
  RemoveLeftovers(folder);
  int error = 0;
  if (!ListKeyFolders(folder, error).empty())
    return ENOTEMPTY;
  if (error != 0)
    return error;
  DIR* listing = opendir(folder.c_str());
  if (!listing)
    return errno;
  std::vector<std::string> files;
  while (const dirent* entry = readdir(listing)) {
    if (IsKeyFile(entry->d_name))
      files.push_back(entry->d_name);
  }
  closedir(listing);
  for (const std::string& file : files) {
    if (unlink(JoinPath(folder, file).c_str()) != 0 && errno != ENOENT)
      return errno;
  }
  return rmdir(folder.c_str()) == 0 ? 0 : errno;
}

// Machine keys: the fixed path down to the processor list.
constexpr const char* kProcessorPath[] = {"HARDWARE", "DESCRIPTION", "System", "CentralProcessor"};
constexpr size_t kProcessorDepth = std::size(kProcessorPath);

// Where a machine key path leads: the depth reached along the fixed path, and for a processor
// key its index.
struct MachineKey {
  size_t depth = 0;
  size_t processor = 0;
};

// The key a path names along the fixed path; nothing when it names none. A processor key's index
// is not yet checked against the processors.
std::optional<MachineKey> ParseMachineKey(const std::string& keyPath) {
  std::vector<std::string> names;
  if (!SplitKeyPath(keyPath, names) || names.size() > kProcessorDepth + 1)
    return std::nullopt;
  for (size_t i = 0; i < names.size() && i < kProcessorDepth; ++i) {
    if (!EqualsIgnoringCase(names[i], kProcessorPath[i], &FoldAsciiName))
      return std::nullopt;
  }
  MachineKey key{names.size(), 0};
  if (names.size() <= kProcessorDepth)
    return key;
  const std::string& index = names.back();
  if (index.empty() || index.size() > 4 ||
      !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  key.processor = std::stoul(index);
  return key;
}

// The key a path names; nothing when it does not exist.
std::optional<MachineKey> FindMachineKey(const std::string& keyPath,
                                         const std::vector<std::string>& processors) {
  const std::optional<MachineKey> key = ParseMachineKey(keyPath);
  if (key && key->depth > kProcessorDepth && key->processor >= processors.size())
    return std::nullopt;
  return key;
}

} // namespace

RegistryValue RegistryValue::String(std::string text) {
  RegistryValue value;
  value.data = std::move(text);
  return value;
}

RegistryValue RegistryValue::ExpandString(std::string text) {
  RegistryValue value = String(std::move(text));
  value.type = RegistryType::ExpandString;
  return value;
}

RegistryValue RegistryValue::MultiString(std::vector<std::string> texts) {
  RegistryValue value;
  value.type = RegistryType::MultiString;
  value.strings = std::move(texts);
  return value;
}

RegistryValue RegistryValue::Dword(uint32_t number) {
  RegistryValue value;
  value.type = RegistryType::Dword;
  value.number = number;
  return value;
}

RegistryValue RegistryValue::Qword(uint64_t number) {
  RegistryValue value;
  value.type = RegistryType::Qword;
  value.number = number;
  return value;
}

RegistryValue RegistryValue::Binary(std::string bytes) {
  RegistryValue value;
  value.type = RegistryType::Binary;
  value.data = std::move(bytes);
  return value;
}

std::string FoldAsciiName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

int64_t RegistryLockPause(int tries, int64_t waitedMs, int64_t timeoutMs) {
  constexpr int64_t kLongestPauseMs = 100;
  if (waitedMs >= timeoutMs)
    return -1;
  const int64_t pause = tries >= 8
                            ? kLongestPauseMs
                            : std::min(kLongestPauseMs, int64_t{1} << std::max(tries - 1, 0));
  return std::min(pause, timeoutMs - waitedMs);
}

RegistryStore::RegistryStore(std::string folder, RegistryNameFold fold, RegistryLockWait wait)
    : mFolder(std::move(folder)), mFold(fold ? fold : &FoldAsciiName), mWait(std::move(wait)) {}

RegistryStore RegistryStore::ForCurrentUser(RegistryNameFold fold, RegistryLockWait wait) {
  const std::string config = ConfigHome();
  return RegistryStore(config.empty() ? std::string() : config + "Kestrix/Registry", fold,
                       std::move(wait));
}

bool RegistryStore::KeyExists(const std::string& keyPath) const {
  std::vector<std::string> names;
  if (!SplitKeyPath(keyPath, names))
    return false;
  return names.empty() || FindKey(mFolder, keyPath, mFold).has_value();
}

int RegistryStore::CreateKey(const std::string& keyPath) {
  const StoreLock lock(mFolder, mWait);
  if (lock.Error() != 0)
    return lock.Error();
  std::string folder;
  MadeFolders made;
  int error = FindOrCreateKey(mFolder, keyPath, mFold, folder, made);
  // A key made holds its (empty) values, which tell it from what a change cut short leaves.
  if (error == 0 && folder != mFolder && !IsKey(folder))
    error = SaveKeyFile(folder, Document(rapidjson::kObjectType));
  return made.KeepUnless(error);
}

int RegistryStore::DeleteKey(const std::string& keyPath) {
  std::vector<std::string> names;
  if (!SplitKeyPath(keyPath, names) || names.empty())
    return EINVAL;
  if (!IsFolderOrLinkToOne(mFolder))
    return 0;
  const StoreLock lock(mFolder, mWait);
  if (lock.Error() != 0)
    return lock.Error();
  int error = 0;
  const std::optional<std::string> folder = FindKey(mFolder, keyPath, mFold, error);
  if (!folder)
    return error;
  if (const int removeError = RemoveKeyFolder(*folder))
    return removeError;
  return SyncFolderOf(*folder);
}

std::vector<std::string> RegistryStore::SubKeyNames(const std::string& keyPath) const {
  std::vector<std::string> names;
  if (const std::optional<std::string> folder = FindKey(mFolder, keyPath, mFold)) {
    int error = 0;
    for (KeyFolder& key : ListKeys(*folder, error))
      names.push_back(std::move(key.name));
  }
  return names;
}

std::vector<std::string> RegistryStore::ValueNames(const std::string& keyPath) const {
  std::vector<std::string> names;
  const std::optional<std::string> folder = FindKey(mFolder, keyPath, mFold);
  Document document;
  int error = 0;
  if (!folder || LoadKeyFile(*folder, document, error) != KeyFileState::Loaded)
    return names;
  for (const auto& member : std::as_const(document).GetObject()) {
    if (ParseEntry(member.value))
      names.push_back(StringOf(member.name));
  }
  return names;
}

std::optional<RegistryValue> RegistryStore::ReadValue(const std::string& keyPath,
                                                      const std::string& name) const {
  const std::optional<std::string> folder = FindKey(mFolder, keyPath, mFold);
  Document document;
  int error = 0;
  if (!folder || LoadKeyFile(*folder, document, error) != KeyFileState::Loaded)
    return std::nullopt;
  const std::optional<rapidjson::SizeType> index = FindMember(document, name, mFold);
  if (!index)
    return std::nullopt;
  return ParseEntry(document.MemberBegin()[*index].value);
}

int RegistryStore::WriteValue(const std::string& keyPath, const std::string& name,
                              const RegistryValue& value) {
  if (value.type == RegistryType::Dword && value.number > UINT32_MAX)
    return EINVAL;
  const StoreLock lock(mFolder, mWait);
  if (lock.Error() != 0)
    return lock.Error();
  std::string folder;
  MadeFolders made;
  if (const int error = FindOrCreateKey(mFolder, keyPath, mFold, folder, made); error != 0)
    return error;
  Document document;
  if (const int error = LoadForChange(folder, document); error != 0)
    return error;
  auto& allocator = document.GetAllocator();
  JsonValue entry = MakeEntry(value, allocator);
  const std::optional<rapidjson::SizeType> index = FindMember(document, name, mFold);
  if (!index) {
    document.AddMember(MakeString(name, allocator), entry, allocator);
    return made.KeepUnless(SaveKeyFile(folder, document));
  }
  document.MemberBegin()[*index].value = entry;
  for (auto later = FindMember(document, name, mFold, *index + 1); later;
       later = FindMember(document, name, mFold, *later))
    document.EraseMember(document.MemberBegin() + *later);
  return made.KeepUnless(SaveKeyFile(folder, document));
}

int RegistryStore::DeleteValue(const std::string& keyPath, const std::string& name) {
  int error = 0;
  if (!FindKey(mFolder, keyPath, mFold, error))
    return error != 0 ? error : ENOENT;
  const StoreLock lock(mFolder, mWait);
  if (lock.Error() != 0)
    return lock.Error();
  const std::optional<std::string> folder = FindKey(mFolder, keyPath, mFold, error);
  if (!folder)
    return error != 0 ? error : ENOENT;
  Document document;
  const KeyFileState state = LoadKeyFile(*folder, document, error);
  if (state == KeyFileState::Unreadable)
    return error;
  if (state != KeyFileState::Loaded)
    return ENOENT;
  bool found = false;
  for (auto index = FindMember(document, name, mFold); index;
       index = FindMember(document, name, mFold, *index)) {
    document.EraseMember(document.MemberBegin() + *index);
    found = true;
  }
  return found ? SaveKeyFile(*folder, document) : ENOENT;
}

bool MachineKeyExists(const std::string& keyPath) {
  return FindMachineKey(keyPath, ProcessorModelNames()).has_value();
}

std::vector<std::string> MachineSubKeyNames(const std::string& keyPath) {
  const std::vector<std::string> processors = ProcessorModelNames();
  const std::optional<MachineKey> key = FindMachineKey(keyPath, processors);
  if (!key || key->depth > kProcessorDepth)
    return {};
  if (key->depth < kProcessorDepth)
    return {kProcessorPath[key->depth]};
  std::vector<std::string> names;
  for (size_t i = 0; i < processors.size(); ++i)
    names.push_back(std::to_string(i));
  return names;
}

std::optional<RegistryValue> ReadMachineValue(const std::string& keyPath, const std::string& name) {
  const std::optional<MachineKey> key = ParseMachineKey(keyPath);
  if (!key || key->depth != kProcessorDepth + 1 ||
      !EqualsIgnoringCase(name, "ProcessorNameString", &FoldAsciiName))
    return std::nullopt;
  // The processor table is read only as far as the key's processor.
  const std::vector<std::string> processors = ProcessorModelNames(key->processor + 1);
  if (key->processor >= processors.size())
    return std::nullopt;
  return RegistryValue::String(processors[key->processor]);
}

} // namespace kestrix::platform
