// Web links: redirect pages, direct pages and display texts of link ids.
#include "documents/weblinks.h"

#include <atomic>
#include <string>

#include "core/appinfo.h"
#include "core/options.h"
#include "core/stringhelpers.h"
#include "documents/installation.h"
#include "documents/language.h"
#include "environment/launcher.h"
#include "environment/uri.h"

#ifndef KESTRIX_WEB_HOST
#error "KESTRIX_WEB_HOST names the default web host (documents/CMakeLists.txt)"
#endif

namespace kestrix {
namespace {

// Turns link ids into URL texts, which are returned, opened through AAppLauncher or stored as text
// variables. Redirect links pass through SGetRedirectPageUrl, which puts the id and the
// installation's details into the query, while direct links and display texts carry the id in the
// path. Functions with parameters of their own append SQueryParameter results to a finished
// redirect URL, so that URL has to end in its query. Options, language and base product id are
// read at each call, so a link built before SSetBaseProductId carries the id 0.
constexpr char KScheme[] = "http";
constexpr char KSoftwarePath[] = "/software";
constexpr char KPreviewSoftwarePath[] = "/preview_software";

// Atomic, so a reader on another thread sees a whole value. Relaxed order is enough because no
// other data is published along with the id.
std::atomic<uint32_t> gBaseProductId{0};

// The text as UTF-8 with every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" written as "%XX".
TString PercentEncoded(const TString& text) {
  static constexpr char KHexDigits[] = "0123456789ABCDEF";
  std::string encoded;
  // Works on UTF-8 bytes, not characters: "é" is the two bytes C3 A9 and becomes "%C3%A9".
  for (const char c : text.ToUtf8StdString()) {
    // Plain char may be signed; without the cast a byte from 0x80 up could be negative and index
    // KHexDigits out of range.
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~';
    if (kept) {
      encoded += c;
      continue;
    }
    encoded += '%';
    // High half first: "&" is 0x26 and becomes "%26", so it can't start a new parameter.
    encoded += KHexDigits[byte >> 4];
    encoded += KHexDigits[byte & 0xF];
  }
  return TString::FromUtf8StdString(encoded);
}

bool IsHostBlank(char16_t unit) {
  return unit == u' ' || unit == u'\n' || unit == u'\r' || unit == u'\t';
}

TString TrimmedHost(const TString& text) {
  int32_t first = 0;
  int32_t end = text.Length();
  // The bound is tested before At, so empty text is never indexed. Text of blanks alone ends with
  // first equal to end and gives an empty result.
  while (first < end && IsHostBlank(text.At(first))) {
    ++first;
  }
  // " a.b " has length 5: first stops at 1 and end at 4, which leaves "a.b".
  while (end > first && IsHostBlank(text.At(end - 1))) {
    --end;
  }
  return text.SubstringRange(first, end);
}

// "http://" + host + path + ("?" + query), the host and the path percent-encoded.
TString ComposeUrl(const TString& host, const TString& path, const TString& query) {
  // The query arrives with its values already encoded; encoding it again would turn the "%" of
  // "%26" into "%25".
  return TUri(TString(KScheme), true, host, path, query, TString()).GetString();
}

// Upper-case hexadecimal, at least two digits.
TString BaseProductIdText() {
  // An id of 0x2A gives "2A", and 0x7 is padded to "07".
  TString digits = TString::FromHex(gBaseProductId.load(std::memory_order_relaxed));
  if (digits.Length() < 2) {
    digits = TString("0") + digits;
  }
  return digits;
}

} // namespace

TString AWebLinks::SDefaultWebHost() {
  return TString(KESTRIX_WEB_HOST);
}

TString AWebLinks::SGetWebHost() {
  const TOptionLookup option = TOptionRegistry::SGetOption("_WebHost");
  if (!option) {
    return SDefaultWebHost();
  }
  const TString host = TrimmedHost(TString::FromUtf8(option.GetValueText()));
  // A value of blanks alone is trimmed to nothing and selects the default host, just like a
  // missing option.
  return host.IsEmpty() ? SDefaultWebHost() : host;
}

// The key is written as it stands, so it must need no encoding. The leading "&" means the result
// can only follow an earlier parameter.
TString AWebLinks::SQueryParameter(const TString& key, const TString& value) {
  return TString("&") + key + "=" + PercentEncoded(value);
}

TString AWebLinks::SGetRedirectPageUrl(const TString& linkId) {
  // Only the truth of the lookup counts; the value text is not read, unlike that of "_WebHost".
  const bool preview = static_cast<bool>(TOptionRegistry::SGetOption("_SoftwarePreview"));
  const TPtr<AInstallationConfigData> installation = AInstallationConfigData::SGet();
  // The first parameter has no "&", since the "?" of the URL comes before it. All later ones get
  // theirs from SQueryParameter.
  TString query = TString("Page=") + PercentEncoded(linkId);
  query += SQueryParameter(TString("Language"), ALanguageHelper::SGetCurrentLanguage());
  query += SQueryParameter(TString("Version"), TString::FromUtf8(TAppInfo::SVersionText()));
  query += SQueryParameter(TString("BaseProductId"), BaseProductIdText());
  query += SQueryParameter(TString("InstallationVariant"), installation->GetVariantName());
  query +=
      SQueryParameter(TString("InstallationMedium"), installation->GetInstallationMediumName());
  return ComposeUrl(SGetWebHost(), TString(preview ? KPreviewSoftwarePath : KSoftwarePath), query);
}

// `display` is tested first and wins over `redirect`. For "support" the redirect form has the path
// "/software" and "Page=support" in the query, while the direct form has the path "/support".
TString AWebLinks::SGetLink(const TString& linkId, bool display, bool redirect) {
  if (display) {
    // Uses the default host even when "_WebHost" is set, so an override changes where links lead
    // but not what is displayed.
    return ComposeUrl(SDefaultWebHost(), TString("/") + linkId, TString());
  }
  if (redirect) {
    return SGetRedirectPageUrl(linkId);
  }
  return ComposeUrl(SGetWebHost(), TString("/") + linkId, TString());
}

TString AWebLinks::SGetWebSiteUrl(bool display) {
  if (display) {
    return SDefaultWebHost();
  }
  return ComposeUrl(SGetWebHost(), TString(), TString());
}

TString AWebLinks::SGetFeatureComparisonLink(bool display) {
  return SGetLink(TString("feature-comparison"), display, true);
}

TString AWebLinks::SGetForumLink(bool display) {
  return SGetLink(TString("forum"), display, true);
}

TString AWebLinks::SGetSupportLink(bool display) {
  return SGetLink(TString("support"), display, true);
}

TString AWebLinks::SGetKivoPacksLink(bool display) {
  return SGetLink(TString("kivopacks"), display, false);
}

TString AWebLinks::SGetCheckForUpdateLink(bool automaticUpdatesOn) {
  return SGetRedirectPageUrl(TString("checkforupdate")) +
         SQueryParameter(TString("auto_updates_enabled"),
                         TString(automaticUpdatesOn ? "true" : "false"));
}

// The redirect URL already holds "Version", the running application's own; the other version needs
// the separate key "NewVersion".
TString AWebLinks::SGetReleaseNotesLink(const TString& newVersion) {
  return SGetRedirectPageUrl(TString("release_notes")) +
         SQueryParameter(TString("NewVersion"), newVersion);
}

TString AWebLinks::SGetShareNoAccessLink() {
  return SGetRedirectPageUrl(TString("Share")) +
         SQueryParameter(TString("Reason"), TString("NoAccess"));
}

TString AWebLinks::SGetAccountSettingsLink() {
  return SGetRedirectPageUrl(TString("account")) +
         SQueryParameter(TString("Settings"), TString("InComplete"));
}

TString AWebLinks::SGetMaxDownloadLink(const TString& os, const TString& bits,
                                       const TString& package) {
  return SGetRedirectPageUrl(TString("max_download")) + SQueryParameter(TString("Os"), os) +
         SQueryParameter(TString("Bits"), bits) + SQueryParameter(TString("Package"), package);
}

// The page is the fixed "link" and the id travels in "name", as in
// "Page=link&...&name=movie_creating_beats".
TString AWebLinks::SGetTutorialLink(const TString& linkId) {
  return SGetRedirectPageUrl(TString("link")) + SQueryParameter(TString("name"), linkId);
}

void AWebLinks::SOpenLink(const TString& linkId, bool redirect) {
  AAppLauncher::SOpenUrl(SGetLink(linkId, false, redirect));
}

void AWebLinks::SOpenKivoPacksPage() {
  AAppLauncher::SOpenUrl(SGetKivoPacksLink(false));
}

// Stores finished URLs, so the base product id, language and options must be in place before this
// runs; the stored texts don't follow later changes by themselves.
void AWebLinks::SRegisterTextVariables() {
  enum class EForm { KRedirect, KTutorial, KDirect };
  static constexpr struct {
    const char* variable;
    const char* linkId;
    EForm form;
  } KVariables[] = {
      {"SoftwareUpdatesLearnMoreUrl", "software_updates_learn_more", EForm::KRedirect},
      {"OSNoLongerSupportsAutoUpdatesUrl", "no_automatic_update_91", EForm::KRedirect},
      {"UsageDataLearnMoreUrl", "usage_data_learn_more", EForm::KRedirect},
      {"VideoPlaybackLearnMoreUrl", "video_playback_learn_more", EForm::KRedirect},
      {"TourOfKivoMovieRedirectLink", "movie_a_tour_of_kivo", EForm::KTutorial},
      {"RecordingAudioMovieRedirectLink", "movie_recording_audio", EForm::KTutorial},
      {"CreatingBeatsMovieRedirectLink", "movie_creating_beats", EForm::KTutorial},
      {"PlayingSoftwareInstrumentsMovieRedirectLink", "movie_playing_software_instruments",
       EForm::KTutorial},
      {"PadboardLearnMoreUrl", "learn-padboard", EForm::KDirect},
      {"HelpUsImprove", "HelpUsImprove", EForm::KTutorial},
  };
  for (const auto& entry : KVariables) {
    const TString linkId(entry.linkId);
    // Tutorial links need their own branch because SGetLink has no such form. The other two differ
    // only in the redirect flag.
    const TString link = entry.form == EForm::KTutorial
                             ? SGetTutorialLink(linkId)
                             : SGetLink(linkId, false, entry.form == EForm::KRedirect);
    AStringHelper::SSetTextVariable(TString(entry.variable), link);
  }
}

void AWebLinks::SSetBaseProductId(uint32_t id) {
  gBaseProductId.store(id, std::memory_order_relaxed);
}

uint32_t AWebLinks::SGetBaseProductId() {
  return gBaseProductId.load(std::memory_order_relaxed);
}

} // namespace kestrix
