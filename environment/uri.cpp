// TUri: parsing, composing with percent-encoding, authority parts, navigation, query items and
// file URIs. Every part is written and read through UTF-8 bytes, so text outside ASCII survives a
// compose and a parse unchanged.
#include "environment/uri.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>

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
TLocalizedText TUriTexts::sErrorNotAFileURI("TUri", "sErrorNotAFileURI", "");

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::u16string_view kHiddenPassword = u"***";

// The unreserved set: kept as it is in every part.
bool IsUnreserved(unsigned char byte) {
  if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
      (byte >= '0' && byte <= '9')) {
    return true;
  }
  return std::string_view("!$'()*+,-.:;=@[]_{|}~").find(static_cast<char>(byte)) !=
         std::string_view::npos;
}

// Which of the reserved characters a part keeps unencoded.
struct TKeep {
  bool slash;
  bool question;
  bool ampersand;
};

void AppendEncodedBytes(TStringBuilder& builder, const TString& text, TKeep keep) {
  for (const char c : text.ToUtf8StdString()) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte) || (byte == '/' && keep.slash) || (byte == '?' && keep.question) ||
        (byte == '&' && keep.ampersand)) {
      builder.Append(static_cast<char16_t>(byte));
      continue;
    }
    builder.Append(u'%');
    builder.Append(static_cast<char16_t>(kHexDigits[byte >> 4]));
    builder.Append(static_cast<char16_t>(kHexDigits[byte & 15]));
  }
}

TString Slice(std::u16string_view text, size_t from, size_t to = std::u16string_view::npos) {
  return TString::FromStdWString(
      text.substr(from, to == std::u16string_view::npos ? to : to - from));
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
    : mScheme(scheme), mFlags(hierarchical ? uint32_t{KHierarchical} : 0u), mAuthority(authority),
      mPath(path), mQuery(query), mFragment(fragment) {}

TUri::TUri(const TUri& other)
    : mScheme(other.mScheme), mFlags(other.mFlags), mAuthority(other.mAuthority),
      mPath(other.mPath), mQuery(other.mQuery), mFragment(other.mFragment) {}

TUri& TUri::operator=(const TUri& other) {
  mScheme = other.mScheme;
  mFlags = other.mFlags;
  mAuthority = other.mAuthority;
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

void TUri::SetFromString(const TString& text) {
  *this = SEmpty();
  const std::u16string_view view = text.View();
  size_t h = 0;
  const size_t colon = view.find(u':');
  if (colon == 0) {
    TException::SThrow(TUriTexts::sErrorInvalidURIEmptyScheme);
  }
  if (colon != std::u16string_view::npos) {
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
      mAuthority = SDecode(Slice(part, 2, slash));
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
  if (text.IsEmpty()) {
    return text;
  }
  if (text.View().find(u'\0') != std::u16string_view::npos) {
    TException::SThrow(TUriTexts::sErrorCantHandleZeroInUri);
  }
  // Non-ASCII characters stand for their UTF-8 bytes, as the escapes of the same text would.
  const std::string encoded = text.ToUtf8StdString();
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
      TException::SThrow(TUriTexts::sErrorInvalidURIBrokenEncoding);
    }
    if (high == 0 && low == 0) {
      TException::SThrow(TUriTexts::sErrorCantHandleZeroInUri);
    }
    bytes.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return TString::FromUtf8N(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TUri::SAppendEncoded(TStringBuilder& builder, const TString& text, bool encodeSlash,
                          bool encodeQuestion, bool encodeAmpersand) {
  AppendEncodedBytes(builder, text, {!encodeSlash, !encodeQuestion, !encodeAmpersand});
}

TString TUri::Compose(const TString& authority) const {
  TStringBuilder text;
  if (!mScheme.IsEmpty()) {
    text.Append(mScheme).Append(u':');
  }
  if (IsHierarchical()) {
    text.Append(u"//");
  }
  AppendEncodedBytes(text, authority, {false, false, true});
  AppendEncodedBytes(text, mPath, {true, false, true});
  if (!mQuery.IsEmpty()) {
    text.Append(u'?').Append(mQuery);
  }
  if (!mFragment.IsEmpty()) {
    text.Append(u'#');
    AppendEncodedBytes(text, mFragment, {true, true, true});
  }
  return text.ToString();
}

TString TUri::GetString() const {
  return Compose(mAuthority);
}

TString TUri::GetDisplayString() const {
  return Compose(HidePasswordIn(mAuthority));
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

TUri::TAuthorityParts TUri::SSplitAuthority(const TString& authority) {
  TAuthorityParts parts;
  if (authority.IsEmpty()) {
    return parts;
  }
  TString hostPart = authority;
  if (authority.FindChar(u'@') >= 0) {
    const auto [userInfo, rest] = SplitAtFirst(authority, u'@');
    std::tie(parts.user, parts.password) = SplitAtFirst(userInfo, u':');
    hostPart = rest;
  }
  std::tie(parts.host, parts.portText) = SplitAtFirst(hostPart, u':');
  return parts;
}

TString TUri::GetUser() const {
  return SSplitAuthority(mAuthority).user;
}

TString TUri::GetPassword() const {
  return SSplitAuthority(mAuthority).password;
}

TString TUri::GetHost() const {
  return SSplitAuthority(mAuthority).host;
}

TString TUri::GetPortText() const {
  return SSplitAuthority(mAuthority).portText;
}

int32_t TUri::GetPort() const {
  const TString text = GetPortText();
  return text.IsEmpty() ? 0 : text.ToInt();
}

TUri TUri::GetNormalized() const {
  TUri copy(*this);
  if (mScheme == "http" || mScheme == "https") {
    const TAuthorityParts parts = SSplitAuthority(mAuthority);
    int32_t port = GetPort();
    if (DefaultPortOf(mScheme, port)) {
      port = 0;
    }
    TString authority;
    if (!parts.host.IsEmpty()) {
      if (!parts.user.IsEmpty()) {
        authority = parts.user;
        if (!parts.password.IsEmpty()) {
          authority.AppendChar(u':');
          authority += parts.password;
        }
        authority.AppendChar(u'@');
      }
      authority += parts.host;
      if (port > 0) {
        authority.AppendChar(u':');
        authority.AppendInt(port);
      }
    }
    copy.mAuthority = authority;
  }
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
  const TAuthorityParts parts = SSplitAuthority(normalized.mAuthority);
  TString authority = normalized.mAuthority;
  if (!parts.host.IsEmpty()) {
    authority = parts.host;
    if (!parts.portText.IsEmpty()) {
      authority.AppendChar(u':');
      authority += parts.portText;
    }
  }
  return TUri(normalized.mScheme, true, authority, TString(), TString(), TString());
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

std::vector<TUri::TQueryItem> TUri::SParseQuery(const TString& query) {
  std::vector<TQueryItem> items;
  for (const TString& item : query.SplitToVector(TString(u"&"))) {
    if (!item.IsEmpty()) {
      items.push_back(SplitAtFirst(SDecode(item), u'='));
    }
  }
  return items;
}

const TUri::TQueryItem* TUri::FindQueryParameter(const TString& key) const {
  if (mParams.empty()) {
    mParams = SParseQuery(mQuery);
  }
  for (const TQueryItem& item : mParams) {
    if (item.first == key) {
      return &item;
    }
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
    AppendEncodedBytes(text, item->Value(), {false, true, false});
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
