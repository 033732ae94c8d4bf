// Handing URLs, documents and folders to the desktop's opener, starting applications, the
// registry of link handlers by URL scheme, and the permission hook that can veto every hand-off.
//
//   AHyperLinkHandlerRegistry::SGet().Register(TString(u"http"),
//                                              THyperLinkHandler(&AAppLauncher::SOpenUrl));
//   AAppLauncher::SOpenUrl(TString(u"https://example.com/help page"));   // opens .../help%20page
//
// The opener is "xdg-open", found in PATH and started with the target as its only argument (no
// shell). Only absolute http, https and mailto URLs are handed to it: any other text could name a
// local program or file, and is refused with "sErrorCantOpenUrl". A failure of the opener throws
// the operation's "AAppLauncher" text with $1 naming the target and $2 the reason; a URL's
// password is shown there as "***" (only the opener gets the real URL). An opener that is still
// running after a few seconds counts as having succeeded and is reaped in the background.
//
// Thread-safety: the registry and the hook are process-wide and unguarded: they are set up at
// start-up on the main thread; launches run on the thread that asks for them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/callback.h"
#include "core/list.h"
#include "core/localizedtext.h"
#include "core/string.h"
#include "environment/directory.h"

namespace kestrix {

// The text records of group "AAppLauncher".
struct TAppLauncherTexts {
  static TLocalizedText sErrorCantLaunchApp;
  static TLocalizedText sErrorCantOpenDoc;
  static TLocalizedText sErrorCantOpenUrl;
  static TLocalizedText sErrorCantRevealInShell;
};

// A link handler: the function is called with the context and the URL; made from a plain
// function, it calls that with the URL. Copied by value; two are equal when both words are.
using THyperLinkHandler = TCallback<void(const TString& url)>;

// The process-wide map from URL schemes to link handlers, in registration order.
class AHyperLinkHandlerRegistry {
public:
  struct TPair {
    TString scheme;
    THyperLinkHandler handler;
  };

  // The instance, made on first use and kept until the process ends.
  static AHyperLinkHandlerRegistry& SGet();

  // Appends the pair unless the scheme (ordinal) is registered already: the first one wins.
  void Register(const TString& scheme, THyperLinkHandler handler);
  // Removes the pair of the scheme, when there is one.
  void Unregister(const TString& scheme);
  // Calls the handler of the first scheme that, followed by ':', begins the URL (case-sensitive);
  // a URL that no scheme matches is ignored.
  void Dispatch(const TString& url);
  // A handler that dispatches through this registry.
  THyperLinkHandler GetDispatcher();

private:
  std::vector<TPair> mPairs;
};

// The permission hook: the function is asked with the context; a null context allows everything.
using TShellExecuteHook = TCallback<bool()>;
// Stores the hook.
void SetShellExecuteHook(TShellExecuteHook hook);
// Whether hand-offs are allowed: the hook's answer when its context is set, else true.
bool IsShellExecuteAllowed();

class AAppLauncher {
public:
  // Opens the URL, blanks replaced by "%20", in the user's browser or mail program. Refuses
  // anything but absolute http, https and mailto URLs. Nothing happens when the hook vetoes.
  static void SOpenUrl(const TString& url);
  // Opens the document with its associated application. Nothing happens when the hook vetoes.
  static void SOpenDocument(const TFileDesc& document);
  // Starts the application with the document's full path as its one argument. Nothing happens
  // when the hook vetoes.
  static void SLaunchAppWithDocument(const TFileDesc& application, const TFileDesc& document);
  // Shows the folder of a file, or a folder itself, in the file manager. Nothing happens when the
  // hook vetoes.
  static void SRevealInShell(const TFileDesc& entry);
  // Starts the application with the arguments and lets it run; not subject to the hook.
  static void SRunApplication(const TFileDesc& application,
                              const TBaseTypeList<TString>& arguments);

  // Whether the text is a URL the launcher hands on: http or https with a host, or mailto with an
  // address (schemes in any case).
  static bool SIsOpenableUrl(const TString& url);
  // The reason text of a result value of the failure table; empty for values that are no
  // failure (above 32 is success).
  static TString SResultMessage(int32_t value);
};

} // namespace kestrix
