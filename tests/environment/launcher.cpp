// The launcher with a fake "xdg-open" first on PATH that records the argument vector it gets:
// URLs keep quotes inside one argument, only http, https and mailto pass, passwords never reach
// error texts or the log; documents, folders and applications; the permission hook; the
// link-handler registry.
#include "environment/launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/exception.h"
#include "platform/volumelabel.h"
#include "tests/environment/streamtest.h"
#include "tests/support/environment.h"
#include "tests/support/recordinglog.h"

namespace kestrix {
namespace {

using namespace test::streamnames;
using test::ThrownMessage;

// A script that records "<count>" and then each argument on a line of its own in "<name>.args",
// then exits with $KX_EXIT.
std::string RecorderScript() {
  return "#!/bin/sh\n{ echo \"$#\"; printf '%s\\n' \"$@\"; } > \"$0.args.tmp\"\n"
         "mv \"$0.args.tmp\" \"$0.args\"\nexit \"${KX_EXIT:-0}\"\n";
}

class LauncherTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((folder / "bin").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder / "empty").c_str(), 0700), 0);
    MakeRecorder("bin/xdg-open");
    path.Set("PATH", (folder / "bin" + ":" + std::getenv("PATH")).c_str());
  }

  void MakeRecorder(const std::string& name) {
    ASSERT_TRUE(WriteFile(folder / name, RecorderScript()));
    ASSERT_EQ(chmod((folder / name).c_str(), 0700), 0);
  }

  // What the recorder of that name received, waiting for a started program; "" when nothing.
  std::string Recorded(const std::string& name = "bin/xdg-open", int waitMs = 0) {
    const std::string file = folder / (name + ".args");
    for (int i = 0; i < waitMs / 10 && access(file.c_str(), F_OK) != 0; ++i) {
      usleep(10000);
    }
    const std::string text = ReadFile(file);
    unlink(file.c_str());
    return text;
  }

  TempFolder folder;
  test::EnvironmentScope path;
  test::TRecordingLog log;
  test::TSinkScope sink{&log};
};

TEST_F(LauncherTest, UrlsReachTheOpenerAsOneArgument) {
  const struct {
    std::string url, passed;
  } cases[] = {
      {"http://example.com/a b  c", "http://example.com/a%20b%20%20c"},
      {"https://example.com/\"q\" x", "https://example.com/\"q\"%20x"},
      {"https://example.com/?a=1&b=$(id);x", "https://example.com/?a=1&b=$(id);x"},
      {"mailto:ann@example.com", "mailto:ann@example.com"},
      {"HTTPS://Example.com/", "HTTPS://Example.com/"},
  };
  for (const auto& c : cases) {
    AAppLauncher::SOpenUrl(TString::FromUtf8StdString(c.url));
    EXPECT_EQ(Recorded(), "1\n" + c.passed + "\n") << c.url;
  }
}

TEST_F(LauncherTest, OtherUrlsAreRefusedWithoutRunningAnything) {
  const char* refused[] = {"file:///etc/passwd",
                           "/usr/bin/xterm",
                           "xterm",
                           "javascript:alert(1)",
                           "http:relative",
                           "http://",
                           "mailto:",
                           "-e http://x",
                           "ftp://example.com/",
                           "",
                           ":x",
                           "http://h/%zz"};
  for (const char* url : refused) {
    EXPECT_EQ(test::ThrownKey([&] { AAppLauncher::SOpenUrl(TString(url)); }), "sErrorCantOpenUrl")
        << url;
    EXPECT_EQ(Recorded(), "") << url;
  }
}

TEST_F(LauncherTest, PasswordsAreHiddenInErrorsAndTheLog) {
  TLocalizedText& text = TAppLauncherTexts::sErrorCantOpenUrl;
  const TString saved = text.GetText();
  text.SetText(TString("Can't open $1: $2"));
  const test::EnvironmentScope failing{{"KX_EXIT", "2"}};
  const std::string message =
      ThrownMessage([] { AAppLauncher::SOpenUrl(TString("https://ann:s3cret@example.com/a b")); });
  EXPECT_EQ(message, "Can't open https://ann:***@example.com/a%20b: The specified file was not "
                     "found.");
  EXPECT_EQ(Recorded(), "1\nhttps://ann:s3cret@example.com/a%20b\n")
      << "only the opener gets the password";
  const std::string refused =
      ThrownMessage([] { AAppLauncher::SOpenUrl(TString("ftp://ann:s3cret@example.com/")); });
  EXPECT_EQ(refused.find("s3cret"), std::string::npos) << refused;
  EXPECT_NE(refused.find("ann:***@"), std::string::npos) << refused;
  for (const std::string& event : log.Events()) {
    EXPECT_EQ(event.find("s3cret"), std::string::npos) << event;
  }
  EXPECT_FALSE(log.MessagesOn("Exception").empty());
  text.SetText(saved);
}

TEST_F(LauncherTest, OpenerFailuresThrowWithTheirReason) {
  const struct {
    const char* exitCode;
    std::string reason;
  } cases[] = {
      {"0", ""},
      {"1", "The file name association is incomplete or invalid."},
      {"2", "The specified file was not found."},
      {"3", "There is no application associated with the given file name extension."},
      {"4", "There is no application associated with the given file name extension."},
  };
  TLocalizedText& text = TAppLauncherTexts::sErrorCantOpenDoc;
  const TString saved = text.GetText();
  text.SetText(TString("$1|$2|$3"));
  for (const auto& c : cases) {
    const test::EnvironmentScope exit{{"KX_EXIT", c.exitCode}};
    const std::string message =
        ThrownMessage([&] { AAppLauncher::SOpenDocument(FileIn(folder, "a \"b\".txt")); });
    EXPECT_EQ(message, c.reason.empty() ? "" : folder / "a \"b\".txt|" + c.reason + "|")
        << c.exitCode;
    EXPECT_EQ(Recorded(), "1\n" + (folder / "a \"b\".txt") + "\n");
  }
  path.Set("PATH", (folder / "empty").c_str());
  EXPECT_EQ(ThrownMessage([&] { AAppLauncher::SOpenDocument(FileIn(folder, "x")); }),
            folder / "x|There is no application associated with the given file name extension.|")
      << "no opener installed";
  text.SetText(saved);
  EXPECT_EQ(AAppLauncher::SResultMessage(42).ToUtf8StdString(), "");
  EXPECT_EQ(AAppLauncher::SResultMessage(4).ToUtf8StdString(), "") << "not in the table";
  EXPECT_EQ(AAppLauncher::SResultMessage(0).ToUtf8StdString(),
            "The operating system is out of memory or resources.");
}

TEST_F(LauncherTest, FoldersDocumentsAndApplications) {
  AAppLauncher::SRevealInShell(FileIn(folder, "a.txt"));
  EXPECT_EQ(Recorded(), "1\n" + folder.Path() + "/\n") << "a file shows its folder";
  AAppLauncher::SRevealInShell(TFileDesc(FolderOf(folder), TString()));
  EXPECT_EQ(Recorded(), "1\n" + folder.Path() + "/\n");

  MakeRecorder("app");
  AAppLauncher::SLaunchAppWithDocument(FileIn(folder, "app"), FileIn(folder, "my \"doc\".txt"));
  EXPECT_EQ(Recorded("app", 5000), "1\n" + (folder / "my \"doc\".txt") + "\n");
  EXPECT_EQ(test::ThrownKey([&] {
              AAppLauncher::SLaunchAppWithDocument(FileIn(folder, "missing"), FileIn(folder, "d"));
            }),
            "sErrorCantLaunchApp");

  TBaseTypeList<TString> arguments;
  arguments.Append(TString("a \"b\""));
  arguments.Append(TString("c\\"));
  AAppLauncher::SRunApplication(FileIn(folder, "app"), arguments);
  EXPECT_EQ(Recorded("app", 5000), "2\na \"b\"\nc\\\n");
}

bool Veto(void* context) {
  ++*static_cast<int*>(context);
  return false;
}

TEST_F(LauncherTest, HookVetoesEveryHandOffButRunningApplications) {
  int asked = 0;
  SetShellExecuteHook({&asked, &Veto});
  EXPECT_FALSE(IsShellExecuteAllowed());
  AAppLauncher::SOpenUrl(TString("http://example.com/"));
  AAppLauncher::SOpenUrl(TString("file:///refused/but/vetoed/first"));
  AAppLauncher::SOpenDocument(FileIn(folder, "a.txt"));
  AAppLauncher::SRevealInShell(FileIn(folder, "a.txt"));
  MakeRecorder("app");
  AAppLauncher::SLaunchAppWithDocument(FileIn(folder, "app"), FileIn(folder, "a.txt"));
  EXPECT_EQ(Recorded(), "");
  EXPECT_EQ(Recorded("app", 300), "");
  EXPECT_EQ(asked, 6);
  AAppLauncher::SRunApplication(FileIn(folder, "app"), TBaseTypeList<TString>());
  EXPECT_EQ(Recorded("app", 5000), "0\n\n");

  SetShellExecuteHook({nullptr, &Veto});
  EXPECT_TRUE(IsShellExecuteAllowed()) << "a null context does not veto";
  AAppLauncher::SOpenUrl(TString("http://example.com/"));
  EXPECT_EQ(Recorded(), "1\nhttp://example.com/\n");
  EXPECT_EQ(asked, 6);
  SetShellExecuteHook({});
}

TEST(DisplayNames, ShowNamesFoldersAndVolumeLabels) {
  const TDirectory folder(TString("/home/ann/Music/"));
  const std::string label = platform::VolumeLabel("/");
  const struct {
    TFileDesc entry;
    std::string shown;
  } cases[] = {
      {TFileDesc(folder, TString("Take 1.wav")), "Take 1.wav"},
      {TFileDesc(folder, TString("Loops.lnk")), "Loops.lnk"},
      {TFileDesc(folder, TString()), "Music"},
      {TFileDesc(TDirectory(TString("/")), TString()), label.empty() ? "/" : "/ (" + label + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.entry.GetDisplayName().ToUtf8StdString(), c.shown);
  }
}

std::vector<std::string> gHandled;

void HandleWith(void* context, const TString& url) {
  gHandled.push_back(std::string(static_cast<const char*>(context)) + " " + url.ToUtf8StdString());
}

TEST(AHyperLinkHandlerRegistry, DispatchesByCaseSensitiveSchemePrefix) {
  AHyperLinkHandlerRegistry& registry = AHyperLinkHandlerRegistry::SGet();
  EXPECT_EQ(&registry, &AHyperLinkHandlerRegistry::SGet());
  static char first[] = "first", second[] = "second", mail[] = "mail";
  registry.Register(TString("http"), {first, &HandleWith});
  registry.Register(TString("http"), {second, &HandleWith});
  registry.Register(TString("mailto"), {mail, &HandleWith});
  const struct {
    const char* url;
    std::string handled;
  } cases[] = {
      {"http://x", "first http://x"},
      {"mailto:a@b", "mail mailto:a@b"},
      {"MAILTO:a@b", ""},
      {"httpx://x", ""},
      {"https://x", ""},
      {"http", ""},
  };
  const THyperLinkHandler dispatcher = registry.GetDispatcher();
  for (const auto& c : cases) {
    gHandled.clear();
    registry.Dispatch(TString(c.url));
    dispatcher(TString(c.url));
    const std::vector<std::string> expected = c.handled.empty()
                                                  ? std::vector<std::string>{}
                                                  : std::vector<std::string>{c.handled, c.handled};
    EXPECT_EQ(gHandled, expected) << c.url;
  }
  registry.Unregister(TString("http"));
  registry.Unregister(TString("none"));
  gHandled.clear();
  registry.Dispatch(TString("http://x"));
  EXPECT_TRUE(gHandled.empty());
  registry.Register(TString("http"), {second, &HandleWith});
  registry.Dispatch(TString("http://y"));
  EXPECT_EQ(gHandled, std::vector<std::string>{"second http://y"});
  registry.Unregister(TString("http"));
  registry.Unregister(TString("mailto"));
}

} // namespace
} // namespace kestrix
