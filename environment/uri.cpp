// TUri: parsing, composing with percent-encoding, authority parts, navigation, query items and
// file URIs. Every part is written and read through its bytes (UTF-8, and U+DC80..U+DCFF for
// bytes that are not UTF-8), so any text, and any escaped byte, survives a compose and a parse
// unchanged.
#include "environment/uri.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"
#include "core/exception.h"

namespace kestrix {

TLocalizedText TUriTexts::sErrorCantAscendAboveRoot("TUri", "sErrorCantAscendAboveRoot", "");
TLocalizedText
    TUriTexts::sErrorCantDescendByAbsoluteSubPath("TUri", "sErrorCantDescendByAbsoluteSubPath", "");
TLocalizedText TUriTexts::sErrorCantDescendIntoFile("TUri", "sErrorCantDescendIntoFile", "");
TLocalizedText TUriTexts::sErrorCantHandleZeroInUri("TUri", "sErrorCantHandleZeroInUri", "");
TLocalizedText TUriTexts::sErrorInvalidURIBrokenEncoding("TUri", "sErrorInvalidURIBrokenEncoding",
                                                         "");
TLocalizedText TUriTexts::sErrorInvalidURIEmptyScheme("TUri", "sErrorInvalidURIEmptyScheme", "");
TLocalizedText TUriTexts::sErrorInvalidURIBrackets("TUri", "sErrorInvalidURIBrackets", "");
TLocalizedText TUriTexts::sErrorInvalidURIHost("TUri", "sErrorInvalidURIHost", "");
TLocalizedText TUriTexts::sErrorInvalidURIPort("TUri", "sErrorInvalidURIPort", "");
TLocalizedText TUriTexts::sErrorInvalidURIUserInfo("TUri", "sErrorInvalidURIUserInfo", "");
TLocalizedText TUriTexts::sErrorNotAFileURI("TUri", "sErrorNotAFileURI", "");

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::u16string_view kHiddenPassword = u"***";
constexpr int32_t kMaxPort = 65535;

bool IsAsciiLetter(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z');
}

bool IsDigit(char16_t unit) {
  return unit >= u'0' && unit <= u'9';
}

// The unreserved set: kept as it is in every part.
bool IsUnreserved(unsigned char byte) {
  if (IsAsciiLetter(byte) || IsDigit(byte)) {
    return true;
  }
  return std::string_view("!$'()*+,-.:;=@[]_{|}~").find(static_cast<char>(byte)) !=
         std::string_view::npos;
}

// Which of the characters a part writes unencoded besides the unreserved set; the characters of
// `escape` are encoded although they are unreserved.
struct TKeep {
  bool slash;
  bool question;
  bool ampersand;
  std::string_view escape = {};
};

// The bytes of the text: UTF-8, and a unit U+DC80..U+DCFF as the byte it stands for.
std::string BytesOf(const TString& text) {
  return text.ToAnsiStdString();
}

void AppendEncodedBytes(TStringBuilder& builder, std::string_view bytes, TKeep keep) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const bool reserved = keep.escape.find(c) != std::string_view::npos;
    if ((IsUnreserved(byte) && !reserved) || (byte == '/' && keep.slash) ||
        (byte == '?' && keep.question) || (byte == '&' && keep.ampersand)) {
      builder.Append(static_cast<char16_t>(byte));
      continue;
    }
    builder.Append(u'%');
    builder.Append(static_cast<char16_t>(kHexDigits[byte >> 4]));
    builder.Append(static_cast<char16_t>(kHexDigits[byte & 15]));
  }
}

void AppendEncoded(TStringBuilder& builder, const TString& text, TKeep keep) {
  AppendEncodedBytes(builder, BytesOf(text), keep);
}

TString Slice(std::u16string_view text, size_t from, size_t to = std::u16string_view::npos) {
  return TString::FromStdWString(
      text.substr(from, to == std::u16string_view::npos ? to : to - from));
}

// A scheme: a letter, then letters, digits, '+', '-' and '.'.
bool IsSchemeText(std::u16string_view text) {
  if (text.empty() || !IsAsciiLetter(text[0])) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char16_t unit) {
    return IsAsciiLetter(unit) || IsDigit(unit) || unit == u'+' || unit == u'-' || unit == u'.';
  });
}

TString LowerAscii(const TString& text) {
  std::u16string units = text.ToStdWString();
  for (char16_t& unit : units) {
    if (unit >= u'A' && unit <= u'Z') {
      unit = static_cast<char16_t>(unit - u'A' + u'a');
    }
  }
  return TString::FromStdWString(units);
}

// The value of a port text of decimal digits; -1 for any other text or a value above 65535.
int32_t PortValue(std::u16string_view text) {
  if (text.empty()) {
    return -1;
  }
  int32_t value = 0;
  for (const char16_t unit : text) {
    if (!IsDigit(unit)) {
      return -1;
    }
    value = value * 10 + (unit - u'0');
    if (value > kMaxPort) {
      return -1;
    }
  }
  return value;
}

// Splits at every occurrence of the separator.
std::vector<std::u16string_view> SplitAll(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string_view> pieces;
  for (;;) {
    const size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::u16string_view::npos) {
      return pieces;
    }
    text.remove_prefix(at + 1);
  }
}

// A dotted IPv4 address: four decimal numbers up to 255 without leading zeros.
bool IsIpv4Address(std::u16string_view text) {
  const std::vector<std::u16string_view> octets = SplitAll(text, u'.');
  return octets.size() == 4 &&
         std::all_of(octets.begin(), octets.end(), [](std::u16string_view octet) {
           return !octet.empty() && octet.size() <= 3 && (octet.size() == 1 || octet[0] != u'0') &&
                  PortValue(octet) >= 0 && PortValue(octet) <= 255;
         });
}

bool IsHextet(std::u16string_view text) {
  return !text.empty() && text.size() <= 4 &&
         std::all_of(text.begin(), text.end(), [](char16_t c) { return HexDigitValue(c) >= 0; });
}

// An IPv6 address: eight groups of up to four hexadecimal digits, a run of zero groups shortened
// to "::" once, the last two groups possibly written as an IPv4 address, and an optional zone
// after '%'.
bool IsIpv6Address(std::u16string_view text) {
  const size_t percent = text.find(u'%');
  if (percent != std::u16string_view::npos) {
    const std::u16string_view zone = text.substr(percent + 1);
    if (zone.empty() || zone.find(u'%') != std::u16string_view::npos) {
      return false;
    }
    text = text.substr(0, percent);
  }
  std::vector<std::u16string_view> groups = SplitAll(text, u':');
  if (groups.size() < 3) {
    return false;
  }
  if (groups.back().find(u'.') != std::u16string_view::npos) {
    if (!IsIpv4Address(groups.back())) {
      return false;
    }
    groups.back() = u"0";
    groups.push_back(u"0");
  }
  constexpr size_t kGroups = 8;
  if (groups.size() > kGroups + 1) {
    return false;
  }
  size_t skip = 0;
  for (size_t i = 1; i + 1 < groups.size(); ++i) {
    if (groups[i].empty()) {
      if (skip != 0) {
        return false;
      }
      skip = i;
    }
  }
  size_t first = 0;
  size_t last = groups.size();
  if (skip == 0) {
    if (groups.size() != kGroups) {
      return false;
    }
  } else {
    // A leading or trailing ':' belongs to the "::" next to it.
    if (groups.front().empty() && skip != 1) {
      return false;
    }
    if (groups.back().empty() && skip != groups.size() - 2) {
      return false;
    }
    first = groups.front().empty() ? 1 : 0;
    last = groups.back().empty() ? groups.size() - 1 : groups.size();
    if (last - first - 1 >= kGroups) {
      return false;
    }
  }
  for (size_t i = first; i < last; ++i) {
    if (i != skip && !IsHextet(groups[i])) {
      return false;
    }
  }
  return true;
}

// The text between the brackets of a host: an IPv6 address, or a future form "v" + hexadecimal
// digits + "." + more.
bool IsBracketedHost(std::u16string_view text) {
  if (!text.starts_with(u'v')) {
    return IsIpv6Address(text);
  }
  const size_t dot = text.find(u'.');
  return dot != std::u16string_view::npos && dot > 1 && dot + 1 < text.size() &&
         std::all_of(text.begin() + 1, text.begin() + static_cast<ptrdiff_t>(dot),
                     [](char16_t c) { return HexDigitValue(c) >= 0; });
}

// What is wrong with an authority text; each names the part that cannot be read one way.
enum class TAuthorityFault { None, UserInfo, Host, Brackets, Port };

// The pieces of an authority text and the first fault met in them. The user information runs
// to the last '@' (an '@' can only end it, never stand in a host), the password follows the
// first ':' in it; a host in brackets runs to its ']', any other host to the first ':', and the
// port follows.
struct TAuthoritySplit {
  std::u16string_view user, password, host, portText;
  bool hasUserInfo = false;
  bool hasPassword = false;
  bool hasPort = false;
  TAuthorityFault fault = TAuthorityFault::None;
};

constexpr std::u16string_view kBrackets = u"[]";
// A backslash ends the authority for readers that treat it as a '/': a host or user
// information holding one reads as another host there.
constexpr char16_t kBackslash = u'\\';

bool Holds(std::u16string_view text, std::u16string_view units) {
  return text.find_first_of(units) != std::u16string_view::npos;
}

// Splits the text after the user information into host and port; a host in brackets must be
// an IPv6 address (or a future form) directly followed by the end or the port's ':'.
void SplitHostAndPort(std::u16string_view hostPart, TAuthoritySplit& split) {
  size_t hostEnd = hostPart.find(u':');
  if (!hostPart.starts_with(u'[') && Holds(hostPart, kBrackets)) {
    split.fault = TAuthorityFault::Brackets;
    return;
  }
  if (hostPart.starts_with(u'[')) {
    const size_t close = hostPart.find(u']');
    if (close == std::u16string_view::npos || !IsBracketedHost(hostPart.substr(1, close - 1)) ||
        (close + 1 < hostPart.size() && hostPart[close + 1] != u':')) {
      split.fault = TAuthorityFault::Brackets;
      return;
    }
    hostEnd = close + 1;
  }
  split.host = hostPart.substr(0, hostEnd);
  if (hostEnd < hostPart.size()) {
    split.hasPort = true;
    split.portText = hostPart.substr(hostEnd + 1);
  }
  if (split.host.find(kBackslash) != std::u16string_view::npos) {
    split.fault = TAuthorityFault::Host;
  } else if (!split.portText.empty() && PortValue(split.portText) < 0) {
    split.fault = TAuthorityFault::Port;
  }
}

TAuthoritySplit SplitAuthorityText(std::u16string_view authority) {
  TAuthoritySplit split;
  std::u16string_view hostPart = authority;
  const size_t at = authority.rfind(u'@');
  if (at != std::u16string_view::npos) {
    split.hasUserInfo = true;
    const std::u16string_view userInfo = authority.substr(0, at);
    const size_t colon = userInfo.find(u':');
    split.user = userInfo.substr(0, colon);
    if (colon != std::u16string_view::npos) {
      split.hasPassword = true;
      split.password = userInfo.substr(colon + 1);
    }
    hostPart = authority.substr(at + 1);
    if (Holds(userInfo, kBrackets) || userInfo.find(kBackslash) != std::u16string_view::npos) {
      split.fault = TAuthorityFault::UserInfo;
      return split;
    }
  }
  SplitHostAndPort(hostPart, split);
  return split;
}

// Throws the error that names the faulty part of an authority.
void ThrowAuthorityFault(TAuthorityFault fault) {
  switch (fault) {
  case TAuthorityFault::None:
    return;
  case TAuthorityFault::UserInfo:
    TException::SThrow(TUriTexts::sErrorInvalidURIUserInfo);
  case TAuthorityFault::Host:
    TException::SThrow(TUriTexts::sErrorInvalidURIHost);
  case TAuthorityFault::Brackets:
    TException::SThrow(TUriTexts::sErrorInvalidURIBrackets);
  case TAuthorityFault::Port:
    TException::SThrow(TUriTexts::sErrorInvalidURIPort);
  }
}

bool IsBracketed(const TString& host) {
  return host.StartsWith("[") && host.EndsWith("]");
}

enum class TDecodeResult { Decoded, BrokenEscape, Zero };

// The text with its escapes decoded; other characters stand for their bytes, as the escapes of
// the same text would. Bytes that are not UTF-8 are kept as U+DC80..U+DCFF, so that encoding
// writes the same bytes back.
TDecodeResult Decode(const TString& text, TString& decoded) {
  if (text.View().find(u'\0') != std::u16string_view::npos) {
    return TDecodeResult::Zero;
  }
  const std::string encoded = BytesOf(text);
  std::string bytes;
  bytes.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      bytes.push_back(encoded[i]);
      continue;
    }
    const int high =
        i + 1 < encoded.size() ? HexDigitValue(static_cast<unsigned char>(encoded[i + 1])) : -1;
    const int low =
        i + 2 < encoded.size() ? HexDigitValue(static_cast<unsigned char>(encoded[i + 2])) : -1;
    if (high < 0 || low < 0) {
      return TDecodeResult::BrokenEscape;
    }
    if (high == 0 && low == 0) {
      return TDecodeResult::Zero;
    }
    bytes.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  decoded = TString::FromAnsiN(bytes.data(), static_cast<int32_t>(bytes.size()));
  return TDecodeResult::Decoded;
}

// Splits "a<sep>b" at the first separator; without one, all of it is the head.
std::pair<TString, TString> SplitAtFirst(const TString& text, char16_t separator) {
  const std::u16string_view view = text.View();
  const size_t at = view.find(separator);
  if (at == std::u16string_view::npos) {
    return {text, TString()};
  }
  return {Slice(view, 0, at), Slice(view, at + 1)};
}

// The index of the last '/' before the path's last unit; -1 when there is none.
int32_t ParentSlash(const TString& path) {
  return path.FindCharBefore(u'/', path.Length() - 1);
}

// The authority with "***" in place of everything between the first ':' of the user information
// and the last '@': a password that holds '@' or ':' is hidden whole.
TString HidePasswordIn(const TString& authority) {
  const std::u16string_view view = authority.View();
  const size_t at = view.rfind(u'@');
  if (at == std::u16string_view::npos) {
    return authority;
  }
  const size_t colon = view.substr(0, at).find(u':');
  if (colon == std::u16string_view::npos || colon + 1 == at) {
    return authority;
  }
  std::u16string hidden(view.substr(0, colon + 1));
  hidden += kHiddenPassword;
  hidden += view.substr(at);
  return TString::FromStdWString(hidden);
}

TUri WithPath(const TUri& uri, const TString& path) {
  TUri copy(uri);
  copy.SetPath(path);
  return copy;
}

bool DefaultPortOf(const TString& scheme, int32_t port) {
  return (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
}

} // namespace

TUri::TUri(const TString& scheme, bool hierarchical, const TString& authority, const TString& path,
           const TString& query, const TString& fragment)
    : mScheme(scheme), mFlags(hierarchical ? uint32_t{KHierarchical} : 0u), mPath(path),
      mQuery(query), mFragment(fragment) {
  const TAuthoritySplit split = SplitAuthorityText(authority.View());
  SetAuthorityParts({Slice(split.user, 0), Slice(split.password, 0), Slice(split.host, 0),
                     Slice(split.portText, 0), split.hasUserInfo, split.hasPassword,
                     split.hasPort});
}

TUri::TUri(const TUri& other)
    : mScheme(other.mScheme), mFlags(other.mFlags), mAuthority(other.mAuthority),
      mParts(other.mParts), mPath(other.mPath), mQuery(other.mQuery), mFragment(other.mFragment) {}

TUri& TUri::operator=(const TUri& other) {
  mScheme = other.mScheme;
  mFlags = other.mFlags;
  mAuthority = other.mAuthority;
  mParts = other.mParts;
  mPath = other.mPath;
  mQuery = other.mQuery;
  mFragment = other.mFragment;
  mParams.clear();
  return *this;
}

const TUri& TUri::SEmpty() {
  static const TUri empty;
  return empty;
}

void TUri::SetAuthorityParts(const TAuthorityParts& parts) {
  mParts = parts;
  TString authority = parts.user;
  if (parts.hasPassword) {
    authority.AppendChar(u':');
    authority += parts.password;
  }
  if (parts.hasUserInfo) {
    authority.AppendChar(u'@');
  }
  authority += parts.host;
  if (parts.hasPort) {
    authority.AppendChar(u':');
    authority += parts.portText;
  }
  mAuthority = authority;
}

void TUri::SetFromString(const TString& text) {
  *this = SEmpty();
  const std::u16string_view view = text.View();
  size_t h = 0;
  const size_t colon = view.find(u':');
  if (colon == 0) {
    TException::SThrow(TUriTexts::sErrorInvalidURIEmptyScheme);
  }
  // Text before the first ':' that is no scheme (it holds '/', '?' or '#', or other characters)
  // belongs to a relative reference: "/a?t=10:30", "//host:8080/p".
  if (colon != std::u16string_view::npos && IsSchemeText(view.substr(0, colon))) {
    mScheme = Slice(view, 0, colon);
    h = colon + 1;
  }
  size_t end = view.size();
  const size_t hash = view.find(u'#', h);
  if (hash != std::u16string_view::npos) {
    mFragment = SDecode(Slice(view, hash + 1));
    end = hash;
  }
  size_t t = end;
  const size_t question = view.substr(0, end).find(u'?', h);
  if (question != std::u16string_view::npos) {
    mQuery = Slice(view, question + 1, end);
    t = question;
  }
  if (h < t) {
    const std::u16string_view part = view.substr(h, t - h);
    if (part.size() >= 3 && part.starts_with(u"//")) {
      mFlags |= KHierarchical;
      const size_t slash = part.find(u'/', 2);
      const std::u16string_view authority =
          part.substr(2, slash == std::u16string_view::npos ? slash : slash - 2);
      // The raw text is split first, so that an escaped '@' or ':' stays in its part.
      const TString decoded = SDecode(TString::FromStdWString(authority));
      const TAuthoritySplit split = SplitAuthorityText(authority);
      ThrowAuthorityFault(split.fault);
      SetAuthorityParts({SDecode(Slice(split.user, 0)), SDecode(Slice(split.password, 0)),
                         SDecode(Slice(split.host, 0)), Slice(split.portText, 0), split.hasUserInfo,
                         split.hasPassword, split.hasPort});
      mAuthority = decoded;
      if (slash != std::u16string_view::npos) {
        mPath = SDecode(Slice(part, slash));
      }
    } else {
      mPath = SDecode(TString::FromStdWString(part));
    }
  }
  if (mScheme == "file") {
    mFlags |= KIsFile;
  }
}

TString TUri::SDecode(const TString& text) {
  TString decoded;
  switch (Decode(text, decoded)) {
  case TDecodeResult::Decoded:
    return decoded;
  case TDecodeResult::BrokenEscape:
    TException::SThrow(TUriTexts::sErrorInvalidURIBrokenEncoding);
  case TDecodeResult::Zero:
    TException::SThrow(TUriTexts::sErrorCantHandleZeroInUri);
  }
  return decoded;
}

void TUri::SAppendEncoded(TStringBuilder& builder, const TString& text, bool encodeSlash,
                          bool encodeQuestion, bool encodeAmpersand) {
  AppendEncoded(builder, text, {!encodeSlash, !encodeQuestion, !encodeAmpersand});
}

TString TUri::EncodedAuthority() const {
  TStringBuilder text;
  // A ':' or '@' in the user, an '@' in the password and a ':', '@' or bracket in a plain host
  // would move the boundaries of the parts when the text is read again.
  AppendEncoded(text, mParts.user, {false, false, true, ":@[]"});
  if (mParts.hasPassword) {
    text.Append(u':');
    AppendEncoded(text, mParts.password, {false, false, true, "@[]"});
  }
  if (mParts.hasUserInfo) {
    text.Append(u'@');
  }
  if (IsBracketed(mParts.host)) {
    // An address in brackets is written as it was read; only the '%' before a zone is escaped.
    text.Append(mParts.host.Replace(TString(u"%"), TString(u"%25")));
  } else {
    AppendEncoded(text, mParts.host, {false, false, true, ":@[]"});
  }
  if (mParts.hasPort) {
    text.Append(u':');
    AppendEncoded(text, mParts.portText, {false, false, true});
  }
  return text.ToString();
}

TString TUri::Compose(const TString& encodedAuthority) const {
  TStringBuilder text;
  if (!mScheme.IsEmpty()) {
    text.Append(mScheme).Append(u':');
  }
  if (IsHierarchical()) {
    text.Append(u"//");
  }
  text.Append(encodedAuthority);
  std::string_view path;
  const std::string pathBytes = BytesOf(mPath);
  path = pathBytes;
  if (!IsHierarchical() && path.size() >= 3 && path.starts_with("//")) {
    // Without an authority, a path that begins with "//" would read back as one.
    text.Append(u"%2F");
    path.remove_prefix(1);
  }
  if (mScheme.IsEmpty() && !IsHierarchical()) {
    // A ':' in the first segment of a relative path would read back as the end of a scheme.
    const std::string_view segment = path.substr(0, path.find('/'));
    AppendEncodedBytes(text, segment, {true, false, true, ":"});
    path.remove_prefix(segment.size());
  }
  AppendEncodedBytes(text, path, {true, false, true});
  if (!mQuery.IsEmpty()) {
    text.Append(u'?').Append(mQuery);
  }
  if (!mFragment.IsEmpty()) {
    text.Append(u'#');
    AppendEncoded(text, mFragment, {true, true, true});
  }
  return text.ToString();
}

TString TUri::GetString() const {
  return Compose(EncodedAuthority());
}

TString TUri::GetDisplayString() const {
  return Compose(HidePasswordIn(EncodedAuthority()));
}

TString TUri::SHidePassword(const TString& url) {
  const std::u16string_view view = url.View();
  const size_t start = view.find(u"//");
  if (start == std::u16string_view::npos) {
    return url;
  }
  const size_t from = start + 2;
  const size_t to = std::min(view.find_first_of(u"/?#", from), view.size());
  std::u16string hidden(view.substr(0, from));
  hidden += HidePasswordIn(Slice(view, from, to)).View();
  hidden += view.substr(to);
  return TString::FromStdWString(hidden);
}

TUri TUri::SFromFileDesc(const TFileDesc& file) {
  return SFromFileDescWith(TString(u"file"), file, TString(), TString());
}

TUri TUri::SFromFileDescWith(const TString& scheme, const TFileDesc& file, const TString& query,
                             const TString& fragment) {
  TString path = SPathFromFileDesc(file);
  if (file.IsFolderForm() && !path.IsEmpty() && !path.EndsWith("/")) {
    path.AppendChar(u'/');
  }
  TUri uri(scheme, true, TString(), path, query, fragment);
  uri.mFlags |= KIsFile;
  return uri;
}

TString TUri::SPathFromFileDesc(const TFileDesc& file) {
  return file.GetFullPath();
}

int32_t TUri::GetPort() const {
  return std::max(PortValue(mParts.portText.View()), 0);
}

TUri TUri::GetNormalized() const {
  TUri copy(*this);
  copy.mScheme = LowerAscii(mScheme);
  TAuthorityParts parts = mParts;
  parts.host = LowerAscii(parts.host);
  if (copy.mScheme == "http" || copy.mScheme == "https") {
    const bool validPort = mParts.portText.IsEmpty() || PortValue(mParts.portText.View()) >= 0;
    const int32_t port = GetPort();
    TAuthorityParts rebuilt;
    if (!parts.host.IsEmpty()) {
      rebuilt.host = parts.host;
      rebuilt.hasUserInfo = !parts.user.IsEmpty();
      if (rebuilt.hasUserInfo) {
        rebuilt.user = parts.user;
        rebuilt.hasPassword = !parts.password.IsEmpty();
        rebuilt.password = rebuilt.hasPassword ? parts.password : TString();
      }
      if (!validPort) {
        // Only a constructed value holds such a port: it is kept as it is.
        rebuilt.hasPort = true;
        rebuilt.portText = parts.portText;
      } else if (port > 0 && !DefaultPortOf(copy.mScheme, port)) {
        rebuilt.hasPort = true;
        rebuilt.portText = TString::FromInt(port);
      }
    }
    parts = rebuilt;
  }
  copy.SetAuthorityParts(parts);
  if (copy.IsHierarchical() && copy.mPath.IsEmpty()) {
    copy.mPath = TString(u"/");
  }
  return copy;
}

TUri TUri::GetOrigin() const {
  if (!IsHierarchical()) {
    return *this;
  }
  const TUri normalized = GetNormalized();
  TUri origin(normalized.mScheme, true, TString(), TString(), TString(), TString());
  TAuthorityParts parts = normalized.mParts;
  if (!parts.host.IsEmpty()) {
    parts = TAuthorityParts{};
    parts.host = normalized.mParts.host;
    parts.portText = normalized.mParts.portText;
    parts.hasPort = !parts.portText.IsEmpty();
  }
  origin.SetAuthorityParts(parts);
  return origin;
}

TUri TUri::Descend(const TString& sub) const {
  if (!IsFolder()) {
    TException::SThrow(TUriTexts::sErrorCantDescendIntoFile);
  }
  if (sub.StartsWith("/")) {
    TException::SThrow(TUriTexts::sErrorCantDescendByAbsoluteSubPath);
  }
  if (sub.IsEmpty()) {
    return *this;
  }
  TString path = mPath + sub;
  if (!sub.EndsWith("/")) {
    path.AppendChar(u'/');
  }
  return WithPath(*this, path);
}

TUri TUri::Ascend() const {
  if (IsRoot()) {
    TException::SThrow(TUriTexts::sErrorCantAscendAboveRoot);
  }
  return WithPath(*this, GetParentPath());
}

TUri TUri::WithFileName(const TString& name) const {
  const TString folder = IsFolder() ? mPath : GetParentPath();
  return WithPath(*this, name.IsEmpty() ? folder : folder + name);
}

bool TUri::IsRoot() const {
  return mPath.IsEmpty() || mPath == "/";
}

bool TUri::IsFolder() const {
  return mPath.EndsWith("/");
}

TString TUri::GetParentPath() const {
  if (mPath.Length() < 2) {
    return TString();
  }
  const int32_t slash = ParentSlash(mPath);
  return slash < 0 ? TString(u"/") : mPath.Substring(0, slash + 1);
}

TString TUri::GetLastComponent() const {
  if (mPath.Length() < 2) {
    return TString();
  }
  const int32_t slash = ParentSlash(mPath);
  if (slash < 0) {
    return mPath;
  }
  const int32_t end = mPath.Length() - (IsFolder() ? 1 : 0);
  return mPath.SubstringRange(slash + 1, end);
}

TString TUri::GetFileName() const {
  return IsFolder() ? TString() : GetLastComponent();
}

TString TUri::GetSuffix() const {
  if (mPath.IsEmpty() || IsFolder()) {
    return TString();
  }
  const int32_t dot = mPath.FindCharBefore(u'.', mPath.Length() - 1);
  return dot < 1 ? TString() : mPath.Substring(dot + 1);
}

TString TUri::GetBaseName() const {
  const TString name = GetFileName();
  const int32_t dot = name.FindCharBefore(u'.', -1);
  if (dot < 1 || dot == name.Length() - 1) {
    return name;
  }
  return name.Substring(0, dot);
}

std::vector<TUri::TParsedItem> TUri::SParseQuery(const TString& query) {
  std::vector<TParsedItem> items;
  for (const TString& text : query.SplitToVector(TString(u"&"))) {
    if (text.IsEmpty()) {
      continue;
    }
    TParsedItem parsed;
    TString decoded;
    if (Decode(text, decoded) == TDecodeResult::Decoded) {
      parsed.item = SplitAtFirst(decoded, u'=');
      items.push_back(std::move(parsed));
      continue;
    }
    // A broken item keeps the key its text before the first '=' gives, when that part decodes:
    // the lookup of that key reports the error, lookups of other keys pass it by.
    TString key;
    if (Decode(SplitAtFirst(text, u'=').first, key) != TDecodeResult::Decoded) {
      continue;
    }
    parsed.item.first = SplitAtFirst(key, u'=').first;
    parsed.rawText = text;
    parsed.broken = true;
    items.push_back(std::move(parsed));
  }
  return items;
}

const TUri::TQueryItem* TUri::FindQueryParameter(const TString& key) const {
  if (mParams.empty()) {
    mParams = SParseQuery(mQuery);
  }
  for (const TParsedItem& parsed : mParams) {
    if (parsed.item.first != key) {
      continue;
    }
    if (parsed.broken) {
      SDecode(parsed.rawText);
    }
    return &parsed.item;
  }
  return nullptr;
}

TString TUri::GetQueryParameter(const TString& key) const {
  const TQueryItem* const item = FindQueryParameter(key);
  return item == nullptr ? TString() : item->second;
}

TString TUri::SComposeQuery(const TBaseTypeList<TString>& items) {
  TStringBuilder text;
  bool first = true;
  for (const TBaseTypeListNode<TString>* item : items) {
    if (!first) {
      text.Append(u'&');
    }
    first = false;
    AppendEncoded(text, item->Value(), {false, true, false});
  }
  return text.ToString();
}

TString TUri::SMakeQueryItem(const TString& key, const TString& value) {
  return SFormat("$1=$2").AddStringArgument(key).AddStringArgument(value).ToString();
}

bool TUri::IsFileUri() const {
  return (mFlags & KIsFile) != 0 || mScheme == "file";
}

TDirectory TUri::ToDirectory() const {
  if (!IsFileUri()) {
    TException::SThrow(TUriTexts::sErrorNotAFileURI);
  }
  // A folder URI names its own folder; the entry of a file URI lies in the folder above it.
  return TDirectory(IsFolder() ? mPath : GetParentPath());
}

TFileDesc TUri::ToFileDesc() const {
  return TFileDesc(ToDirectory(), GetFileName());
}

void AppendUriText(TString& text, const TUri& uri) {
  text += uri.GetString();
}

} // namespace kestrix
