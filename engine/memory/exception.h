// The engine's own exception. `OException` is what callers catch; `LOException` carries the text.
// The engine raises it for broken invariants of its shared structures (a damaged queue, a
// message entry in the wrong state) and never catches it itself.
//
//   try { queue.RunAll(); } catch (const OException& error) { Log(error.Message()); }
//
// Thread-safety: an exception object belongs to the thread that caught it.
#pragma once

#include <string>

namespace kestrix {

class OException {
public:
  virtual ~OException() = default;
  // The message text (narrow, NUL-terminated).
  virtual const char* Message() const = 0;
};

class LOException : public OException {
public:
  explicit LOException(const char* text) : mText(text ? text : "") {}
  const char* Message() const override { return mText.c_str(); }

private:
  std::string mText;
};

// Throws an LOException whose message is `text` (empty for null).
[[noreturn]] void OThrowEngineError(const char* text);

} // namespace kestrix
