// `TUri`: a URI value made of a scheme, an authority, a path, a query and a fragment, parsed from
// text and composed back with percent-encoding.
//
// The grammar is lenient: the scheme is the text before the first ':' when that text has the
// syntax of a scheme (a letter, then letters, digits, '+', '-' or '.'); otherwise the text is a
// relative reference. "//" introduces the authority, '?' the query and '#' the fragment. The
// authority is split into user, password, host and port before its escapes are decoded, so an
// escaped '@' or ':' stays inside its part; a host in brackets ("[::1]") runs to its ']'; a port
// is 0 to 65535 in decimal digits. Authority, path and fragment are kept percent-decoded, bytes
// that are not UTF-8 as U+DC80..U+DCFF (the form of OS text), so that composing writes the same
// escapes back; the query is kept exactly as written and decoded item by item on lookup.
// Composing writes the bytes of each part, every byte outside the unreserved set as '%' and two
// upper-case hexadecimal digits, and escapes whatever would otherwise read back differently (a
// ':' in a user name or a plain host, a ':' in the first segment of a relative path, a leading
// "//" of a path without authority): a composed URI parses into the same parts.
//
//   TUri uri;
//   uri.SetFromString(TString(u"http://host:8080/docs/?page=2#top"));
//   uri.GetHost();                                  // "host"
//   uri.GetQueryParameter(TString(u"page"));        // "2"
//   uri.Descend(TString(u"intro")).GetString();     // "http://host:8080/docs/intro/?page=2#top"
//
// Texts meant for users or logs come from `GetDisplayString` (or `SHidePassword` for raw text):
// they show "***" in place of a password, which only `GetString` gives away.
// File URIs map to folder and file values: file:///home/ann/a%20b.wav is the file "a b.wav" in
// "/home/ann/".
//
// Failures are `TException`s of the text records of group "TUri" below, without arguments.
// Thread-safety: a plain value used by one thread at a time (the query items are filled lazily,
// also by const lookups); `SEmpty` is made on first use, which must not race.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/list.h"
#include "core/localizedtext.h"
#include "core/string.h"
#include "environment/directory.h"

namespace kestrix {

// The text records of group "TUri".
struct TUriTexts {
  static TLocalizedText sErrorCantAscendAboveRoot;
  static TLocalizedText sErrorCantDescendByAbsoluteSubPath;
  static TLocalizedText sErrorCantDescendIntoFile;
  static TLocalizedText sErrorCantHandleZeroInUri;
  static TLocalizedText sErrorInvalidURIBrokenEncoding;
  static TLocalizedText sErrorInvalidURIEmptyScheme;
  static TLocalizedText sErrorInvalidURIBrackets;
  static TLocalizedText sErrorInvalidURIHost;
  static TLocalizedText sErrorInvalidURIPort;
  static TLocalizedText sErrorInvalidURIUserInfo;
  static TLocalizedText sErrorNotAFileURI;
};

class TUri {
public:
  // Bits of the flags word.
  enum : uint32_t {
    KHierarchical = 1, // "//" stands before the authority
    KIsFile = 2,       // made from a file value or parsed with the scheme "file"
  };
  using TQueryItem = std::pair<TString, TString>;

  // The empty relative URI.
  TUri() = default;
  // The parts as given (decoded texts; the query as it is written); not a file URI.
  TUri(const TString& scheme, bool hierarchical, const TString& authority, const TString& path,
       const TString& query, const TString& fragment);
  // Copies every part; the query items are parsed again on demand.
  TUri(const TUri& other);
  TUri& operator=(const TUri& other);

  // The process-wide empty URI.
  static const TUri& SEmpty();

  // Replaces the parts by those of the text. Throws "sErrorInvalidURIEmptyScheme" when the text
  // begins with ':'; for a malformed authority the error that names its part:
  // "sErrorInvalidURIUserInfo" (a bracket or backslash before the last '@'),
  // "sErrorInvalidURIBrackets" (a bracketed host that is no IPv6 address, text between ']' and
  // the port's ':', a stray '[' or ']'), "sErrorInvalidURIHost" (a backslash in the host) and
  // "sErrorInvalidURIPort" (a port that is not 0 to 65535 in digits);
  // "sErrorInvalidURIBrokenEncoding" for a '%' without two hexadecimal digits and
  // "sErrorCantHandleZeroInUri" for an encoded 0. The parts then hold what was read so far.
  void SetFromString(const TString& text);
  // The composed text.
  TString GetString() const;
  // The composed text with "***" in place of a password: for errors, logs and users.
  TString GetDisplayString() const;
  // The raw URL text with "***" in place of the password of its authority; other text unchanged.
  static TString SHidePassword(const TString& url);

  // A file URI ("file", hierarchical, empty authority) of the entry; a folder's path ends in '/'.
  static TUri SFromFileDesc(const TFileDesc& file);
  // The same with the scheme, query and fragment given.
  static TUri SFromFileDescWith(const TString& scheme, const TFileDesc& file, const TString& query,
                                const TString& fragment);
  // The URI path of an entry: its full path.
  static TString SPathFromFileDesc(const TFileDesc& file);

  const TString& GetScheme() const { return mScheme; }
  const TString& GetAuthority() const { return mAuthority; }
  const TString& GetPath() const { return mPath; }
  const TString& GetQuery() const { return mQuery; }
  const TString& GetFragment() const { return mFragment; }
  uint32_t GetFlags() const { return mFlags; }
  bool IsHierarchical() const { return (mFlags & KHierarchical) != 0; }
  // Replaces the path.
  void SetPath(const TString& path) { mPath = path; }

  // The parts of the authority "user:password@host:port", decoded; empty when absent. A host in
  // brackets keeps them ("[::1]"). The constructor from parts splits a decoded authority the
  // same way (at its last '@') and refuses nothing.
  const TString& GetUser() const { return mParts.user; }
  const TString& GetPassword() const { return mParts.password; }
  const TString& GetHost() const { return mParts.host; }
  const TString& GetPortText() const { return mParts.portText; }
  // The port text as a number; 0 when there is none or it is not 0 to 65535 in digits.
  int32_t GetPort() const;

  // Scheme and host in lower case; for "http" and "https", the authority rebuilt without the
  // scheme's default port; for every scheme, a hierarchical URI with an empty path gets the
  // path "/".
  TUri GetNormalized() const;
  // Scheme, host and port of a hierarchical URI (normalised); a copy of any other URI.
  TUri GetOrigin() const;
  // The sub-folder `sub` of this folder URI. Throws "sErrorCantDescendIntoFile" when the path does
  // not end in '/', "sErrorCantDescendByAbsoluteSubPath" when `sub` begins with '/'. An empty
  // `sub` gives the same folder.
  TUri Descend(const TString& sub) const;
  // The parent folder; throws "sErrorCantAscendAboveRoot" at the root.
  TUri Ascend() const;
  // The file `name` in this URI's folder; with an empty name, the folder itself.
  TUri WithFileName(const TString& name) const;

  // The path is empty or "/".
  bool IsRoot() const;
  // The path ends in '/'.
  bool IsFolder() const;
  // The path up to and including the '/' before its last component; "/" when there is none.
  TString GetParentPath() const;
  // The last component of the path without a final '/'.
  TString GetLastComponent() const;
  // The last component of a file path; empty for a folder.
  TString GetFileName() const;
  // The text after the path's last '.' that is neither its first nor its last character.
  TString GetSuffix() const;
  // The file name without its suffix.
  TString GetBaseName() const;

  // The first decoded query item with the key; null when there is none. An item with a broken
  // escape is skipped, unless it is the first with the key: then its decoding error is thrown.
  const TQueryItem* FindQueryParameter(const TString& key) const;
  // The item's value; empty when there is none.
  TString GetQueryParameter(const TString& key) const;
  bool HasQueryParameter(const TString& key) const { return FindQueryParameter(key) != nullptr; }
  // The items joined with '&', each percent-encoded (also '&', '/' and '#'; not '?').
  static TString SComposeQuery(const TBaseTypeList<TString>& items);
  // "key=value", unencoded.
  static TString SMakeQueryItem(const TString& key, const TString& value);

  // Whether the URI is a file URI.
  bool IsFileUri() const;
  // The folder of a file URI's path; throws "sErrorNotAFileURI" for other URIs.
  TDirectory ToDirectory() const;
  // The entry of a file URI: its folder and file name.
  TFileDesc ToFileDesc() const;

  // Appends the UTF-8 bytes of the text: bytes of the unreserved set unchanged, '/', '?' and '&'
  // unchanged unless their flag is set, every other byte percent-encoded.
  static void SAppendEncoded(TStringBuilder& builder, const TString& text, bool encodeSlash,
                             bool encodeQuestion, bool encodeAmpersand);
  // The text with its percent escapes decoded, read as UTF-8 (throws as SetFromString).
  static TString SDecode(const TString& text);

private:
  // The decoded parts of the authority and which separators it holds.
  struct TAuthorityParts {
    TString user;
    TString password;
    TString host;
    TString portText;
    bool hasUserInfo = false; // an '@' ends the user information
    bool hasPassword = false; // a ':' separates user and password
    bool hasPort = false;     // a ':' follows the host
  };
  // One query item: decoded, or its raw text when an escape in it is broken.
  struct TParsedItem {
    TQueryItem item;
    TString rawText;
    bool broken = false;
  };
  static std::vector<TParsedItem> SParseQuery(const TString& query);
  // The authority composed from its parts, percent-encoded.
  TString EncodedAuthority() const;
  TString Compose(const TString& encodedAuthority) const;
  void SetAuthorityParts(const TAuthorityParts& parts);

  TString mScheme;
  uint32_t mFlags = 0;
  TString mAuthority;
  TAuthorityParts mParts;
  TString mPath;
  TString mQuery;
  TString mFragment;
  mutable std::vector<TParsedItem> mParams;
};

// Appends the URI's composed text to the text.
void AppendUriText(TString& text, const TUri& uri);

} // namespace kestrix
