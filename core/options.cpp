// The option registry: copy-on-write snapshots pinned by counted references, the options file
// and its text format.
//
// Invariants: once SInit (or the first write) ran, `current` is never empty; its last element is
// the option set in force and its first the base set, and `inForce` and `base` point at them.
// A snapshot is a shared option set (never changed once made), the names hidden in it since and
// a small set of options added since; each set carries an index from case-folded name to its last
// option of that name. A snapshot is complete before it is published and never changed after.
//
// Readers take no lock. A reader announces itself on its stripe's `pinning` counter, loads the
// snapshot pointer, counts itself on the snapshot's reader counter of the same stripe, then
// withdraws the announcement. A writer swaps the pointers under the lock and frees a retired
// snapshot only when no stripe announces a reader and every reader counter of the snapshot reads
// 0, in that order: a reader that loaded the old pointer either still shows in `pinning` or has
// already counted itself, and a reader announced after the swap loads the new pointer. A retired
// snapshot that cannot be freed yet stays for a later write. Counters are spread over stripes,
// one cache line each, so readers on different threads write different lines.
#include "core/options.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/appinfo.h"
#include "core/atomic.h"
#include "core/criticalsection.h"
#include "core/debugkeys.h"
#include "core/leakreport.h"
#include "core/trace.h"
#include "platform/clocale.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/knownfolders.h"
#include "platform/openfile.h"

namespace kestrix {
namespace {

constexpr std::string_view KByteOrderMark = "\xEF\xBB\xBF";

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool IsLineEnd(char c) {
  return c == '\r' || c == '\n';
}

// Whether two bytes are equal ignoring ASCII case: equal, or one letter in both cases.
bool SameIgnoringCase(char x, char y) {
  if (x == y)
    return true;
  const auto lower = static_cast<unsigned char>(x | 0x20);
  return (x ^ y) == 0x20 && lower >= 'a' && lower <= 'z';
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameIgnoringCase);
}

// The C-library scanf "%d": blanks, an optional sign, digits. Nothing when no digit follows or
// the number does not fit.
std::optional<int32_t> ParseInt(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && (IsWhiteSpace(text[pos]) || text[pos] == '\v' || text[pos] == '\f'))
    ++pos;
  if (pos < text.size() && text[pos] == '+' && pos + 1 < text.size() && text[pos + 1] != '-')
    ++pos;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
  if (error != std::errc())
    return std::nullopt;
  return value;
}

// The number at the start of the text, read by `parse` in the C locale; the default when the
// value is missing or empty or does not start with a number.
template <typename T>
T ParseNumber(const char* value, T defaultValue, T (*parse)(const char*, const char**)) {
  if (!value || *value == '\0')
    return defaultValue;
  const char* end = nullptr;
  const T number = parse(value, &end);
  return end == value ? defaultValue : number;
}

// The ASCII letter in lower case; every other byte as it is.
unsigned char Folded(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte | 0x20) : byte;
}

// A hash of the name that ignores ASCII case, as EqualsIgnoringCase does; its low bits, which
// pick the slot, are mixed from all of its bits.
uint32_t FoldedHash(std::string_view name) {
  uint32_t hash = 2166136261u;
  for (const char c : name)
    hash = (hash ^ Folded(c)) * 16777619u;
  hash ^= hash >> 16;
  hash *= 0x85ebca6bu;
  hash ^= hash >> 13;
  return hash;
}

// The positions of the last option of each name in a vector of options, found by the
// case-folded name: open addressing in a power-of-two table at most half full, which grows with
// the number of distinct names (not of options).
class TNameIndex {
public:
  // Indexes the options from scratch.
  void Build(const std::vector<TOption>& options) {
    mSlots.assign(kMinSlots, {0, kEmpty});
    mUsed = 0;
    for (size_t position = 0; position < options.size(); ++position)
      Add(options, position);
  }

  // Indexes options[position], which comes after every option indexed so far.
  void Add(const std::vector<TOption>& options, size_t position) {
    if (mSlots.empty())
      mSlots.assign(kMinSlots, {0, kEmpty});
    const std::string_view name = options[position].GetNameView();
    const uint32_t hash = FoldedHash(name);
    TSlot* slot = Probe(options, name, hash);
    if (slot->position == kEmpty) {
      if ((mUsed + 1) * 2 > mSlots.size()) {
        Grow();
        slot = Probe(options, name, hash);
      }
      ++mUsed;
    }
    *slot = {hash, static_cast<int32_t>(position)};
  }

  // The option in force of that name; null when there is none.
  const TOption* Find(const std::vector<TOption>& options, std::string_view name) const {
    if (mSlots.empty())
      return nullptr;
    const TSlot& slot = *Probe(options, name, FoldedHash(name));
    return slot.position == kEmpty ? nullptr : &options[static_cast<size_t>(slot.position)];
  }

private:
  static constexpr int32_t kEmpty = -1;
  static constexpr size_t kMinSlots = 8;
  struct TSlot {
    uint32_t hash;
    int32_t position;
  };

  // The slot of the name: the one holding it, else the empty one where it would go.
  template <typename TSelf>
  static auto* ProbeIn(TSelf& self, const std::vector<TOption>& options, std::string_view name,
                       uint32_t hash) {
    const size_t mask = self.mSlots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      auto& slot = self.mSlots[i];
      if (slot.position == kEmpty ||
          (slot.hash == hash &&
           EqualsIgnoringCase(options[static_cast<size_t>(slot.position)].GetNameView(), name)))
        return &slot;
    }
  }
  TSlot* Probe(const std::vector<TOption>& options, std::string_view name, uint32_t hash) {
    return ProbeIn(*this, options, name, hash);
  }
  const TSlot* Probe(const std::vector<TOption>& options, std::string_view name,
                     uint32_t hash) const {
    return ProbeIn(*this, options, name, hash);
  }

  // Doubles the table; the names in it are distinct, so their hashes alone place them.
  void Grow() {
    std::vector<TSlot> old(mSlots.size() * 2, {0, kEmpty});
    old.swap(mSlots);
    const size_t mask = mSlots.size() - 1;
    for (const TSlot& slot : old) {
      if (slot.position == kEmpty)
        continue;
      size_t i = slot.hash & mask;
      while (mSlots[i].position != kEmpty)
        i = (i + 1) & mask;
      mSlots[i] = slot;
    }
  }

  std::vector<TSlot> mSlots;
  size_t mUsed = 0;
};

// Options in the order they were added, with the index of their names.
struct TOptionSet {
  std::vector<TOption> options;
  TNameIndex index;

  const TOption* Find(std::string_view name) const { return index.Find(options, name); }
  void Append(TOption option) {
    options.push_back(std::move(option));
    index.Add(options, options.size() - 1);
  }
};

// Reader counters are spread over this many stripes; a thread uses one stripe for good.
constexpr size_t kStripes = 16;

struct alignas(64) TStripeCounter {
  TAtomicInt32 count;
};

struct alignas(64) TPinningCounter {
  std::atomic<int32_t> count{0};
};

size_t ThisThreadStripe() {
  static std::atomic<uint32_t> nextStripe{0};
  thread_local int32_t stripe = -1;
  if (stripe < 0)
    stripe = static_cast<int32_t>(nextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes);
  return static_cast<size_t>(stripe);
}

// A write copies the changes since the shared set; once they pass either bound, they are folded
// into a new shared set, so that a write never copies more than a few options and a lookup never
// compares more than a few hidden names.
constexpr size_t kMaxAddedOptions = 64;
constexpr size_t kMaxHiddenNames = 16;

struct TOptionSnapshot {
  // The options up to the last fold; shared with the snapshots made since, never changed.
  std::shared_ptr<const TOptionSet> shared;
  // Names whose options in `shared` were removed since; each hides every option of its name.
  std::vector<std::string> hidden;
  // The options added since, after those of `shared`.
  TOptionSet added;
  TStripeCounter readers[kStripes];

  // A snapshot to be changed by a writer: the same shared set and a copy of the changes.
  static std::unique_ptr<TOptionSnapshot> SCopyOf(const TOptionSnapshot* snapshot) {
    auto copy = std::make_unique<TOptionSnapshot>();
    if (!snapshot) {
      copy->shared = std::make_shared<const TOptionSet>();
      return copy;
    }
    copy->shared = snapshot->shared;
    copy->hidden = snapshot->hidden;
    copy->added = snapshot->added;
    return copy;
  }

  bool IsHidden(std::string_view name) const {
    return std::any_of(hidden.begin(), hidden.end(), [name](const std::string& hiddenName) {
      return EqualsIgnoringCase(hiddenName, name);
    });
  }

  // The option in force of that name; null when there is none.
  const TOption* Find(std::string_view name) const {
    if (const TOption* const option = added.Find(name))
      return option;
    return IsHidden(name) ? nullptr : shared->Find(name);
  }

  // The options in force, in the order they were added.
  void AppendTo(std::vector<TOption>& out) const {
    out.reserve(out.size() + shared->options.size() + added.options.size());
    for (const TOption& option : shared->options) {
      if (!IsHidden(option.GetNameView()))
        out.push_back(option);
    }
    out.insert(out.end(), added.options.begin(), added.options.end());
  }

  // Removes every option of the name (writer only, before publishing).
  void Remove(std::string_view name) {
    const size_t removed = std::erase_if(added.options, [name](const TOption& option) {
      return EqualsIgnoringCase(option.GetNameView(), name);
    });
    if (removed != 0)
      added.index.Build(added.options);
    if (!IsHidden(name) && shared->Find(name))
      hidden.emplace_back(name);
  }

  // Folds the changes into a new shared set when they have grown past their bounds.
  void FoldIfLarge() {
    if (added.options.size() <= kMaxAddedOptions && hidden.size() <= kMaxHiddenNames)
      return;
    auto folded = std::make_shared<TOptionSet>();
    if (shared->options.empty()) {
      *folded = std::move(added);
    } else {
      std::vector<TOption>& options = folded->options;
      options.reserve(shared->options.size() + added.options.size());
      for (const TOption& option : shared->options) {
        if (!IsHidden(option.GetNameView()))
          options.push_back(option);
      }
      std::move(added.options.begin(), added.options.end(), std::back_inserter(options));
      folded->index.Build(options);
    }
    shared = std::move(folded);
    hidden.clear();
    added = TOptionSet();
  }

  bool HasReaders() const {
    // Acquire pairs with the last reader's release: its reads of the snapshot come before the
    // free.
    return std::any_of(std::begin(readers), std::end(readers), [](const TStripeCounter& stripe) {
      return stripe.count.LoadAcquire() != 0;
    });
  }
};

using TSnapshotList = std::vector<std::unique_ptr<TOptionSnapshot>>;

// The registry's state. Never destroyed, so options can be read up to process exit, also from
// static destructors.
struct TRegistry {
  TCriticalSection lock;
  TSnapshotList current;
  TSnapshotList retired;
  std::atomic<TOptionSnapshot*> inForce{nullptr};
  std::atomic<TOptionSnapshot*> base{nullptr};
  TPinningCounter pinning[kStripes];
  TOptionChangeCallback changeCallback;
  std::atomic<bool> initialized{false};
  std::atomic<bool> ignoreStackTraces{false};
  std::mutex fileTextLock;
  std::optional<std::string> fileText;
};

TRegistry& Registry() {
  static TRegistry* const registry = new TRegistry;
  return *registry;
}

// Whether a reader may be between loading a snapshot pointer and counting itself on it.
bool IsAnyReaderPinning(TRegistry& registry) {
  return std::any_of(std::begin(registry.pinning), std::end(registry.pinning),
                     [](const TPinningCounter& stripe) { return stripe.count.load() != 0; });
}

// Makes the readers see `current` (registry locked), then frees every retired snapshot no
// reference pins any more.
void PublishAndPurge(TRegistry& registry) {
  registry.inForce.store(registry.current.back().get());
  registry.base.store(registry.current.front().get());
  if (IsAnyReaderPinning(registry))
    return;
  std::erase_if(registry.retired, [](const std::unique_ptr<TOptionSnapshot>& snapshot) {
    return !snapshot->HasReaders();
  });
}

// Puts a changed copy of the set in force in its place and retires the old one.
template <typename TChange> void Write(TChange change) {
  TRegistry& registry = Registry();
  const TCriticalSectionLock guard(&registry.lock);
  std::unique_ptr<TOptionSnapshot> next =
      TOptionSnapshot::SCopyOf(registry.current.empty() ? nullptr : registry.current.back().get());
  change(*next);
  next->FoldIfLarge();
  if (registry.current.empty()) {
    registry.current.push_back(std::move(next));
  } else {
    registry.retired.push_back(std::move(registry.current.back()));
    registry.current.back() = std::move(next);
  }
  PublishAndPurge(registry);
}

void CallChangeCallback() {
  TRegistry& registry = Registry();
  TOptionChangeCallback callback;
  {
    const TCriticalSectionLock guard(&registry.lock);
    callback = registry.changeCallback;
  }
  if (callback.context != nullptr)
    callback();
}

// Pins the base snapshot or the one in force without a lock; the counter that holds the pin, or
// null before any snapshot exists.
TAtomicInt32* Pin(bool base, TOptionSnapshot*& snapshot) {
  TRegistry& registry = Registry();
  const size_t stripe = ThisThreadStripe();
  std::atomic<int32_t>& pinning = registry.pinning[stripe].count;
  pinning.fetch_add(1);
  snapshot = (base ? registry.base : registry.inForce).load();
  TAtomicInt32* const counter = snapshot ? &snapshot->readers[stripe].count : nullptr;
  if (counter)
    counter->Increment();
  pinning.fetch_sub(1);
  return counter;
}

TOptionLookup Lookup(const char* name, bool base) {
  TOptionLookup lookup;
  TOptionSnapshot* snapshot = nullptr;
  TAtomicInt32* const pin = name ? Pin(base, snapshot) : nullptr;
  if (!pin)
    return lookup;
  const TOption* const hit = snapshot->Find(name);
  if (!hit) {
    pin->Decrement();
    return lookup;
  }
  lookup.found = true;
  lookup.ref = TOptionRef::SAdopt(hit, pin);
  return lookup;
}

// The path of the options file: KIVODEBUGOPTIONS (even when empty), else the default path.
std::string OptionsFilePath() {
  if (std::optional<std::string> path = platform::GetSecureEnvironment("KIVODEBUGOPTIONS"))
    return *path;
  return TOptionRegistry::SFormatOptionsFilePath(TAppInfo::SAppName());
}

// Why an options file that is there was not read; empty when there is none (the usual case).
std::string ReasonTheFileIsIgnored(int error, platform::OwnFileRefusal refusal) {
  switch (refusal) {
  case platform::OwnFileRefusal::OtherOwner:
    return "it belongs to another user";
  case platform::OwnFileRefusal::WritableByOthers:
    return "its group or others may write it";
  case platform::OwnFileRefusal::None:
    break;
  }
  if (error == ENOENT || error == ENOTDIR)
    return {};
  if (error == EINVAL || error == EISDIR)
    return "it is not a regular file";
  if (error == EFBIG)
    return "it is larger than " + std::to_string(TOptionRegistry::KMaxOptionsFileSize) + " bytes";
  return platform::ErrorText(error);
}

// The options file's text. Options change what the program trusts (certificate checks, for
// one), so the file is read only when it is the user's own and nobody else may write it; any
// other file that is there is ignored with one line on the error stream saying why.
std::optional<std::string> ReadOptionsFileText() {
  const std::string path = OptionsFilePath();
  if (path.empty())
    return std::nullopt;
  std::string text;
  platform::OwnFileRefusal refusal = platform::OwnFileRefusal::None;
  const int error =
      platform::ReadOwnFile(path, text, TOptionRegistry::KMaxOptionsFileSize, refusal);
  if (error == 0)
    return text;
  const std::string reason = ReasonTheFileIsIgnored(error, refusal);
  if (!reason.empty()) {
    std::fprintf(stderr, "%s: ignoring the options file \"%s\": %s\n", TAppInfo::SMakerAndAppName(),
                 path.c_str(), reason.c_str());
  }
  return std::nullopt;
}

void KeepFileText(const std::optional<std::string>& text) {
  TRegistry& registry = Registry();
  const std::lock_guard<std::mutex> guard(registry.fileTextLock);
  registry.fileText = text;
}

// The trace output's file name, read from the option once the options were read.
std::string TraceLogOption() {
  return TOptionRegistry::SGetOption("TraceLog").GetString(1, "");
}

// Switches on the debug key prefix + value for each value, up to the first empty one.
void EnableDebugKeysOfOption(const char* optionName, const std::string& prefix) {
  const TOptionLookup lookup = TOptionRegistry::SGetOption(optionName);
  if (!lookup)
    return;
  std::string key = prefix;
  lookup.ref.GetOption()->VisitValues([&key, &prefix](std::string_view value) {
    if (value.empty())
      return false;
    key.replace(prefix.size(), std::string::npos, value);
    EnableDebugKey(key.c_str(), false);
    return true;
  });
}

std::string_view WithoutByteOrderMark(std::string_view text) {
  if (text.substr(0, KByteOrderMark.size()) == KByteOrderMark)
    text.remove_prefix(KByteOrderMark.size());
  return text;
}

// Calls token(std::string_view) with each token of the text, in one pass (see Tokenize).
template <typename TToken> void ForEachToken(std::string_view text, TToken token) {
  text = text.substr(0, text.find('\0'));
  size_t pos = 0;
  for (;;) {
    while (pos < text.size() && IsWhiteSpace(text[pos]))
      ++pos;
    if (pos >= text.size())
      return;
    const char first = text[pos];
    if (first == '#') {
      while (pos < text.size() && !IsLineEnd(text[pos]))
        ++pos;
      continue;
    }
    if (first == '"' || first == '\'') {
      const size_t close = text.find(first, pos + 1);
      if (close == std::string_view::npos)
        return;
      token(text.substr(pos + 1, close - pos - 1));
      pos = close + 1;
      continue;
    }
    const size_t start = pos;
    while (pos < text.size() && !IsWhiteSpace(text[pos]))
      ++pos;
    token(text.substr(start, pos - start));
  }
}

} // namespace

TOption::TOption(const char* name) : TOption(name, nullptr) {}

TOption::TOption(const char* name, const char* valueText)
    : TOption(std::string_view(name ? name : ""), std::string_view(valueText ? valueText : "")) {}

TOption::TOption(std::string_view name, std::string_view valueText)
    : mNameLength(static_cast<uint32_t>(name.size())),
      mValueLength(static_cast<uint32_t>(valueText.size())) {
  mText.reserve(name.size() + 2 * valueText.size() + 2);
  mText.append(name).push_back('\0');
  mText.append(valueText).push_back('\0');
  const size_t values = mText.size();
  mText.append(valueText);
  std::replace(mText.begin() + static_cast<std::ptrdiff_t>(values), mText.end(), ',', '\0');
}

void TOption::Swap(TOption& other) noexcept {
  mText.swap(other.mText);
  std::swap(mNameLength, other.mNameLength);
  std::swap(mValueLength, other.mValueLength);
}

int32_t TOption::GetValueCount() const {
  if (mValueLength == 0)
    return 0;
  const std::string_view text(GetValueText(), mValueLength);
  const auto commas = std::count(text.begin(), text.end(), ',');
  return static_cast<int32_t>(commas) + (text.back() == ',' ? 0 : 1);
}

const char* TOption::GetValue(int32_t n) const {
  if (n <= 0)
    return nullptr;
  const char* found = nullptr;
  VisitValues([&found, &n](std::string_view value) {
    if (--n > 0)
      return true;
    found = value.data();
    return false;
  });
  return found;
}

std::vector<std::string_view> TOption::GetValues() const {
  std::vector<std::string_view> values;
  VisitValues([&values](std::string_view value) {
    values.push_back(value);
    return true;
  });
  return values;
}

bool TOption::IsKnownName() const {
  return IsKnownOptionName(GetName());
}

TOptionRef::TOptionRef(const TOption* option, TAtomicInt32* snapshotReaders)
    : mOption(option), mSnapshotReaders(snapshotReaders) {
  if (mSnapshotReaders)
    mSnapshotReaders->Increment();
}

TOptionRef TOptionRef::SAdopt(const TOption* option, TAtomicInt32* snapshotReaders) {
  TOptionRef ref(option);
  ref.mSnapshotReaders = snapshotReaders;
  return ref;
}

TOptionRef::TOptionRef(const TOptionRef& other)
    : TOptionRef(other.mOption, other.mSnapshotReaders) {}

TOptionRef& TOptionRef::operator=(const TOptionRef& other) {
  if (other.mSnapshotReaders)
    other.mSnapshotReaders->Increment();
  Release();
  mOption = other.mOption;
  mSnapshotReaders = other.mSnapshotReaders;
  return *this;
}

TOptionRef::~TOptionRef() {
  Release();
}

void TOptionRef::Release() {
  if (mSnapshotReaders)
    mSnapshotReaders->Decrement();
  mSnapshotReaders = nullptr;
}

const char* TOptionRef::GetName() const {
  return mOption ? mOption->GetName() : "";
}

const char* TOptionRef::GetValueText() const {
  return mOption ? mOption->GetValueText() : "";
}

const char* TOptionRef::Value(int32_t n) const {
  return mOption ? mOption->GetValue(n) : nullptr;
}

const char* TOptionRef::GetString(int32_t n, const char* defaultValue) const {
  const char* value = Value(n);
  return value ? value : defaultValue;
}

int32_t TOptionRef::GetInt(int32_t n, int32_t defaultValue) const {
  const char* value = Value(n);
  if (!value || *value == '\0')
    return defaultValue;
  return ParseInt(value).value_or(defaultValue);
}

float TOptionRef::GetFloat(int32_t n, float defaultValue) const {
  return ParseNumber(Value(n), defaultValue, &platform::ParseFloatInCLocale);
}

double TOptionRef::GetDouble(int32_t n, double defaultValue) const {
  return ParseNumber(Value(n), defaultValue, &platform::ParseDoubleInCLocale);
}

bool TOptionRef::GetBool(int32_t n, bool defaultValue) const {
  const char* value = Value(n);
  if (!value)
    return defaultValue;
  if (EqualsIgnoringCase(value, "true"))
    return true;
  if (EqualsIgnoringCase(value, "false"))
    return false;
  return defaultValue;
}

bool TOptionRef::IsKnownName() const {
  return mOption && mOption->IsKnownName();
}

void TOptionLookup::Reset() {
  ref = TOptionRef();
  found = false;
}

void TOptionRegistry::SInit() {
  TRegistry& registry = Registry();
  if (registry.initialized.exchange(true))
    return;
  SetTraceLogNameSource(&TraceLogOption);
  {
    const TCriticalSectionLock guard(&registry.lock);
    if (registry.current.empty()) {
      registry.current.push_back(TOptionSnapshot::SCopyOf(nullptr));
      PublishAndPurge(registry);
    }
  }
  const std::optional<std::string> text = ReadOptionsFileText();
  KeepFileText(text);
  if (text)
    SApplyOptionsText(*text);
  SetMemoryLeaksFile(SGetOption("MemoryLeaksFile").GetString(1, ""));
}

void TOptionRegistry::SApplyOptionsText(std::string_view text) {
  std::vector<TOption> parsed = NOptionsText::Parse(text);
  Write([&parsed](TOptionSnapshot& snapshot) {
    for (TOption& option : parsed)
      snapshot.added.Append(std::move(option));
  });
  if (!Registry().ignoreStackTraces.load())
    SetStackTracesEnabled(SGetOption("StackTraces").found);
  EnableDebugKeysOfOption("Trace", "Trace::");
  EnableDebugKeysOfOption("DebugKeys", "");
}

bool TOptionRegistry::SIsInitialized() {
  return Registry().initialized.load();
}

TOptionLookup TOptionRegistry::SGetOption(const char* name) {
  return Lookup(name, false);
}

TOptionLookup TOptionRegistry::SGetBaseOption(const char* name) {
  return Lookup(name, true);
}

void TOptionRegistry::SSetOption(const TOption& option) {
  SSetOptionSilently(option);
  CallChangeCallback();
}

void TOptionRegistry::SSetOptionSilently(const TOption& option) {
  Write([&option](TOptionSnapshot& snapshot) {
    snapshot.Remove(option.GetNameView());
    snapshot.added.Append(option);
  });
}

void TOptionRegistry::SAddOptionIfMissing(const TOption& option) {
  if (!SGetOption(option.GetName()))
    SSetOption(option);
}

void TOptionRegistry::SRemoveOption(const char* name) {
  const std::string_view wanted = name ? name : "";
  Write([wanted](TOptionSnapshot& snapshot) { snapshot.Remove(wanted); });
  CallChangeCallback();
}

void TOptionRegistry::SGetAll(std::vector<TOption>& out) {
  out.clear();
  TOptionSnapshot* snapshot = nullptr;
  TAtomicInt32* const pin = Pin(false, snapshot);
  if (!pin)
    return;
  snapshot->AppendTo(out);
  pin->Decrement();
}

void TOptionRegistry::SSaveOptions() {
  TRegistry& registry = Registry();
  const TCriticalSectionLock guard(&registry.lock);
  registry.current.push_back(
      TOptionSnapshot::SCopyOf(registry.current.empty() ? nullptr : registry.current.back().get()));
  PublishAndPurge(registry);
}

void TOptionRegistry::SRestoreOptions() {
  TRegistry& registry = Registry();
  {
    const TCriticalSectionLock guard(&registry.lock);
    if (registry.current.size() < 2)
      return;
    registry.retired.push_back(std::move(registry.current.back()));
    registry.current.pop_back();
    PublishAndPurge(registry);
  }
  CallChangeCallback();
}

void TOptionRegistry::SSetChangeCallback(TOptionChangeCallback callback) {
  TRegistry& registry = Registry();
  const TCriticalSectionLock guard(&registry.lock);
  registry.changeCallback = callback;
}

void TOptionRegistry::SNotifyChange() {
  CallChangeCallback();
}

void TOptionRegistry::SSetIgnoreStackTracesOption(int32_t ignore) {
  Registry().ignoreStackTraces.store(ignore != 0);
}

bool TOptionRegistry::SIsDebugKeyOn(const char* name) {
  return IsDebugKeyOn(name);
}

void TOptionRegistry::SReadOptionsFile() {
  KeepFileText(ReadOptionsFileText());
}

std::optional<std::string> TOptionRegistry::SOptionsFileText() {
  TRegistry& registry = Registry();
  const std::lock_guard<std::mutex> guard(registry.fileTextLock);
  return registry.fileText;
}

std::string TOptionRegistry::SFormatOptionsFilePath(const char* appName) {
  const std::string configHome = platform::ConfigHome();
  if (configHome.empty())
    return {};
  return configHome + TAppInfo::SMakerName() + "/" + (appName ? appName : "") + " " +
         TAppInfo::SVersionText() + "/Preferences/Options.txt";
}

std::FILE* TOptionRegistry::SOpenOptionsFile(const char* appName, const char* mode) {
  const std::string path = SFormatOptionsFilePath(appName);
  return path.empty() ? nullptr : platform::OpenRegularStream(path, mode);
}

void TOptionRegistry::SAddOptionToFile(const char* name) {
  if (!name)
    return;
  const std::string token = std::string("-") + name;
  if (const std::optional<std::string> text = ReadOptionsFileText()) {
    const std::vector<std::string> tokens = NOptionsText::Tokenize(WithoutByteOrderMark(*text));
    if (std::find(tokens.begin(), tokens.end(), token) != tokens.end())
      return;
  }
  const std::string path = SFormatOptionsFilePath(TAppInfo::SAppName());
  // Adding the token is a convenience for the next start: a file that cannot be written is left
  // as it is.
  if (!path.empty())
    static_cast<void>(platform::AppendToRegularFile(path, "\r\n" + token + "\r\n"));
}

int32_t TOptionRegistry::SRetiredSnapshotCount() {
  TRegistry& registry = Registry();
  const TCriticalSectionLock guard(&registry.lock);
  return static_cast<int32_t>(registry.retired.size());
}

namespace NOptionsText {

std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  ForEachToken(text, [&tokens](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

std::vector<TOption> Parse(std::string_view text) {
  std::vector<TOption> options;
  ForEachToken(WithoutByteOrderMark(text), [&options](std::string_view token) {
    if (token.size() < 2 || token[0] != '-')
      return;
    const size_t equals = token.find('=');
    const std::string_view name =
        token.substr(1, equals == std::string_view::npos ? equals : equals - 1);
    if (name.empty())
      return;
    options.emplace_back(name, equals == std::string_view::npos ? std::string_view()
                                                                : token.substr(equals + 1));
  });
  return options;
}

} // namespace NOptionsText

} // namespace kestrix
