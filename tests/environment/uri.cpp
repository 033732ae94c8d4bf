// URIs: parsing, composing and percent-encoding, authority parts, normalisation and origin,
// navigation, query items, file URIs, hidden passwords, and a differential run against Python's
// own URL splitter on listed and generated URLs.
#include "environment/uri.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/exception.h"
#include "tests/environment/streamtest.h"
#include "tests/support/childprocess.h"

namespace kestrix {
namespace {

using test::ThrownKey;

TString T(const std::string& utf8) {
  return TString::FromUtf8StdString(utf8);
}

// The bytes of the text, a unit U+DC80..U+DCFF as the byte it stands for.
std::string S(const TString& text) {
  return text.ToAnsiStdString();
}

TUri Parse(const std::string& text) {
  TUri uri;
  uri.SetFromString(T(text));
  return uri;
}

TEST(TUri, ParsesIntoDecodedParts) {
  const struct {
    std::string text;
    std::string scheme;
    bool hierarchical;
    std::string authority, path, query, fragment;
  } cases[] = {
      {"x", "", false, "", "x", "", ""},
      {"mailto:a@b", "mailto", false, "", "a@b", "", ""},
      {"http://h", "http", true, "h", "", "", ""},
      {"//", "", false, "", "//", "", ""},
      {"//host/p", "", true, "host", "/p", "", ""},
      {"http://u:p@h:8080/a/b?x=1&y=2#f", "http", true, "u:p@h:8080", "/a/b", "x=1&y=2", "f"},
      {"a:b?c%20d#e%20f", "a", false, "", "b", "c%20d", "e f"},
      {"http://h/a%2Fb?q#x?y#z", "http", true, "h", "/a/b", "q", "x?y#z"},
      {"http://h/caf%C3%A9", "http", true, "h", "/caf\xC3\xA9", "", ""},
      {"http://h/caf\xC3\xA9", "http", true, "h", "/caf\xC3\xA9", "", ""},
      {"http://h/\xF0\x9F\x8E\xB5", "http", true, "h", "/\xF0\x9F\x8E\xB5", "", ""},
      {"?q", "", false, "", "", "q", ""},
      {"http://h%40x@y/", "http", true, "h@x@y", "/", "", ""},
      {"file:///tmp/a", "file", true, "", "/tmp/a", "", ""},
  };
  for (const auto& c : cases) {
    const TUri uri = Parse(c.text);
    EXPECT_EQ(S(uri.GetScheme()), c.scheme) << c.text;
    EXPECT_EQ(uri.IsHierarchical(), c.hierarchical) << c.text;
    EXPECT_EQ(S(uri.GetAuthority()), c.authority) << c.text;
    EXPECT_EQ(S(uri.GetPath()), c.path) << c.text;
    EXPECT_EQ(S(uri.GetQuery()), c.query) << c.text;
    EXPECT_EQ(S(uri.GetFragment()), c.fragment) << c.text;
    EXPECT_EQ(uri.IsFileUri(), c.scheme == "file") << c.text;
  }
}

TEST(TUri, BrokenTextThrowsAndKeepsWhatWasRead) {
  const struct {
    std::string text;
    std::string key;
  } cases[] = {
      {":x", "sErrorInvalidURIEmptyScheme"},
      {"http://h/%4", "sErrorInvalidURIBrokenEncoding"},
      {"http://h/%G1", "sErrorInvalidURIBrokenEncoding"},
      {"http://h/%", "sErrorInvalidURIBrokenEncoding"},
      {"a#%4", "sErrorInvalidURIBrokenEncoding"},
      {"a%00", "sErrorCantHandleZeroInUri"},
      {"http://%00/", "sErrorCantHandleZeroInUri"},
  };
  const TExceptionModeScope quiet(0);
  for (const auto& c : cases) {
    TUri uri = Parse("old://authority/path?query#fragment");
    EXPECT_EQ(ThrownKey([&] { uri.SetFromString(T(c.text)); }), c.key) << c.text;
    EXPECT_EQ(S(uri.GetPath()), "") << c.text;
  }
  TUri uri;
  EXPECT_EQ(ThrownKey([&] { uri.SetFromString(T("s:p#%zz")); }), "sErrorInvalidURIBrokenEncoding");
  EXPECT_EQ(S(uri.GetScheme()), "s") << "the parts read before the failure stay";
  EXPECT_EQ(S(TUri::SDecode(T("%41%62%c3%a9"))), "Ab\xC3\xA9");
  EXPECT_EQ(S(TUri::SDecode(T("\xE2\x82\xAC%20"))), "\xE2\x82\xAC ");
}

// The parts of a URI as one comparable list.
std::vector<std::string> PartsOf(const TUri& uri) {
  return {S(uri.GetScheme()),
          uri.IsHierarchical() ? "//" : "",
          S(uri.GetAuthority()),
          S(uri.GetUser()),
          S(uri.GetPassword()),
          S(uri.GetHost()),
          std::to_string(uri.GetPort()),
          S(uri.GetPath()),
          S(uri.GetQuery()),
          S(uri.GetFragment())};
}

TEST(TUri, ComposedTextReadsBackIntoTheSameParts) {
  const struct {
    std::string text, composed;
  } cases[] = {
      // Escapes of bytes that are not UTF-8 are kept and written back as they were.
      {"http://h/%FF", "http://h/%FF"},
      {"http://h/caf%C3", "http://h/caf%C3"},
      {"http://h/caf%C3%A9%E2%82", "http://h/caf%C3%A9%E2%82"},
      {"s:%ED%A0%80#%FE", "s:%ED%A0%80#%FE"},
      // An escaped '@' or ':' stays in its part of the authority.
      {"http://u:p%40ss@h/x", "http://u:p%40ss@h/x"},
      {"ftp://u%3Ax:p%3Aw@h:21/", "ftp://u%3Ax:p:w@h:21/"},
      {"http://a%3Ab/", "http://a%3Ab/"},
      {"http://[::1]:8080/a", "http://[::1]:8080/a"},
      {"http://u@[fe80::1%25eth0]/", "http://u@[fe80::1%25eth0]/"},
      // A relative reference keeps a ':' of its first segment escaped.
      {"/a?t=10:30", "/a?t=10:30"},
      {"//host:8080/p", "//host:8080/p"},
      {"%61b:c", "ab%3Ac"},
      {"1a:b/c:d", "1a%3Ab/c:d"},
      {"s:%2F%2Fx", "s:%2F/x"},
  };
  for (const auto& c : cases) {
    const TUri uri = Parse(c.text);
    EXPECT_EQ(S(uri.GetString()), c.composed) << c.text;
    EXPECT_EQ(PartsOf(Parse(S(uri.GetString()))), PartsOf(uri)) << c.text;
  }
  EXPECT_EQ(Parse("http://h/%FF").GetPath().View(), std::u16string_view(u"/\xDCFF"));
  EXPECT_EQ(S(Parse("http://u:p%40ss@h/x").GetDisplayString()), "http://u:***@h/x");
  EXPECT_EQ(S(Parse("http://u:p%40ss@h/x").GetPassword()), "p@ss");
  const TUri osText(T(""), false, T(""), TString::FromStdWString(u"/a\xDC80"), T(""), T(""));
  EXPECT_EQ(S(osText.GetString()), "/a%80") << "a byte of OS text is written as itself";
}

TEST(TUri, ReadsSchemesPortsAndBracketedHosts) {
  const struct {
    std::string text, scheme, host, path, query;
    int32_t port;
  } cases[] = {
      {"/a?t=10:30", "", "", "/a", "t=10:30", 0},
      {"//host:8080/p", "", "host", "/p", "", 8080},
      {"a/b:c", "", "", "a/b:c", "", 0},
      {"1a:b", "", "", "1a:b", "", 0},
      {"a+b.c-d:x", "a+b.c-d", "", "x", "", 0},
      {"http://[::1]:8080/a", "http", "[::1]", "/a", "", 8080},
      {"http://[::ffff:1.2.3.4]/", "http", "[::ffff:1.2.3.4]", "/", "", 0},
      {"http://[v1.x]/", "http", "[v1.x]", "/", "", 0},
      {"http://h:/", "http", "h", "/", "", 0},
      {"http://h:0080/", "http", "h", "/", "", 80},
      {"http://h:65535/", "http", "h", "/", "", 65535},
  };
  for (const auto& c : cases) {
    const TUri uri = Parse(c.text);
    EXPECT_EQ(S(uri.GetScheme()), c.scheme) << c.text;
    EXPECT_EQ(S(uri.GetHost()), c.host) << c.text;
    EXPECT_EQ(S(uri.GetPath()), c.path) << c.text;
    EXPECT_EQ(S(uri.GetQuery()), c.query) << c.text;
    EXPECT_EQ(uri.GetPort(), c.port) << c.text;
  }
}

// Host and port are those of Python's urlsplit (its hostname, in brackets for an address in
// brackets); refused texts are those urlsplit refuses, and those that other readers split
// elsewhere: a bracket or backslash before the last '@', a backslash in the host. Each refusal
// names the part at fault. Whatever is read, the composed, display and origin texts read back to
// the same host.
TEST(TUri, ReadsOneHostFromEachAuthority) {
  const struct {
    std::string text, user, password, host;
    int32_t port;
    std::string display, origin, error;
  } cases[] = {
      {"http://x@trusted.example@evil.example/p", "x@trusted.example", "", "evil.example", 0,
       "http://x%40trusted.example@evil.example/p", "http://evil.example", ""},
      {"http://ann:sec@ret@h/", "ann", "sec@ret", "h", 0, "http://ann:***@h/", "http://h", ""},
      {"http://a@b@c@d:8080/", "a@b@c", "", "d", 8080, "http://a%40b%40c@d:8080/", "http://d:8080",
       ""},
      {"http://u:p:q@h:1/", "u", "p:q", "h", 1, "http://u:***@h:1/", "http://h:1", ""},
      {"http://u%40v@h/", "u@v", "", "h", 0, "http://u%40v@h/", "http://h", ""},
      {"http://a%40b/", "", "", "a@b", 0, "http://a%40b/", "http://a%40b", ""},
      {"http://@h/", "", "", "h", 0, "http://@h/", "http://h", ""},
      {"http://ann:pw@[::1]:8443/x", "ann", "pw", "[::1]", 8443, "http://ann:***@[::1]:8443/x",
       "http://[::1]:8443", ""},
      {"http://ann@[fe80::1%25eth0]:80/", "ann", "", "[fe80::1%eth0]", 80,
       "http://ann@[fe80::1%25eth0]:80/", "http://[fe80::1%25eth0]", ""},
      {"http://a@b@[2001:db8::7]:65535/", "a@b", "", "[2001:db8::7]", 65535,
       "http://a%40b@[2001:db8::7]:65535/", "http://[2001:db8::7]:65535", ""},
      {"http://ann:s@c@[::1]/", "ann", "s@c", "[::1]", 0, "http://ann:***@[::1]/", "http://[::1]",
       ""},
      {"https://u:p@[v7.host]/", "u", "p", "[v7.host]", 0, "https://u:***@[v7.host]/",
       "https://[v7.host]", ""},
      {"http://[::1]:/", "", "", "[::1]", 0, "http://[::1]:/", "http://[::1]", ""},
      {"http://h:80:90/", "", "", "", 0, "", "", "sErrorInvalidURIPort"},
      {"http://h:8a/", "", "", "", 0, "", "", "sErrorInvalidURIPort"},
      {"http://h:80abc/", "", "", "", 0, "", "", "sErrorInvalidURIPort"},
      {"http://h:65536/", "", "", "", 0, "", "", "sErrorInvalidURIPort"},
      {"http://h:-1/", "", "", "", 0, "", "", "sErrorInvalidURIPort"},
      {"http://h:%38%30/", "", "", "", 0, "", "", "sErrorInvalidURIPort"},
      {"http://u@[::1]:99999/", "", "", "", 0, "", "", "sErrorInvalidURIPort"},
      {"http://[::1/", "", "", "", 0, "", "", "sErrorInvalidURIBrackets"},
      {"http://::1]/", "", "", "", 0, "", "", "sErrorInvalidURIBrackets"},
      {"http://h]/", "", "", "", 0, "", "", "sErrorInvalidURIBrackets"},
      {"http://h[x]/", "", "", "", 0, "", "", "sErrorInvalidURIBrackets"},
      {"http://[::1]x/", "", "", "", 0, "", "", "sErrorInvalidURIBrackets"},
      {"http://[::1]x:80/", "", "", "", 0, "", "", "sErrorInvalidURIBrackets"},
      {"http://[abc]/", "", "", "", 0, "", "", "sErrorInvalidURIBrackets"},
      {"http://[1.2.3.4]/", "", "", "", 0, "", "", "sErrorInvalidURIBrackets"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "", "", "", 0, "", "", "sErrorInvalidURIBrackets"},
      {"http://[1::2::3]/", "", "", "", 0, "", "", "sErrorInvalidURIBrackets"},
      {"http://[::1%25%25]/", "", "", "", 0, "", "", "sErrorInvalidURIBrackets"},
      {"http://u[@h/", "", "", "", 0, "", "", "sErrorInvalidURIUserInfo"},
      {"http://[::1]@h/", "", "", "", 0, "", "", "sErrorInvalidURIUserInfo"},
      {"http://u]@[::1]/", "", "", "", 0, "", "", "sErrorInvalidURIUserInfo"},
      {"http://evil.example\\@good.example/", "", "", "", 0, "", "", "sErrorInvalidURIUserInfo"},
      {"http://good.example\\evil/", "", "", "", 0, "", "", "sErrorInvalidURIHost"},
  };
  const TExceptionModeScope quiet(0);
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      EXPECT_EQ(ThrownKey([&] { Parse(c.text); }), c.error) << c.text;
      continue;
    }
    const TUri uri = Parse(c.text);
    EXPECT_EQ(S(uri.GetUser()), c.user) << c.text;
    EXPECT_EQ(S(uri.GetPassword()), c.password) << c.text;
    EXPECT_EQ(S(uri.GetHost()), c.host) << c.text;
    EXPECT_EQ(uri.GetPort(), c.port) << c.text;
    EXPECT_EQ(S(uri.GetDisplayString()), c.display) << c.text;
    EXPECT_EQ(S(uri.GetOrigin().GetString()), c.origin) << c.text;
    if (!c.password.empty()) {
      EXPECT_EQ(S(TUri::SHidePassword(T(c.text))), c.display) << c.text;
    }
    for (const std::string& text : {S(uri.GetString()), S(uri.GetDisplayString())}) {
      EXPECT_EQ(S(Parse(text).GetHost()), c.host) << c.text << " as " << text;
      EXPECT_EQ(Parse(text).GetPort(), c.port) << c.text << " as " << text;
    }
    // The origin drops the scheme's default port and writes the host in lower case.
    const TUri origin = Parse(S(uri.GetOrigin().GetString()));
    EXPECT_EQ(S(origin.GetHost()), S(uri.GetNormalized().GetHost())) << c.text;
    EXPECT_EQ(origin.GetPort(), uri.GetNormalized().GetPort()) << c.text;
  }
}

TEST(TUri, ComposesWithPercentEncodingPerPart) {
  const struct {
    TUri uri;
    std::string text;
  } cases[] = {
      {TUri(T("http"), true, T("u:p@h:8080"), T("/a/b"), T("x=1&y=2"), T("f")),
       "http://u:p@h:8080/a/b?x=1&y=2#f"},
      {TUri(T(""), false, T(""), T("/a b/50%/(x)~\xC3\xA9"), T(""), T("")),
       "/a%20b/50%25/(x)~%C3%A9"},
      {TUri(T("x"), true, T("h/?&#"), T("/p?&#"), T("raw query %"), T("f/?&# ")),
       "x://h%2F%3F&%23/p%3F&%23?raw query %#f/?&%23%20"},
      {TUri(T("mailto"), false, T(""), T("a@b"), T(""), T("")), "mailto:a@b"},
      {TUri(T("s"), false, T(""), T("\xF0\x9F\x8E\xB5"), T(""), T("")), "s:%F0%9F%8E%B5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S(c.uri.GetString()), c.text);
    TString appended("<");
    AppendUriText(appended, c.uri);
    EXPECT_EQ(S(appended), "<" + c.text);
  }
  const std::string text = "http://u:p@h:8080/a/b?x=1&y=2#f";
  EXPECT_EQ(S(Parse(text).GetString()), text);

  TStringBuilder builder;
  TUri::SAppendEncoded(builder, T("a/b?c&d e"), true, false, true);
  EXPECT_EQ(S(builder.ToString()), "a%2Fb?c%26d%20e");
}

TEST(TUri, SplitsTheAuthority) {
  const struct {
    std::string authority, user, password, host, port;
    int32_t portNumber;
  } cases[] = {
      {"", "", "", "", "", 0},
      {"host", "", "", "host", "", 0},
      {"host:8080", "", "", "host", "8080", 8080},
      {"ann:secret@host:8080", "ann", "secret", "host", "8080", 8080},
      {"ann@host", "ann", "", "host", "", 0},
      {"ann:a:b@host@x:1", "ann", "a:b@host", "x", "1", 1},
  };
  for (const auto& c : cases) {
    const TUri uri(T("http"), true, T(c.authority), T("/"), T(""), T(""));
    EXPECT_EQ(S(uri.GetUser()), c.user) << c.authority;
    EXPECT_EQ(S(uri.GetPassword()), c.password) << c.authority;
    EXPECT_EQ(S(uri.GetHost()), c.host) << c.authority;
    EXPECT_EQ(S(uri.GetPortText()), c.port) << c.authority;
    EXPECT_EQ(uri.GetPort(), c.portNumber) << c.authority;
  }
}

TEST(TUri, NormalisesDefaultPortsAndEmptyPaths) {
  const struct {
    std::string text, normalized, origin;
  } cases[] = {
      {"http://host:80", "http://host/", "http://host"},
      {"https://host:443/x", "https://host/x", "https://host"},
      {"http://host:8080", "http://host:8080/", "http://host:8080"},
      {"https://host:80/", "https://host:80/", "https://host:80"},
      {"ftp://host:21", "ftp://host:21/", "ftp://host:21"},
      {"https://u@host:444/p?q#f", "https://u@host:444/p?q#f", "https://host:444"},
      {"http://u:pw@host/", "http://u:pw@host/", "http://host"},
      {"http://:pw@host/", "http://host/", "http://host"},
      {"mailto:a@b", "mailto:a@b", "mailto:a@b"},
      {"HTTP://Ann@Host.Example:80/A", "http://Ann@host.example/A", "http://host.example"},
      {"Ftp://HOST:21", "ftp://host:21/", "ftp://host:21"},
      {"http://[::1]:8080", "http://[::1]:8080/", "http://[::1]:8080"},
      {"https://[FE80::1]:443/", "https://[fe80::1]/", "https://[fe80::1]"},
  };
  for (const auto& c : cases) {
    const TUri uri = Parse(c.text);
    EXPECT_EQ(S(uri.GetNormalized().GetString()), c.normalized) << c.text;
    EXPECT_EQ(S(uri.GetOrigin().GetString()), c.origin) << c.text;
    EXPECT_EQ(S(uri.GetString()), S(Parse(c.text).GetString())) << "the receiver is unchanged";
  }
}

TEST(TUri, NavigatesFoldersAndNamesFiles) {
  const struct {
    std::string path, parent, last, file, suffix, base;
    bool root, folder;
  } cases[] = {
      {"", "", "", "", "", "", true, false},
      {"/", "", "", "", "", "", true, true},
      {"/a", "/", "a", "a", "", "a", false, false},
      {"/a/b/", "/a/", "b", "", "", "", false, true},
      {"/a/b.txt", "/a/", "b.txt", "b.txt", "txt", "b", false, false},
      {"/a.b/c", "/a.b/", "c", "c", "b/c", "c", false, false},
      {"/a/.hidden", "/a/", ".hidden", ".hidden", "hidden", ".hidden", false, false},
      {"/a/b.", "/a/", "b.", "b.", "", "b.", false, false},
      {"ab", "/", "ab", "ab", "", "ab", false, false},
  };
  for (const auto& c : cases) {
    const TUri uri(T("http"), true, T("h"), T(c.path), T(""), T(""));
    EXPECT_EQ(S(uri.GetParentPath()), c.parent) << c.path;
    EXPECT_EQ(S(uri.GetLastComponent()), c.last) << c.path;
    EXPECT_EQ(S(uri.GetFileName()), c.file) << c.path;
    EXPECT_EQ(S(uri.GetSuffix()), c.suffix) << c.path;
    EXPECT_EQ(S(uri.GetBaseName()), c.base) << c.path;
    EXPECT_EQ(uri.IsRoot(), c.root) << c.path;
    EXPECT_EQ(uri.IsFolder(), c.folder) << c.path;
  }

  const TUri folder = Parse("http://h/a/?q=1#f");
  EXPECT_EQ(S(folder.Descend(T("b")).GetString()), "http://h/a/b/?q=1#f");
  EXPECT_EQ(S(folder.Descend(T("b/c/")).GetPath()), "/a/b/c/");
  EXPECT_EQ(S(folder.Descend(T("")).GetPath()), "/a/");
  EXPECT_EQ(ThrownKey([&] { folder.Descend(T("/b")); }), "sErrorCantDescendByAbsoluteSubPath");
  EXPECT_EQ(ThrownKey([&] { Parse("http://h/a/f.txt").Descend(T("b")); }),
            "sErrorCantDescendIntoFile");
  EXPECT_EQ(S(Parse("http://h/a/b/").Ascend().GetPath()), "/a/");
  EXPECT_EQ(S(Parse("http://h/a").Ascend().GetPath()), "/");
  EXPECT_EQ(ThrownKey([&] { Parse("http://h/").Ascend(); }), "sErrorCantAscendAboveRoot");
  EXPECT_EQ(ThrownKey([&] { Parse("http://h").Ascend(); }), "sErrorCantAscendAboveRoot");
  EXPECT_EQ(S(Parse("http://h/a/f.txt").WithFileName(T("g.txt")).GetPath()), "/a/g.txt");
  EXPECT_EQ(S(Parse("http://h/a/f.txt").WithFileName(T("")).GetPath()), "/a/");
  EXPECT_EQ(S(folder.WithFileName(T("g")).GetPath()), "/a/g");
  EXPECT_EQ(S(folder.GetPath()), "/a/") << "derived URIs leave the receiver alone";
}

TEST(TUri, ReadsAndComposesQueryItems) {
  const TUri uri = Parse("http://h/?a=1&&b=x%26y&c&a=2&d=%3D=");
  const struct {
    std::string key, value;
    bool present;
  } cases[] = {
      {"a", "1", true},  {"b", "x&y", true}, {"c", "", true},
      {"d", "==", true}, {"e", "", false},   {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uri.HasQueryParameter(T(c.key)), c.present) << c.key;
    EXPECT_EQ(S(uri.GetQueryParameter(T(c.key))), c.value) << c.key;
  }
  const TUri copy(uri);
  EXPECT_EQ(S(copy.GetQueryParameter(T("b"))), "x&y") << "a copy parses the query again";
  TUri reused = uri;
  reused.SetFromString(T("http://h/?a=9"));
  EXPECT_EQ(S(reused.GetQueryParameter(T("a"))), "9") << "parsing drops the old items";

  const TUri broken = Parse("http://h/?a=1&b=%zz&%zz=2&c=%3D3&d%3De=4&c=5");
  EXPECT_EQ(S(broken.GetQueryParameter(T("a"))), "1") << "a broken item passes other keys by";
  EXPECT_EQ(S(broken.GetQueryParameter(T("c"))), "=3");
  EXPECT_EQ(S(broken.GetQueryParameter(T("d"))), "e=4");
  EXPECT_FALSE(broken.HasQueryParameter(T("e")));
  const TExceptionModeScope quiet(0);
  EXPECT_EQ(ThrownKey([&] { broken.GetQueryParameter(T("b")); }), "sErrorInvalidURIBrokenEncoding");

  TBaseTypeList<TString> items;
  items.Append(TUri::SMakeQueryItem(T("a"), T("1")));
  items.Append(TUri::SMakeQueryItem(T("b"), T("x&y")));
  items.Append(TUri::SMakeQueryItem(T("c"), T("p/q?r s\xC3\xA9")));
  EXPECT_EQ(S(TUri::SComposeQuery(items)), "a=1&b=x%26y&c=p%2Fq?r%20s%C3%A9");
  EXPECT_EQ(S(TUri::SComposeQuery(TBaseTypeList<TString>())), "");
}

TEST(TUri, ConvertsFilesAndFolders) {
  const TDirectory folder(T("/home/ann/My Music/"));
  const TUri file = TUri::SFromFileDesc(TFileDesc(folder, T("a b\\c%.wav")));
  EXPECT_EQ(S(file.GetString()), "file:///home/ann/My%20Music/a%20b%5Cc%25.wav");
  EXPECT_TRUE(file.IsFileUri());
  EXPECT_EQ(S(file.ToDirectory().GetPathString()), "/home/ann/My Music/");
  EXPECT_TRUE(file.ToFileDesc() == TFileDesc(folder, T("a b\\c%.wav")));
  const TUri back = Parse(S(file.GetString()));
  EXPECT_TRUE(back.ToFileDesc() == TFileDesc(folder, T("a b\\c%.wav"))) << "round trip";

  const TUri folderUri = TUri::SFromFileDesc(TFileDesc(folder, TString()));
  EXPECT_EQ(S(folderUri.GetString()), "file:///home/ann/My%20Music/");
  EXPECT_TRUE(folderUri.ToDirectory() == folder);
  EXPECT_TRUE(folderUri.ToFileDesc() == TFileDesc(folder, TString()));

  const TUri custom =
      TUri::SFromFileDescWith(T("doc"), TFileDesc(folder, T("x")), T("v=1"), T("top"));
  EXPECT_EQ(S(custom.GetString()), "doc:///home/ann/My%20Music/x?v=1#top");
  EXPECT_TRUE(custom.IsFileUri());
  EXPECT_EQ(S(Parse("file:///a/../b/c.txt").ToDirectory().GetPathString()), "/b/");
  EXPECT_EQ(ThrownKey([&] { Parse("http://h/a/b.txt").ToDirectory(); }), "sErrorNotAFileURI");
  EXPECT_EQ(ThrownKey([&] { Parse("http://h/a/b.txt").ToFileDesc(); }), "sErrorNotAFileURI");
}

TEST(TUri, DisplayTextsHideThePassword) {
  const struct {
    std::string url, shown;
  } cases[] = {
      {"http://ann:s3cret@host:8080/a?x#y", "http://ann:***@host:8080/a?x#y"},
      {"https://ann@host/", "https://ann@host/"},
      {"https://ann:@host/", "https://ann:@host/"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"ftp://u:p%40ss@h", "ftp://u:***@h"},
      {"ftp://u:p@ss@h/", "ftp://u:***@h/"},
      {"mailto:a@b", "mailto:a@b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S(TUri::SHidePassword(T(c.url))), c.shown) << c.url;
    EXPECT_EQ(S(Parse(c.url).GetDisplayString()), c.shown) << c.url;
  }
  EXPECT_EQ(S(TUri::SHidePassword(T("a b://u:p@h c"))), "a b://u:***@h c") << "raw text";
  EXPECT_EQ(S(Parse("http://ann:s3cret@host/").GetPassword()), "s3cret");
}

TEST(TUri, EmptyUriIsSharedAndEmpty) {
  const TUri& empty = TUri::SEmpty();
  EXPECT_EQ(&empty, &TUri::SEmpty());
  EXPECT_EQ(S(empty.GetString()), "");
  EXPECT_EQ(empty.GetFlags(), 0u);
}

// URLs made of every combination of the listed pieces: schemes, authorities (escaped separators,
// bracketed hosts, good and bad ports), paths (bytes that are not UTF-8, ':' and escaped '/'),
// queries and fragments.
std::vector<std::string> GeneratedUrls() {
  const std::vector<std::string> schemes = {"", "http:", "HTTPS:", "s+x.y-z:", "1a:"};
  const std::vector<std::string> authorities = {"",
                                                "//h",
                                                "//h:80",
                                                "//u@h",
                                                "//u:p@Host:8080",
                                                "//u:p%40s@h",
                                                "//a%3Ab",
                                                "//[::1]",
                                                "//[::1]:8080",
                                                "//[v1.x]",
                                                "//h:",
                                                "//h:80abc",
                                                "//h:65536",
                                                "//[abc]",
                                                "//h]",
                                                "//[::1",
                                                "//%7Eu@h",
                                                "//[fe80::1%25x]"};
  const std::vector<std::string> paths = {"",    "/",      "/caf%C3%A9", "/%FF",      "/a:b",
                                          "a:b", "/a%2Fb", "/%E2%82",    "/a b(x)~!*"};
  const std::vector<std::string> queries = {"", "?a=1&b=%zz", "?t=10:30"};
  const std::vector<std::string> fragments = {"", "#%FE", "#a?b#c"};
  std::vector<std::string> urls;
  for (const std::string& scheme : schemes) {
    for (const std::string& authority : authorities) {
      for (const std::string& path : paths) {
        for (const std::string& query : queries) {
          for (const std::string& fragment : fragments) {
            // After an authority a path begins with '/'.
            if (!authority.empty() && !path.empty() && path[0] != '/') {
              continue;
            }
            urls.push_back(scheme + authority + path + query + fragment);
          }
        }
      }
    }
  }
  return urls;
}

// Python's splitter agrees with ours on the parts, the decoded authority, path and fragment
// (bytes that are not UTF-8 kept as they are), the authority parts, and the refusal of
// malformed authorities; it also quotes path and fragment as we compose them.
TEST(TUri, AgreesWithPythonsSplitter) {
  std::vector<std::string> urls = {
      "http://user:pw@example.com:8080/a/b?x=1&y=2#f",
      "https://example.com",
      "https://example.com/path%20with%20space/file.txt?q=a%26b#frag%20x",
      "ftp://ftp.example.org:21/pub/file.tar.gz",
      "mailto:someone@example.com?subject=hi%20there",
      "file:///home/ann/a%20b.wav",
      "file:///tmp/%C3%A9t%C3%A9/x",
      "http://h/a?b?c#d#e",
      "urn:isbn:0451450523",
      "relative/path?x=1",
      "/abs/path#frag",
      "//host/path",
      "news:comp.lang.c++",
      "http://example.com/%E2%82%AC%20%25%2F(x)!~*'/",
      "http://h/%FF",
      "http://h/caf%C3",
      "http://[::1]:8080/a",
      "http://u:p%40ss@h/x",
      "/a?t=10:30",
      "//host:8080/p",
      "http://h:80abc/",
      "http://h:65616/",
      "http://x@trusted.example@evil.example/p",
      "http://ann:sec@ret@h/",
      "http://a@b@[2001:db8::7]:65535/",
      "http://ann:pw@[::1]:8443/x",
      "http://[::1]:99999/",
      "http://[::1]x:80/",
      "http://[::1]@h/",
  };
  const std::vector<std::string> generated = GeneratedUrls();
  urls.insert(urls.end(), generated.begin(), generated.end());
  const test::TempFolder folder;
  std::string input;
  for (const std::string& url : urls) {
    input += url + "\n";
  }
  ASSERT_TRUE(test::WriteFile(folder / "urls", input));
  ASSERT_TRUE(test::WriteFile(folder / "split.py", R"(import sys
from urllib.parse import urlsplit, unquote, quote
SAFE = "!$'()*+,-.:;=@[]_{|}~&"
def text(part):
    return unquote(part, errors="surrogateescape")
def quoted(part, safe):
    return quote(part, safe=safe, errors="surrogateescape")
out = open(sys.stdout.fileno(), "w", encoding="utf-8", errors="surrogateescape", closefd=False)
for line in open(sys.argv[1], encoding="utf-8"):
    try:
        u = urlsplit(line.rstrip("\n"))
        port = u.port or 0
        host, _ = u._hostinfo
        if "[" in u.netloc.rpartition("@")[2]:
            host = "[" + host + "]"
        path, fragment = text(u.path), text(u.fragment)
        fields = [u.scheme, text(u.netloc), text(u.username or ""), text(u.password or ""),
                  text(host or ""), str(port), path, u.query, fragment,
                  quoted(path, SAFE + "/"), quoted(fragment, SAFE + "/?")]
    except ValueError:
        fields = ["refused"]
    print("\t".join(fields), file=out)
)"));
  std::istringstream lines(test::CommandOutput("/usr/bin/python3.11 " + (folder / "split.py") +
                                               " " + (folder / "urls")));
  const TExceptionModeScope quiet(0);
  for (const std::string& url : urls) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << url;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) {
      fields.push_back(field);
    }
    if (fields.size() > 1) {
      fields.resize(11);
    }
    TUri uri;
    try {
      uri.SetFromString(TString::FromAnsiStdString(url));
    } catch (const TException&) {
      EXPECT_EQ(fields, std::vector<std::string>{"refused"}) << url;
      continue;
    }
    // A scheme in front keeps a ':' of a relative path as it is, as Python's quoting does.
    const TUri pathOnly(T("s"), false, TString(), uri.GetPath(), TString(), TString());
    const TUri fragmentOnly(TString(), false, TString(), TString(), TString(), uri.GetFragment());
    const std::vector<std::string> ours = {
        S(uri.GetScheme().ToLower()),
        S(uri.GetAuthority()),
        S(uri.GetUser()),
        S(uri.GetPassword()),
        S(uri.GetHost()),
        std::to_string(uri.GetPort()),
        S(uri.GetPath()),
        S(uri.GetQuery()),
        S(uri.GetFragment()),
        S(pathOnly.GetString()).substr(2),
        uri.GetFragment().IsEmpty() ? "" : S(fragmentOnly.GetString()).substr(1),
    };
    EXPECT_EQ(ours, fields) << url;
    EXPECT_EQ(PartsOf(Parse(S(uri.GetString()))), PartsOf(uri)) << url;
  }
}

} // namespace
} // namespace kestrix
