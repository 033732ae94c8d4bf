// Web links: every link parsed by Python's urllib.parse (host, path, query keys in order and their
// values), today's links byte for byte, the options "_WebHost" and "_SoftwarePreview", values that
// could add or cut parameters, the link opened through a fake xdg-open, and the text variables.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "core/appinfo.h"
#include "core/options.h"
#include "core/stringhelpers.h"
#include "documents/installation.h"
#include "documents/language.h"
#include "documents/weblinks.h"
#include "tests/support/childprocess.h"
#include "tests/support/environment.h"
#include "tests/support/tempfolder.h"

namespace kestrix {
namespace {

// Host expected while the option "_WebHost" is absent, blank or without a value. The links made
// with true as their argument for the forum and the web site keep it even when the option names
// another host.
constexpr char kHost[] = "www.kestrix.example";

std::string Utf8(const TString& text) {
  return text.ToUtf8StdString();
}

// The identity, the current language and the base product id of the links, set before the first
// link is made.
void SetUpProcess() {
  // The static initialiser runs the lambda once in the process, however many tests call this
  // function, so a test may run alone or after others. Nothing is set a second time: a test that
  // changes the product id or an option has to put it back itself.
  static const bool done = [] {
    TAppInfo::SSetGlobal(TAppInfo("Kestrix", "Updater", "1.0", "1.0", 1, 0));
    TOptionRegistry::SSetOption(TOption("_Language", "FR"));
    // Redirect expects "FR" in its Language item, so a wrong language is reported here by name as
    // well as through the links that carry it.
    EXPECT_EQ(Utf8(ALanguageHelper::SGetCurrentLanguage()), "FR");
    AWebLinks::SSetBaseProductId(0x2A);
    return true;
  }();
  static_cast<void>(done);
}

// What urllib.parse makes of each URL: one line per URL, a JSON list of the scheme, the host, the
// path, the query items in order (strictly parsed, empty values kept) and the fragment.
std::vector<std::string> ParsedByPython(const std::vector<std::string>& urls) {
  static const char kScript[] =
      "import json, sys, urllib.parse as p\n"
      "for url in sys.argv[1:]:\n"
      "    u = p.urlsplit(url)\n"
      "    q = p.parse_qsl(u.query, keep_blank_values=True, strict_parsing=True) if u.query else "
      "[]\n"
      "    print(json.dumps([u.scheme, u.netloc, p.unquote(u.path), q, u.fragment],"
      " ensure_ascii=False))\n";
  // With -c, Python puts "-c" itself in sys.argv[0], which is why the script starts at
  // sys.argv[1:] to get the URLs.
  std::vector<std::string> arguments{"/usr/bin/python3.11", "-c", kScript};
  arguments.insert(arguments.end(), urls.begin(), urls.end());
  std::string output;
  // A failure here does not return: the lines printed so far are still handed back, and the size
  // check in the caller stops the comparison.
  EXPECT_EQ(test::RunProgram(arguments, &output), 0) << output;
  std::vector<std::string> lines;
  // Takes the text before each line end: "a\nb\n" gives "a" (0 to 1) and "b" (2 to 3), then the
  // search from 4 finds nothing and ends the loop. Text after the last line end would be dropped,
  // but print ends each line with one.
  for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  return lines;
}

using TPairs = std::vector<std::pair<std::string, std::string>>;

// The JSON line ParsedByPython prints for the parts (no fragment).
std::string Parts(const std::string& host, const std::string& path, const TPairs& query) {
  // Written with the separators json.dumps uses by default, a comma or colon followed by a space.
  // Host "h", path "/p" and the items a=1, b=2 give ["http", "h", "/p", [["a", "1"], ["b", "2"]],
  // ""]. Nothing is escaped, so a part must not hold a quote, a backslash or a control character.
  std::string json = "[\"http\", \"" + host + "\", \"" + path + "\", [";
  for (size_t i = 0; i < query.size(); ++i) {
    json += (i ? ", [\"" : "[\"") + query[i].first + "\", \"" + query[i].second + "\"]";
  }
  return json + "], \"\"]";
}

// The query of a redirect page of the link id, then the extra items.
// The test program has no installation record beside it, and its release kind 1 gives the record
// of variant "Beta" (tests/documents/installation.cpp shows the record's other forms).
TPairs Redirect(const std::string& page, const TPairs& extra = {},
                const std::string& medium = "Download", const std::string& variant = "Beta") {
  // The order of these six items is part of the expectation, as the whole JSON line is compared.
  // The extra items come after them.
  TPairs query{{"Page", page},
               {"Language", "FR"},
               {"Version", "1.0"},
               {"BaseProductId", "2A"},
               {"InstallationVariant", variant},
               {"InstallationMedium", medium}};
  query.insert(query.end(), extra.begin(), extra.end());
  return query;
}

// A case holds the call and not its result, so that ExpectLinks makes the link itself and under
// the options then in force.
struct LinkCase {
  std::function<TString()> make;
  std::string expected; // the JSON line of ParsedByPython
};

// Makes all the links first and has them parsed by a single Python run; line i of the output then
// belongs to case i.
void ExpectLinks(const std::vector<LinkCase>& cases) {
  std::vector<std::string> urls;
  for (const LinkCase& c : cases) {
    urls.push_back(Utf8(c.make()));
  }
  const std::vector<std::string> parsed = ParsedByPython(urls);
  // The loop below indexes both lists, so a script that ended early must stop here. The assertion
  // returns from this helper only; the test that called it goes on.
  ASSERT_EQ(parsed.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(parsed[i], cases[i].expected) << urls[i];
  }
}

// The values hold characters with a meaning in a URL. Unescaped, "1.0 &x=1#y" would end NewVersion
// at "1.0 ", add an item x=1 and start the fragment "y"; Python would then print another line than
// the one expected. The last argument of SGetLink picks the form: true puts the page into the Page
// item of "/software", false makes it the path.
TEST(WebLinks, EveryLinkHasItsHostPathAndQueryInOrder) {
  SetUpProcess();
  ExpectLinks({
      {[] { return AWebLinks::SGetForumLink(false); },
       Parts(kHost, "/software", Redirect("forum"))},
      {[] { return AWebLinks::SGetForumLink(true); }, Parts(kHost, "/forum", {})},
      {[] { return AWebLinks::SGetFeatureComparisonLink(false); },
       Parts(kHost, "/software", Redirect("feature-comparison"))},
      {[] { return AWebLinks::SGetFeatureComparisonLink(true); },
       Parts(kHost, "/feature-comparison", {})},
      {[] { return AWebLinks::SGetSupportLink(false); },
       Parts(kHost, "/software", Redirect("support"))},
      {[] { return AWebLinks::SGetKivoPacksLink(false); }, Parts(kHost, "/kivopacks", {})},
      {[] { return AWebLinks::SGetKivoPacksLink(true); }, Parts(kHost, "/kivopacks", {})},
      {[] { return AWebLinks::SGetCheckForUpdateLink(false); },
       Parts(kHost, "/software", Redirect("checkforupdate", {{"auto_updates_enabled", "false"}}))},
      {[] { return AWebLinks::SGetCheckForUpdateLink(true); },
       Parts(kHost, "/software", Redirect("checkforupdate", {{"auto_updates_enabled", "true"}}))},
      {[] { return AWebLinks::SGetReleaseNotesLink(TString("1.0 &x=1#y")); },
       Parts(kHost, "/software", Redirect("release_notes", {{"NewVersion", "1.0 &x=1#y"}}))},
      {[] { return AWebLinks::SGetShareNoAccessLink(); },
       Parts(kHost, "/software", Redirect("Share", {{"Reason", "NoAccess"}}))},
      {[] { return AWebLinks::SGetAccountSettingsLink(); },
       Parts(kHost, "/software", Redirect("account", {{"Settings", "InComplete"}}))},
      {[] {
         // A raw "+" in a query is read back as a space, so this package name comes through only
         // if the plus is escaped. The two bytes C3 A9 are é in UTF-8 and check text outside
         // ASCII.
         return AWebLinks::SGetMaxDownloadLink(TString("Linux"), TString("64"),
                                               TString::FromUtf8("a+b%c=\xC3\xA9"));
       },
       Parts(kHost, "/software",
             Redirect("max_download",
                      {{"Os", "Linux"}, {"Bits", "64"}, {"Package", "a+b%c=\xC3\xA9"}}))},
      {[] { return AWebLinks::SGetTutorialLink(TString("movie a&b")); },
       Parts(kHost, "/software", Redirect("link", {{"name", "movie a&b"}}))},
      {[] { return AWebLinks::SGetLink(TString("my page&x=1"), false, true); },
       Parts(kHost, "/software", Redirect("my page&x=1"))},
      {[] { return AWebLinks::SGetLink(TString("my page#top"), false, false); },
       Parts(kHost, "/my page#top", {})},
      {[] { return AWebLinks::SGetWebSiteUrl(false); }, Parts(kHost, "", {})},
  });
}

// Python decodes "%20" and "+" in a query to the same space, so the parsed comparison cannot tell
// them apart. Comparing the raw text fixes which form is written.
TEST(WebLinks, TodaysLinksAreUnchangedByteForByte) {
  SetUpProcess();
  const std::string query =
      "Page=forum&Language=FR&Version=1.0&BaseProductId=2A&InstallationVariant=Beta"
      "&InstallationMedium=Download";
  EXPECT_EQ(Utf8(AWebLinks::SGetForumLink(false)),
            std::string("http://") + kHost + "/software?" + query);
  EXPECT_EQ(Utf8(AWebLinks::SGetForumLink(true)), std::string("http://") + kHost + "/forum");
  EXPECT_EQ(Utf8(AWebLinks::SGetWebSiteUrl(true)), kHost);
  EXPECT_EQ(Utf8(AWebLinks::SGetWebSiteUrl(false)), std::string("http://") + kHost);
  // The item comes with its leading "&", ready to be put after an existing query.
  EXPECT_EQ(Utf8(AWebLinks::SQueryParameter(TString("NewVersion"), TString("1.0 b2"))),
            "&NewVersion=1.0%20b2");
  EXPECT_EQ(Utf8(AWebLinks::SGetLink(TString("a b"), false, false)),
            std::string("http://") + kHost + "/a%20b");
  EXPECT_EQ(Utf8(AWebLinks::SGetLink(TString("a b"), false, true)).find("?Page=a%20b&"),
            std::string("http://").size() + std::string(kHost).size() + 9);
}

// The id is written in hexadecimal: 5 is padded to "05", 0xABC keeps its three digits, and the
// largest 32-bit value gives eight.
TEST(WebLinks, BaseProductIdsHaveAtLeastTwoUpperCaseDigits) {
  SetUpProcess();
  const struct {
    uint32_t id;
    const char* text;
  } cases[] = {{0, "00"}, {5, "05"}, {0x2A, "2A"}, {0xABC, "ABC"}, {0xFFFFFFFF, "FFFFFFFF"}};
  for (const auto& c : cases) {
    AWebLinks::SSetBaseProductId(c.id);
    // The "&" on both sides makes the match cover the whole value, so "005" would not pass for
    // "05".
    EXPECT_NE(
        Utf8(AWebLinks::SGetSupportLink(false)).find(std::string("&BaseProductId=") + c.text + "&"),
        std::string::npos)
        << c.text;
  }
  // SetUpProcess will not set the id again, and Redirect expects "2A" in the tests that follow.
  AWebLinks::SSetBaseProductId(0x2A);
}

// Each option has its own reach: the host option moves the links made with false, and the preview
// option changes "/software" to "/preview_software" but leaves a direct path such as "/kivopacks"
// alone.
TEST(WebLinks, TheWebHostAndPreviewOptionsChangeOnlyWhatTheyShould) {
  SetUpProcess();
  const std::string local = "local.example:8080";
  // Spaces, tabs and line ends around the host are cut off, while the port after the colon stays.
  TOptionRegistry::SSetOption(TOption("_WebHost", " \t local.example:8080 \r\n"));
  TOptionRegistry::SSetOption(TOption("_SoftwarePreview"));
  ExpectLinks({
      {[] { return AWebLinks::SGetForumLink(false); },
       Parts(local, "/preview_software", Redirect("forum"))},
      {[] { return AWebLinks::SGetForumLink(true); }, Parts(kHost, "/forum", {})},
      {[] { return AWebLinks::SGetKivoPacksLink(false); }, Parts(local, "/kivopacks", {})},
      {[] { return AWebLinks::SGetWebSiteUrl(false); }, Parts(local, "", {})},
  });
  EXPECT_EQ(Utf8(AWebLinks::SGetWebSiteUrl(true)), kHost);
  TOptionRegistry::SRemoveOption("_SoftwarePreview");
  // A value that is empty once its blanks are cut counts as no host, so links go back to the
  // default one.
  for (const char* blank : {"", " \t\r\n"}) {
    TOptionRegistry::SSetOption(TOption("_WebHost", blank));
    EXPECT_EQ(Utf8(AWebLinks::SGetWebHost()), kHost);
  }
  TOptionRegistry::SSetOption(TOption("_WebHost"));
  EXPECT_EQ(Utf8(AWebLinks::SGetWebHost()), kHost);
  // A blank inside the name is not trimmed; it is escaped as "%20" in the link.
  TOptionRegistry::SSetOption(TOption("_WebHost", "my host"));
  EXPECT_EQ(Utf8(AWebLinks::SGetKivoPacksLink(false)), "http://my%20host/kivopacks");
  // The options outlive the test, and the other tests expect the default host.
  TOptionRegistry::SRemoveOption("_WebHost");
}

TEST(WebLinks, TheInstallationRecordsVariantAndMediumAreCarried) {
  SetUpProcess();
  const TPtr<AInstallationConfigData> record = AInstallationConfigData::SGet();
  // Pins the record's contents first. The comparison below takes its expected names from the same
  // record and so would agree with whatever the record held.
  ASSERT_EQ(record->GetDescription(), TString("[Variant=Beta, InstallationMedium=Download]"));
  ExpectLinks({{[] { return AWebLinks::SGetSupportLink(false); },
                Parts(kHost, "/software",
                      Redirect("support", {}, Utf8(record->GetInstallationMediumName()),
                               Utf8(record->GetVariantName())))}});
}

TEST(WebLinks, LinksOpenThroughXdgOpenWithTheUrlAsItsOneArgument) {
  SetUpProcess();
  test::TempFolder folder;
  const std::string opener = folder / "xdg-open";
  // Writes each argument on a line of its own, so a URL split in two or a further argument would
  // show as an extra line. The script finds its folder through $0 and appends, which keeps the
  // three calls in order in one file.
  ASSERT_TRUE(test::WriteFile(opener, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done"
                                      " >> \"$(dirname \"$0\")/arguments\"\n"));
  // The search through PATH runs only files with the execute permission.
  ASSERT_EQ(chmod(opener.c_str(), 0700), 0);
  // The folder comes first so that this script is found before an installed xdg-open. The old PATH
  // stays behind it because the script itself needs dirname.
  const std::string path = folder.Path() + ":" + std::getenv("PATH");
  test::EnvironmentScope scope{{"PATH", path.c_str()}};
  AWebLinks::SOpenLink(TString("support"), true);
  AWebLinks::SOpenLink(TString("my page"), false);
  AWebLinks::SOpenKivoPacksPage();
  // The file is read right after the calls, so this check relies on the opener having finished
  // writing by the time they return.
  EXPECT_EQ(test::ReadFile(folder / "arguments"),
            Utf8(AWebLinks::SGetSupportLink(false)) + "\n" + "http://" + kHost + "/my%20page\n" +
                Utf8(AWebLinks::SGetKivoPacksLink(false)) + "\n");
}

TEST(WebLinks, TheTenTextVariablesNameTheirLinks) {
  SetUpProcess();
  // Registration has to come before the expansion below, which looks the names up.
  AWebLinks::SRegisterTextVariables();
  const std::string tutorial = "link";
  const struct {
    const char* variable;
    std::string expected;
  } cases[] = {
      {"SoftwareUpdatesLearnMoreUrl",
       Parts(kHost, "/software", Redirect("software_updates_learn_more"))},
      {"OSNoLongerSupportsAutoUpdatesUrl",
       Parts(kHost, "/software", Redirect("no_automatic_update_91"))},
      {"UsageDataLearnMoreUrl", Parts(kHost, "/software", Redirect("usage_data_learn_more"))},
      {"VideoPlaybackLearnMoreUrl",
       Parts(kHost, "/software", Redirect("video_playback_learn_more"))},
      {"TourOfKivoMovieRedirectLink",
       Parts(kHost, "/software", Redirect(tutorial, {{"name", "movie_a_tour_of_kivo"}}))},
      {"RecordingAudioMovieRedirectLink",
       Parts(kHost, "/software", Redirect(tutorial, {{"name", "movie_recording_audio"}}))},
      {"CreatingBeatsMovieRedirectLink",
       Parts(kHost, "/software", Redirect(tutorial, {{"name", "movie_creating_beats"}}))},
      {"PlayingSoftwareInstrumentsMovieRedirectLink",
       Parts(kHost, "/software",
             Redirect(tutorial, {{"name", "movie_playing_software_instruments"}}))},
      {"PadboardLearnMoreUrl", Parts(kHost, "/learn-padboard", {})},
      {"HelpUsImprove", Parts(kHost, "/software", Redirect(tutorial, {{"name", "HelpUsImprove"}}))},
  };
  std::vector<std::string> urls;
  for (const auto& c : cases) {
    // The variable is written as "$" and its name, and the text is replaced in place. A name left
    // unexpanded would parse as a path without scheme or host and fail the comparison.
    TString text = TString("$") + c.variable;
    AStringHelper::SExpandTextVariables(text);
    urls.push_back(Utf8(text));
  }
  const std::vector<std::string> parsed = ParsedByPython(urls);
  ASSERT_EQ(parsed.size(), std::size(cases));
  for (size_t i = 0; i < parsed.size(); ++i) {
    EXPECT_EQ(parsed[i], cases[i].expected) << cases[i].variable;
  }
}

} // namespace
} // namespace kestrix
