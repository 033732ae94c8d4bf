// Message boxes through the user-interface callback, the message-box hook, the exception box and
// the message description AError.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/appinfo.h"
#include "core/error.h"
#include "core/exception.h"
#include "core/localizedtext.h"
#include "core/string.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

using test::TRecordingLog;
using test::TSinkScope;

// $1 takes the first argument of a call. The second string is the key that boxes and exceptions
// report.
TLocalizedText sInfoTextDiskFull("ErrorTest", "sInfoTextDiskFull", "Disk $1 is full");
TLocalizedText sErrorSave("ErrorTest", "sErrorSave", "Saving $1 failed");
TLocalizedText sDialogPreface("ErrorTest", "sDialogPreface", "While saving:");
TLocalizedText sControlRetry("ErrorTest", "sControlRetry", "Retry");
TLocalizedText sInfoTextRetry("ErrorTest", "sInfoTextRetry", "Try once more");

// One call of the message-box callback.
struct TBoxCall {
  int32_t kind;
  std::string title;
  std::string text;
  // Copied, so that the record does not depend on how long the callback's pointer stays valid.
  std::string key;
  int32_t extra;
  bool hasLinks;
};

// One call of the hook.
struct THookCall {
  // 0 before the box and 1 after it. It is also the index into the per-phase arrays of
  // TUserInterface.
  int32_t phase;
  std::string text;
  bool hadButton;
  // The button and abort values as the hook found them, before it wrote its own. They are 0 and
  // false when the hook got no pointer.
  int32_t button;
  bool abort;
};

// What the test callback and hook do and what they saw.
struct TUserInterface {
  std::vector<TBoxCall> boxes;
  std::vector<THookCall> hookCalls;
  // The button that the callback reports, and so the result of a box whose hook changes nothing.
  int32_t answer = 6;
  bool callbackThrows = false;
  // Shown from inside the callback, while the outer box is still open. Not owned, so it must
  // outlive the call.
  const TException* nestedException = nullptr;
  // Per phase: whether the hook answers true, the abort it sets and the button it leaves.
  bool hookHandles[2] = {false, false};
  bool hookAborts[2] = {false, false};
  // A negative value leaves the button alone. 0 could not serve for that, since it is written like
  // any other button.
  int32_t hookButton[2] = {-1, -1};
};
// The callback has no context parameter, so it finds the state of the running test here, whereas
// the hook gets it as its context. Null outside MessageBoxTest.
TUserInterface* gUi = nullptr;

TLocalizedText sErrorBoxFailed("ErrorTest", "sErrorBoxFailed", "The box failed");

// Records the call before anything else, so that a box whose callback throws or opens another one
// is still counted.
int32_t TestCallback(int32_t kind, const TString& title, const TString& text, const char* key,
                     int32_t extra, bool hasLinks) {
  gUi->boxes.push_back(
      {kind, title.ToUtf8StdString(), text.ToUtf8StdString(), key, extra, hasLinks});
  if (gUi->nestedException != nullptr) {
    // If this box were not dropped, it would arrive here again with the pointer still set and
    // recurse without end.
    gUi->nestedException->ShowMessage();
  }
  if (gUi->callbackThrows) {
    TException::SThrow(sErrorBoxFailed);
  }
  return gUi->answer;
}

bool TestHook(void* context, int32_t phase, const TString& text, int32_t* button, bool* abort) {
  TUserInterface& ui = *static_cast<TUserInterface*>(context);
  // Records the values before writing any, so that the tests see what the caller passed in. Both
  // pointers are tested for null, because an exception box passes no button.
  ui.hookCalls.push_back({phase, text.ToUtf8StdString(), button != nullptr,
                          button != nullptr ? *button : 0, abort != nullptr && *abort});
  if (button != nullptr && ui.hookButton[phase] >= 0) {
    *button = ui.hookButton[phase];
  }
  if (abort != nullptr) {
    *abort = ui.hookAborts[phase];
  }
  return ui.hookHandles[phase];
}

// Installs the test callback (and, when asked, the hook) with a recording log and an identity.
class MessageBoxTest : public testing::Test {
protected:
  // The name Updater given here reappears in the expected box titles. gUi is set before the
  // callback that reads it is installed.
  MessageBoxTest() {
    TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0x3F3F3F3F));
    gUi = &ui;
    SetMessageBoxCallback(&TestCallback);
  }
  ~MessageBoxTest() override {
    // The callback and the hook would outlive the fixture and point to a destroyed ui, so both are
    // taken out while it still exists.
    SetMessageBoxCallback(nullptr);
    SetMessageBoxHook(TMessageBoxHook());
    gUi = nullptr;
  }
  void InstallHook() { SetMessageBoxHook(TMessageBoxHook{&ui, &TestHook}); }

  TUserInterface ui;
  TRecordingLog log;
  // Declared after log, whose address it takes, and therefore destroyed before it.
  TSinkScope sink{&log};
};

// Whether the function throws a silent TException.
template <class F> bool ThrowsSilently(F function) {
  // A normal return and a TException that is not silent both give false. An exception of another
  // type passes through and fails the test.
  try {
    function();
  } catch (const TException& e) {
    return e.IsSilent();
  }
  return false;
}

TEST_F(MessageBoxTest, WithoutCallbackARequestEndsInASilentException) {
  SetMessageBoxCallback(nullptr);
  EXPECT_TRUE(ThrowsSilently([] { ShowMessageBox(0, sInfoTextDiskFull, 0, TString("C")); }));
  EXPECT_TRUE(log.MessagesOn("Message Box").empty());
  const std::vector<std::string> exceptionLines = log.MessagesOn("Exception");
  ASSERT_EQ(exceptionLines.size(), 1u);
  // A search with rfind from position 0 can match only at the start, so this checks a prefix and
  // leaves what follows it open.
  EXPECT_EQ(exceptionLines[0].rfind("errorcommon:", 0), 0u);
  EXPECT_NE(exceptionLines[0].find(": silent exception thrown"), std::string::npos);
}

TEST_F(MessageBoxTest, CallbackGetsKindTitleTextKeyAndExtra) {
  EXPECT_EQ(ShowMessageBox(3, sInfoTextDiskFull, 0, TString("C")), 6);
  EXPECT_EQ(ShowMessageBoxWithLinks(0, sInfoTextDiskFull, 9, TString("D")), 6);
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[0].kind, 3);
  EXPECT_EQ(ui.boxes[0].title, "Updater");
  // ShowMessageBox adds the newline. The log below gets the same text, one line for each box in
  // the order of the calls.
  EXPECT_EQ(ui.boxes[0].text, "Disk C is full\n");
  EXPECT_EQ(ui.boxes[0].key, "sInfoTextDiskFull");
  EXPECT_EQ(ui.boxes[0].extra, 0);
  EXPECT_FALSE(ui.boxes[0].hasLinks);
  EXPECT_EQ(ui.boxes[1].extra, 9);
  EXPECT_TRUE(ui.boxes[1].hasLinks);
  EXPECT_EQ(log.MessagesOn("Message Box"),
            (std::vector<std::string>{"Disk C is full\n", "Disk D is full\n"}));
}

TEST_F(MessageBoxTest, HookBeforeTheBox) {
  // With abort the call throws, so result keeps its 0. A handled call returns the hook's 42
  // without any box. In the last row the hook writes 42 as well, but since it answers false the
  // box is shown and its 6 counts.
  struct {
    const char* name;
    bool handles;
    bool aborts;
    bool silentException;
    int32_t result;
    size_t boxes;
  } const cases[] = {
      {"handled with abort", true, true, true, 0, 0},
      {"handled", true, false, false, 42, 0},
      {"not handled", false, false, false, 6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.boxes.clear();
    ui.hookCalls.clear();
    ui.hookHandles[0] = c.handles;
    ui.hookAborts[0] = c.aborts;
    ui.hookButton[0] = 42;
    InstallHook();
    int32_t result = 0;
    EXPECT_EQ(ThrowsSilently([&] { result = ShowMessageBox(0, sInfoTextDiskFull, 0); }),
              c.silentException);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ui.boxes.size(), c.boxes);
    // The last row adds a second call after the box, so only the first one is checked here.
    ASSERT_FALSE(ui.hookCalls.empty());
    EXPECT_EQ(ui.hookCalls[0].phase, 0);
    EXPECT_TRUE(ui.hookCalls[0].hadButton);
    EXPECT_EQ(ui.hookCalls[0].button, 0);
    EXPECT_FALSE(ui.hookCalls[0].abort);
  }
}

TEST_F(MessageBoxTest, HookAfterTheBox) {
  // After the box the button written by the hook counts even when the hook answers false: both
  // rows without abort expect 17 in place of the callback's 6. The hook answers false in phase 0,
  // so the box is shown in each row.
  struct {
    const char* name;
    bool handles;
    bool aborts;
    bool silentException;
    int32_t result;
  } const cases[] = {
      {"handled with abort", true, true, true, 0},
      {"handled", true, false, false, 17},
      {"not handled", false, false, false, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.hookCalls.clear();
    ui.hookHandles[1] = c.handles;
    ui.hookAborts[1] = c.aborts;
    ui.hookButton[1] = 17;
    InstallHook();
    int32_t result = 0;
    EXPECT_EQ(ThrowsSilently([&] { result = ShowMessageBox(0, sInfoTextDiskFull, 0); }),
              c.silentException);
    EXPECT_EQ(result, c.result);
    ASSERT_EQ(ui.hookCalls.size(), 2u);
    EXPECT_EQ(ui.hookCalls[1].phase, 1);
    EXPECT_EQ(ui.hookCalls[1].button, 6);
    EXPECT_FALSE(ui.hookCalls[1].abort);
    // No argument was given, so $1 became empty and both spaces around it remain.
    EXPECT_EQ(ui.hookCalls[1].text, "Disk  is full\n");
  }
}

TEST_F(MessageBoxTest, CallbackThatThrowsTellsTheHookAndRethrows) {
  ui.callbackThrows = true;
  InstallHook();
  try {
    ShowMessageBox(0, sInfoTextDiskFull, 0);
    ADD_FAILURE() << "no exception";
  } catch (const TException& e) {
    EXPECT_EQ(e.GetKey(), TString("sErrorBoxFailed"));
  }
  ASSERT_EQ(ui.hookCalls.size(), 2u);
  EXPECT_EQ(ui.hookCalls[1].phase, 1);
  // The hook finds abort already set when the callback threw. It then writes false, and the
  // exception still reaches the caller.
  EXPECT_TRUE(ui.hookCalls[1].abort);
}

TEST_F(MessageBoxTest, ExceptionBoxShowsMessageWithKeyAndApplicationTitle) {
  // $Link is no argument, so it stays in the text while $1 is replaced, and the box is announced
  // as having links.
  TLocalizedText linked("ErrorTest", "sErrorLinked", "See $Link for $1");
  const TException e(linked, TString("help"));
  e.ShowMessage();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].kind, 0);
  EXPECT_EQ(ui.boxes[0].title, "Updater Message");
  // Unlike the text of ShowMessageBox, that of an exception gets no newline at its end.
  EXPECT_EQ(ui.boxes[0].text, "See $Link for help");
  EXPECT_EQ(ui.boxes[0].key, "sErrorLinked");
  EXPECT_EQ(ui.boxes[0].extra, 0);
  EXPECT_TRUE(ui.boxes[0].hasLinks);
}

TEST_F(MessageBoxTest, ExceptionBoxWithPreface) {
  InstallHook();
  const TException e(sErrorSave, TString("a.kvs"));
  e.ShowMessage(sDialogPreface);
  ASSERT_EQ(ui.boxes.size(), 1u);
  // The preface comes first, followed by an empty line, while the keys are joined the other way
  // round.
  EXPECT_EQ(ui.boxes[0].text, "While saving:\n\nSaving a.kvs failed");
  EXPECT_EQ(ui.boxes[0].key, "sErrorSave / sDialogPreface");
  EXPECT_FALSE(ui.boxes[0].hasLinks);
  ASSERT_EQ(ui.hookCalls.size(), 2u);
  EXPECT_EQ(ui.hookCalls[0].phase, 0);
  // An exception box has no button to choose, so the hook must cope with a null pointer.
  EXPECT_FALSE(ui.hookCalls[0].hadButton);
  EXPECT_EQ(ui.hookCalls[1].phase, 1);
}

TEST_F(MessageBoxTest, SilentExceptionShowsNothingAndCallsNoHook) {
  InstallHook();
  // An exception built without a text is silent. It is tried with and without a preface, since
  // both must stop before the first hook call.
  const TException silent;
  silent.ShowMessage();
  silent.ShowMessage(sDialogPreface);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_TRUE(ui.hookCalls.empty());
}

TEST_F(MessageBoxTest, HookHandlingAnExceptionBoxSkipsIt) {
  ui.hookHandles[0] = true;
  InstallHook();
  TException(sErrorSave, TString("b")).ShowMessage();
  EXPECT_TRUE(ui.boxes.empty());
  // Answering true in phase 0 skips the box and the call after it as well.
  EXPECT_EQ(ui.hookCalls.size(), 1u);
}

TEST_F(MessageBoxTest, NestedExceptionBoxIsDropped) {
  const TException inner(sErrorSave, TString("inner"));
  ui.nestedException = &inner;
  TException(sErrorSave, TString("outer")).ShowMessage();
  // The callback shows the inner exception while the outer box is open, and only the outer one may
  // be recorded.
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Saving outer failed");
}

TEST_F(MessageBoxTest, ExceptionBoxWorksAgainAfterACallbackThrew) {
  // Whatever drops nested boxes must be released when the callback throws. If it stayed set, the
  // second box would be dropped and the count would be 1. The first box counts because the
  // callback records it before throwing.
  ui.callbackThrows = true;
  EXPECT_ANY_THROW(TException(sErrorSave, TString("one")).ShowMessage());
  ui.callbackThrows = false;
  TException(sErrorSave, TString("two")).ShowMessage();
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[1].text, "Saving two failed");
}

TEST(AError, SetTextResetsButtonIndexesAndFlagsButKeepsButtonsTitleAndKey) {
  AError message(sErrorSave, TString("x"));
  message.SetTitle("Saving");
  // The arguments after the label are the id, the description and the value, as read back below.
  message.AddDefaultButton(sControlRetry, 1, &sInfoTextRetry, 10);
  message.AddEscapeButton(sControlRetry, 2, nullptr, 20);
  message.SetThirdIndex(0);
  message.SetFlagA(true);
  message.SetFlagB();
  message.SetFlagC(true);
  message.SetUserPointer(99);
  message.SetSecondaryText(TString("more"));
  // The indexes are positions in the button list, 0 and 1, and not the ids 1 and 2.
  EXPECT_EQ(message.GetDefaultButton(), 0);
  EXPECT_EQ(message.GetEscapeButton(), 1);

  // A new text drops the secondary text, the flags, the user pointer and the button indexes, but
  // the buttons stay. A caller who changes the text must choose the default and escape buttons
  // again.
  message.SetText(TString("new text"));
  EXPECT_EQ(message.GetText(), TString("new text"));
  EXPECT_EQ(message.GetDefaultButton(), AError::KNoButton);
  EXPECT_EQ(message.GetEscapeButton(), AError::KNoButton);
  EXPECT_EQ(message.GetThirdIndex(), AError::KNoButton);
  EXPECT_FALSE(message.GetFlagA() || message.GetFlagB() || message.GetFlagC());
  EXPECT_EQ(message.GetUserPointer(), 0u);
  EXPECT_TRUE(message.GetSecondaryText().IsEmpty());
  EXPECT_EQ(message.GetTitle(), TString("Saving"));
  EXPECT_EQ(message.GetKey(), TString("sErrorSave"));
  ASSERT_EQ(message.GetButtonCount(), 2);
  EXPECT_EQ(message.GetButton(0).label, TString("Retry"));
  EXPECT_EQ(message.GetButton(0).description, TString("Try once more"));
  EXPECT_EQ(message.GetButton(0).id, 1);
  EXPECT_EQ(message.GetButton(0).value, 10);
  EXPECT_TRUE(message.GetButton(1).description.IsEmpty());
}

// The context must be the address of a bool that is still alive at the time of the call.
void MarkCalled(void* context) {
  *static_cast<bool*>(context) = true;
}

TEST(AError, AssignmentKeepsTheTargetsThirdIndexAndCallback) {
  AError source(TString("source"), "sSourceKey");
  // The two true arguments make this one button both the default and the escape button, so both
  // indexes are 0.
  source.AddButtonDescription({TString("OK"), TString(), 1, 1}, true, true);
  source.SetThirdIndex(5);
  source.SetFlagA(true);

  bool called = false;
  AError target;
  // Differs from the source's 5, so that the check below can tell keeping from copying.
  target.SetThirdIndex(7);
  target.SetCallback({&called, &MarkCalled});
  target = source;

  EXPECT_EQ(target.GetText(), TString("source"));
  EXPECT_EQ(target.GetKey(), TString("sSourceKey"));
  EXPECT_EQ(target.GetDefaultButton(), 0);
  EXPECT_EQ(target.GetEscapeButton(), 0);
  EXPECT_TRUE(target.GetFlagA());
  EXPECT_EQ(target.GetButtonCount(), 1);
  EXPECT_EQ(target.GetThirdIndex(), 7);
  const AError::TCallback callback = target.GetCallback();
  // Calling it proves that the function and its context both survived the assignment.
  callback.function(callback.context);
  EXPECT_TRUE(called);
}

// Adding 100 sets the answer apart from a bare count: one button gives 101.
int32_t AnswerWithButtonCount(AError& message) {
  return 100 + message.GetButtonCount();
}

TEST(AError, CustomizedMessageGoesThroughItsCallback) {
  EXPECT_FALSE(HasCustomizedMessageCallback());
  SetCustomizedMessageCallback(&AnswerWithButtonCount);
  AError message(TString("text"), "sKey");
  message.AddButton(sControlRetry, 1, nullptr, 0);
  EXPECT_TRUE(HasCustomizedMessageCallback());
  EXPECT_EQ(message.ShowCustomizedMessage(), 101);
  // Taken out again because the first check of this test and the death test below rely on no
  // callback being set.
  SetCustomizedMessageCallback(nullptr);
}

TEST(AErrorDeathTest, CustomizedMessageWithoutCallbackIsFatal) {
  // The statement runs in a child process, since the call is expected to end it with code 1. The
  // log and its sink are therefore created inside it. The pattern is a regular expression matched
  // against the child's error stream, hence the escaped parentheses.
  EXPECT_EXIT(
      {
        test::TStderrLog log;
        const TSinkScope sink(&log);
        AError message(TString("too early"), "sKey");
        message.ShowCustomizedMessage();
      },
      testing::ExitedWithCode(1),
      "ERROR: AError::ShowCustomizedMessage\\(\\) called too early. Message: too early");
}

} // namespace
} // namespace kestrix
