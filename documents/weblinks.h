// AWebLinks: the addresses of pages on the maker's web site, built from link ids, and the text
// variables that let localized texts name some of them.
//
// Three forms of link:
//   redirect page  http://<host>/software?Page=forum&Language=EN&Version=1.0&BaseProductId=00
//                  &InstallationVariant=Beta&InstallationMedium=Download[&extra parameters]
//                  ("/preview_software" when the developer option "_SoftwarePreview" is set);
//   direct page    http://<host>/kivopacks;
//   display text   http://<default host>/forum, shown to the user, never opened.
// The host is the build's default web host unless the developer option "_WebHost" names another
// (display texts always show the default). Every query value and the page id are percent-encoded
// from UTF-8 (all but A-Z, a-z, 0-9, "-", ".", "_" and "~"), so that no value can add or cut a
// parameter; a space is "%20".
//
//   AWebLinks::SSetBaseProductId(0x2A);          // once, by the hosting application
//   AWebLinks::SOpenLink(TString("support"), true);
//
// Nothing is cached here: every call reads the options, the identity, the installation record
// (`AInstallationConfigData::SGet`, loaded on the first link) and the current language anew.
// Failures of those, of the address composition and of the launcher pass through as `TException`s.
// Thread-safety: the base product id is set at start-up on the main thread; the rest reads
// process-wide state that is set up before.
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
