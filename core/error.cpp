// Message boxes through the user-interface callback, the exception box and `AError`.
#include "core/error.h"

#include <atomic>
#include <mutex>

#include "core/appinfo.h"
#include "core/encoding.h"
#include "core/errorcommon.h"
#include "core/exception.h"
#include "core/format.h"
#include "core/log.h"
#include "core/stringhelpers.h"

namespace kestrix {
namespace {

// This component's source name, for the places of silent exceptions.
constexpr char16_t KSourceName[] = u"errorcommon";

constexpr int32_t KPhaseBefore = 0;
constexpr int32_t KPhaseAfter = 1;

// Atomic, so the callback can be set and read without a lock. ShowCustomizedMessage loads it once
// and uses that copy for both the null test and the call.
std::atomic<TCustomizedMessageCallback> gCustomizedMessageCallback{nullptr};
// Held only by the exception box. ShowBox neither sets nor tests it, so an ordinary message box
// can still open while an exception box is showing.
std::atomic<bool> gExceptionBoxBusy{false};

// A local static is built on first use, so the lock is ready even when a static initializer of
// another file installs a hook.
std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}

TMessageBoxHook& HookSlot() {
  static TMessageBoxHook hook;
  return hook;
}

TString AppNameText() {
  return FromAnsi(TAppInfo::SAppName());
}

[[noreturn]] void ThrowSilentHere(int32_t line) {
  ThrowSilentException(TString(KSourceName), line);
}

// Logs the text before the hook is asked, so a box that the hook answers or aborts still leaves
// its line in the log. An abort in either phase leaves through a silent exception instead of
// returning a button.
int32_t ShowBox(int32_t kind, const TLocalizedText& text, int32_t extra, const TString& a1,
                const TString& a2, const TString& a3, const TString& a4, const TString& a5,
                bool hasLinks) {
  const TMessageBoxCallback callback = GetMessageBoxCallback();
  if (callback == nullptr) {
    ThrowSilentHere(__LINE__);
  }
  const TString message = AStringHelper::SFormatText(text, a1, a2, a3, a4, a5) + TString(u"\n");
  ALogBase::SCurrentLog().Log("Message Box", message);

  // Works on a copy, so HookLock is already released when the hook runs and a hook may itself call
  // SetMessageBoxHook. Both phases of one box go to the same hook, even if another is installed
  // meanwhile.
  const TMessageBoxHook hook = GetMessageBoxHook();
  {
    int32_t button = 0;
    bool abort = false;
    // A hook that handles the box replaces it: with button set to 2 and abort left false, the
    // caller gets 2, and neither the callback nor the after phase runs.
    if (hook(KPhaseBefore, message, &button, &abort)) {
      if (abort) {
        ThrowSilentHere(__LINE__);
      }
      return button;
    }
  }

  int32_t button = 0;
  try {
    button = callback(kind, AppNameText(), message, text.GetKey(), extra, hasLinks);
  } catch (const TException&) {
    // The hook still gets its after phase when the callback throws a TException, here with button
    // 0 and abort true. What it answers or writes is dropped, because the exception goes on to the
    // caller.
    int32_t failedButton = 0;
    bool abort = true;
    hook(KPhaseAfter, message, &failedButton, &abort);
    throw;
  }

  bool abort = false;
  // The button is passed by address, so the hook can change the returned answer even when it
  // answers false; abort counts only together with an answer of true.
  if (hook(KPhaseAfter, message, &button, &abort) && abort) {
    ThrowSilentHere(__LINE__);
  }
  return button;
}

// Clears the exception box's busy flag when the box ends, also when the callback throws.
class TBusyScope {
public:
  TBusyScope() = default;
  ~TBusyScope() { gExceptionBoxBusy.store(false); }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;
};

} // namespace

void SetCustomizedMessageCallback(TCustomizedMessageCallback callback) {
  gCustomizedMessageCallback.store(callback);
}

bool HasCustomizedMessageCallback() {
  return gCustomizedMessageCallback.load() != nullptr;
}

void SetMessageBoxHook(const TMessageBoxHook& hook) {
  const std::lock_guard<std::mutex> lock(HookLock());
  HookSlot() = hook;
}

TMessageBoxHook GetMessageBoxHook() {
  const std::lock_guard<std::mutex> lock(HookLock());
  return HookSlot();
}

int32_t ShowMessageBox(int32_t kind, const TLocalizedText& text, int32_t extra, const TString& a1,
                       const TString& a2, const TString& a3, const TString& a4, const TString& a5) {
  return ShowBox(kind, text, extra, a1, a2, a3, a4, a5, false);
}

int32_t ShowMessageBoxWithLinks(int32_t kind, const TLocalizedText& text, int32_t extra,
                                const TString& a1, const TString& a2, const TString& a3,
                                const TString& a4, const TString& a5) {
  return ShowBox(kind, text, extra, a1, a2, a3, a4, a5, true);
}

void TException::ShowMessage() const {
  ShowInExceptionBox(mMessage, mKey);
}

void TException::ShowMessage(const TLocalizedText& preface, const TString& a1, const TString& a2,
                             const TString& a3, const TString& a4, const TString& a5) const {
  if (mSilent) {
    return;
  }
  TString message;
  TString key;
  try {
    // The preface comes first in the text but last in the key: preface "Cannot save" (key "Save")
    // over message "Disk full" (key "Disk") gives "Cannot save", an empty line, "Disk full" and
    // the key "Disk / Save".
    message = AStringHelper::SFormatText(preface, a1, a2, a3, a4, a5) + TString(u"\n\n") + mMessage;
    key = mKey + TString(u" / ") + TString(preface.GetKey());
  } catch (...) {
    // A failure while building either string replaces the whole text, and the box is then shown
    // with an empty key.
    message = AError::sErrorNotEnoughMemory.GetText();
  }
  ShowInExceptionBox(message, key);
}

void TException::ShowInExceptionBox(const TString& message, const TString& key) const {
  const TMessageBoxCallback callback = GetMessageBoxCallback();
  // Unlike ShowBox, a missing callback is no error here. The test comes before the busy flag is
  // taken, so this return cannot leave the flag set.
  if (mSilent || callback == nullptr) {
    return;
  }
  // A box that would open inside another exception box is dropped.
  if (gExceptionBoxBusy.exchange(true)) {
    return;
  }
  const TMessageBoxHook hook = GetMessageBoxHook();
  {
    // Created only after the exchange found the flag clear, so a dropped nested call does not
    // clear the flag of the outer box.
    const TBusyScope busy;
    // With null for button and abort, the hook can suppress this box but not choose an answer or
    // abort. A suppressed box gets no after phase.
    if (hook(KPhaseBefore, message, nullptr, nullptr)) {
      return;
    }
    const TByteString narrowKey = key.ToByteString(KByteStringLowBytes);
    callback(0, AppNameText() + TString(u" Message"), message, narrowKey.CStr(), 0,
             AStringHelper::SContainsLink(message));
  }
  // Runs after the busy flag is cleared, so the hook may open an exception box of its own here. It
  // is not reached when the callback throws.
  hook(KPhaseAfter, message, nullptr, nullptr);
}

AError::AError() {
  SetText(TString());
}

AError::AError(const TString& text, const char* key) : mKey(key) {
  SetText(text);
}

AError::AError(const TLocalizedText& text, const TString& a1, const TString& a2, const TString& a3,
               const TString& a4, const TString& a5)
    : mKey(text.GetKey()) {
  SetText(AStringHelper::SFormatText(text, a1, a2, a3, a4, a5));
}

// The copy constructor is defaulted and does take over the third index and the callback, so
// constructing from a message and assigning it give different results.
AError& AError::operator=(const AError& other) {
  if (this == &other) {
    return *this;
  }
  mText = other.mText;
  mKey = other.mKey;
  mTitle = other.mTitle;
  mDefaultButton = other.mDefaultButton;
  mEscapeButton = other.mEscapeButton;
  mFlagA = other.mFlagA;
  mFlagB = other.mFlagB;
  mFlagC = other.mFlagC;
  mUserPointer = other.mUserPointer;
  mSecondaryText = other.mSecondaryText;
  mButtons = other.mButtons;
  return *this;
}

int32_t AError::ShowCustomizedMessage() {
  const TCustomizedMessageCallback callback = gCustomizedMessageCallback.load();
  if (callback == nullptr) {
    ALogBase::SCurrentLog().Log(
        "ERROR", SFormat("AError::ShowCustomizedMessage() called too early. Message: $1")
                     .AddStringArgument(mText)
                     .ToString());
    // FatalError does not return, so the null callback below is never called.
    FatalError(TString("AError::ShowCustomizedMessage"));
  }
  return callback(*this);
}

// Call this before choosing the default or escape button: with two buttons and default index 1, a
// new text leaves both buttons in place but sets the default back to KNoButton.
void AError::SetText(const TString& text) {
  mText = text;
  mDefaultButton = KNoButton;
  mEscapeButton = KNoButton;
  mThirdIndex = KNoButton;
  mFlagA = false;
  mFlagB = false;
  mFlagC = false;
  mCallback = TCallback();
  mUserPointer = 0;
  mSecondaryText = TString();
}

void AError::SetTitle(const char* title) {
  mTitle = TString(title);
}

// The texts are read from the records now, so the button holds its own strings. A null description
// leaves that string empty.
void AError::AddButton(const TLocalizedText& label, int32_t id, const TLocalizedText* description,
                       int32_t value) {
  TButtonDescription button;
  button.label = label.GetText();
  if (description != nullptr) {
    button.description = description->GetText();
  }
  button.id = id;
  button.value = value;
  mButtons.push_back(button);
}

// Stores the position, not the id: a third button with id 7 makes the default index 2. Adding
// another default moves the index and keeps the earlier button.
void AError::AddDefaultButton(const TLocalizedText& label, int32_t id,
                              const TLocalizedText* description, int32_t value) {
  AddButton(label, id, description, value);
  mDefaultButton = GetButtonCount() - 1;
}

void AError::AddEscapeButton(const TLocalizedText& label, int32_t id,
                             const TLocalizedText* description, int32_t value) {
  AddButton(label, id, description, value);
  mEscapeButton = GetButtonCount() - 1;
}

// With both flags set, the default and the escape index name the same button.
void AError::AddButtonDescription(const TButtonDescription& button, bool isDefault, bool isEscape) {
  mButtons.push_back(button);
  if (isDefault) {
    mDefaultButton = GetButtonCount() - 1;
  }
  if (isEscape) {
    mEscapeButton = GetButtonCount() - 1;
  }
}

} // namespace kestrix
