// Message boxes and the message description `AError`. A box is shown by a callback the
// user-interface layer installs (the program entry installs a console one); without one, a request
// for a box logs its place and throws a silent `TException`. A hook may watch or replace boxes.
//
//   SetMessageBoxCallback(&ConsoleMessageBox);
//   int button = ShowMessageBox(0, kTextDiskFull, 0, volumeName);
//
// Thread-safety: callbacks and the hook are installed once, on the main thread, before boxes are
// requested. The exception box's busy flag guards against nesting on one thread, not between
// threads.
#pragma once

#include <cstdint>
#include <vector>

#include "core/callback.h"
#include "core/commontexts.h"
#include "core/localizedtext.h"
#include "core/reporting.h"
#include "core/string.h"

namespace kestrix {

class AError;

// Shows a customized message and returns the answer.
using TCustomizedMessageCallback = int32_t (*)(AError& message);

// Watches message boxes: phase 0 before a box, phase 1 after it. Answers whether it handled the
// box; button and abort may be null.
using TMessageBoxHook =
    TCallback<bool(int32_t phase, const TString& text, int32_t* button, bool* abort)>;

// Installs the customized-message callback (null removes it).
void SetCustomizedMessageCallback(TCustomizedMessageCallback callback);
// Whether a customized-message callback is installed.
bool HasCustomizedMessageCallback();
// Installs the message-box hook (a null function removes it).
void SetMessageBoxHook(const TMessageBoxHook& hook);
// The installed message-box hook.
TMessageBoxHook GetMessageBoxHook();

// Logs the formatted text on channel "Message Box" and shows it; returns the button.
int32_t ShowMessageBox(int32_t kind, const TLocalizedText& text, int32_t extra,
                       const TString& a1 = TString(), const TString& a2 = TString(),
                       const TString& a3 = TString(), const TString& a4 = TString(),
                       const TString& a5 = TString());
// The same for a text that holds link markers.
int32_t ShowMessageBoxWithLinks(int32_t kind, const TLocalizedText& text, int32_t extra,
                                const TString& a1 = TString(), const TString& a2 = TString(),
                                const TString& a3 = TString(), const TString& a4 = TString(),
                                const TString& a5 = TString());

// A message description for the customized-message callback. Copyable (see operator=).
class AError {
public:
  // The index value of "no button".
  static constexpr int32_t KNoButton = INT32_MIN;

  // Texts of group "AError" (their wording comes from the language files): the message of an
  // exception whose text could not be built, and the disk-full message. The records are made with
  // the core's common texts, below the exceptions that need the first one.
  static constexpr TLocalizedText& sErrorNotEnoughMemory = AErrorTexts::sErrorNotEnoughMemory;
  static constexpr TLocalizedText& sErrorNotEnoughDiskSpace = AErrorTexts::sErrorNotEnoughDiskSpace;

  // A button: its label, an optional description, its id and its value.
  struct TButtonDescription {
    TString label;
    TString description;
    int32_t id = 0;
    int32_t value = 0;
  };

  // A callback stored for the user-interface layer; the empty one does nothing.
  using TCallback = kestrix::TCallback<void()>;

  // An empty message.
  AError();
  // The text with a key.
  AError(const TString& text, const char* key);
  // The record's text with $1..$5 filled; the key is the record's key.
  explicit AError(const TLocalizedText& text, const TString& a1 = TString(),
                  const TString& a2 = TString(), const TString& a3 = TString(),
                  const TString& a4 = TString(), const TString& a5 = TString());
  AError(const AError& other) = default;
  // Copies everything but the third index and the callback, which stay as they were.
  AError& operator=(const AError& other);

  // Shows the message through the customized-message callback and returns its answer; without a
  // callback logs the message on channel "ERROR" and stops the process (FatalError).
  int32_t ShowCustomizedMessage();

  // Sets the text and resets the button indexes, the flags, the callback, the user pointer and the
  // secondary text; title, key and buttons stay.
  void SetText(const TString& text);
  // Sets the title (the bytes widened one by one).
  void SetTitle(const char* title);

  // Adds a button labelled with the record's text (and the description record's, when given).
  void AddButton(const TLocalizedText& label, int32_t id, const TLocalizedText* description,
                 int32_t value);
  // Adds a button and makes it the default button.
  void AddDefaultButton(const TLocalizedText& label, int32_t id, const TLocalizedText* description,
                        int32_t value);
  // Adds a button and makes it the escape button.
  void AddEscapeButton(const TLocalizedText& label, int32_t id, const TLocalizedText* description,
                       int32_t value);
  // Adds a copy of the button, optionally as the default and/or the escape button.
  void AddButtonDescription(const TButtonDescription& button, bool isDefault, bool isEscape);
  // The button at the index (0 to GetButtonCount() - 1).
  TButtonDescription& GetButton(int32_t index) { return mButtons.at(static_cast<size_t>(index)); }
  // The number of buttons.
  int32_t GetButtonCount() const { return static_cast<int32_t>(mButtons.size()); }

  // The text.
  TString GetText() const { return mText; }
  // The title.
  TString GetTitle() const { return mTitle; }
  // The key.
  TString GetKey() const { return mKey; }
  // The index of the default button, KNoButton for none.
  int32_t GetDefaultButton() const { return mDefaultButton; }
  // The index of the escape button, KNoButton for none.
  int32_t GetEscapeButton() const { return mEscapeButton; }
  // The third index (its meaning belongs to the user-interface layer), KNoButton for none.
  int32_t GetThirdIndex() const { return mThirdIndex; }
  void SetThirdIndex(int32_t index) { mThirdIndex = index; }
  // Flag A (meaning of the user-interface layer).
  bool GetFlagA() const { return mFlagA; }
  void SetFlagA(bool on) { mFlagA = on; }
  // Flag B; its setter only sets it.
  bool GetFlagB() const { return mFlagB; }
  void SetFlagB() { mFlagB = true; }
  // Flag C.
  bool GetFlagC() const { return mFlagC; }
  void SetFlagC(bool on) { mFlagC = on; }
  // The stored callback.
  TCallback GetCallback() const { return mCallback; }
  void SetCallback(const TCallback& callback) { mCallback = callback; }
  // The user pointer.
  uint64_t GetUserPointer() const { return mUserPointer; }
  void SetUserPointer(uint64_t pointer) { mUserPointer = pointer; }
  // The secondary text.
  TString GetSecondaryText() const { return mSecondaryText; }
  void SetSecondaryText(const TString& text) { mSecondaryText = text; }

private:
  TString mText;
  TString mTitle;
  int32_t mDefaultButton = KNoButton;
  int32_t mEscapeButton = KNoButton;
  int32_t mThirdIndex = KNoButton;
  bool mFlagA = false;
  bool mFlagB = false;
  TCallback mCallback;
  bool mFlagC = false;
  uint64_t mUserPointer = 0;
  std::vector<TButtonDescription> mButtons;
  TString mSecondaryText;
  TString mKey;
};

} // namespace kestrix
