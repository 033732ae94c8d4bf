// Random text into the URI parser and everything that reads a parsed URI. Besides the
// sanitizers' checks, it stops on a broken invariant: a parsed part that is encoded and decoded
// again comes back unchanged, the composed text (also of the normalised URI) parses into the same
// parts, the display and origin texts read back to the same host, and the display text of a URI
// with a password hides it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/exception.h"
#include "environment/uri.h"

namespace {

using kestrix::TException;
using kestrix::TString;
using kestrix::TUri;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void CheckEncodingRoundTrip(const TString& part) {
  kestrix::TStringBuilder encoded;
  TUri::SAppendEncoded(encoded, part, true, true, true);
  Check(TUri::SDecode(encoded.ToString()) == part);
}

bool SameParts(const TUri& a, const TUri& b) {
  return a.GetScheme() == b.GetScheme() && a.IsHierarchical() == b.IsHierarchical() &&
         a.GetAuthority() == b.GetAuthority() && a.GetUser() == b.GetUser() &&
         a.GetPassword() == b.GetPassword() && a.GetHost() == b.GetHost() &&
         a.GetPortText() == b.GetPortText() && a.GetPath() == b.GetPath() &&
         a.GetQuery() == b.GetQuery() && a.GetFragment() == b.GetFragment();
}

// A composed URI reads back into the same parts: composing changes no URL.
void CheckComposeRoundTrip(const TUri& uri) {
  TUri again;
  again.SetFromString(uri.GetString());
  Check(SameParts(again, uri));
}

// A text composed from the URI names the same host and port when it is read again.
void CheckSameHost(const TUri& uri, const TString& text) {
  TUri again;
  again.SetFromString(text);
  Check(again.GetHost() == uri.GetHost() && again.GetPort() == uri.GetPort());
}

void Exercise(const TUri& uri) {
  CheckComposeRoundTrip(uri);
  CheckSameHost(uri, uri.GetDisplayString());
  CheckSameHost(uri.GetNormalized(), uri.GetOrigin().GetString());
  CheckComposeRoundTrip(uri.GetNormalized());
  CheckEncodingRoundTrip(uri.GetAuthority());
  CheckEncodingRoundTrip(uri.GetPath());
  CheckEncodingRoundTrip(uri.GetFragment());
  uri.GetString();
  if (!uri.GetPassword().IsEmpty()) {
    Check(uri.GetDisplayString().ContainsString("***"));
  }
  TUri::SHidePassword(uri.GetString());
  uri.GetPort();
  uri.GetNormalized().GetString();
  uri.GetOrigin().GetString();
  uri.GetParentPath();
  uri.GetLastComponent();
  uri.GetSuffix();
  uri.GetBaseName();
  uri.WithFileName(TString(u"x")).GetString();
  try {
    uri.GetQueryParameter(TString(u"a"));
  } catch (const TException&) {
  }
  try {
    uri.Descend(TString(u"b")).Ascend().GetString();
  } catch (const TException&) {
  }
  try {
    uri.ToFileDesc();
  } catch (const TException&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kestrix::TExceptionModeScope quiet(0);
  const char* const bytes = reinterpret_cast<const char*>(data);
  const TString text = TString::FromUtf8N(bytes, static_cast<int32_t>(size));
  TUri uri;
  try {
    uri.SetFromString(text);
  } catch (const TException&) {
    return 0;
  }
  Exercise(uri);
  return 0;
}
