// AWebLinks: the addresses of pages on the maker's web site, built from link ids (a redirect
// page with the installation's parameters, a direct page, or a display text), and the text
// variables that let localized texts name some of them. Every query value is percent-encoded, so
// no value can add or cut a parameter.
//
//   AWebLinks::SSetBaseProductId(0x2A);          // once, by the hosting application
//   AWebLinks::SOpenLink(TString("support"), true);
//
// Nothing is cached; failures pass through as `TException`s. Thread-safety: the base product id is
// set at start-up on the main thread; the rest reads process-wide state that is set up before.
// The forms: documents/design.md.
#pragma once

#include <cstdint>

#include "core/string.h"

namespace kestrix {

class AWebLinks {
public:
  // The build's default web host (the CMake setting KESTRIX_WEB_HOST).
  static TString SDefaultWebHost();
  // The value of "_WebHost" cut of blanks at both ends, or the default web host when that is
  // missing or empty.
  static TString SGetWebHost();
  // "&" + key + "=" + the value percent-encoded.
  static TString SQueryParameter(const TString& key, const TString& value);
  // The redirect-page URL of the link id.
  static TString SGetRedirectPageUrl(const TString& linkId);
  // The display text of the link id when `display`, else its redirect-page URL when `redirect`,
  // else its direct page URL.
  static TString SGetLink(const TString& linkId, bool display, bool redirect);
  // The default web host alone when `display`, else "http://" and the web host.
  static TString SGetWebSiteUrl(bool display);

  static TString SGetFeatureComparisonLink(bool display);
  static TString SGetForumLink(bool display);
  static TString SGetSupportLink(bool display);
  static TString SGetKivoPacksLink(bool display);
  // Redirect pages with parameters of their own, appended in the order of the arguments.
  static TString SGetCheckForUpdateLink(bool automaticUpdatesOn);
  static TString SGetReleaseNotesLink(const TString& newVersion);
  static TString SGetShareNoAccessLink();
  static TString SGetAccountSettingsLink();
  // "Os", "Bits" and "Package" (the kind of download the hosting application asks for).
  static TString SGetMaxDownloadLink(const TString& os, const TString& bits,
                                     const TString& package);
  static TString SGetTutorialLink(const TString& linkId);

  // Opens the link (never its display text) in the user's browser.
  static void SOpenLink(const TString& linkId, bool redirect);
  static void SOpenKivoPacksPage();
  // Sets the text variables of the links that localized texts name ("$HelpUsImprove", ...).
  static void SRegisterTextVariables();

  // The hosting application's base product id (0 until it is set).
  static void SSetBaseProductId(uint32_t id);
  static uint32_t SGetBaseProductId();
};

} // namespace kestrix
